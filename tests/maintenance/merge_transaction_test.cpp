/*
 * Runs the merge of a duplicate concept into its canonical one and checks what is left in the
 * database and the wiki. The workspace test uses scripted bodies and a fixed clock, then compares
 * a full database dump and a map of the wiki files with the expected state. The other tests call
 * the selection and metadata functions directly, to pin down which side survives and how tags,
 * surprise and description combine.
 */
#include <chrono>
#include <cmath>
#include <limits>

#include "maintenance/application/auto_merge.hpp"
#include "maintenance/domain/canonical_selection.hpp"
#include "maintenance/domain/merge_plan.hpp"
#include "merge_fixture.hpp"
#include "support/stepped_clock.hpp"

namespace qv::maintenance {
namespace {

using test::at;
using test::cid;

class MergeTransactionTest : public test::MergeWorkspace {
 protected:
  // Returns the Result unopened, so the caller decides how to treat a failure. The default
  // threshold lets the fixture's pair through, whose confidence shows as 0.87 in the history row.
  shared::Result<AutoMergeOutcome> merge(double threshold = 0.75, const char* now = "2025-06-01T00:00:00Z") {
    const shared::Timestamp time = at(now);
    return auto_merge_duplicate_candidates(std::nullopt, threshold, store_, wiki_, archive_, records_, bodies_,
                                           qv::test::SteppedClock(time));
  }

  test::ScriptedBodies bodies_;
};

TEST_F(MergeTransactionTest, TheCanonicalConceptTakesOverEverythingOfTheMergedOne) {
  const auto before_tree = wiki_tree();
  const auto outcome = merge().value();
  EXPECT_EQ(outcome, (AutoMergeOutcome{1, 3}));  // the merged concept and the two aliases that pointed at it

  ASSERT_EQ(bodies_.requests.size(), 1u);
  EXPECT_EQ(bodies_.requests[0].canonical_concept_id, "memory-palace");
  EXPECT_EQ(bodies_.requests[0].merged_body, "## Definition\nAbout Method of Loci.\n");
  EXPECT_NE(bodies_.requests[0].policy_text.find("## Duplicate Judgment Policy"), std::string::npos);

  // t marks what the merge stamped. Rows it has no reason to touch keep older dates, such as
  // thread 3 on rote, and the two older aliases name memory-palace but keep their January date.
  const std::string t = "2025-06-01T00:00:00+00:00";
  // The merged concept keeps its row, with t in the last column, but has no score row. A relation
  // id is made of both ends and the type, so a relation that now ends at memory-palace must say so
  // in its id too. The second date of the history row is 30 days after t: 2025-06-01 gives
  // 2025-07-01.
  const std::vector<std::string> expected = {
      "concept|gone|-|[]|Medium|0|2025-02-01T00:00:00+00:00|2025-01-10T00:00:00+00:00",
      "concept|journey|-|[]|Medium|0|2025-02-01T00:00:00+00:00|-",
      "concept|learning|-|[]|Medium|0|2025-02-01T00:00:00+00:00|-",
      "concept|loci-old|-|[]|Medium|0|2025-02-01T00:00:00+00:00|2025-01-10T00:00:00+00:00",
      "concept|loci-older|-|[]|Medium|0|2025-02-01T00:00:00+00:00|2025-01-10T00:00:00+00:00",
      "concept|memory-palace|Places hold what to recall|[\"greek\",\"memory\",\"method\"]|High|0|" + t + "|-",
      "concept|method-of-loci|-|[\"memory\",\"greek\"]|High|0|" + t + "|" + t,
      "concept|mnemonics|-|[]|Medium|0|2025-02-01T00:00:00+00:00|-",
      "concept|rote|-|[]|Medium|0|2025-02-01T00:00:00+00:00|-",
      "score|learning|0.0|0.3|2025-02-01T00:00:00+00:00|1|100|2025-02-01T00:00:00+00:00",
      "score|memory-palace|2.0|0.8|" + t + "|1|12|" + t,
      "log|1|memory-palace",
      "log|2|memory-palace",
      "log|3|memory-palace",
      "log|4|memory-palace",
      "core|112|" + t,
      "annotation|1|memory-palace",
      "annotation|2|memory-palace",
      "thread|1|memory-palace|failed|-|" + t,
      "thread|2|memory-palace|awaiting_user|-|" + t,
      "thread|3|rote|open|-|2025-02-07T00:00:00+00:00",
      "handoff|7|memory-palace|pending",
      "handoff|8|memory-palace|applied",
      "rel|journey--example_of--memory-palace|journey|memory-palace|example_of|-|-|2025-01-06T00:00:00+00:00|" + t,
      "rel|memory-palace--contrasts_with--rote|memory-palace|rote|contrasts_with|-|opposite|2025-01-06T00:00:00+00:"
      "00|" +
          t,
      "rel|memory-palace--narrower_than--learning|memory-palace|learning|narrower_than|-|kept evidence|"
      "2025-01-05T00:00:00+00:00|" +
          t,
      "rel|memory-palace--narrower_than--mnemonics|memory-palace|mnemonics|narrower_than|-|-|"
      "2025-01-05T00:00:00+00:00|2025-01-05T00:00:00+00:00",
      "rel|memory-palace--similar_to--mnemonics|memory-palace|mnemonics|similar_to|-|alike|2025-01-06T00:00:00+00:00|" +
          t,
      "alias|loci-old|memory-palace|2025-01-10T00:00:00+00:00",
      "alias|loci-older|memory-palace|2025-01-10T00:00:00+00:00",
      "alias|method-of-loci|memory-palace|" + t,
      "history|merge-method-of-loci-" + t +
          "|memory-palace|method-of-loci|auto merge duplicate confidence 0.87|System|"
          "ScheduledMaintenance|" +
          t +
          "|2025-07-01T00:00:00+00:00|Pending|"
          R"({"body":"## Definition\nAbout Method of Loci.\n","canonicalBody":"## Definition\nAbout Memory Palace.\n","conceptId":"method-of-loci","description":null,)"
          R"("level":"Idea","name":"Method of Loci","surprise":"High","tags":["memory","greek"]})",
  };
  EXPECT_EQ(database_dump(), expected);

  auto tree = before_tree;
  // Moving the entry unchanged states that the archived page must equal the old one.
  tree["wiki/archive/method-of-loci.md"] = tree["wiki/method-of-loci.md"];
  tree.erase("wiki/method-of-loci.md");
  const auto canonical_page = files_.find_by_id(cid("memory-palace")).value().value();
  EXPECT_EQ(canonical_page.body(), "## Definition\nAbout Memory Palace.\nAbout Method of Loci.\nmerged body 1\n");
  EXPECT_EQ(canonical_page.tags(), (std::vector<std::string>{"greek", "memory", "method"}));
  EXPECT_EQ(canonical_page.surprise(), "High");
  EXPECT_EQ(canonical_page.created_at(), at("2025-01-01T00:00:00Z"));
  EXPECT_EQ(canonical_page.updated_at(), at("2025-06-01T00:00:00Z"));
  const auto after_tree = wiki_tree();
  // The canonical page is rewritten, so its entry comes from the new tree; its content was checked
  // above. The comparison then proves that no other path was added, removed or changed.
  tree["wiki/memory-palace.md"] = after_tree.at("wiki/memory-palace.md");
  EXPECT_EQ(after_tree, tree);

  // Nothing is left to merge: the merged concept is no active concept any more.
  EXPECT_EQ(merge(0.0, "2025-06-02T00:00:00Z").value(), (AutoMergeOutcome{0, 0}));
}

TEST(CanonicalSelectionTest, TheHigherScoreThenTheNewerConceptSurvives) {
  const auto side = [](const char* id, double importance, double storage, std::int64_t references, bool core,
                       const char* created) {
    return CanonicalScoreInput{cid(id), importance, storage, references, at(created), core};
  };
  const char* t0 = "2025-01-01T00:00:00Z";
  const char* t1 = "2025-01-01T00:00:00.000000001Z";
  // The next double above 0.5 is about 1.1e-16 higher, half of the machine epsilon of 2.2e-16.
  const double just_above = std::nextafter(0.5, 1.0);  // scores then differ by less than one epsilon
  // Creation time often points against the expected rule: b is newer in the first case, yet a wins
  // on score. References stop counting at ten, so 25 against 10 and 11 against 10 are ties, which
  // the newer side wins. With equal scores and equal times the from side stays.
  const struct {
    const char* label;
    CanonicalScoreInput from;
    CanonicalScoreInput to;
    const char* canonical;
  } cases[] = {
      {"higher importance", side("a", 0.5, 0, 0, false, t0), side("b", 0.4, 0, 0, false, t1), "a"},
      {"to side higher", side("a", 0.1, 0, 0, false, t1), side("b", 0.1, 0, 0, true, t0), "b"},
      {"equal: later created wins", side("a", 0.3, 0.2, 4, false, t0), side("b", 0.3, 0.2, 4, false, t1), "b"},
      {"equal times: from side", side("a", 0.3, 0.2, 4, false, t0), side("b", 0.3, 0.2, 4, false, t0), "a"},
      {"within epsilon, to side higher: creation decides", side("a", 0.5, 0, 0, false, t1),
       side("b", just_above, 0, 0, false, t0), "a"},
      {"25 references count as 10", side("a", 0, 0, 25, false, t0), side("b", 0, 0, 10, false, t1), "b"},
      {"11 against 10 references: equal", side("a", 0, 0, 11, false, t1), side("b", 0, 0, 10, false, t0), "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalSelectionService::select(c.from, c.to).canonical_id.as_str(), c.canonical) << c.label;
  }
  EXPECT_DOUBLE_EQ(CanonicalSelectionService::score(side("a", 0.5, 1.0, 30, true, t0)), 0.3 + 0.2 + 0.2 + 0.1);
}

TEST(MergedMetadataTest, TagsUniteSurpriseRisesAndDescriptionPrefersTheCanonical) {
  // Tags are trimmed before they are compared, so both spellings of b become one, and blank tags
  // drop out. Case counts, so A and a both stay.
  EXPECT_EQ(union_tags({" b", "A", ""}, {"a", "b ", "  "}), (std::vector<std::string>{"A", "a", "b"}));
  const struct {
    const char* canonical;
    const char* merged;
    const char* expected;
  } surprises[] = {{"Low", "High", "High"},
                   {"High", "Medium", "High"},
                   {"Medium", "Medium", "Medium"},
                   // Hand-written pages say "low": the merge reads it as Low and writes the level's own form.
                   {"Medium", "low", "Medium"},
                   {"low", " HIGH", "High"},
                   {"Medium", "quite", nullptr}};
  for (const auto& c : surprises) {
    const auto result = max_surprise(c.canonical, c.merged);
    // A null expectation marks the input that must fail: an unknown level is an error and does not
    // fall back to the canonical one.
    if (c.expected == nullptr) {
      EXPECT_EQ(result.error().message(), "unknown surprise level 'quite'");
    } else {
      EXPECT_EQ(result.value(), c.expected);
    }
  }
  // The canonical side has no description, so the merged side fills the gap, but its own level
  // Example stands against Theme.
  ConceptMetadataSnapshot canonical{cid("a"), "A", knowledge::ConceptLevel::Example, std::nullopt, {}, "Low", true,
                                    {},       {}};
  ConceptMetadataSnapshot merged{cid("b"), "B", knowledge::ConceptLevel::Theme, "from b", {}, "Low", false, {}, {}};
  const auto metadata = merged_metadata(canonical, merged).value();
  EXPECT_EQ(metadata.description, "from b");
  EXPECT_TRUE(metadata.surprise_overridden);
  EXPECT_EQ(metadata.level, knowledge::ConceptLevel::Example);
  EXPECT_EQ(merge_rationale(0.8666), "auto merge duplicate confidence 0.87");
  // Tabs, the ideographic space U+3000 and line breaks all separate words, and runs of them make
  // no empty words.
  EXPECT_EQ(count_body_words("  one\ttwo\u3000three\n\nfour "), 4);
}

}  // namespace
}  // namespace qv::maintenance
