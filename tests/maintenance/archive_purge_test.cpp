/*
 * Runs the archive purge step on a test workspace and checks its three visible effects: the
 * returned outcome, the merge history rows and the page files in the archive. Each test first sets
 * up merged concepts with archived pages and pending rows, then runs the step at a chosen time.
 * The workspace's store, files and archive are shared between these steps, and the archive double
 * can be told to refuse a page or to run a hook before a purge. Rows left pending stay due for the
 * next run in the same test.
 */
#include "maintenance/application/archive_purge.hpp"
#include "maintenance_fixture.hpp"
#include "support/stepped_clock.hpp"

namespace qv::maintenance {
namespace {

using test::at;

// The merge rows name 'keeper' as the concept that took the other one in, so SetUp adds it before
// a test archives anything.
class ArchivePurgeTest : public test::MaintenanceWorkspace {
 protected:
  // A merged concept whose page sits in the archive until the given time.
  void add_archived(const char* merged, const char* archive_until, const char* applied_at = "2025-05-01T00:00:00Z") {
    add_concept({.id = merged, .name = merged});
    // A failed ASSERT leaves this helper but not the calling test, which would go on without the
    // history row.
    ASSERT_TRUE(archive_files_.archive(test::cid(merged)).has_value());
    // The name is pasted into the SQL and into the row id, so it must hold no quote and be used
    // once per test. Both times go through Timestamp, so they are stored in its own text form.
    exec(std::string("INSERT INTO concept_merge_history (id, canonical_id, merged_id, rationale, proposed_by, "
                     "triggered_by, applied_at, archive_until, archive_status, archived_snapshot) VALUES ('merge-") +
         merged + "', 'keeper', '" + merged + "', 'r', 'System', 'ScheduledMaintenance', '" +
         at(applied_at).to_string() + "', '" + at(archive_until).to_string() + "', 'Pending', '{}')");
  }
  shared::Result<ArchivePurgeOutcome> purge(const char* now) {
    // A new clock is built from the given time on each call, so repeated runs with the same text
    // start at the same moment.
    const shared::Timestamp time = at(now);
    return archive_purge(store_, archive_, files_, qv::test::SteppedClock(time));
  }
  static std::vector<std::string> ids(const std::vector<shared::ConceptId>& list) {
    std::vector<std::string> texts;
    for (const auto& id : list) texts.push_back(id.as_str());
    return texts;
  }
  std::vector<std::string> statuses() const {
    // Sorting by merged_id fixes the order whatever order the purge took. A row reads like
    // "due-exactly|Purged|-", with the dash where the snapshot has been cleared.
    return rows("SELECT merged_id, archive_status, archived_snapshot FROM concept_merge_history ORDER BY merged_id");
  }

  void SetUp() override { add_concept({.id = "keeper", .name = "Keeper"}); }
};

TEST_F(ArchivePurgeTest, PurgesWhatIsDueToTheFractionOfASecond) {
  add_archived("due-exactly", "2025-07-01T00:00:00.123456789Z");
  add_archived("due-earlier", "2025-06-30T00:00:00Z");
  // This is .123456790, one nanosecond after the purge time of .123456789. Cut to microseconds
  // both would be .123456 and this page would go too early, while "due-exactly" shows that an
  // equal time is already due.
  add_archived("not-yet", "2025-07-01T00:00:00.12345679Z");
  add_archived("manually-deleted", "2025-06-01T00:00:00Z");
  // A page that is already gone from the archive still counts as purged, so its row does not stay
  // pending for good.
  std::filesystem::remove(dir_ / "wiki/archive/manually-deleted.md");

  const auto outcome = purge("2025-07-01T00:00:00.123456789Z").value();
  EXPECT_EQ(ids(outcome.purged_concept_ids),
            (std::vector<std::string>{"manually-deleted", "due-earlier", "due-exactly"}));  // by archive time
  EXPECT_TRUE(outcome.failures.empty());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"due-earlier|Purged|-", "due-exactly|Purged|-",
                                                  "manually-deleted|Purged|-", "not-yet|Pending|{}"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wiki/archive/due-exactly.md"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "wiki/archive/not-yet.md"));

  // Emptying the recorded calls lets the second run be judged alone: three rows are now Purged and
  // the fourth is not yet due.
  archive_.purged.clear();
  EXPECT_TRUE(purge("2025-07-01T00:00:00.123456789Z")->purged_concept_ids.empty());
  EXPECT_TRUE(archive_.purged.empty());  // nothing due: no store call
}

TEST_F(ArchivePurgeTest, OneFailedPurgeDoesNotStopTheOthers) {
  add_archived("first", "2025-06-01T00:00:00Z");
  add_archived("second", "2025-06-02T00:00:00Z");
  add_archived("third", "2025-06-03T00:00:00Z");
  // The refused page is the middle one by archive time, so "third" being purged shows that the
  // step went on after the failure.
  archive_.failing_purge = {"second"};
  const auto outcome = purge("2025-07-01T00:00:00Z").value();
  EXPECT_EQ(ids(outcome.purged_concept_ids), (std::vector<std::string>{"first", "third"}));
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_EQ(outcome.failures[0].concept_id.as_str(), "second");
  EXPECT_EQ(outcome.failures[0].message, "infrastructure error: purge refused");
  // Index 1 is "second" in merged_id order. Its row keeps both status and snapshot, so a later run
  // can try again.
  EXPECT_EQ(statuses()[1], "second|Pending|{}");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "wiki/archive/second.md"));
}

TEST_F(ArchivePurgeTest, ARowPurgedMeanwhileIsNotCounted) {
  add_archived("raced", "2025-06-01T00:00:00Z");
  add_archived("plain", "2025-06-02T00:00:00Z");
  // The hook runs after the due rows were chosen and changes one of them before its own status
  // update, as a competing run would.
  archive_.before_purge = [this](const std::string& id) {
    if (id == "raced") {
      exec(
          "UPDATE concept_merge_history SET archive_status = 'Purged', archived_snapshot = NULL "
          "WHERE merged_id = 'raced'");
    }
  };
  const auto outcome = purge("2025-07-01T00:00:00Z").value();
  EXPECT_EQ(ids(outcome.purged_concept_ids), (std::vector<std::string>{"plain"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wiki/archive/raced.md"));  // the page still went
}

TEST_F(ArchivePurgeTest, AFailedStatusUpdateEndsTheStep) {
  add_archived("first", "2025-06-01T00:00:00Z");
  add_archived("second", "2025-06-02T00:00:00Z");
  // The trigger aborts the update of "second" alone. "first" has the earlier archive time, so its
  // row is already marked and stays so when the step ends with an error. A refused page, by
  // contrast, is listed among the failures and the step continues.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON concept_merge_history WHEN OLD.merged_id = 'second' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const auto result = purge("2025-07-01T00:00:00Z");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "failed to mark archive purged for concept 'second': refused");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"first|Purged|-", "second|Pending|{}"}));
}

// The archive of a merge is the last copy of what the user wrote once the live
// page lost it: such a page is kept, pending, until the live page holds it again.
TEST_F(ArchivePurgeTest, TheLastCopyOfATextNoLivePageHoldsIsKept) {
  const struct {
    const char* name;
    const char* keeper_body;  // the live page of the concept that took the merge in
    bool purged;
  } cases[] = {
      {"the live page keeps both bodies", "## Definition\nAbout Keeper.\nWalk the route in your mind.\n", true},
      {"the live page lost the merged page's text", "## Definition\nAbout Keeper.\n", false},
      {"the live page is gone", nullptr, false},
  };
  int n = 0;
  // The order of the cases matters, because the last one removes the keeper page that the earlier
  // ones rewrite.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string merged = "loci-" + std::to_string(++n);
    add_archived(merged.c_str(), "2025-06-01T00:00:00Z");
    // The snapshot holds the merged page's text as body and the keeper's own as canonicalBody. The
    // doubled backslash leaves \n in the SQL text, which JSON reads as a line break. The line
    // "Walk the route in your mind." is what the second case's live page lacks.
    exec(
        "UPDATE concept_merge_history SET archived_snapshot = '{\"body\":\"## Definition\\nWalk the route in your "
        "mind.\\n\",\"canonicalBody\":\"## Definition\\nAbout Keeper.\\n\"}' WHERE merged_id = '" +
        merged + "'");
    if (c.keeper_body) {
      const auto keeper = files_.find_by_id(test::cid("keeper"))
                              .value()
                              .value_or(knowledge::StoredConceptWiki::try_new_with_level(
                                            test::cid("keeper"), "Keeper", knowledge::ConceptLevel::Idea, std::nullopt,
                                            "Medium", {}, "x", at("2025-01-01T00:00:00Z"), at("2025-01-01T00:00:00Z"))
                                            .value());
      // The page is rebuilt from its own values with the body alone replaced, so the cases differ
      // just in the text that the live page holds.
      ASSERT_TRUE(files_
                      .save(knowledge::StoredConceptWiki::try_new_with_level(
                                keeper.id(), keeper.name(), keeper.level(), keeper.description(), keeper.surprise(),
                                keeper.tags(), c.keeper_body, keeper.created_at(), keeper.updated_at())
                                .value())
                      .has_value());
    } else {
      std::filesystem::remove(dir_ / "wiki/keeper.md");
    }
    const auto outcome = purge("2025-07-01T00:00:00Z").value();
    EXPECT_EQ(ids(outcome.purged_concept_ids),
              c.purged ? std::vector<std::string>{merged} : std::vector<std::string>{});
    // A kept page is reported in its own list and is not a failure, and both its file and its
    // pending row remain.
    EXPECT_EQ(ids(outcome.kept_concept_ids), c.purged ? std::vector<std::string>{} : std::vector<std::string>{merged});
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ(std::filesystem::exists(dir_ / ("wiki/archive/" + merged + ".md")), !c.purged);
    EXPECT_EQ(one("SELECT archive_status FROM concept_merge_history WHERE merged_id = '" + merged + "'"),
              c.purged ? "Purged" : "Pending");
    // Retires the row before the next pass. Otherwise loci-2, kept in the second pass, would still
    // be due in the third and show up beside loci-3 in the kept list.
    exec("UPDATE concept_merge_history SET archive_status = 'Purged', archived_snapshot = NULL WHERE merged_id = '" +
         merged + "'");
  }
}

}  // namespace
}  // namespace qv::maintenance
