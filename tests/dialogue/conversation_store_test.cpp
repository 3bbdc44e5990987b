/*
 * Checks how sessions, exchanges and conversation logs are stored, read back, renamed and deleted,
 * mostly through `sessions_` and `logs_` of the shared database fixture. Many tests write through
 * a repository and then read the raw rows, so the stored form is pinned as well as the returned
 * one. For the paths that must be all or nothing, a trigger makes one statement in the middle
 * fail, and row counts then show that the earlier statements were undone. Sessions have to be
 * saved before exchanges or logs can refer to them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialogue/dialogue_database.hpp"
#include "dialogue/domain/conversation_session.hpp"
#include "shared/domain/concept_id.hpp"

namespace qv::dialogue::test {
namespace {

using ConversationStore = DialogueDatabase;

TEST_F(ConversationStore, SaveKeepsTheFirstStartAndListsByUpdateThenId) {
  ASSERT_TRUE(sessions_.save_session(session("b", 20)));
  ASSERT_TRUE(sessions_.save_session(session("a", 20)));
  auto later = session("c", 5);
  ASSERT_TRUE(sessions_.save_session(later));
  // Saving an existing id updates its row but leaves the start as first stored: the list below
  // gives 1, not 99. The title, the index and the provider sessions are replaced, even when the
  // new title is empty.
  later.started_at = at_seconds(99);
  later.updated_at = at_seconds(30);
  later.title = std::nullopt;
  later.last_ingested_exchange_index = 4;
  later.provider_native_sessions[ProviderSessionKind::ClaudeCodeCli] = "native";
  ASSERT_TRUE(sessions_.save_session(later));

  const auto listed = sessions_.list_sessions().value();
  ASSERT_EQ(listed.size(), 3u);
  // c was updated last, at 30. a and b tie at 20 and are ordered by id, although b was saved
  // first.
  EXPECT_EQ(listed[0].id, "c");
  EXPECT_EQ(listed[1].id, "a");
  EXPECT_EQ(listed[2].id, "b");
  EXPECT_EQ(listed[0].started_at, at_seconds(1));
  EXPECT_EQ(listed[0].title, std::nullopt);
  EXPECT_EQ(listed[0].last_ingested_exchange_index, 4);
  EXPECT_EQ(listed[0].provider_native_sessions.at(ProviderSessionKind::ClaudeCodeCli), "native");
  // The enum is stored under a fixed text key, and a session without provider sessions gets an
  // empty object, not NULL. Renaming the key would make rows already stored unreadable, as the
  // strict reading below shows.
  EXPECT_EQ(rows("SELECT provider_native_sessions FROM conversation_sessions WHERE id = 'c'")[0],
            R"({"claude_code_cli":"native"})");
  EXPECT_EQ(rows("SELECT provider_native_sessions FROM conversation_sessions WHERE id = 'a'")[0], "{}");
}

TEST_F(ConversationStore, StoredProviderSessionsAreReadStrictly) {
  // A stored column value and the start of the error it must give. Parse errors end in ": "
  // because the JSON parser's own text follows, which the test does not pin.
  struct Case {
    std::string stored;
    std::string error;  // empty: readable
  };
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"claude_code_cli":"x"})", ""},
      {R"({"codex":"x"})", "unsupported provider_native_sessions key 'codex'"},
      {R"({"claude_code_cli":1})", "provider_native_sessions['claude_code_cli'] must be a string"},
      {"[]", "failed to parse provider_native_sessions json value '[]': "},
      {"nope", "failed to parse provider_native_sessions json value 'nope': "},
  };
  // A readable row beside the broken one, so that a failing list shows the good row is not
  // returned alone.
  ASSERT_TRUE(sessions_.save_session(session("good")));
  ASSERT_TRUE(sessions_.save_session(session("s")));
  for (const auto& c : cases) {
    // Writes the column directly, since the repository would not produce these malformed values
    // itself.
    exec("UPDATE conversation_sessions SET provider_native_sessions = '" + c.stored + "' WHERE id = 's'");
    auto listed = sessions_.list_sessions();
    auto found = sessions_.find_session("s");
    if (c.error.empty()) {
      EXPECT_TRUE(listed) << c.stored;
      EXPECT_TRUE(found) << c.stored;
      continue;
    }
    // One bad row fails the whole list.
    ASSERT_FALSE(listed) << c.stored;
    // `rfind` with position 0 matches at the very start or not at all, so this is a prefix test.
    // The list and the single lookup wrap the same cause in different messages.
    EXPECT_EQ(listed.error().message().rfind("failed to decode conversation session row: " + c.error, 0), 0u)
        << listed.error().message();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message().rfind("failed to query conversation session by id: " + c.error, 0), 0u);
  }
}

TEST_F(ConversationStore, RenameClearsWithoutMovingTheSessionAndUnknownIdsFail) {
  ASSERT_TRUE(sessions_.save_session(session("s")));
  ASSERT_TRUE(sessions_.rename_session("s", std::nullopt));
  // The title is now NULL while the update time is still 10, so a rename does not move the session
  // in the list.
  EXPECT_EQ(rows("SELECT title, updated_at FROM conversation_sessions")[0], "NULL|" + at_seconds(10).to_string());
  auto renamed = sessions_.rename_session("x", "t");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "conversation session 'x' was not found while renaming");
  auto deleted = sessions_.delete_session("x");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "conversation session 'x' was not found while deleting");
}

TEST_F(ConversationStore, ExchangeListsKeepTheirWindowsAndOrder) {
  ASSERT_TRUE(sessions_.save_session(session("s")));
  // Appended from 19 down to 0, so that insertion order cannot pass for index order in the checks
  // below.
  for (int i = 19; i >= 0; --i) ASSERT_TRUE(sessions_.append_exchange(exchange("s", i)));
  const auto recent = sessions_.list_recent_exchanges("s", 12).value();
  ASSERT_EQ(recent.size(), 12u);
  // The last 12 of the indexes 0 to 19 start at 20 - 12 = 8, and they come oldest first although
  // they are picked from the end.
  EXPECT_EQ(recent.front().exchange_index, 8);
  EXPECT_EQ(recent.back().exchange_index, 19);
  EXPECT_TRUE(sessions_.list_recent_exchanges("s", 0).value().empty());
  // This is one more than the largest signed 64-bit integer, the widest SQLite can hold. It must
  // be refused, not wrapped into a negative number.
  EXPECT_FALSE(sessions_.list_recent_exchanges("s", std::uint64_t{1} << 63));

  // The index given is the last one ingested, itself included, so 18 and 19 remain. The session's
  // update time moves to the time passed here, as the last check confirms.
  ASSERT_TRUE(sessions_.mark_exchanges_ingested("s", 17, at_seconds(500)));
  const auto uningested = sessions_.list_uningested_exchanges("s").value();
  ASSERT_EQ(uningested.size(), 2u);
  EXPECT_EQ(uningested[0].exchange_index, 18);
  EXPECT_TRUE(sessions_.list_uningested_exchanges("unknown").value().empty());
  const auto all = sessions_.list_exchanges("s").value();
  EXPECT_EQ(all.front().exchange_index, 0);
  EXPECT_TRUE(all.front().id.has_value());
  // An exchange without references is stored as NULL and read back as none.
  EXPECT_TRUE(all.front().referenced_concepts.empty());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM exchanges WHERE referenced_concepts IS NULL")[0], "20");
  EXPECT_EQ(rows("SELECT updated_at FROM conversation_sessions")[0], at_seconds(500).to_string());
}

TEST_F(ConversationStore, AppendRefusesAUsedIndexAndAnUnknownSessionWithoutWriting) {
  ASSERT_TRUE(sessions_.save_session(session("s")));
  auto first = exchange("s", 0);
  first.referenced_concepts = {"a", "b"};
  // The returned record carries the id the database gave the row, which the caller could not know
  // beforehand.
  const auto stored = sessions_.append_exchange(first).value();
  EXPECT_TRUE(stored.id.has_value());
  EXPECT_EQ(sessions_.list_exchanges("s").value()[0].referenced_concepts, (std::vector<std::string>{"a", "b"}));

  // A used index is a validation error with a message of its own, not a bare constraint failure.
  // After this and the unknown session, the count is still 1.
  auto repeated = sessions_.append_exchange(exchange("s", 0));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), shared::DomainError::validation("exchange_index '0' is already used in session 's'"));
  auto orphan = sessions_.append_exchange(exchange("nobody", 0));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(count("exchanges"), "1");
}

// The session, its exchanges, its two logs and their data sources go; a data
// source of another kind with the same id pattern and the concepts stay.
TEST_F(ConversationStore, DeleteRemovesEverythingOfTheSessionOrNothing) {
  ASSERT_TRUE(sessions_.save_session(session("s")));
  ASSERT_TRUE(sessions_.save_session(session("other")));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sessions_.append_exchange(exchange("s", i)));
  ASSERT_TRUE(sessions_.append_exchange(exchange("other", 0)));
  // The last number is the ingested index the log was built on: -1 when nothing was logged yet,
  // then 1, where log-1 ended. A value that does not match the session makes the save return
  // false.
  for (const auto& [id, first, last, before] :
       std::vector<std::tuple<std::string, int, int, int>>{{"log-1", 0, 1, -1}, {"log-2", 2, 3, 1}}) {
    ASSERT_TRUE(
        logs_.save_log_and_mark_ingested({id, "s", "t", "hash", 1, first, last, at_seconds(200), "Chat", before})
            .value());
  }
  add_concept("kept");

  // The exchanges refuse to be deleted, so the delete fails partway. The unchanged counts of logs,
  // data sources and exchanges (4 of "s" and 1 of "other") show that it runs as one transaction.
  inject_failure("no_exchange_delete", "DELETE ON exchanges");
  auto failed = sessions_.delete_session("s");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("failed to delete exchanges for conversation session: injected"),
            std::string::npos);
  EXPECT_EQ(count("conversation_log_sources"), "2");
  EXPECT_EQ(count("data_sources"), "2");
  EXPECT_EQ(count("exchanges"), "5");

  exec("DROP TRIGGER no_exchange_delete");
  ASSERT_TRUE(sessions_.delete_session("s"));
  EXPECT_EQ(count("conversation_log_sources"), "0");
  EXPECT_EQ(count("data_sources"), "0");
  EXPECT_EQ(rows("SELECT session_id FROM exchanges"), std::vector<std::string>{"other"});
  EXPECT_EQ(rows("SELECT id FROM conversation_sessions"), std::vector<std::string>{"other"});
  EXPECT_EQ(count("concepts"), "1");
}

TEST_F(ConversationStore, LogPersistenceIsAllOrNothing) {
  ASSERT_TRUE(sessions_.save_session(session("s")));
  // The empty text is the session title and must be stored as empty, not as NULL, because NULL
  // makes a rebuild use the session's current title.
  const ConversationLogRecord record{"log", "s", "t", "hash", 3, 0, 2, at_seconds(300), "", -1};

  // Fails the step that moves the session's index. The log and data source rows of the same save
  // must vanish with it, or the same exchanges could be logged again later.
  inject_failure("no_mark", "UPDATE OF last_ingested_exchange_index ON conversation_sessions");
  ASSERT_FALSE(logs_.save_log_and_mark_ingested(record));
  EXPECT_EQ(count("data_sources"), "0");
  EXPECT_EQ(count("conversation_log_sources"), "0");
  exec("DROP TRIGGER no_mark");

  auto missing = record;
  // Here no statement is made to fail: marking finds no session to update, which must undo the
  // save just the same.
  missing.session_id = "gone";
  auto orphan = logs_.save_log_and_mark_ingested(missing);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "conversation session 'gone' was not found while marking exchanges ingested");
  EXPECT_EQ(count("data_sources"), "0");

  ASSERT_TRUE(logs_.save_log_and_mark_ingested(record).value());
  // A new log has no file path, because its text is rebuilt from the exchanges, and no processed
  // hash, which is what makes it pending for extraction.
  EXPECT_EQ(rows("SELECT source_type, pipeline_policy_state, pipeline_policy, content_hash, title, char_count, "
                 "file_path, last_processed_hash FROM data_sources"),
            std::vector<std::string>{"ConversationLog|Normal|Normal|hash|t|3|NULL|NULL"});
  EXPECT_EQ(rows("SELECT session_id, first_exchange_index, last_exchange_index, session_title FROM "
                 "conversation_log_sources"),
            std::vector<std::string>{"s|0|2|"});
  EXPECT_EQ(rows("SELECT last_ingested_exchange_index, updated_at FROM conversation_sessions")[0],
            "2|" + at_seconds(300).to_string());
  // A second ingest built on the index read before the first one logs nothing.
  auto stale = record;
  // The new id rules out a clash of ids as the reason for refusal. The record still expects -1
  // while the session is at 2, so the save writes nothing and returns false, which is not an
  // error.
  stale.source_id = "log-again";
  EXPECT_FALSE(logs_.save_log_and_mark_ingested(stale).value());
  EXPECT_EQ(count("data_sources"), "1");
}

TEST(ConversationSessionRule, OpeningQueryMustHaveText) {
  // Blank text is refused, but text with blanks around it is kept untrimmed: trimming serves the
  // check alone.
  EXPECT_FALSE(ConversationSession::try_new("  \n "));
  const auto session = ConversationSession::try_new("  word  ").value();
  EXPECT_EQ(session.opening_query(), "  word  ");
  EXPECT_TRUE(shared::is_uuid_text(session.id()));
  EXPECT_NE(session.id(), ConversationSession::try_new("x").value().id());
}

}  // namespace
}  // namespace qv::dialogue::test
