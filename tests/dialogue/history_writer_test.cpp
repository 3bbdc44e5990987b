/*
 * Persists dialogue turns through the SQLite writer and judges the result by the rows left in the
 * database, read back with plain SQL. The fixture stores session "s" before each test, and turn()
 * builds the exchange that is persisted into it. The tests cover how the index is chosen, what
 * happens to cited concepts, that a failed persist leaves no partial rows, and that writers on
 * separate handles do not collide.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "dialogue/dialogue_database.hpp"
#include "dialogue/infrastructure/sqlite_dialogue_history_writer.hpp"
#include "scoring/application/transaction_score_updater.hpp"

namespace qv::dialogue::test {
namespace {

scoring::ScoringParameters parameters() {
  return scoring::ScoringParameters::from_settings(0.5, 0.6, 0.3).value();
}

class HistoryWriter : public DialogueDatabase {
 protected:
  void SetUp() override { ASSERT_TRUE(sessions_.save_session(session("s"))); }

  // Each turn belongs to session "s" and is asked at 700 seconds, the time the tests later expect
  // on the session and in the reference logs. The ids are dereferenced without a check, so they
  // must be valid concept ids.
  NewDialogueExchange turn(std::vector<std::string> referenced = {}) const {
    NewDialogueExchange exchange{"s", "question", "answer", {}, at_seconds(700)};
    for (const auto& id : referenced) exchange.referenced_concept_ids.push_back(*shared::ConceptId::try_new(id));
    return exchange;
  }

  const scoring::TransactionScoreUpdater scores_;
  // Built from scores_, which has to stay declared above it because members are initialised in
  // declaration order.
  SqliteDialogueHistoryWriter writer_{database_, scores_, parameters()};
};

TEST_F(HistoryWriter, TakesTheNextIndexAndMovesTheSessionToTheTop) {
  // 650 is below the 700 carried by turn(), so "s" sorts ahead of "newer" once persist has moved
  // its update time.
  ASSERT_TRUE(sessions_.save_session(session("newer", 650)));
  const auto first = writer_.persist(turn()).value();
  EXPECT_EQ(first.exchange_index, 0);
  // Leaves a gap after index 0. The next index must then be 8, one past the highest stored, and
  // not 2, the number of exchanges.
  ASSERT_TRUE(sessions_.append_exchange(exchange("s", 7)));
  EXPECT_EQ(writer_.persist(turn()).value().exchange_index, 8);
  EXPECT_EQ(sessions_.list_sessions().value().front().id, "s");
  EXPECT_EQ(sessions_.find_session("s").value()->updated_at, at_seconds(700));
  // A turn without citations stores SQL NULL in the column, not an empty JSON array.
  EXPECT_EQ(rows("SELECT referenced_concepts FROM exchanges WHERE id = " + std::to_string(first.exchange_id))[0],
            "NULL");
  EXPECT_EQ(count("reference_logs"), "0");
}

TEST_F(HistoryWriter, EachReferencedConceptGetsOneQueriedUseAtTheAskedTime) {
  // The concepts are added as a, b, c but cited as c, a, b, so the checks below show that logs and
  // JSON follow the order of citation.
  for (const auto* id : {"a", "b", "c"}) add_concept(id);
  ASSERT_TRUE(writer_.persist(turn({"c", "a", "b"})));
  EXPECT_EQ(
      rows("SELECT concept_id, event_type, referenced_at FROM reference_logs ORDER BY id"),
      (std::vector<std::string>{"c|Queried|" + at_seconds(700).to_string(), "a|Queried|" + at_seconds(700).to_string(),
                                "b|Queried|" + at_seconds(700).to_string()}));
  EXPECT_EQ(rows("SELECT referenced_concepts FROM exchanges")[0], R"(["c","a","b"])");
}

// A page the answer cites whose concept was deleted meanwhile costs that
// citation only: the answer and the other citations are stored.
TEST_F(HistoryWriter, AStaleCitationIsDroppedAndTheAnswerKept) {
  add_concept("live");
  add_concept("gone");
  // The concept row stays and only gets a deletion time, so this id exists in the table while
  // "never-existed" has no row; both are dropped in the same way.
  exec("UPDATE concepts SET deleted_at = '2024-02-01T00:00:00+00:00' WHERE concept_id = 'gone'");
  ASSERT_TRUE(writer_.persist(turn({"gone", "live", "never-existed"})));
  EXPECT_EQ(rows("SELECT answer_text, referenced_concepts FROM exchanges")[0], R"(answer|["live"])");
  EXPECT_EQ(rows("SELECT concept_id FROM reference_logs"), std::vector<std::string>{"live"});
}

TEST_F(HistoryWriter, AnyFailureLeavesTheDatabaseAsItWas) {
  add_concept("a");
  const auto before = rows("SELECT updated_at FROM conversation_sessions")[0];
  // Makes the insert into reference_logs fail. The exchange, the concept scores and the session's
  // time must then all be as before, so the writes have to succeed or be undone together.
  inject_failure("no_log", "INSERT ON reference_logs");
  EXPECT_FALSE(writer_.persist(turn({"a"})));
  exec("DROP TRIGGER no_log");
  EXPECT_EQ(count("exchanges"), "0");
  EXPECT_EQ(count("concept_scores"), "0");
  EXPECT_EQ(rows("SELECT updated_at FROM conversation_sessions")[0], before);

  // With the session gone, persist must report the missing session and must not leave an exchange
  // without an owner.
  ASSERT_TRUE(sessions_.delete_session("s"));
  auto orphan = writer_.persist(turn());
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "conversation session 's' was not found while appending exchange");
  EXPECT_EQ(count("exchanges"), "0");
}

// Turns of one session on different handles of the file never share an index.
TEST_F(HistoryWriter, ConcurrentPersistsNeverShareAnIndex) {
  constexpr int kWriters = 6;
  // One slot per thread, sized before the threads start, so that the writers need no lock.
  std::vector<std::int64_t> indexes(kWriters, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // Each thread opens its own handle on the same directory, so the writers compete through the
      // database and not through a shared connection object.
      const auto handle = open(dir_);
      const SqliteDialogueHistoryWriter writer(handle, scores_, parameters());
      for (int round = 0; round < 3; ++round) {
        auto persisted = writer.persist(turn());
        if (persisted) indexes[i] = std::max(indexes[i], persisted->exchange_index);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto stored = rows("SELECT exchange_index FROM exchanges ORDER BY exchange_index");
  // The threads make no assertions of their own; a persist that failed shows up here as a missing
  // row.
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kWriters * 3));
  const std::set<std::string> distinct(stored.begin(), stored.end());
  EXPECT_EQ(distinct.size(), stored.size());
  // Six writers with three turns each give 18 rows. Distinct indexes with 17 as the highest mean
  // that 0 to 17 were handed out without a gap.
  EXPECT_EQ(stored.back(), std::to_string(kWriters * 3 - 1));
}

}  // namespace
}  // namespace qv::dialogue::test
