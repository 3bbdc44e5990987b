/*
 * Checks how concept list requests are parsed and how the SQLite read model answers them. The
 * request test needs no database; the fixture tests insert concepts, links and scores through
 * workspace helpers, then read them back through a model built on the same database. Most
 * expectations compare ids in order, so the rows are given levels, scores and dates that make one
 * sort key disagree with another. Deleted, aliased and merged concepts are mixed in to show that
 * they stay out of lists and counts. The last tests pin the query plans, the core view and the
 * failure of a read that meets a bad row.
 */
#include <gmock/gmock.h>

#include <algorithm>

#include "knowledge/application/fetch_core_concepts.hpp"
#include "knowledge/infrastructure/sqlite_concept_read_model.hpp"
#include "read_model_fixture.hpp"
#include "scoring/infrastructure/sqlite_core_registry_repository.hpp"

namespace qv::knowledge {
namespace {

using test::cid;

// Picks its branch at compile time: an element that has a member called item is unwrapped to reach
// the concept id, and other elements are read directly. Order and repeats are kept, so a
// comparison with the result checks both.
template <class Item>
std::vector<std::string> ids_of(const std::vector<Item>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) {
    if constexpr (requires { item.item; }) {
      ids.push_back(item.item.concept_id.as_str());
    } else {
      ids.push_back(item.concept_id.as_str());
    }
  }
  return ids;
}

using Strings = std::vector<std::string>;

TEST(ListRequestTest, SortTagsAndSearchAreCheckedInOrder) {
  // Blank text and a missing value both fall back to the default sort instead of failing.
  EXPECT_EQ(ConceptListSort::parse("  ").value(), ConceptListSort::Importance);
  EXPECT_EQ(ConceptListSort::parse(std::nullopt).value(), ConceptListSort::Importance);
  EXPECT_EQ(ConceptListSort::parse(" surprise ").value(), ConceptListSort::Surprise);
  EXPECT_EQ(ConceptListSort::parse("updated_at").value(), ConceptListSort::UpdatedAt);
  // The text is trimmed before it is matched, and matching is case-sensitive: " Importance "
  // fails, and the message quotes it without its spaces.
  EXPECT_EQ(ConceptListSort::parse(" Importance ").error(),
            shared::DomainError::validation("unknown concept list sort 'Importance'"));
  EXPECT_EQ(OrphanListSort::parse("").value(), OrphanListSort::Newest);
  EXPECT_EQ(OrphanListSort::parse("oldest").value(), OrphanListSort::Oldest);
  EXPECT_EQ(OrphanListSort::parse("latest").error().message(), "unknown orphan list sort 'latest'");

  // " ml " trims to "ml" and so makes the second entry a repeat, while "ML" differs by case and
  // stays. The first occurrence sets the position.
  EXPECT_EQ(normalize_filter_tags({" ml ", "ml", "ML"}).value(), (Strings{"ml", "ML"}));
  // Up to the cap, every distinct tag is kept once; past it the list is refused by name.
  Strings at_cap;
  // With the cap at 100, i % 50 yields t0 to t49 twice, so a full list shrinks to 50 distinct
  // tags.
  for (std::size_t i = 0; i < kMaxFilterTags; ++i) at_cap.push_back("t" + std::to_string(i % 50));
  EXPECT_EQ(normalize_filter_tags(at_cap).value().size(), 50u);
  // This makes 101 entries but only 51 distinct tags. The refusal shows that the cap applies to
  // the list as given, before repeats are dropped.
  at_cap.push_back("one more");
  EXPECT_EQ(normalize_filter_tags(at_cap).error(), shared::DomainError::validation("filter tags must be at most 100"));
  EXPECT_EQ(ListConceptsRequest::try_new("surprise", {"ok", "  "}, "x").error().message(),
            "filter tag must not be empty");
  EXPECT_EQ(ListConceptsRequest::try_new("bogus", {"  "}, "x").error().message(), "unknown concept list sort 'bogus'")
      << "the sort is reported before an empty tag";

  // A search made only of white space counts as no search, not as a search for an empty string.
  EXPECT_FALSE(ListConceptsRequest::try_new(std::nullopt, {}, " \t ").value().search.has_value());
  // Folding lowers É to é and turns ß into ss but keeps accents, so a search typed without the
  // accent does not match the accented word.
  EXPECT_EQ(ListOrphansRequest::try_new(std::nullopt, {}, "  ÉDITION Straße ").value().search, "édition strasse");
  EXPECT_EQ(escape_like_pattern(R"(50%_a\b)"), R"(%50\%\_a\\b%)");
}

class ConceptReadModelTest : public test::ReadModelWorkspace {
 protected:
  // Unwraps the parsed request at once, so it suits valid arguments only; refused input is tested
  // on try_new directly.
  ListConceptsRequest request(std::optional<std::string_view> sort = std::nullopt, std::vector<std::string> tags = {},
                              std::optional<std::string_view> search = std::nullopt) {
    return ListConceptsRequest::try_new(sort, tags, search).value();
  }
  ListOrphansRequest orphans_request(std::optional<std::string_view> sort = std::nullopt) {
    return ListOrphansRequest::try_new(sort, {}, std::nullopt).value();
  }

  // Every kind of concept that must stay out of every list: deleted, an alias,
  // merged away with its history row.
  void add_inactive_concepts() {
    // All three rows carry the tag "ml", and this one is also a Theme, so a list that forgot the
    // activity check would show them in the tag and theme expectations. The alias and the merge
    // point at "alpha", which each calling test inserts first.
    concept_row("gone", "Gone Theme", Row{.level = "Theme", .tags = R"(["ml"])"});
    mark_deleted("gone");
    concept_row("aliased", "Aliased", Row{.tags = R"(["ml"])"});
    alias("aliased", "alpha");
    concept_row("merged", "Merged", Row{.tags = R"(["ml"])"});
    merge_history("merged", "alpha");
  }

  // Built on the base fixture's database, which is ready by then because base members are
  // constructed before derived ones.
  SqliteConceptReadModel model_{database_};
};

TEST_F(ConceptReadModelTest, ListConceptsSearchesFoldedTextAndFiltersByEveryTag) {
  concept_row("alpha", "Édition Critique", Row{.tags = R"(["ml","books"])", .description = "about PRINTS"});
  concept_row("beta", "Percent 100% sure", Row{.tags = R"(["ml"])"});
  concept_row("gamma", "Percent 1000 sure");
  // Stores a real NULL in place of a tag list, to show further down that it reads back as no tags
  // and does not fail the row.
  sql("UPDATE concepts SET tags = NULL WHERE concept_id = 'gamma'");
  concept_row("delta", "snake_case", Row{});
  concept_row("epsilon", "snakeXcase", Row{.description = "ÉDITION in the description"});
  add_inactive_concepts();

  // The names come in pairs that differ only where a wildcard would match. Unescaped, "100%" would
  // also find "Percent 1000 sure" and "snake_" would also find "snakeXcase". "édition" finds alpha
  // by name and epsilon by description. Several tags must all be present, and "ML" does not match
  // "ml".
  const struct {
    std::optional<std::string_view> search;
    std::vector<std::string> tags;
    Strings expected;
  } cases[] = {
      {"édition", {}, {"alpha", "epsilon"}},
      {"EDITION", {}, {}},
      {"prints", {}, {"alpha"}},
      {"100%", {}, {"beta"}},
      {"snake_", {}, {"delta"}},
      {std::nullopt, {"ml"}, {"alpha", "beta"}},
      {std::nullopt, {"ml", "books"}, {"alpha"}},
      {std::nullopt, {"ML"}, {}},
      {"percent", {"ml"}, {"beta"}},
  };
  for (const auto& c : cases) {
    auto listed = model_.list_concepts(request(std::nullopt, c.tags, c.search));
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    auto ids = ids_of(*listed);
    // Sorting here limits this test to which concepts match; the order of the list has its own
    // test.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.expected) << c.search.value_or("") << " / " << c.tags.size();
  }
  const auto all = model_.list_concepts(request()).value();
  EXPECT_EQ(all.size(), 5u) << "deleted, aliased and merged concepts are never listed";
  const auto gamma =
      std::find_if(all.begin(), all.end(), [](const auto& item) { return item.concept_id.as_str() == "gamma"; });
  ASSERT_NE(gamma, all.end());
  EXPECT_TRUE(gamma->tags.empty());
  EXPECT_EQ(gamma->description, "");
  // No score was stored for gamma, so it must still be listed, with importance 0 and outside the
  // core.
  EXPECT_EQ(gamma->cached_importance, 0.0);
  EXPECT_FALSE(gamma->is_core);
}

// The rows are built so that sort keys tie: two share a surprise level, two share a score and two
// share a date. Each sort then has to show its tie-breaks.
TEST_F(ConceptReadModelTest, ListOrdersEndInTheConceptId) {
  concept_row("c-low", "C", Row{.surprise = "Low", .updated_at = "2025-01-05T00:00:00+00:00"});
  concept_row("b-high", "B", Row{.surprise = "High", .updated_at = "2025-01-04T00:00:00+00:00"});
  concept_row("a-unscored", "A", Row{.surprise = "High", .updated_at = "2025-01-05T00:00:00+00:00"});
  concept_row("d-odd", "D", Row{.surprise = "Weird"});
  score("c-low", 0.9);
  score("b-high", 0.2);
  score("d-odd", 0.2);
  // c-low leads with 0.9. b-high and d-odd tie at 0.2 and fall back to the id, and the concept
  // without a score comes last.
  EXPECT_EQ(ids_of(model_.list_concepts(request()).value()), (Strings{"c-low", "b-high", "d-odd", "a-unscored"}));
  // High comes before Low, and the unknown value "Weird" goes last. Within High, b-high wins by
  // its score of 0.2 although a-unscored has both the later date and the smaller id.
  EXPECT_EQ(ids_of(model_.list_concepts(request("surprise")).value()),
            (Strings{"b-high", "a-unscored", "c-low", "d-odd"}));
  // a-unscored and c-low share January 5, so the id decides, even though c-low has the higher
  // score.
  EXPECT_EQ(ids_of(model_.list_concepts(request("updated_at")).value()),
            (Strings{"a-unscored", "c-low", "b-high", "d-odd"}));
}

TEST_F(ConceptReadModelTest, ThemesTopLevelChildrenAndOrphansFollowTheHierarchy) {
  concept_row("alpha", "Alpha Theme", Row{.level = "Theme"});
  concept_row("idea-under", "Idea Under", Row{});
  concept_row("example-under", "Example Under", Row{.level = "Example"});
  concept_row("free-idea", "Free Idea", Row{.updated_at = "2025-01-09T00:00:00+00:00"});
  concept_row("under-gone", "Under Gone", Row{.level = "Example", .updated_at = "2025-01-08T00:00:00+00:00"});
  add_inactive_concepts();
  // This link and the next join the same pair under two relation types, so idea-under stands for
  // two rows below alpha.
  link("idea-under", "alpha", "narrower_than", std::nullopt, "2025-01-03T00:00:00+00:00");
  link("idea-under", "alpha", "example_of", std::nullopt, "2025-01-04T00:00:00+00:00");
  link("example-under", "alpha", "example_of", std::nullopt, "2025-01-05T00:00:00+00:00");
  link("aliased", "alpha", "narrower_than");
  // The only parent of under-gone is deleted, so it must be treated as having no parent.
  link("under-gone", "gone", "narrower_than");
  score("free-idea", 0.5);

  const auto themes = model_.list_themes(request()).value();
  ASSERT_EQ(ids_of(themes), Strings{"alpha"});
  EXPECT_EQ(themes[0].child_count, 3u) << "links are counted, twice for a child linked twice; the alias not at all";

  // alpha has no score and free-idea has 0.5, yet alpha comes first: the level is compared before
  // the importance.
  const auto top = model_.list_top_level_concepts(request()).value();
  EXPECT_EQ(ids_of(top), (Strings{"alpha", "free-idea", "under-gone"}))
      << "a link to an inactive parent leaves the concept at the top";
  EXPECT_EQ(top[0].level, "Theme");
  EXPECT_EQ(top[0].child_count, 3u);

  // The link of example-under is the newest, dated January 5, but it comes last because children
  // are ordered by level before date.
  const auto children = model_.list_children(cid("alpha")).value();
  EXPECT_EQ(ids_of(children), (Strings{"idea-under", "idea-under", "example-under"}));
  EXPECT_EQ(children[0].via_relation, "example_of") << "newer link first within a level";
  EXPECT_EQ(children[2].child_level, "Example");
  // An unknown parent gives an empty list, not an error.
  EXPECT_TRUE(model_.list_children(cid("nobody")).value().empty());
  EXPECT_TRUE(model_.list_children(cid("gone")).value().empty())
      << "the child of a deleted parent drops out of the view";

  // alpha has no parent either but is missing here, since a Theme is not counted as an orphan. The
  // dates January 9 and 8 set the order, and "oldest" reverses it.
  EXPECT_EQ(ids_of(model_.list_orphans(orphans_request()).value()), (Strings{"free-idea", "under-gone"}));
  EXPECT_EQ(ids_of(model_.list_orphans(orphans_request("oldest")).value()), (Strings{"under-gone", "free-idea"}));
  const auto by_importance = model_.list_orphans(orphans_request("importance")).value();
  EXPECT_EQ(ids_of(by_importance), (Strings{"free-idea", "under-gone"}));
  EXPECT_EQ(by_importance[1].level, "Example");
}

TEST_F(ConceptReadModelTest, DuplicatesRelationshipsAndCountsSeeActiveConceptsOnly) {
  concept_row("alpha", "Alpha", Row{.level = "Theme"});
  concept_row("beta", "Beta", Row{.description = "second"});
  concept_row("delta", "Delta", Row{});
  concept_row("epsilon", "Epsilon", Row{.level = "Example"});
  add_inactive_concepts();
  link("alpha", "beta", "duplicate_candidate", 0.8, "2025-01-03T00:00:00+00:00", "same words");
  link("alpha", "delta", "duplicate_candidate", 0.8, "2025-01-04T00:00:00+00:00");
  link("beta", "delta", "duplicate_candidate", 0.95);
  // At 0.99 this pair would head the candidates if an alias counted as active.
  link("aliased", "beta", "duplicate_candidate", 0.99);
  // beta gets narrower_than links going out to alpha and epsilon and an example_of link coming in
  // from epsilon, so the groups below depend on the direction in which each link is read.
  link("beta", "alpha", "narrower_than");
  link("epsilon", "beta", "example_of");
  link("beta", "epsilon", "narrower_than");
  link("beta", "delta", "similar_to");
  link("alpha", "beta", "related_to");
  link("beta", "merged", "related_to");

  // The pair at 0.95 comes first. The two at 0.8 are ordered by date, January 4 before January 3,
  // which puts the alpha and beta pair last.
  const auto pairs = model_.list_duplicate_candidates(10).value();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].concept_id_a.as_str(), "beta");
  EXPECT_EQ(pairs[1].concept_id_b.as_str(), "delta") << "equal confidence: the later sighting first";
  EXPECT_EQ(pairs[2].evidence, "same words");
  EXPECT_EQ(pairs[2].description_b, "second");
  EXPECT_EQ(model_.list_duplicate_candidates(1).value().size(), 1u);
  // 2^63 is one more than a signed 64-bit integer can hold. It must be refused and not wrapped,
  // since SQLite reads a negative LIMIT as no limit.
  EXPECT_EQ(model_.list_duplicate_candidates(std::uint64_t{1} << 63).error().message(),
            "failed to convert query limit '9223372036854775808': out of range integral type conversion attempted");

  const auto groups = model_.fetch_concept_relationships(cid("beta")).value();
  const auto entry_ids = [](const std::vector<ConceptRelationshipEntry>& entries) {
    Strings ids;
    for (const auto& entry : entries) ids.push_back(entry.concept_id.as_str());
    return ids;
  };
  // Both come from outgoing narrower_than links of beta. The narrower_than group holds the
  // opposite direction, concepts that name beta as their parent, and there are none.
  EXPECT_EQ(entry_ids(groups.broader), (Strings{"alpha", "epsilon"}));
  EXPECT_EQ(entry_ids(groups.narrower_than), Strings{});
  EXPECT_EQ(entry_ids(groups.example_of), Strings{"epsilon"});
  EXPECT_EQ(entry_ids(groups.similar_to), Strings{"delta"});
  // Ordered by falling confidence, 0.95 then 0.8; beta is the first end of one pair and the second
  // end of the other, and both are found.
  EXPECT_EQ(entry_ids(groups.duplicate_candidate), (Strings{"delta", "alpha"}));
  EXPECT_EQ(entry_ids(groups.related_to), Strings{"alpha"}) << "a merged end is no relationship";
  EXPECT_EQ(groups.duplicate_candidate[0].confidence, 0.95);
  EXPECT_FALSE(groups.similar_to[0].confidence.has_value());
  EXPECT_TRUE(entry_ids(model_.fetch_concept_relationships(cid("epsilon")).value().example_of).empty())
      << "the concept an example belongs to is not listed from the example";

  // The theme and orphan counts are compared with the lengths of the lists themselves, so a change
  // to the rule of one without the other fails here. The concept count of 4 leaves out the three
  // inactive rows.
  const auto counts = model_.sidebar_counts().value();
  EXPECT_EQ(counts.theme_count, model_.list_themes(request()).value().size());
  EXPECT_EQ(counts.concept_count, 4u);
  EXPECT_EQ(counts.duplicate_candidate_count, 3u);
  EXPECT_EQ(counts.orphan_count, model_.list_orphans(orphans_request()).value().size());
}

// The lists ask, for every parent and child they reach, whether it is live; the
// narrow indexes answer that and give a concept's children without the wide rows.
TEST_F(ConceptReadModelTest, HierarchyLookupsReadTheNarrowIndexes) {
  auto connection = database_.connection().value();
  // Column 3 of EXPLAIN QUERY PLAN holds the readable text of a step. The steps are joined line by
  // line so that a check can look for one of them wherever it stands.
  const auto plan = [&](std::string_view sql) {
    auto statement = connection->prepare(std::string("EXPLAIN QUERY PLAN ") + std::string(sql)).value();
    std::string text;
    while (statement.step().value()) text += statement.column_text(3) + "\n";
    return text;
  };
  // A covering index answers from the index alone, without reading the table row. The expected
  // text names the index, so renaming it breaks the test.
  EXPECT_THAT(plan("SELECT COUNT(*) FROM cluster_view WHERE parent_concept_id = ?1"),
              ::testing::HasSubstr("COVERING INDEX idx_cr_to_id_relation_type_from_id"));
  const std::string orphans = plan("SELECT COUNT(*) FROM orphan_view");
  // "c" and "parent" are aliases used inside the view. Renaming them there changes the plan text
  // and fails these checks even if the same index is used.
  EXPECT_THAT(orphans, ::testing::HasSubstr("SCAN c USING COVERING INDEX idx_concepts_lifecycle"));
  EXPECT_THAT(orphans, ::testing::HasSubstr("SEARCH parent USING COVERING INDEX idx_concepts_lifecycle"));
}

TEST_F(ConceptReadModelTest, CoreViewListsActiveCoreConceptsWithTheRegistryBudget) {
  const scoring::SqliteCoreRegistryRepository registry(database_);
  // With no concepts at all the view still succeeds, with zero counts and the registry's budget.
  auto empty = fetch_core_concepts(model_, registry).value();
  EXPECT_TRUE(empty.concepts.empty());
  EXPECT_EQ(empty.total_concept_count, 0u);
  EXPECT_EQ(empty.budget_tokens, 8000);

  concept_row("alpha", "Alpha");
  concept_row("beta", "Beta", Row{.description = "b"});
  concept_row("gamma", "Gamma");
  add_inactive_concepts();
  score("alpha", 0.5, true, 0.0, 7);
  score("beta", 0.9, true, 0.0, 3);
  // gamma has a higher score than the other active concepts but is not core, so it adds to the
  // total of 3 and not to the core count of 2.
  score("gamma", 0.95, false);
  // Marked core with the highest score of all, yet deleted, so it must appear in neither the list
  // nor the counts.
  score("gone", 2.0, true);
  auto view = fetch_core_concepts(model_, registry).value();
  EXPECT_EQ(ids_of(view.concepts), (Strings{"beta", "alpha"}));
  EXPECT_EQ(view.concepts[1].token_count, 7);
  EXPECT_EQ(view.concepts[0].description, "b");
  EXPECT_EQ(view.core_concept_count, 2u);
  EXPECT_EQ(view.total_concept_count, 3u);
}

TEST_F(ConceptReadModelTest, OneBadStoredRowFailsTheWholeReadWithTheOperationsMessage) {
  concept_row("alpha", "Alpha", Row{.level = "Theme"});
  // The capital letters and underscore make this id fail when it is decoded. alpha is valid, but
  // the read returns an error and not a shortened list.
  concept_row("Bad_Id", "Broken", Row{.level = "Theme"});
  const auto listed = model_.list_concepts(request());
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().message().starts_with("failed to decode concept list row: invalid value in column 0"))
      << listed.error().message();
  EXPECT_TRUE(model_.list_themes(request()).error().message().starts_with("failed to decode theme list row: "));
  EXPECT_TRUE(model_.list_core_concepts().value().empty()) << "a read that does not return the row is unaffected";

  // Repairs the id and breaks the tags instead: the value is valid JSON but an object where a list
  // is expected. The reported column moves from 0 to 3 accordingly.
  sql("UPDATE concepts SET concept_id = 'beta', tags = '{\"not\":\"a list\"}' WHERE concept_id = 'Bad_Id'");
  EXPECT_TRUE(model_.list_top_level_concepts(request()).error().message().starts_with(
      "failed to decode top-level concept row: invalid value in column 3"));
}

}  // namespace
}  // namespace qv::knowledge
