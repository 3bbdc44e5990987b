#include <fstream>

#include <nlohmann/json.hpp>

#include "knowledge/application/update_concept_tags.hpp"
#include "maintenance/application/auto_merge.hpp"
#include "merge_fixture.hpp"
#include "shared/application/workspace_mutation_lock.hpp"
#include "support/stepped_clock.hpp"

namespace qv::maintenance {
namespace {

using test::at;
using test::cid;

// A merge applies a body only when it keeps the canonical page's substance and
// only onto pages and rows that are still the ones the body writer was shown.
class MergePageChecksTest : public test::MergeWorkspace {
 protected:
  // Hands back the result unopened, because several tests expect an error. The clock starts at a
  // fixed time later than the edits the helpers make.
  shared::Result<AutoMergeOutcome> merge() {
    return auto_merge_duplicate_candidates(std::nullopt, 0.75, store_, wiki_, archive_, records_, bodies_,
                                           qv::test::SteppedClock(at("2025-06-01T00:00:00Z")));
  }
  // Reads the stored page anew on each call; value() throws if the read fails or the page does not
  // exist.
  knowledge::StoredConceptWiki page(const char* id) const { return files_.find_by_id(cid(id)).value().value(); }

  // What a user does in the window while the body is being written: a text
  // edit of the page, then a tag through the tag command's writes.
  void edit_canonical_page(const std::string& text) {
    // Saves the page and then its row from the same object, so the two agree and both carry the
    // new updated_at. A failed ASSERT here leaves only this helper, not the test that called it.
    const auto before = page("memory-palace");
    const auto edited =
        knowledge::StoredConceptWiki::try_new_with_level(
            before.id(), before.name(), before.level(), before.description(), before.surprise(), before.tags(),
            "## Definition\n" + text + "\n", before.created_at(), at("2025-05-01T00:00:00Z"))
            .value();
    ASSERT_TRUE(files_.save(edited).has_value());
    ASSERT_TRUE(metadata_.save(edited.to_metadata_record()).has_value());
  }

  // An outside editor's save of a page, its row left alone.
  void edit_page(const char* id, const std::string& body) {
    // Keeps the old updated_at, so only the body text shows that the page changed.
    const auto before = page(id);
    ASSERT_TRUE(files_
                    .save(knowledge::StoredConceptWiki::try_new_with_level(
                              before.id(), before.name(), before.level(), before.description(), before.surprise(),
                              before.tags(), body, before.created_at(), before.updated_at())
                              .value())
                    .has_value());
  }

  // With no body set it composes an answer that keeps the lines of both pages; a set body is
  // returned instead. Each call is recorded in requests.
  test::ScriptedBodies bodies_;
};

TEST_F(MergePageChecksTest, AnAnswerThatLosesEitherPageIsRefusedAndNothingIsWritten) {
  // Gives the canonical page a table and the other page a section of its own, so that each can be
  // lost separately.
  edit_canonical_page("Places hold what to recall.\n\n| Room | Item |\n|---|---|\n| Hall | Keys |");
  edit_page("method-of-loci", "## Definition\nAbout Method of Loci.\n\n## Journeys\nWalk the route in your mind.\n");
  // Taken after the two edits, which are part of the starting state.
  const auto before_tree = wiki_tree();
  const auto before_rows = database_dump();
  const std::string canonical =
      "## Definition\nPlaces hold what to recall.\n\n| Room | Item |\n|---|---|\n| Hall | Keys |\n";
  const std::string journeys = "## Journeys\nWalk the route in your mind.\n";
  const std::string faithful = canonical + "About Method of Loci.\n\n" + journeys;
  struct Case {
    const char* name;
    std::string answer;
    const char* message_part;
  };
  // The messages also fix the order of the checks. The English refusal lacks every section too but
  // is reported as a refusal, and the third-last kind of loss, a missing section, is named before
  // the missing table. The Japanese answer contains the whole faithful text, so only its opening
  // sentence can get it refused. The last case keeps both headings and the table's header but
  // drops the prose and the Hall row, so only the share of kept lines gives it away.
  const Case cases[] = {
      {"an English refusal", "I am sorry, but I cannot merge these two pages.", "refused to merge"},
      {"a Japanese refusal", "申し訳ありませんが、これらのページは統合できません。\n\n" + faithful, "refused to merge"},
      {"a refusal below the first line", canonical + "\nI cannot merge the rest of these pages.\n" + journeys,
       "refused to merge"},
      {"a body without the page's section", "A merged text about places and journeys.\n" + journeys,
       "dropped the section '## Definition' of the page of 'memory-palace'"},
      {"a body without the merged page's section", canonical + "About Method of Loci.\n",
       "dropped the section '## Journeys' of the page of 'method-of-loci'"},
      {"a body without the canonical page's table",
       "## Definition\nPlaces hold what to recall.\nAbout Method of Loci.\n\n" + journeys,
       "dropped the table '| Room | Item |' of the page of 'memory-palace'"},
      {"a body with the headings and placeholders",
       "## Definition\nTBD.\n| Room | Item |\n|---|---|\n## Journeys\nTBD.\n",
       "kept too few of the lines of the page of"},
  };
  // One pair of pages serves all the cases, because a refused answer must leave the pair ready to
  // be merged again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bodies_.body = c.answer;
    const auto outcome = merge();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().is_validation());
    EXPECT_NE(outcome.error().message().find(c.message_part), std::string::npos) << outcome.error().message();
    EXPECT_EQ(wiki_tree(), before_tree);
    EXPECT_EQ(database_dump(), before_rows);
    // A refusal must not leave a record that a later run would take for a merge cut short.
    EXPECT_FALSE(records_.interrupted_merge().value().has_value());
  }
  // The same pages accept an answer that keeps everything, and it is stored word for word.
  bodies_.body = faithful;
  ASSERT_EQ(merge().value().merges_applied, 1u);
  EXPECT_EQ(page("memory-palace").body(), faithful);
}

TEST_F(MergePageChecksTest, ARefusedPairDoesNotHoldBackTheOthersAndTheHistoryKeepsBothBodies) {
  add_concept({.id = "spaced-repetition", .name = "Spaced Repetition"});
  add_concept({.id = "spacing-effect", .name = "Spacing Effect"});
  add_candidate("spaced-repetition", "spacing-effect", 0.9);
  // The first pair asked (0.9) is refused, the second (memory-palace, 0.87) merges.
  bodies_.during_call = [&](std::size_t call) {
    // The hook runs before the answer is chosen, so it can set the body for its own call. Calls
    // count from 1; nullopt brings back the composed answer for the second pair.
    bodies_.body = call == 1 ? std::optional<std::string>("I'm sorry, I can't help with that.") : std::nullopt;
  };
  const auto outcome = merge();
  // One refused pair makes the whole outcome an error even though the other pair was merged, so
  // the merge has to be confirmed from the history.
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().message().find("refused to merge into 'spaced-repetition'"), std::string::npos);
  EXPECT_EQ(rows("SELECT canonical_id, merged_id FROM concept_merge_history"),
            (std::vector<std::string>{"memory-palace|method-of-loci"}));
  EXPECT_EQ(page("spaced-repetition").body(), "## Definition\nAbout Spaced Repetition.\n");
  const auto snapshot = nlohmann::json::parse(one("SELECT archived_snapshot FROM concept_merge_history"));
  // Both bodies are the texts from before the merge, so the canonical page's old text can still be
  // found after it was overwritten.
  EXPECT_EQ(snapshot.at("canonicalBody"), "## Definition\nAbout Memory Palace.\n");
  EXPECT_EQ(snapshot.at("body"), "## Definition\nAbout Method of Loci.\n");
}

TEST_F(MergePageChecksTest, EditsDuringTheBodyCallAreKeptAndTheBodyIsAskedForAgain) {
  bodies_.during_call = [&](std::size_t call) {
    // Only the first call is disturbed. The second finds the pages as it was shown them, and the
    // merge can finish.
    if (call != 1) return;
    edit_canonical_page("Edited by hand while the model wrote.");
    ASSERT_TRUE(knowledge::add_concept_tag(cid("memory-palace"), "added-meanwhile", at("2025-05-02T00:00:00Z"),
                                           metadata_, files_)
                    .has_value());
  };
  ASSERT_EQ(merge().value(), (AutoMergeOutcome{1, 3}));
  ASSERT_EQ(bodies_.requests.size(), 2u);
  EXPECT_EQ(bodies_.requests[1].canonical_body, "## Definition\nEdited by hand while the model wrote.\n");
  const auto merged = page("memory-palace");
  // The ending comes from call 2: the answer to call 1 was built on the old text and is thrown
  // away.
  EXPECT_EQ(merged.body(),
            "## Definition\nEdited by hand while the model wrote.\nAbout Method of Loci.\nmerged body 2\n");
  // The tag added during the call joins memory and method from the canonical page and greek from
  // the other, in sorted order; the row below must list the same tags as the page.
  EXPECT_EQ(merged.tags(), (std::vector<std::string>{"added-meanwhile", "greek", "memory", "method"}));
  EXPECT_EQ(one("SELECT tags FROM concepts WHERE concept_id = 'memory-palace'"),
            R"(["added-meanwhile","greek","memory","method"])");
  const auto snapshot = nlohmann::json::parse(one("SELECT archived_snapshot FROM concept_merge_history"));
  EXPECT_EQ(snapshot.at("canonicalBody"), "## Definition\nEdited by hand while the model wrote.\n");
}

TEST_F(MergePageChecksTest, APageThatKeepsChangingEndsTheMergeWithAReasonAndKeepsTheLastEdit) {
  // Each call makes its own answer stale, so no attempt can succeed and the merge has to give up
  // by itself.
  bodies_.during_call = [&](std::size_t call) { edit_canonical_page("Edit number " + std::to_string(call) + "."); };
  // Only ids and deletion marks are compared, since the edits rightly change other columns of the
  // row.
  const auto rows_before = rows("SELECT concept_id, deleted_at FROM concepts ORDER BY concept_id");
  const auto outcome = merge();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().message().find("kept changing while their merge was written"), std::string::npos)
      << outcome.error().message();
  // Three requests are the limit, and the page keeps edit 3, the one made during the last attempt.
  EXPECT_EQ(bodies_.requests.size(), 3u);
  EXPECT_EQ(page("memory-palace").body(), "## Definition\nEdit number 3.\n");
  EXPECT_EQ(one("SELECT COUNT(*) FROM concept_merge_history"), "0");
  EXPECT_EQ(rows("SELECT concept_id, deleted_at FROM concepts ORDER BY concept_id"), rows_before);
}

TEST_F(MergePageChecksTest, AnEditOfTheMergedPageDuringTheCallIsNotArchivedUnseen) {
  bodies_.during_call = [&](std::size_t call) {
    if (call != 1) return;
    // Changes the file but neither its row nor its updated_at, so the merge can notice it only
    // from the page's content.
    const auto before = page("method-of-loci");
    const auto edited =
        knowledge::StoredConceptWiki::try_new_with_level(
            before.id(), before.name(), before.level(), before.description(), before.surprise(), before.tags(),
            "## Definition\nA late addition.\n", before.created_at(), before.updated_at())
            .value();
    ASSERT_TRUE(files_.save(edited).has_value());
  };
  ASSERT_EQ(merge().value().merges_applied, 1u);
  ASSERT_EQ(bodies_.requests.size(), 2u);
  // The second request shows the late text, so it can go into the merged page before the old page
  // is archived.
  EXPECT_EQ(bodies_.requests[1].merged_body, "## Definition\nA late addition.\n");
}

TEST_F(MergePageChecksTest, TheCanonicalPageIsWrittenUnderTheWorkspaceLockTakenBeforeTheTransaction) {
  // Writers take the workspace lock first and the database second; a merge
  // that held the database and then waited for the lock made them fail.
  std::vector<bool> held;
  // The hook runs on the thread that saves, which lets it ask whether that very thread holds the
  // lock.
  wiki_.after_save = [&](const knowledge::StoredConceptWiki&) {
    held.push_back(shared::workspace_mutation_lock_held_by_current_thread());
  };
  ASSERT_EQ(merge().value().merges_applied, 1u);
  // A single true also shows that the merge saved through this wiki exactly once.
  EXPECT_EQ(held, (std::vector<bool>{true}));
}

// An outside editor's save that lands after the checks, while the merge makes
// its new text durable, is seen right before the rename: the save stays and the
// merge is written again over it.
TEST_F(MergePageChecksTest, AnOutsideSaveJustBeforeTheRenameIsKeptAndMergedAgain) {
  int saves_by_hand = 0;
  // Only the first replacement is met with an edit; one on each attempt would keep the merge from
  // finishing. The temporary stream closes at the end of the statement, so the added line is on
  // disk before the merge goes on.
  wiki_.before_replace = [&](const knowledge::StoredConceptWiki&) {
    if (saves_by_hand++ == 0) std::ofstream(dir_ / "wiki/memory-palace.md", std::ios::app) << "Saved in my editor.\n";
  };
  ASSERT_EQ(merge().value().merges_applied, 1u);
  ASSERT_EQ(bodies_.requests.size(), 2u);
  // The appended line is in the second request, so the rewrite started from the outside save and
  // not from the earlier text.
  EXPECT_EQ(bodies_.requests[1].canonical_body, "## Definition\nAbout Memory Palace.\nSaved in my editor.\n");
  EXPECT_NE(page("memory-palace").body().find("Saved in my editor."), std::string::npos);
  EXPECT_FALSE(records_.interrupted_merge().value().has_value());
}

// Frontmatter keys the program does not write survive from both pages, the
// canonical page's value winning where both have one.
TEST_F(MergePageChecksTest, TheMergedPageKeepsTheFrontmatterKeysOfBoth) {
  const auto add_keys = [&](const char* id, const std::string& keys) {
    const std::filesystem::path path = dir_ / "wiki" / (std::string(id) + ".md");
    std::string text = wiki_tree().at("wiki/" + std::string(id) + ".md");
    // Inserts the keys right after the first line, the one that opens the frontmatter.
    text.insert(text.find('\n') + 1, keys);
    std::ofstream(path, std::ios::trunc) << text;
  };
  add_keys("memory-palace", "reviewed: yes\ncolor: blue\n");
  add_keys("method-of-loci", "source_url: https://example.org/loci\ncolor: red\n");
  ASSERT_EQ(merge().value().merges_applied, 1u);
  const std::string text = wiki_tree().at("wiki/memory-palace.md");
  // Kept values come back in single quotes, so yes stays text and is not read as a boolean.
  EXPECT_NE(text.find("reviewed: 'yes'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("source_url: 'https://example.org/loci'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("color: 'blue'\n"), std::string::npos) << text;
  // Searches the whole page, so any seeded text containing "red" would also fail here.
  EXPECT_EQ(text.find("red"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv::maintenance
