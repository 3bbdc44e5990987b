/*
 * Runs the level cleanup against a real SQLite store and wiki pages, with a judge that answers
 * from a table. The cleanup sends the active concepts to the judge in batches, saves the changed
 * levels to the pages and then updates the rows in a transaction. A failure in either step has to
 * put the saved pages back, so page and row do not drift apart. The tests cause failures at chosen
 * points, through refused page saves, SQL triggers and a failing batch, and compare pages and rows
 * with their state before.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "maintenance/application/level_cleanup.hpp"
#include "maintenance/infrastructure/level_cleanup_store.hpp"
#include "maintenance_run_fixture.hpp"
#include "support/stepped_clock.hpp"

namespace qv::maintenance {
namespace {

using knowledge::ConceptLevel;
using run_test::at;
using run_test::cid;

// Judges by a fixed table (concepts it does not name keep their level); a batch
// whose first concept is fail_from fails.
struct TableJudge final : LevelJudgementProvider {
  // There is no break in the lookup, so if an id is listed twice the later entry wins.
  std::vector<std::pair<std::string, ConceptLevel>> levels;
  std::string fail_from;
  // Filled before the failure check, so a batch that fails is recorded too.
  std::vector<LevelJudgementRequest> requests;
  // Runs while the model is asked, as a user's edit would.
  std::function<void()> during_call;

  // The answer holds one entry for each concept in the request, in the same order, since an
  // unlisted concept is returned with its current level. The edit hook runs after the request was
  // built and before the answer is given, so the levels in the request are already out of date
  // when it returns.
  shared::Result<std::vector<LevelJudgement>> judge_levels(const LevelJudgementRequest& request) override {
    requests.push_back(request);
    if (during_call) during_call();
    if (!request.concepts.empty() && request.concepts.front().concept_id.as_str() == fail_from) {
      return std::unexpected(shared::DomainError::infrastructure("level judgement provider did not complete"));
    }
    std::vector<LevelJudgement> judged;
    for (const auto& concept_entry : request.concepts) {
      ConceptLevel level = concept_entry.current_level;
      for (const auto& [id, wanted] : levels) {
        if (id == concept_entry.concept_id.as_str()) level = wanted;
      }
      judged.push_back(LevelJudgement{concept_entry.concept_id, level});
    }
    return judged;
  }
};

class LevelCleanupTest : public run_test::MaintenanceRunWorkspace {
 protected:
  // The clock starts at a fixed time, which lets a test look for the exact updated_at on a page.
  shared::Result<LevelCleanupOutcome> clean() {
    return cleanup_levels("## Level Judgment Policy\nBe kind.", store_, &wiki_, judge_,
                          qv::test::SteppedClock(at("2025-06-01T03:00:07Z")));
  }
  // All three concepts change level, so a run saves the pages a, b and c and then updates three
  // rows. The failure tests count on this number and order.
  void three_ideas_to_examples() {
    for (const char* id : {"a", "b", "c"}) add_concept(id, ConceptLevel::Idea);
    judge_.levels = {{"a", ConceptLevel::Example}, {"b", ConceptLevel::Example}, {"c", ConceptLevel::Example}};
  }

  SqliteLevelCleanupStore store_{database_};
  TableJudge judge_;
};

TEST_F(LevelCleanupTest, WritesChangedLevelsToPagesAndRowsOnly) {
  add_concept("kept", ConceptLevel::Idea);
  add_concept("moved", ConceptLevel::Idea);
  // This concept has a row but no page, so its change can be written to the database only.
  add_row("row-only", "Example");
  add_row("gone", "Idea");
  exec("UPDATE concepts SET deleted_at = '2025-01-02T00:00:00+00:00' WHERE concept_id = 'gone'");
  const std::string kept_before = page_text("kept");
  judge_.levels = {{"moved", ConceptLevel::Theme}, {"row-only", ConceptLevel::Idea}};

  const auto outcome = clean();

  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  // The two changes are moved and row-only; kept was judged but came back with the same level.
  EXPECT_EQ(outcome->levels_changed, 2u);
  ASSERT_EQ(judge_.requests.size(), 1u);
  EXPECT_EQ(judge_.requests[0].workspace_schema, "## Level Judgment Policy\nBe kind.");
  std::vector<std::string> sent;
  for (const auto& c : judge_.requests[0].concepts) sent.push_back(c.concept_id.as_str());
  // The deleted concept is not sent, while the one without a page is.
  EXPECT_EQ(sent, (std::vector<std::string>{"kept", "moved", "row-only"}));
  // An unchanged level must not cause a save at all: even a new updated_at would make this page
  // differ.
  EXPECT_EQ(page_text("kept"), kept_before);
  EXPECT_NE(page_text("moved").find("level: 'Theme'"), std::string::npos);
  EXPECT_NE(page_text("moved").find("updated_at: '2025-06-01T03:00:07+00:00'"), std::string::npos);
  EXPECT_EQ(level_of("moved"), "Theme");
  EXPECT_EQ(level_of("row-only"), "Idea");
  EXPECT_EQ(page_text("row-only"), "<none>");
}

TEST_F(LevelCleanupTest, ALevelChangeKeepsTheFrontmatterKeysTheUserAdded) {
  add_concept("moved", ConceptLevel::Idea);
  const auto path = dir_ / "wiki/moved.md";
  std::string text = page_text("moved");
  // The first four characters are the opening fence and its line break. They are replaced by the
  // same fence followed by two keys that the application does not write itself.
  text.replace(0, 4, "---\nreviewed_by: 'me'\nsource_urls:\n  - 'https://example.org/a'\n");
  qv::test::write_file(path, text);
  judge_.levels = {{"moved", ConceptLevel::Theme}};

  ASSERT_EQ(clean().value().levels_changed, 1u);
  const std::string after = page_text("moved");
  EXPECT_NE(after.find("level: 'Theme'"), std::string::npos) << after;
  EXPECT_NE(after.find("reviewed_by: 'me'\n"), std::string::npos) << after;
  // The list went in as a block and comes back inline, so the frontmatter is written out anew on a
  // save. The value has to survive, not its layout.
  EXPECT_NE(after.find("source_urls: ['https://example.org/a']\n"), std::string::npos) << after;
}

// The user sets a level while the model judges it: that level stays on the page
// and in the row, the concept is counted as kept, and the other change applies.
TEST_F(LevelCleanupTest, ALevelSetDuringTheJudgementIsKept) {
  struct Case {
    const char* label;
    bool page_edited;  // the page's frontmatter says Example
    bool row_edited;   // the row says Example
  };
  for (const Case& c : {Case{"page edited by hand", true, false}, Case{"page and row set in the app", true, true},
                        Case{"row set, page not yet", false, true}}) {
    SCOPED_TRACE(c.label);
    // The cases share one fixture, so rows and pages are cleared before each, or the second case
    // would start with the concepts of the first.
    exec("DELETE FROM concepts");
    std::filesystem::remove_all(dir_ / "wiki");
    std::filesystem::create_directories(dir_ / "wiki");
    add_concept("mine", ConceptLevel::Idea);
    add_concept("other", ConceptLevel::Idea);
    judge_.levels = {{"mine", ConceptLevel::Theme}, {"other", ConceptLevel::Theme}};
    std::string edited;
    // The hook refers to locals of this round, so it has to be set again in each round before
    // clean() runs.
    judge_.during_call = [&] {
      if (c.page_edited) {
        std::string text = page_text("mine");
        // 13 is the length of the text being replaced, level: 'Idea' with its quotes.
        text.replace(text.find("level: 'Idea'"), 13, "level: 'Example'");
        qv::test::write_file(dir_ / "wiki/mine.md", text);
      }
      if (c.row_edited) exec("UPDATE concepts SET level = 'Example' WHERE concept_id = 'mine'");
      // Taken after the edits, this is the page the cleanup must leave alone. When only the row
      // was set it is simply the untouched page.
      edited = page_text("mine");
    };

    const auto outcome = clean();

    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->levels_changed, 1u);
    EXPECT_EQ(outcome->levels_kept, 1u);
    EXPECT_EQ(page_text("mine"), edited);
    // The cleanup does not carry a hand edit over to the row: if only the page was edited, the row
    // still says Idea.
    EXPECT_EQ(level_of("mine"), c.row_edited ? "Example" : "Idea");
    EXPECT_EQ(level_of("other"), "Theme");
    EXPECT_NE(page_text("other").find("level: 'Theme'"), std::string::npos);
  }
}

TEST_F(LevelCleanupTest, NoActiveConceptsAsksNothing) {
  add_row("gone", "Idea");
  exec("UPDATE concepts SET deleted_at = '2025-01-02T00:00:00+00:00' WHERE concept_id = 'gone'");
  const auto outcome = clean();
  ASSERT_TRUE(outcome.has_value());
  // The run succeeds with all counts at their defaults, and the judge is not called for an empty
  // list.
  EXPECT_EQ(*outcome, LevelCleanupOutcome{});
  EXPECT_TRUE(judge_.requests.empty());
}

TEST_F(LevelCleanupTest, AFailedPageSaveRestoresTheSavedPagesAndWritesNoRow) {
  three_ideas_to_examples();
  const std::string a_before = page_text("a");
  // Saves are counted from 1: page a is saved, page b is refused, and a has to be restored. The
  // rows come after all the pages, so none has been touched yet.
  wiki_.fail_saves({2});
  const auto outcome = clean();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(),
            "failed to sync concept level frontmatter before level cleanup: infrastructure error: failed to sync "
            "level frontmatter; wiki rollback applied: infrastructure error: wiki disk refused the page");
  EXPECT_EQ(page_text("a"), a_before);
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(level_of(id), "Idea") << id;
}

TEST_F(LevelCleanupTest, AFailedRowTransactionRestoresEveryPage) {
  three_ideas_to_examples();
  std::vector<std::string> before;
  for (const char* id : {"a", "b", "c"}) before.push_back(page_text(id));
  // The last row update fails, after two rows changed inside the transaction.
  exec(
      "CREATE TRIGGER refuse_c BEFORE UPDATE ON concepts WHEN old.concept_id = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'row write refused'); END;");
  const auto outcome = clean();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(),
            "failed to update concept levels after frontmatter sync; wiki rollback applied: infrastructure error: "
            "failed to update concept level: row write refused");
  std::vector<std::string> after;
  for (const char* id : {"a", "b", "c"}) after.push_back(page_text(id));
  // All three pages had been saved with the new level before the rows failed, so each one needs
  // its own restore.
  EXPECT_EQ(after, before);
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(level_of(id), "Idea") << id;
}

TEST_F(LevelCleanupTest, AFailedRestoreIsReportedBesideTheCause) {
  three_ideas_to_examples();
  exec("CREATE TRIGGER refuse_all BEFORE UPDATE ON concepts BEGIN SELECT RAISE(ABORT, 'row write refused'); END;");
  wiki_.fail_saves({4});  // three level saves, then the first restore
  const auto outcome = clean();
  ASSERT_FALSE(outcome.has_value());
  // Both errors must appear, the cause first and the failed restore after it. Otherwise the
  // message would suggest that the pages are back to their old state.
  EXPECT_EQ(outcome.error().message(),
            "failed to update concept levels after frontmatter sync: infrastructure error: failed to update concept "
            "level: row write refused; wiki rollback failed: infrastructure error: wiki disk refused the page");
}

TEST_F(LevelCleanupTest, LargeWikisAreJudgedInBatchesAndAFailedBatchLeavesTheOthersApplied) {
  std::string rows = "BEGIN;";
  for (int i = 0; i < 401; ++i) {
    // The ids are padded to three digits so that their text order is also their numeric order; the
    // batch limits below rely on it. These concepts have rows but no pages.
    rows +=
        (fmt::format("INSERT INTO concepts (concept_id, name, level, created_at, updated_at) VALUES "
                     "('c{0:03}', 'c{0:03}', 'Idea', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');",
                     i));
  }
  exec(rows + "COMMIT;");
  judge_.levels = {{"c000", ConceptLevel::Example}, {"c250", ConceptLevel::Example}, {"c400", ConceptLevel::Theme}};
  // c200 is the first concept of the second batch, which is the only position the judge compares
  // with fail_from.
  judge_.fail_from = "c200";

  const auto outcome = clean();

  // 401 concepts make batches of 200, 200 and 1. The third is still asked after the second has
  // failed.
  ASSERT_EQ(judge_.requests.size(), 3u);
  EXPECT_EQ(judge_.requests[0].concepts.size(), 200u);
  EXPECT_EQ(judge_.requests[1].concepts.front().concept_id.as_str(), "c200");
  EXPECT_EQ(judge_.requests[2].concepts.size(), 1u);
  // The run reports the error although two batches were applied: c000 and c400 have their new
  // levels, and c250 keeps its old one because it was in the failed batch.
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "level judgement provider did not complete");
  EXPECT_EQ(level_of("c000"), "Example");
  EXPECT_EQ(level_of("c250"), "Idea");
  EXPECT_EQ(level_of("c400"), "Theme");
}

TEST_F(LevelCleanupTest, CountsTheWeakSpotsOfTheHierarchy) {
  add_row("theme", "Theme", "A broad theme with a description long enough to be no thin concept at all");
  add_row("lonely", "Idea", "short");                       // thin
  add_row("lonely-example", "Example");                     // thin
  add_row("linked", "Idea", "short");                       // not thin: related to theme; a parent suggestion
  add_row("folded", "Example", "an example of the theme");  // fold candidate, has a parent
  add_row("orphan-link", "Example", "short");               // thin: its only link is to a deleted concept
  add_row("gone", "Idea");
  exec("UPDATE concepts SET deleted_at = '2025-01-02T00:00:00+00:00' WHERE concept_id = 'gone'");
  // A related_to link saves a concept from being thin but gives it no parent, so it yields a
  // suggestion. The example_of link below does give one, which is why folded is not suggested.
  add_edge("linked", "theme", "related_to");
  add_edge("folded", "theme", "example_of");
  add_edge("gone", "orphan-link", "similar_to");
  const auto diagnostics = store_.count_diagnostics();
  ASSERT_TRUE(diagnostics.has_value()) << diagnostics.error().message();
  // The three are lonely, lonely-example and orphan-link. The deleted concept is not counted
  // itself, and its link does not count for the other end.
  EXPECT_EQ(diagnostics->thin_concepts, 3u);
  EXPECT_EQ(diagnostics->example_fold_candidates, 1u);
  EXPECT_EQ(diagnostics->parent_suggestions, 1u);
}

TEST_F(LevelCleanupTest, AnUnknownConceptInTheAnswerWritesNothing) {
  struct Stranger final : LevelJudgementProvider {
    shared::Result<std::vector<LevelJudgement>> judge_levels(const LevelJudgementRequest&) override {
      // The valid entry comes first on purpose: if entries were written as they were read, a would
      // already have changed when the unknown id turned up.
      return std::vector<LevelJudgement>{{cid("a"), ConceptLevel::Example}, {cid("stranger"), ConceptLevel::Theme}};
    }
  } stranger;
  add_concept("a", ConceptLevel::Idea);
  const std::string before = page_text("a");
  const auto outcome = cleanup_levels("policy", store_, &wiki_, stranger);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), shared::DomainError::validation("level judgement returned an unknown concept"));
  EXPECT_EQ(page_text("a"), before);
  EXPECT_EQ(level_of("a"), "Idea");
}

}  // namespace
}  // namespace qv::maintenance
