#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_relationship_repository.hpp"
#include "maintenance/application/archive_purge.hpp"
#include "maintenance/application/auto_merge.hpp"
#include "maintenance/application/cross_source_dedupe_scan.hpp"
#include "maintenance/infrastructure/file_maintenance_records.hpp"
#include "maintenance/infrastructure/production_duplicate_judgement_provider.hpp"
#include "maintenance/infrastructure/sqlite_duplicate_confirmation_store.hpp"
#include "maintenance/infrastructure/sqlite_merge_store.hpp"
#include "support/driver/driver_test_fixture.hpp"
#include "support/scripted_extraction_provider.hpp"
#include "support/stepped_clock.hpp"
#include "support/wait_until.hpp"
#include "workspace/infrastructure/fs_archive_file_store.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The program ends (killed) after the merge committed and before the merged
// page moved to the archive.
class KilledBeforeTheMove final : public knowledge::ArchiveFileStore {
 public:
  shared::Result<void> archive(const shared::ConceptId&) const override {
    return std::unexpected(shared::DomainError::infrastructure("killed before the archive move"));
  }
  shared::Result<void> purge(const shared::ConceptId&) const override { return {}; }
};

// Keeps the canonical page and adds the merged page's definition line, as a
// faithful writer does.
class FixedBody final : public maintenance::MergeBodyGenerator {
 public:
  shared::Result<std::string> generate(const maintenance::MergeBodyRequest& request) override {
    const std::string& merged = request.merged_body;
    const std::size_t line = merged.find('\n') + 1;
    return request.canonical_body + merged.substr(line, merged.find('\n', line) + 1 - line) + "One page for both.\n";
  }
};

// The duplicate scan, the merge and the purge on the running program's
// workspace, with its watcher and change reconciler running: the reconciler
// must not bring the merged concept back when its page moves to the archive,
// and the commands read the merged id as the canonical one.
class MaintenanceMergeDriverTest : public DriverTest {
 protected:
  // Writes a note from outside and waits until the reconciler has taken it:
  // file events are handled in order, so everything before it was handled too.
  void settle(const std::string& name, const std::string& id) {
    write_file(workspace() / "notes" / (name + ".md"),
               "---\ntype: journal_entry\npipeline_policy: memo_only\nid: " + id +
                   "\ntitle: Marker\ncreated_at: 2025-03-01T08:00:00Z\nupdated_at: 2025-03-01T09:00:00Z\n---\n"
                   "A marker note.\n");
    ASSERT_TRUE(wait_until([&] {
      const auto reply = driver_->call("list_notes", json::object());
      if (!reply.ok) return false;
      for (const auto& summary : reply.value) {
        if (summary["filePath"] == "notes/" + name + ".md") return true;
      }
      return false;
    }));
  }
  // Two spellings of one concept, judged duplicates by the scripted provider,
  // merged into the one used more; answers the merge outcome.
  void scan_and_merge(const knowledge::ArchiveFileStore* archive = nullptr) {
    for (const auto& [id, name] :
         {std::pair{"spaced-repetition", "Spaced Repetition"}, std::pair{"spaced-repetitions", "Spaced Repetitions"}}) {
      const auto page = knowledge::StoredConceptWiki::try_new_with_level(
                            shared::ConceptId::try_new(id).value(), name, knowledge::ConceptLevel::Idea, std::nullopt,
                            "Medium", {"memory"}, std::string("## Definition\nAbout ") + name + ".\n",
                            shared::Timestamp::parse_rfc3339("2025-01-01T00:00:00Z").value(),
                            shared::Timestamp::parse_rfc3339("2025-01-01T00:00:00Z").value())
                            .value();
      ASSERT_TRUE(wiki_->save(page).has_value());
      ASSERT_TRUE(metadata_->save(page.to_metadata_record()).has_value());
    }
    ASSERT_TRUE(database_->connection().value()->execute(
        "INSERT INTO concept_scores VALUES ('spaced-repetitions', 1.0, 0.9, 't', 0, 10, 't')"));

    ScriptedExtractionProvider provider;
    provider.judge_answer({{{"spaced-repetitions", "spaced-repetition", true, 0.92, "one method, two spellings"}}});
    maintenance::ProductionDuplicateJudgementProvider judge(provider, llm::LlmLocale::En);
    const maintenance::AlgorithmicDuplicateCandidateFilter filter;
    const knowledge::SqliteConceptRelationshipRepository relationships(*database_);
    const maintenance::SqliteDuplicateConfirmationStore confirmations(*database_);
    const auto scanned = maintenance::cross_source_dedupe_scan(std::nullopt, {}, *metadata_, relationships, filter,
                                                               judge, confirmations);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
    EXPECT_EQ(scanned->duplicates_created, 1u);

    FixedBody bodies;
    const auto merged = maintenance::auto_merge_duplicate_candidates(std::nullopt, 0.75, *store_, *wiki_,
                                                                     archive ? *archive : *archive_, *records_, bodies);
    if (archive) return;
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    EXPECT_EQ(merged->merges_applied, 1u);
    settle("after-merge", "0b7c2a52-8f3e-4a55-9d0c-2f4e1c6a9b11");
  }
  void SetUp() override {
    DriverTest::SetUp();
    wiki_ = std::make_unique<workspace::MarkdownConceptWikiRepository>(workspace());
    archive_ = std::make_unique<workspace::FsArchiveFileStore>(workspace());
    metadata_ = std::make_unique<knowledge::SqliteConceptMetadataRepository>(*database_);
    store_ = std::make_unique<maintenance::SqliteMergeStore>(*database_);
    records_ = std::make_unique<maintenance::FileMaintenanceRecords>(workspace() / ".system", writer_);
  }

  std::unique_ptr<workspace::MarkdownConceptWikiRepository> wiki_;
  std::unique_ptr<workspace::FsArchiveFileStore> archive_;
  std::unique_ptr<knowledge::SqliteConceptMetadataRepository> metadata_;
  std::unique_ptr<maintenance::SqliteMergeStore> store_;
  workspace::StdAtomicFileWriter writer_;
  std::unique_ptr<maintenance::FileMaintenanceRecords> records_;

  std::string one(const std::string& sql) {
    auto connection = database_->connection().value();
    auto statement = connection->prepare(sql).value();
    if (!statement.step().value()) return "";
    return statement.column_is_null(0) ? "-" : statement.column_text(0);
  }
};

TEST_F(MaintenanceMergeDriverTest, ScanMergeAndPurgeLeaveTheMergedIdResolvingToItsCanonicalConcept) {
  scan_and_merge();
  EXPECT_FALSE(fs::exists(workspace() / "wiki" / "spaced-repetition.md"));
  EXPECT_TRUE(fs::exists(workspace() / "wiki" / "archive" / "spaced-repetition.md"));
  EXPECT_EQ(
      one("SELECT archived_snapshot IS NOT NULL FROM concept_merge_history WHERE merged_id = 'spaced-repetition'"),
      "1");
  const auto fetched = ok("fetch_concept", {{"conceptId", "spaced-repetition"}});
  EXPECT_EQ(fetched["canonicalId"], "spaced-repetitions");
  EXPECT_NE(fetched["body"].get<std::string>().find("One page for both.\n"), std::string::npos);
  ASSERT_EQ(fetched["mergedFrom"].size(), 1u);
  EXPECT_EQ(fetched["mergedFrom"][0]["oldId"], "spaced-repetition");
  const auto resolved = ok("resolve_concept_aliases", {{"ids", json::array({"spaced-repetition"})}});
  EXPECT_EQ(resolved[0]["resolvedId"], "spaced-repetitions");
  EXPECT_EQ(resolved[0]["status"], "alias");
  EXPECT_EQ(ok("list_concepts", {{"sortBy", "importance"}, {"filterTags", json::array()}, {"searchQuery", ""}}).size(),
            1u);

  // Thirty days later the archived page goes.
  const auto later = shared::Timestamp::now() + std::chrono::hours(24 * 30);
  const auto purged = maintenance::archive_purge(*store_, *archive_, *wiki_, qv::test::SteppedClock(later));
  ASSERT_TRUE(purged.has_value()) << purged.error().message();
  ASSERT_EQ(purged->purged_concept_ids.size(), 1u);
  settle("after-purge", "0b7c2a52-8f3e-4a55-9d0c-2f4e1c6a9b12");
  EXPECT_FALSE(fs::exists(workspace() / "wiki" / "archive" / "spaced-repetition.md"));
  EXPECT_EQ(one("SELECT archive_status || ' ' || (archived_snapshot IS NULL) FROM concept_merge_history"), "Purged 1");
  EXPECT_EQ(ok("resolve_concept_aliases", {{"ids", json::array({"spaced-repetition"})}})[0]["status"], "purged");
}

// The reconciler takes the page that moved below wiki/ for no concept, so the
// merged row stays deleted.
TEST_F(MaintenanceMergeDriverTest, TheArchiveMoveLeavesTheMergedRowDeleted) {
  scan_and_merge();
  EXPECT_NE(one("SELECT deleted_at FROM concepts WHERE concept_id = 'spaced-repetition'"), "-");
}

// A kill after the merge's commit and before its archive move: the next start
// finishes the move before it reconciles the wiki, so the merged concept does
// not come back as a live one.
TEST_F(MaintenanceMergeDriverTest, AMergeCutOffBeforeItsArchiveMoveIsFinishedByTheNextStart) {
  const KilledBeforeTheMove killed;
  scan_and_merge(&killed);
  ASSERT_TRUE(fs::exists(workspace() / "wiki" / "spaced-repetition.md"));
  ASSERT_NE(one("SELECT deleted_at FROM concepts WHERE concept_id = 'spaced-repetition'"), "-");

  driver_.reset();
  driver_ = started_driver(home_.path());
  EXPECT_FALSE(fs::exists(workspace() / "wiki" / "spaced-repetition.md"));
  EXPECT_TRUE(fs::exists(workspace() / "wiki" / "archive" / "spaced-repetition.md"));
  EXPECT_FALSE(fs::exists(workspace() / ".system" / "merge-in-progress.json"));
  EXPECT_NE(one("SELECT deleted_at FROM concepts WHERE concept_id = 'spaced-repetition'"), "-");
  EXPECT_EQ(ok("list_concepts", {{"sortBy", "importance"}, {"filterTags", json::array()}, {"searchQuery", ""}}).size(),
            1u);
  EXPECT_EQ(ok("fetch_concept", {{"conceptId", "spaced-repetition"}})["canonicalId"], "spaced-repetitions");
}

}  // namespace
}  // namespace qv::test
