#include <cmath>

#include "maintenance/application/auto_merge.hpp"
#include "maintenance_fixture.hpp"
#include "support/stepped_clock.hpp"

namespace qv::maintenance {
namespace {

using test::at;

class AutoMergeRunTest : public test::MaintenanceWorkspace {
 protected:
  void SetUp() override {
    for (const char* id : {"alpha", "beta", "gamma", "delta"}) add_concept({.id = id, .name = id});
  }
  shared::Result<AutoMergeOutcome> merge(double threshold, const char* now = "2025-06-01T00:00:00Z") {
    const shared::Timestamp time = at(now);
    return auto_merge_duplicate_candidates(std::nullopt, threshold, store_, wiki_, archive_, records_, bodies_,
                                           qv::test::SteppedClock(time));
  }
  std::vector<std::string> history() const {
    return rows("SELECT canonical_id, merged_id FROM concept_merge_history ORDER BY applied_at, id");
  }

  test::ScriptedBodies bodies_;
};

TEST_F(AutoMergeRunTest, AThresholdOutOfRangeFailsBeforeAnyDatabaseAccess) {
  add_candidate("alpha", "beta", 1.0);
  exec("DROP TABLE concept_merge_history");  // any access would fail differently
  for (const double threshold : {1.5, -0.1, std::nan("")}) {
    const auto result = merge(threshold);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_validation());
    EXPECT_EQ(result.error().message().rfind("auto_merge.threshold must be within 0.0..=1.0, got ", 0), 0u);
  }
  EXPECT_EQ(merge(1.5).error().message(), "auto_merge.threshold must be within 0.0..=1.0, got 1.5");
}

TEST_F(AutoMergeRunTest, OnlyConfirmedPairsAtTheThresholdAreMerged) {
  add_candidate("alpha", "beta", 0.74);
  add_candidate("gamma", "delta", 1.0, /*confirmed=*/false);  // proposed by extraction, never judged
  EXPECT_EQ(merge(0.75).value(), (AutoMergeOutcome{0, 0}));
  EXPECT_EQ(merge(0.74).value(), (AutoMergeOutcome{1, 1}));
  EXPECT_EQ(history(), (std::vector<std::string>{"alpha|beta"}));  // equal scores and times: the from side
  EXPECT_EQ(bodies_.requests.size(), 1u);
}

// Rows taken in from hand-written pages say "low" and "HIGH": the pair is
// merged, and the surviving row holds the higher level in its own form.
TEST_F(AutoMergeRunTest, SurpriseWordsInAnyCaseDoNotStopTheMerge) {
  exec(
      "UPDATE concepts SET surprise = 'low' WHERE concept_id = 'alpha';"
      "UPDATE concepts SET surprise = 'HIGH' WHERE concept_id = 'beta'");
  add_candidate("alpha", "beta", 0.9);
  const auto merged = merge(0.5);
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  EXPECT_EQ(merged->merges_applied, 1u);
  EXPECT_EQ(history(), (std::vector<std::string>{"alpha|beta"}));
  EXPECT_EQ(rows("SELECT surprise FROM concepts WHERE concept_id = 'alpha'"), std::vector<std::string>{"High"});
}

TEST_F(AutoMergeRunTest, AConceptMergedAwayDropsOutOfLaterPairs) {
  // alpha absorbs beta first (higher score); the pair (beta, gamma) is then
  // skipped (its row went with the merge), and alpha absorbs delta in the same run.
  exec(
      "INSERT INTO concept_scores VALUES ('alpha', 0, 0.9, '2025-01-01T00:00:00+00:00', 0, 0, "
      "'2025-01-01T00:00:00+00:00')");
  add_candidate("alpha", "beta", 0.95);
  add_candidate("beta", "gamma", 0.9);
  add_candidate("alpha", "delta", 0.8);
  EXPECT_EQ(merge(0.5).value(), (AutoMergeOutcome{2, 2}));
  EXPECT_EQ(history(), (std::vector<std::string>{"alpha|beta", "alpha|delta"}));
  EXPECT_EQ(rows("SELECT id FROM concept_relationships"), (std::vector<std::string>{}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM concepts WHERE deleted_at IS NULL"), "2");
}

TEST_F(AutoMergeRunTest, AnApplyingRevisionHandoffKeepsThePairForALaterRun) {
  add_candidate("alpha", "beta", 0.9);
  // The handoff's own concept is another one; its thread belongs to beta.
  exec(R"sql(
    INSERT INTO revision_request_threads (id, concept_id, status, created_at, updated_at)
      VALUES (1, 'beta', 'awaiting_llm', '2025-02-01T00:00:00+00:00', '2025-02-01T00:00:00+00:00');
    INSERT INTO revision_request_handoffs
      (id, thread_id, concept_id, applied_summary, rationale_summary, updated_body, proposed_by, status, created_at)
      VALUES (1, 1, 'gamma', 's', 'r', 'b', 'Assistant', 'applying', '2025-02-01T00:00:00+00:00');
  )sql");
  const auto tree = wiki_tree();
  EXPECT_EQ(merge(0.5).value(), (AutoMergeOutcome{0, 0}));
  EXPECT_EQ(wiki_tree(), tree);
  exec("UPDATE revision_request_handoffs SET status = 'applied'");
  EXPECT_EQ(merge(0.5).value(), (AutoMergeOutcome{1, 1}));
}

// The top pair has a page that is missing or does not read; it is left as it
// is, with its page named, and the pair below it is merged all the same.
struct UnreadablePageCase {
  const char* label;
  std::function<void(const std::filesystem::path&)> spoil;  // applied to wiki/beta.md
  std::string error;
};
void PrintTo(const UnreadablePageCase& item, std::ostream* out) {
  *out << item.label;
}

class AutoMergeUnreadablePage : public AutoMergeRunTest, public ::testing::WithParamInterface<UnreadablePageCase> {};

TEST_P(AutoMergeUnreadablePage, SkipsItsPairAndTheOthersGoOn) {
  add_candidate("alpha", "beta", 0.9);
  add_candidate("gamma", "delta", 0.8);
  GetParam().spoil(dir_ / "wiki/beta.md");
  const auto alpha = qv::test::read_file(dir_ / "wiki/alpha.md");
  const auto beta = std::filesystem::exists(dir_ / "wiki/beta.md")
                        ? std::optional(qv::test::read_file(dir_ / "wiki/beta.md"))
                        : std::nullopt;

  const auto result = merge(0.5);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_validation());
  EXPECT_EQ(result.error().message().substr(0, GetParam().error.size()), GetParam().error) << result.error().message();
  // The pair is stored as (delta, gamma); equal scores make delta canonical.
  EXPECT_EQ(history(), (std::vector<std::string>{"delta|gamma"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wiki/gamma.md"));
  // The skipped pair is as it was, and no record is left behind.
  EXPECT_EQ(qv::test::read_file(dir_ / "wiki/alpha.md"), alpha);
  if (beta) EXPECT_EQ(qv::test::read_file(dir_ / "wiki/beta.md"), *beta);
  EXPECT_EQ(one("SELECT COUNT(*) FROM concepts WHERE concept_id IN ('alpha', 'beta') AND deleted_at IS NULL"), "2");
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".system/merge-in-progress.json"));
  EXPECT_EQ(bodies_.requests.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, AutoMergeUnreadablePage,
    ::testing::Values(
        UnreadablePageCase{"trailing_comma_in_tags",
                           [](const std::filesystem::path& page) {
                             std::string text = qv::test::read_file(page);
                             text.replace(text.find("tags: []"), 8, "tags: [one, two,]");
                             qv::test::write_file(page, text);
                           },
                           "the merge of 'alpha' and 'beta' was skipped: the page 'wiki/beta.md' could not be read: "},
        UnreadablePageCase{"missing", [](const std::filesystem::path& page) { std::filesystem::remove(page); },
                           "merged wiki page was not found"}),
    [](const auto& info) { return std::string(info.param.label); });

// A failure that is not the pair's own (the body provider is down) still ends
// the run; merges committed before it stay.
TEST_F(AutoMergeRunTest, AProviderFailureEndsTheRunAndKeepsEarlierMerges) {
  add_candidate("alpha", "beta", 0.9);
  add_candidate("gamma", "delta", 0.8);
  bodies_.during_call = [this](std::size_t call) {
    if (call == 2) bodies_.failure = shared::DomainError::infrastructure("merge body provider did not complete");
  };
  EXPECT_EQ(merge(0.5).error().message(), "merge body provider did not complete");
  EXPECT_EQ(history(), (std::vector<std::string>{"alpha|beta"}));
  EXPECT_EQ(bodies_.requests.size(), 2u);
}

TEST_F(AutoMergeRunTest, AliasRowsLeftActiveAreRepaired) {
  exec(R"sql(
    INSERT INTO concept_aliases VALUES ('delta', 'alpha', '2025-01-09T00:00:00+00:00');
  )sql");
  EXPECT_EQ(merge(0.5).value(), (AutoMergeOutcome{0, 0}));
  EXPECT_EQ(one("SELECT deleted_at || ' ' || updated_at FROM concepts WHERE concept_id = 'delta'"),
            "2025-01-09T00:00:00+00:00 2025-01-09T00:00:00+00:00");
}

TEST_F(AutoMergeRunTest, APendingArchiveMoveThatCannotFinishStopsEveryMerge) {
  add_candidate("alpha", "beta", 0.9);
  add_candidate("gamma", "delta", 0.9);
  archive_.failing_archive = {"beta"};
  EXPECT_FALSE(merge(0.5).has_value());  // alpha absorbed beta; the move failed
  archive_.failing_archive.clear();
  // Meanwhile a different page of that name landed in the archive.
  std::filesystem::create_directories(dir_ / "wiki/archive");
  qv::test::write_file(dir_ / "wiki/archive/beta.md", "another page\n");
  const auto result = merge(0.5);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "wiki archive destination already exists for concept 'beta'");
  EXPECT_EQ(history(), (std::vector<std::string>{"alpha|beta"}));
}

}  // namespace
}  // namespace qv::maintenance
