#include <atomic>
#include <thread>

#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_relationship_repository.hpp"
#include "maintenance/application/auto_merge.hpp"
#include "maintenance_fixture.hpp"
#include "shared/application/workspace_mutation_lock.hpp"

namespace qv::maintenance {
namespace {

using test::at;
using test::cid;

// Merges run while a revision worker claims and applies handoffs and an
// extraction writes concepts, relationships and annotations, each on a
// database handle of its own. Every write lands, no handoff is merged away
// while it is being applied, and every thread finishes.
class MergeConcurrencyTest : public test::MaintenanceWorkspace {
 protected:
  static constexpr int kPairs = 16;

  void SetUp() override {
    for (int i = 0; i < kPairs; ++i) {
      const std::string a = "pair-" + std::to_string(i) + "-a";
      const std::string b = "pair-" + std::to_string(i) + "-b";
      add_concept({.id = a.c_str(), .name = a.c_str()});
      add_concept({.id = b.c_str(), .name = b.c_str()});
      add_candidate(a, b, 0.9);
      exec("INSERT INTO revision_request_threads (id, concept_id, status, created_at, updated_at) VALUES (" +
           std::to_string(i + 1) + ", '" + b + "', 'awaiting_llm', 't', 't');" +
           "INSERT INTO revision_request_handoffs (id, thread_id, concept_id, applied_summary, rationale_summary, "
           "updated_body, proposed_by, status, created_at) VALUES (" +
           std::to_string(i + 1) + ", " + std::to_string(i + 1) + ", '" + b +
           "', 's', 'r', 'b', 'Assistant', "
           "'pending', 't');");
    }
  }
};

TEST_F(MergeConcurrencyTest, MergesClaimsAndExtractionsOnOtherHandlesLoseNothing) {
  std::atomic<int> failures{0};
  std::atomic<int> claims_merged_away{0};
  std::atomic<int> annotations_written{0};
  std::atomic<bool> merging{true};
  const auto path = dir_ / ".system/quorvellin.db";

  add_concept({.id = "extracted-anchor", .name = "Anchor"});
  std::thread revision_worker([&] {
    auto database = shared::AppDatabase::initialize(path).value();
    while (merging.load()) {
      for (int i = 1; i <= kPairs; ++i) {
        // Claim: only a pending handoff of an active concept.
        auto claimed = database.with_transaction([&](shared::sqlite::Connection& connection) -> shared::Result<bool> {
          auto changed = connection.execute(
              "UPDATE revision_request_handoffs SET status = 'applying' WHERE id = ?1 AND status = 'pending' AND "
              "concept_id IN (SELECT concept_id FROM concepts WHERE deleted_at IS NULL) AND "
              "concept_id NOT IN (SELECT alias_id FROM concept_aliases)",
              std::int64_t{i});
          if (!changed) return std::unexpected(shared::DomainError::infrastructure(changed.error().message));
          return *changed > 0;
        });
        if (!claimed) {
          ++failures;
          continue;
        }
        if (!*claimed) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Apply: the claimed concept must still be there.
        auto applied = database.with_transaction([&](shared::sqlite::Connection& connection) -> shared::Result<void> {
          auto statement = connection
                               .prepare(
                                   "SELECT COUNT(*) FROM revision_request_handoffs h JOIN concepts c ON "
                                   "c.concept_id = h.concept_id WHERE h.id = ?1 AND c.deleted_at IS NULL")
                               .value();
          (void)statement.bind_all(std::int64_t{i});
          (void)statement.step();
          if (statement.column_int64(0) != 1) ++claims_merged_away;
          auto changed = connection.execute("UPDATE revision_request_handoffs SET status = 'pending' WHERE id = ?1",
                                            std::int64_t{i});
          if (!changed) return std::unexpected(shared::DomainError::infrastructure(changed.error().message));
          return {};
        });
        if (!applied) ++failures;
      }
    }
  });

  std::thread extraction([&] {
    auto database = shared::AppDatabase::initialize(path).value();
    const workspace::MarkdownConceptWikiRepository pages(dir_.path());
    const knowledge::SqliteConceptMetadataRepository rows(database);
    const knowledge::SqliteConceptRelationshipRepository links(database);
    int round = 0;
    while (merging.load() || round < 5) {
      const std::string id = "extracted-" + std::to_string(round);
      const auto page = knowledge::StoredConceptWiki::try_new_with_level(
                            cid(id), id, knowledge::ConceptLevel::Idea, std::nullopt, "Low", {}, "## Definition\nx\n",
                            at("2025-01-01T00:00:00Z"), at("2025-01-01T00:00:00Z"))
                            .value();
      if (!pages.save(page) || !rows.save(page.to_metadata_record())) ++failures;
      const auto link = knowledge::ConceptRelationship::try_new(
          cid(id), cid("extracted-anchor"), knowledge::ConceptRelationshipType::RelatedTo, std::nullopt, "seen",
          at("2025-01-01T00:00:00Z"), at("2025-01-01T00:00:00Z"));
      if (!link || !links.save(*link)) ++failures;
      const std::string target = "pair-" + std::to_string(round % kPairs) + "-b";
      // The time is taken once the write lock is held, so an annotation that
      // lands after a merge committed is stamped after that merge.
      auto written = database.with_transaction([&](shared::sqlite::Connection& connection) -> shared::Result<void> {
        auto inserted =
            connection.execute("INSERT INTO annotations (concept_id, text, created_at) VALUES (?1, 'seen', ?2)", target,
                               shared::Timestamp::now().to_string());
        if (!inserted) return std::unexpected(shared::DomainError::infrastructure(inserted.error().message));
        return {};
      });
      if (!written) {
        ++failures;
      } else {
        ++annotations_written;
      }
      ++round;
    }
  });

  // A note operation's order: the workspace lock first, then a write
  // transaction on a handle of its own. A merge that held the database while it
  // waited for the workspace lock made this writer fail "database is locked".
  std::thread note_writer([&] {
    auto database = shared::AppDatabase::initialize(path).value();
    while (merging.load()) {
      {
        auto guard = shared::workspace_mutation_lock();
        if (!guard) {
          ++failures;
          continue;
        }
        auto written = database.with_transaction([&](shared::sqlite::Connection& connection) -> shared::Result<void> {
          auto inserted = connection.execute(
              "INSERT INTO annotations (concept_id, text, created_at) VALUES ('extracted-anchor', 'noted', ?1)",
              shared::Timestamp::now().to_string());
          if (!inserted) return std::unexpected(shared::DomainError::infrastructure(inserted.error().message));
          return {};
        });
        if (!written) {
          ADD_FAILURE() << written.error().message();
          ++failures;
        } else {
          ++annotations_written;
        }
      }
      std::this_thread::yield();  // lets a waiting merge take the lock
    }
  });

  test::ScriptedBodies bodies;
  std::uint64_t merges = 0;
  const auto merge_run = [&] {
    auto outcome = auto_merge_duplicate_candidates(std::nullopt, 0.5, store_, wiki_, archive_, records_, bodies);
    if (!outcome) {
      ADD_FAILURE() << outcome.error().message();
      return;
    }
    merges += outcome->merges_applied;
  };
  for (int run = 0; run < 10 && merges < kPairs; ++run) merge_run();
  merging = false;
  revision_worker.join();
  extraction.join();
  note_writer.join();
  merge_run();  // pairs left while their handoffs were being applied

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(claims_merged_away.load(), 0);
  EXPECT_EQ(merges, static_cast<std::uint64_t>(kPairs));
  // Every annotation landed; one left on a merged concept was written after its merge committed.
  EXPECT_EQ(one("SELECT COUNT(*) FROM annotations"), std::to_string(annotations_written.load()));
  EXPECT_EQ(one("SELECT COUNT(*) FROM annotations a JOIN concept_merge_history m ON m.merged_id = a.concept_id "
                "WHERE a.created_at <= m.applied_at"),
            "0");
  // Every extracted concept kept its row and its relationship.
  EXPECT_EQ(
      one("SELECT COUNT(*) FROM concepts WHERE concept_id LIKE 'extracted-%' AND concept_id <> 'extracted-anchor'"),
      one("SELECT COUNT(*) FROM concept_relationships WHERE to_id = 'extracted-anchor'"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM concept_merge_history"), std::to_string(kPairs));
}

}  // namespace
}  // namespace qv::maintenance
