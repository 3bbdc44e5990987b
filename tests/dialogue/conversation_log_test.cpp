/*
 * Turns the exchanges of a conversation into stored logs and those logs into wiki concepts, and
 * checks what is left behind when a step fails. Ingest reads the exchanges after the session's
 * last ingested index, renders them as text and saves the log, its data source and the new index
 * together. Extraction later rebuilds that text from the exchanges, compares it with the stored
 * hash and then asks a scripted provider for concepts. Both halves work on the database fixture's
 * `sessions_` and `logs_`, so exchanges have to be appended before an ingest, and a log has to be
 * ingested before a runner can extract it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "dialogue/application/incremental_ingest.hpp"
#include "dialogue/commands/conversation_log_runners.hpp"
#include "dialogue/dialogue_database.hpp"
#include "lib/dialogue_wiring.hpp"
#include "shared/domain/content_hash.hpp"
#include "support/scripted_extraction_provider.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"

namespace qv::dialogue::test {
namespace {

TEST(ConversationLogText, IsRenderedByteForByte) {
  // The title has blanks on both sides on purpose: rendering must keep them, so the expected line
  // has three spaces after the colon, one from the label and two from the title.
  const ConversationSessionRecord titled{"s-1", "  My chat ", {}, -1, at_seconds(0), at_seconds(0)};
  const auto asked = shared::Timestamp::parse_rfc3339("2024-05-01T23:30:00Z").value();
  // The second exchange is asked two hours after 23:30, which is already 2024-05-02 in UTC. The
  // log title below still says 2024-05-01, because the date comes from the first exchange.
  const std::vector<ExchangeRecord> exchanges = {{1, "s-1", 0, "abc", "日本語で", {}, asked},
                                                 {2, "s-1", 1, "second?", "yes", {}, asked + std::chrono::hours(2)}};
  const auto log = build_conversation_log(titled, exchanges).value();
  EXPECT_EQ(log.content,
            "# Conversation Log\nSession ID: s-1\nSession Title:   My chat \n\n## Exchange 0\nUser:\nabc\n\n"
            "Assistant:\n日本語で\n\n## Exchange 1\nUser:\nsecond?\n\nAssistant:\nyes");
  EXPECT_EQ(log.title, "対話ログ 2024-05-01");
  // Counts the characters of the questions and answers without the headings around them: 3 for
  // "abc", 4 for the Japanese answer (12 bytes in UTF-8), 7 for "second?" and 3 for "yes", 17
  // together.
  EXPECT_EQ(log.char_count, 3 + 4 + 7 + 3);
  EXPECT_EQ(log.first_exchange_index, 0);
  EXPECT_EQ(log.last_exchange_index, 1);

  // A missing title and a blank one give the same text: the title line is dropped, not printed
  // empty.
  for (const std::optional<std::string>& title : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    const ConversationSessionRecord untitled{"s-1", title, {}, -1, at_seconds(0), at_seconds(0)};
    EXPECT_EQ(build_conversation_log(untitled, {exchanges[0]}).value().content,
              "# Conversation Log\nSession ID: s-1\n\n## Exchange 0\nUser:\nabc\n\nAssistant:\n日本語で");
  }
  EXPECT_EQ(build_conversation_log(titled, {}).error(),
            shared::DomainError::validation("conversation log requires at least one exchange"));
}

// Fails the n-th save and passes the others to the real store.
class FailingNthSave final : public ConversationLogRepository {
 public:
  // Keeps a reference to the inner store, which must outlive this object. The count starts at 1,
  // so `nth` 2 refuses the second save.
  FailingNthSave(const ConversationLogRepository& inner, int nth) : inner_(inner), nth_(nth) {}
  shared::Result<bool> save_log_and_mark_ingested(const ConversationLogRecord& record) const override {
    // The counter goes up before the comparison and the refused call never reaches the inner
    // store, so nothing is written for it. Saves after the n-th go through again.
    if (++calls_ == nth_) return std::unexpected(shared::DomainError::infrastructure("save refused by the test"));
    return inner_.save_log_and_mark_ingested(record);
  }
  shared::Result<ConversationLogSourceRow> find_log_source(std::string_view id) const override {
    return inner_.find_log_source(id);
  }
  shared::Result<std::vector<std::string>> list_pending_log_source_ids() const override {
    return inner_.list_pending_log_source_ids();
  }

 private:
  const ConversationLogRepository& inner_;
  int nth_;
  // Mutable because the repository interface declares saving as const. It is a plain int, so an
  // instance belongs to one thread.
  mutable int calls_ = 0;
};

using ConversationLogIngest = DialogueDatabase;

TEST_F(ConversationLogIngest, CoversTheNewExchangesOnceAndSkipsSessionsWithoutThem) {
  ASSERT_TRUE(sessions_.save_session(session("s")));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sessions_.append_exchange(exchange("s", i)));
  // There are two layers here: the result tells whether the ingest failed, and the optional inside
  // it tells whether a log was written. An ingest with nothing to do is a success holding an empty
  // optional.
  const auto first = ingest_conversation_log(sessions_, logs_, "s", at_seconds(400)).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->last_exchange_index, 2);
  // The stored hash is taken over the rendered content. Extraction depends on this, since it
  // rebuilds the text and compares hashes before it uses it.
  EXPECT_EQ(rows("SELECT content_hash FROM data_sources")[0], shared::sha256_hex(first->content).value());

  // An ingest that finds no new exchange must not touch the session row. The later clock value,
  // 500, would show up in `updated_at` if it did.
  const auto before = rows("SELECT updated_at FROM conversation_sessions")[0];
  EXPECT_FALSE(ingest_conversation_log(sessions_, logs_, "s", at_seconds(500)).value());
  EXPECT_EQ(rows("SELECT updated_at FROM conversation_sessions")[0], before);
  EXPECT_EQ(count("data_sources"), "1");

  ASSERT_TRUE(sessions_.append_exchange(exchange("s", 3)));
  ASSERT_TRUE(ingest_conversation_log(sessions_, logs_, "s", at_seconds(600)).value());
  // The first log covers 0 to 2 and the second starts one past the last ingested index, at 3, so
  // the ranges neither overlap nor leave a gap.
  EXPECT_EQ(rows("SELECT first_exchange_index, last_exchange_index FROM conversation_log_sources ORDER BY "
                 "first_exchange_index"),
            (std::vector<std::string>{"0|2", "3|3"}));
  EXPECT_EQ(ingest_conversation_log(sessions_, logs_, "nobody", at_seconds(700)).error(),
            shared::DomainError::validation("conversation session 'nobody' was not found"));
}

TEST_F(ConversationLogIngest, TheFirstFailureOfAnIngestOfAllEndsIt) {
  // Sessions are handled from the latest update to the earliest. "empty" (40) comes first but has
  // nothing to save, so save 1 is s1 (30) and save 2, the refused one, is s2 (20). The run ends
  // there and s3 (10) is not reached.
  for (const auto& [id, updated] : std::vector<std::pair<std::string, int>>{{"s1", 30}, {"s2", 20}, {"s3", 10}}) {
    ASSERT_TRUE(sessions_.save_session(session(id, updated)));
    ASSERT_TRUE(sessions_.append_exchange(exchange(id, 0)));
  }
  ASSERT_TRUE(sessions_.save_session(session("empty", 40)));
  const FailingNthSave failing(logs_, 2);
  EXPECT_FALSE(ingest_all_conversation_logs(sessions_, failing, at_seconds(900)));
  // The log of s1 stays although the run as a whole failed: sessions are saved one by one, not in
  // one transaction, so a rerun continues where the failure struck.
  EXPECT_EQ(rows("SELECT session_id FROM conversation_log_sources"), std::vector<std::string>{"s1"});

  const auto all = ingest_all_conversation_logs(sessions_, logs_, at_seconds(950)).value();
  // The first run's ingest moved s1's update time to 900, so s1 is now listed before "empty" at
  // 40. Both are skipped because neither has an exchange waiting.
  EXPECT_EQ(all.skipped_session_ids, (std::vector<SessionId>{"s1", "empty"}));
  ASSERT_EQ(all.ingested_sessions.size(), 2u);
  EXPECT_EQ(all.ingested_sessions[0].session_id, "s2");
}

// Two ingests of one session at once, on two handles, log its exchanges once.
TEST_F(ConversationLogIngest, ConcurrentIngestsOfOneSessionGiveOneLog) {
  ASSERT_TRUE(sessions_.save_session(session("s")));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sessions_.append_exchange(exchange("s", i)));
  // Round 0 finds exchanges 0 to 4, and later rounds find the one appended at the end of the round
  // before. Exchange 9, appended after the last round, stays without a log, which is why the final
  // range is 8|8.
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        // Every thread opens its own handle, so the ingests compete in the database itself and not
        // over one shared connection.
        const auto handle = open(dir_);
        const SqliteSessionRepository sessions(handle);
        const SqliteConversationLogRepository logs(handle, ingest::save_with_connection);
        // A thread that loses the race still succeeds, with an empty optional, so just real errors
        // are counted. The count is atomic because four threads may raise it at once.
        if (!ingest_conversation_log(sessions, logs, "s", at_seconds(1000))) ++failures;
      });
    }
    // The threads hold references to `failures` and the fixture, so they must be joined before the
    // count is read and before the next exchange is appended.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(sessions_.append_exchange(exchange("s", 5 + round)));
  }
  // Each exchange is in exactly one log.
  const auto ranges = rows(
      "SELECT first_exchange_index, last_exchange_index FROM conversation_log_sources ORDER BY "
      "first_exchange_index");
  ASSERT_EQ(ranges.size(), 5u);
  EXPECT_EQ(ranges[0], "0|4");
  EXPECT_EQ(ranges[4], "8|8");
}

// A provider answer with one new concept and nothing else. Its conceptId becomes the file name of
// the wiki page, so the tests look for wiki/spaced-practice.md.
std::string spacing_answer() {
  return R"({"concepts": [{"conceptId": "spaced-practice", "name": "Spaced Practice", "level": "Idea",
      "definition": "Practice spread over growing intervals.", "contextDescription": "The chat discussed it.",
      "citations": [], "tags": [], "surprise": "medium"}],
    "updatedConcepts": [], "links": [], "resolvedAnnotationIds": []})";
}

// Adds a workspace with one ingested but unprocessed log, a scripted provider and a runner to the
// database fixture.
class ConversationLogExtraction : public DialogueDatabase {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "wiki");
    std::filesystem::create_directories(dir_ / "notes");
    ASSERT_TRUE(sessions_.save_session(session("s")));
    ASSERT_TRUE(sessions_.append_exchange(exchange("s", 0, "does spaced practice help?", "it does")));
    // The nested `value()` calls unwrap the result and then the optional. The ingest must really
    // write a log here, because the tests below address it by this id.
    source_id_ = ingest_conversation_log(sessions_, logs_, "s", at_seconds(400)).value()->source_id;
  }

  // The runner over the program's extraction of conversation logs.
  SqliteConversationLogConceptExtractionRunner runner() {
    // The stores and the extraction are built on first use and kept in the fixture, so repeated
    // calls within a test give runners over the same objects, the same provider and the same
    // dispatch state.
    if (!stores_) stores_ = lib::dialogue_wiring::make_dialogue_stores(layout_, database());
    if (!extraction_) {
      extraction_ = lib::dialogue_wiring::make_conversation_log_extraction(
          layout_, database(), provider_, scoring::ScoringParameters::from_settings(0.5, 0.6, 0.3).value(),
          std::nullopt, llm::LlmLocale::En);
    }
    return SqliteConversationLogConceptExtractionRunner(
        {stores_->data_sources(), sessions_, logs_, *extraction_, dispatch_});
  }
  // `rows` gives an SQL NULL as the text "NULL", which is how the tests recognise a log that has
  // not been processed.
  std::string processed_hash() const {
    return rows("SELECT last_processed_hash FROM data_sources WHERE source_id = '" + source_id_ + "'")[0];
  }

  workspace::WorkspaceLayout layout_ = workspace::WorkspaceLayout::create(dir_.path()).value();
  std::unique_ptr<const DialogueStores> stores_;
  qv::test::ScriptedExtractionProvider provider_;
  std::unique_ptr<const ConversationLogExtractionPort> extraction_;
  // Shared by the runners of a test, so a claim taken through it directly is seen by a runner made
  // afterwards.
  ingest::SourceScopedExtractionDispatchState dispatch_;
  std::string source_id_;
};

// A log whose extraction failed stays pending; renaming its session does not
// break its hash, and the sweep extracts it later.
TEST_F(ConversationLogExtraction, AfterAFailureAndARenameTheSweepExtractsTheLog) {
  provider_.fail(llm::LlmProviderError::execution_failed(llm::LlmProviderKind::Mock, "busy"));
  const auto extraction = runner();
  EXPECT_FALSE(extraction.extract(source_id_, at_seconds(500)));
  EXPECT_EQ(processed_hash(), "NULL");
  // The rename falls between the failure and the sweep, so the rebuild has to use the title stored
  // with the log. With the session's current title the hash would no longer match.
  ASSERT_TRUE(sessions_.rename_session("s", "Renamed"));

  provider_.answer(spacing_answer());
  const auto swept = extract_pending_conversation_logs(logs_, extraction, at_seconds(600)).value();
  EXPECT_EQ(swept.extracted_source_ids, std::vector<std::string>{source_id_});
  EXPECT_TRUE(swept.failed_source_ids.empty());
  EXPECT_EQ(processed_hash(), rows("SELECT content_hash FROM data_sources")[0]);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "wiki" / "spaced-practice.md"));
  // The provider read the text as it was logged, with the old title.
  const auto requests = provider_.requests();
  // One request came from the failed attempt and one from the sweep, so index 1 is the text the
  // sweep sent.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].source.content.find("Session Title: Chat"), std::string::npos);
  EXPECT_EQ(requests[1].source.source_type, "ConversationLog");

  // Once processed at its hash, the log is not extracted again.
  EXPECT_TRUE(extraction.extract(source_id_, at_seconds(700)));
  EXPECT_TRUE(
      extract_pending_conversation_logs(logs_, extraction, at_seconds(700)).value().extracted_source_ids.empty());
  EXPECT_EQ(provider_.calls(), 2u);
}

TEST_F(ConversationLogExtraction, ALogThatNoLongerRebuildsToItsHashIsNotExtracted) {
  // The answer is changed underneath the log, so the rebuilt text hashes differently. The mismatch
  // is found before the provider is asked, hence the zero calls.
  exec("UPDATE exchanges SET answer_text = 'edited'");
  auto failed = runner().extract(source_id_, at_seconds(500));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "conversation log '" + source_id_ + "' hash mismatch while rebuilding pending extraction source");
  EXPECT_EQ(provider_.calls(), 0u);

  // A row written before titles were kept rebuilds with the current title.
  exec("UPDATE exchanges SET answer_text = 'it does'; UPDATE conversation_log_sources SET session_title = NULL");
  ASSERT_TRUE(sessions_.rename_session("s", "Changed"));
  // With no stored title the rebuild falls back to the session's current one. "Changed" gives a
  // different hash and fails; going back to "Chat", the title at ingest, makes it match again.
  EXPECT_FALSE(runner().extract(source_id_, at_seconds(500)));
  ASSERT_TRUE(sessions_.rename_session("s", "Chat"));
  provider_.answer(spacing_answer());
  EXPECT_TRUE(runner().extract(source_id_, at_seconds(500)));
  EXPECT_NE(processed_hash(), "NULL");
}

// A log whose finalization fails has its written concepts taken back and stays
// pending; the next run extracts it.
TEST_F(ConversationLogExtraction, AFailedFinalizationUndoesTheWrittenConcepts) {
  provider_.answer(spacing_answer());
  // The trigger refuses the write of the processed hash. That write comes after the concepts are
  // stored, so the failure strikes when there is already something to undo.
  inject_failure("no_mark", "UPDATE OF last_processed_hash ON data_sources");
  auto failed = runner().extract(source_id_, at_seconds(500));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("post-ingest concept extraction finalization failed"))
      << failed.error().message();
  // Both sides have to be taken back, the page on disk and the live concept row, or the next run
  // would meet leftovers of this one.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wiki" / "spaced-practice.md"));
  EXPECT_EQ(count("concepts WHERE deleted_at IS NULL"), "0");
  EXPECT_EQ(processed_hash(), "NULL");

  exec("DROP TRIGGER no_mark");
  // Scripted a second time because the log is still pending and the next run asks the model again.
  provider_.answer(spacing_answer());
  EXPECT_TRUE(runner().extract(source_id_, at_seconds(600)));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "wiki" / "spaced-practice.md"));
  EXPECT_EQ(rows("SELECT concept_id FROM concept_scores"), std::vector<std::string>{"spaced-practice"});
  EXPECT_NE(processed_hash(), "NULL");
}

TEST_F(ConversationLogExtraction, SourcesThatAreNotPendingLogsAreLeftAlone) {
  exec(
      "INSERT INTO data_sources (source_id, source_type, content_hash, char_count, is_directory, created_at, "
      "updated_at) VALUES ('imported', 'ImportedFile', 'h', 1, 0, '2024-01-01T00:00:00+00:00', "
      "'2024-01-01T00:00:00+00:00')");
  // Sources with nothing to extract give success, not an error. No answer is scripted in this
  // test, and the zero calls at the end show that none was needed.
  EXPECT_TRUE(runner().extract("imported", at_seconds(500)));
  EXPECT_TRUE(runner().extract("unknown", at_seconds(500)));
  for (const auto* change : {"UPDATE data_sources SET pipeline_policy = 'MemoOnly'",
                             "UPDATE data_sources SET deleted_at = '2024-01-01T00:00:00+00:00'"}) {
    // Resets both columns first, so that each change is tried alone. Otherwise the row marked
    // deleted would still carry the MemoOnly policy from the round before.
    exec("UPDATE data_sources SET pipeline_policy = 'Normal', deleted_at = NULL");
    exec(change);
    EXPECT_TRUE(runner().extract(source_id_, at_seconds(500))) << change;
  }
  // A log another run has claimed is left to that run.
  exec("UPDATE data_sources SET pipeline_policy = 'Normal', deleted_at = NULL");
  // Held in a named variable so that it lives on through the extract call below.
  const auto claim = dispatch_.try_claim(source_id_);
  EXPECT_TRUE(runner().extract(source_id_, at_seconds(500)));
  EXPECT_EQ(provider_.calls(), 0u);
}

}  // namespace
}  // namespace qv::dialogue::test
