/*
 * Makes the merge fail at one chosen point at a time and compares the error text, the database
 * dump and the wiki tree with what stood before. Each test starts from the rows MergeWorkspace
 * seeds, arms a fault, calls merge() and then looks at what is left. Baselines are taken before
 * merge() runs, because the failed run must reproduce them exactly. The last test differs: its
 * fault comes after the commit, so the merge stands and a second run completes it.
 */
#include "maintenance/application/auto_merge.hpp"
#include "merge_fixture.hpp"
#include "support/stepped_clock.hpp"

namespace qv::maintenance {
namespace {

using test::at;

// Failures injected into the merge: a trigger makes one statement of the
// transaction fail, a deferred foreign key makes COMMIT fail, and the wiki
// stand-in refuses chosen saves. Whatever fails, the database and the wiki
// are left exactly as they were.
class MergeFailureTest : public test::MergeWorkspace {
 protected:
  // The 0.75 threshold admits the seeded pair at 0.8666 and leaves out the method-of-loci and rote
  // candidate at 0.5, so a clean run applies exactly one merge.
  shared::Result<AutoMergeOutcome> merge(const char* now = "2025-06-01T00:00:00Z") {
    const shared::Timestamp time = at(now);
    return auto_merge_duplicate_candidates(std::nullopt, 0.75, store_, wiki_, archive_, records_, bodies_,
                                           qv::test::SteppedClock(time));
  }
  // RAISE(ABORT) undoes only the statement that hit the trigger and leaves the transaction open,
  // so the rollback of earlier statements has to come from the merge. The trigger name is fixed:
  // call heal() before injecting again, or CREATE TRIGGER fails.
  void inject(const std::string& timing_and_table, const char* when = "1") {
    exec("CREATE TRIGGER inject_failure " + timing_and_table + " WHEN " + when +
         " BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  }
  void heal() { exec("DROP TRIGGER IF EXISTS inject_failure"); }

  test::ScriptedBodies bodies_;
};

TEST_F(MergeFailureTest, AFailedStepUndoesTheMergeAndPutsTheCanonicalPageBack) {
  const auto dump = database_dump();
  const auto tree = wiki_tree();
  // SQLite triggers fire per row, so a step can fail only if the fixture holds a row its statement
  // touches. The two entries on concepts are told apart by NEW.concept_id: one catches the update
  // of the page that stays, the other the one that marks the merged concept deleted.
  const struct {
    const char* trigger;
    const char* when;
    const char* message;
  } steps[] = {
      {"BEFORE UPDATE ON concepts", "NEW.concept_id = 'memory-palace'",
       "failed to update canonical concept metadata: injected"},
      {"BEFORE UPDATE ON concept_scores", "1", "failed to merge concept scores: injected"},
      {"BEFORE UPDATE ON reference_logs", "1", "failed to rewrite reference logs: injected"},
      {"BEFORE DELETE ON concept_scores", "1", "failed to delete merged concept score: injected"},
      {"BEFORE UPDATE ON core_registry", "1", "failed to recalculate core registry tokens: injected"},
      {"BEFORE UPDATE ON annotations", "1", "failed to rewrite annotations during merge: injected"},
      {"BEFORE UPDATE ON revision_request_threads", "1",
       "failed to rewrite revision request threads during merge: injected"},
      {"BEFORE UPDATE ON revision_request_handoffs", "1",
       "failed to rewrite revision request handoffs during merge: injected"},
      {"BEFORE DELETE ON concept_relationships", "1", "failed to delete merged concept relationships: injected"},
      {"BEFORE INSERT ON concept_relationships", "1", "failed to insert rewritten relationship: injected"},
      {"BEFORE UPDATE ON concept_aliases", "1", "failed to rewrite existing aliases: injected"},
      {"BEFORE INSERT ON concept_aliases", "1", "failed to save merged concept alias: injected"},
      {"BEFORE UPDATE ON concepts", "NEW.concept_id = 'method-of-loci'",
       "failed to mark merged concept deleted: injected"},
      {"BEFORE INSERT ON concept_merge_history", "1", "failed to insert concept merge history: injected"},
  };
  // All steps share one workspace and one baseline, so a step that left something behind would
  // also spoil the steps after it.
  for (const auto& step : steps) {
    inject(step.trigger, step.when);
    const auto result = merge();
    ASSERT_FALSE(result.has_value()) << step.message;
    EXPECT_TRUE(result.error().is_infrastructure());
    EXPECT_EQ(result.error().message(), step.message);
    heal();
    EXPECT_EQ(database_dump(), dump) << step.message;
    EXPECT_EQ(wiki_tree(), tree) << step.message;
  }
  // The same merge goes through once nothing is in the way.
  EXPECT_EQ(merge().value().merges_applied, 1u);
}

TEST_F(MergeFailureTest, AFailedRestoreIsReportedWithBothCauses) {
  inject("BEFORE INSERT ON concept_merge_history");
  // Save 1 writes the merged page and succeeds; save 2 is refused, so both errors must appear in
  // one message.
  wiki_.fail_saves({2});  // the restore of the canonical page
  const auto result = merge();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "failed to apply merge transaction: infrastructure error: failed to insert concept merge history: "
            "injected; failed to rollback canonical wiki: infrastructure error: wiki disk refused the page");
}

TEST_F(MergeFailureTest, AFailedCommitPutsTheCanonicalPageBack) {
  // A deferred foreign key is checked only at COMMIT.
  exec(R"sql(
    CREATE TABLE commit_gate (concept_id TEXT REFERENCES concepts(concept_id) DEFERRABLE INITIALLY DEFERRED);
    CREATE TRIGGER fail_at_commit AFTER INSERT ON concept_merge_history
    BEGIN INSERT INTO commit_gate VALUES ('no-such-concept'); END;
  )sql");
  // Taken after the gate table and its trigger exist, since both stay in place for the two merges
  // below.
  const auto dump = database_dump();
  const auto tree = wiki_tree();
  const auto result = merge();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "failed to commit merge transaction; canonical wiki rollback applied: FOREIGN KEY constraint failed");
  EXPECT_EQ(database_dump(), dump);
  EXPECT_EQ(wiki_tree(), tree);

  // The count starts afresh here: the merge above already saved twice, once for the merged page
  // and once to restore it.
  wiki_.fail_saves({2});
  EXPECT_EQ(merge().error().message(),
            "failed to commit merge transaction: FOREIGN KEY constraint failed; failed to rollback canonical wiki: "
            "infrastructure error: wiki disk refused the page");
}

TEST_F(MergeFailureTest, AFailedCanonicalSaveWritesNothing) {
  const auto dump = database_dump();
  wiki_.fail_saves({1});
  // No page was replaced, so there is nothing to restore and the save error comes back without a
  // rollback message.
  EXPECT_EQ(merge().error().message(), "wiki disk refused the page");
  EXPECT_EQ(database_dump(), dump);
}

TEST_F(MergeFailureTest, AnArchiveMoveLeftUndoneIsFinishedByTheNextRun) {
  archive_.failing_archive = {"method-of-loci"};
  // The move to the archive follows the commit, so this error does not mean the merge was undone.
  const auto first = merge();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "archive move refused");
  // The merge itself is committed; the page still waits in wiki/.
  EXPECT_EQ(one("SELECT archive_status FROM concept_merge_history"), "Pending");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "wiki/method-of-loci.md"));

  archive_.failing_archive.clear();
  // The second run applies no merge; it only completes the pending move, and the history keeps its
  // single row.
  EXPECT_EQ(merge("2025-06-02T00:00:00Z").value(), (AutoMergeOutcome{0, 0}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wiki/method-of-loci.md"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "wiki/archive/method-of-loci.md"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM concept_merge_history"), "1");
}

}  // namespace
}  // namespace qv::maintenance
