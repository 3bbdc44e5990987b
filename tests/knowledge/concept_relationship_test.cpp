/*
 * Checks the rules for links between concepts at two levels: what a relationship accepts when it
 * is built, and what the SQLite repository accepts when it is saved. Construction normalises
 * endpoint order and evidence and checks the confidence, with no database involved. Saving adds
 * the rules that need stored data: both concepts must exist, their levels must suit the type, and
 * narrower_than links must not form a cycle. The remaining tests cover read order, repeated saves,
 * moving links from one concept to another, and rows that cannot be decoded.
 */
#include "knowledge/domain/concept_relationship.hpp"
#include "knowledge/infrastructure/sqlite_concept_relationship_repository.hpp"
#include "knowledge_fixture.hpp"

namespace qv::knowledge {
namespace {

using test::at;
using test::cid;
using Type = ConceptRelationshipType;

// Returns the unopened result so that tests can inspect refusals as well as values. The creation
// time is fixed; only the update time can be chosen, which is enough to control sort order.
shared::Result<ConceptRelationship> link(std::string_view from, std::string_view to, Type type,
                                         std::optional<double> confidence = std::nullopt,
                                         std::optional<std::string> evidence = std::nullopt,
                                         shared::Timestamp updated_at = at("2025-01-01T00:00:00Z")) {
  return ConceptRelationship::try_new(cid(from), cid(to), type, confidence, std::move(evidence),
                                      at("2025-01-01T00:00:00Z"), updated_at);
}

TEST(ConceptRelationshipTest, SymmetricTypesOrderTheirEndpointsDirectedTypesKeepThem) {
  // For a symmetric type the smaller id goes first, so beta and alpha swap, and "ab" precedes
  // "abc" because a prefix sorts before the longer text. The directed types keep beta first, since
  // there the order carries the meaning.
  const struct {
    const char* from;
    const char* to;
    Type type;
    const char* id;
  } cases[] = {
      {"beta", "alpha", Type::SimilarTo, "alpha--similar_to--beta"},
      {"beta", "alpha", Type::NarrowerThan, "beta--narrower_than--alpha"},
      {"beta", "alpha", Type::ExampleOf, "beta--example_of--alpha"},
      {"abc", "ab", Type::RelatedTo, "ab--related_to--abc"},
      {"ab", "abc", Type::ContrastsWith, "ab--contrasts_with--abc"},
  };
  for (const auto& c : cases) {
    const auto relationship = link(c.from, c.to, c.type).value();
    EXPECT_EQ(relationship.id().as_str(), c.id);
    // Rebuilds the id from the stored endpoints, which proves that the endpoints themselves were
    // swapped and not just the text of the id.
    EXPECT_EQ(
        relationship.from_id().as_str() + "--" + std::string(c.type.as_str()) + "--" + relationship.to_id().as_str(),
        c.id);
  }
  EXPECT_EQ(link("same", "same", Type::RelatedTo).error().message(), "concept relationship cannot refer to itself");
}

TEST(ConceptRelationshipTest, ConfidenceBelongsToDuplicateCandidatesOnly) {
  // Both bounds are accepted. NaN needs its own case because it compares false with everything, so
  // a check for "below 0 or above 1" would let it pass. A missing value is an error for a
  // duplicate candidate, and a present one is an error for RelatedTo.
  const struct {
    Type type;
    std::optional<double> confidence;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {Type::DuplicateCandidate, 0.0, nullptr},
      {Type::DuplicateCandidate, 1.0, nullptr},
      {Type::DuplicateCandidate, 1.5, "duplicate candidate confidence must be between 0 and 1"},
      {Type::DuplicateCandidate, -0.1, "duplicate candidate confidence must be between 0 and 1"},
      {Type::DuplicateCandidate, std::nan(""), "duplicate candidate confidence must be between 0 and 1"},
      {Type::DuplicateCandidate, std::nullopt, "duplicate candidate confidence must be present"},
      {Type::RelatedTo, 0.5, "confidence is only allowed for duplicate candidate relationships"},
  };
  for (const auto& c : cases) {
    // The two ids are valid and distinct, so a refusal can only come from the confidence.
    auto result = link("a", "b", c.type, c.confidence);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error(), shared::DomainError::validation(c.error));
    }
  }
}

TEST(ConceptRelationshipTest, EvidenceWhiteSpaceCollapsesAndTypesParse) {
  // Runs of white space become one space and the ends are trimmed, including the wide space U+3000
  // and, below, the no-break space U+00A0. Text that is blank throughout becomes no evidence, not
  // an empty string.
  EXPECT_EQ(link("a", "b", Type::RelatedTo, std::nullopt, "  two\n\t  words\u3000 ")->source_evidence(), "two words");
  EXPECT_EQ(link("a", "b", Type::RelatedTo, std::nullopt, " \n\t ")->source_evidence(), std::nullopt);
  EXPECT_EQ(link("a", "b", Type::RelatedTo, std::nullopt, "café au\u00a0lait")->source_evidence(), "café au lait");

  // A type can be read from its snake_case name, with outer spaces ignored, or from its exact
  // display name. Mixed forms such as "Similar_To" match neither and are refused.
  EXPECT_EQ(Type::try_from_str(" similar_to ").value(), Type::SimilarTo);
  EXPECT_EQ(Type::try_from_str("DuplicateCandidate").value(), Type::DuplicateCandidate);
  for (const char* bad : {"Similar_To", "similarTo", ""}) {
    EXPECT_EQ(Type::try_from_str(bad).error().message(), fmt::format("unknown concept relationship type '{}'", bad));
  }
  EXPECT_EQ(Type(Type::ContrastsWith).display_name(), "ContrastsWith");
  EXPECT_EQ(ConceptRelationshipId::try_new(" \t").error().message(), "concept relationship id must not be empty");
}

// Gives each test one Theme, three Ideas and two Examples, enough to try links within a level and
// across levels.
class RelationshipRepositoryTest : public test::KnowledgeWorkspace {
 protected:
  // The concepts must be stored before a relationship is saved, because saving looks up both
  // endpoints and their levels. A failed assertion here stops the setup, and GoogleTest then skips
  // the test body.
  void SetUp() override {
    for (const auto& [id, level] :
         std::vector<std::pair<const char*, ConceptLevel>>{{"theme", ConceptLevel::Theme},
                                                           {"idea-a", ConceptLevel::Idea},
                                                           {"idea-b", ConceptLevel::Idea},
                                                           {"idea-c", ConceptLevel::Idea},
                                                           {"example", ConceptLevel::Example},
                                                           {"example-2", ConceptLevel::Example}}) {
      ASSERT_TRUE(metadata_
                      .save(ConceptMetadataRecord{cid(id),
                                                  id,
                                                  level,
                                                  std::nullopt,
                                                  {},
                                                  "Low",
                                                  false,
                                                  at("2025-01-01T00:00:00Z"),
                                                  at("2025-01-01T00:00:00Z"),
                                                  std::nullopt})
                      .has_value());
    }
  }
  // Unwraps the built relationship before saving, so the arguments must already form a valid one.
  // An error returned from here is therefore the repository's own.
  shared::Result<void> save(std::string_view from, std::string_view to, Type type,
                            std::optional<double> confidence = std::nullopt,
                            shared::Timestamp updated_at = at("2025-01-01T00:00:00Z")) {
    return relationships_.save(link(from, to, type, confidence, std::nullopt, updated_at).value());
  }
  // Keeps the repository's order, so comparisons with the result check sorting too. The ids may
  // start with the other concept, since symmetric types reorder their ends.
  std::vector<std::string> ids_for(std::string_view concept_id) {
    std::vector<std::string> ids;
    const auto found = relationships_.find_for_concept(cid(concept_id)).value();
    for (const auto& r : found) ids.push_back(r.id().as_str());
    return ids;
  }

  SqliteConceptRelationshipRepository relationships_{database_};
};

// narrower_than runs from an Idea to a Theme or another Idea. example_of runs from an Example to a
// Theme or an Idea, but not to another Example. contrasts_with is accepted here between a Theme
// and an Example, a pair that narrower_than refuses.
TEST_F(RelationshipRepositoryTest, LevelDirectionRules) {
  const struct {
    const char* from;
    const char* to;
    Type type;
    bool accepted;
  } cases[] = {
      {"idea-a", "theme", Type::NarrowerThan, true},   {"idea-a", "idea-b", Type::NarrowerThan, true},
      {"theme", "idea-a", Type::NarrowerThan, false},  {"idea-a", "example", Type::NarrowerThan, false},
      {"example", "theme", Type::NarrowerThan, false}, {"example", "theme", Type::ExampleOf, true},
      {"example", "idea-a", Type::ExampleOf, true},    {"example", "example-2", Type::ExampleOf, false},
      {"idea-b", "theme", Type::ExampleOf, false},     {"theme", "example", Type::ContrastsWith, true},
  };
  // The cases share one database, so accepted links pile up. The two accepted narrower_than links
  // both start at idea-a and cannot close a cycle, which leaves the level rule as the only ground
  // for refusal.
  for (const auto& c : cases) {
    auto saved = save(c.from, c.to, c.type);
    const std::string label = fmt::format("{} {} {}", c.from, c.type.as_str(), c.to);
    if (c.accepted) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(saved.has_value()) << label << ": " << saved.error().message();
    } else {
      ASSERT_FALSE(saved) << label;
      EXPECT_EQ(saved.error(),
                shared::DomainError::validation(fmt::format("concept relationship '{}' violates level direction rules",
                                                            link(c.from, c.to, c.type)->id().as_str())))
          << label;
    }
  }
}

TEST_F(RelationshipRepositoryTest, NarrowerCyclesAndMissingEndpointsAreRefused) {
  // Builds the chain idea-a, idea-b, idea-c, on which the checks below rely.
  ASSERT_TRUE(save("idea-a", "idea-b", Type::NarrowerThan).has_value());
  ASSERT_TRUE(save("idea-b", "idea-c", Type::NarrowerThan).has_value());
  // The path is found through idea-b although no direct link exists. It follows direction, so the
  // reverse is false, and a concept has no path to itself unless links lead back to it.
  EXPECT_TRUE(relationships_.has_narrower_path(cid("idea-a"), cid("idea-c")).value());
  EXPECT_FALSE(relationships_.has_narrower_path(cid("idea-c"), cid("idea-a")).value());
  EXPECT_FALSE(relationships_.has_narrower_path(cid("idea-a"), cid("idea-a")).value());

  // idea-a already reaches idea-c, so this link would close the loop. The check therefore has to
  // follow whole paths; looking for a direct opposite link would miss it.
  EXPECT_EQ(save("idea-c", "idea-a", Type::NarrowerThan).error(),
            shared::DomainError::validation(
                "concept relationship 'idea-c--narrower_than--idea-a' would create a narrower_than cycle"));
  // A shortcut in the same direction as the chain adds a second route but no loop, so it is
  // allowed.
  EXPECT_TRUE(save("idea-a", "idea-c", Type::NarrowerThan).has_value());

  // A deleted concept keeps its row but is reported as not existing, in the same words as an id
  // that was never stored.
  ASSERT_TRUE(metadata_.mark_deleted_by_id(cid("idea-c"), at("2025-02-01T00:00:00Z")).has_value());
  EXPECT_EQ(save("idea-b", "idea-c", Type::RelatedTo).error(),
            shared::DomainError::validation("concept 'idea-c' does not exist"));
  EXPECT_EQ(save("nobody", "idea-a", Type::RelatedTo).error(),
            shared::DomainError::validation("concept 'nobody' does not exist"));
}

TEST_F(RelationshipRepositoryTest, SavedRelationshipsReadBackInTheirOrders) {
  // Given in reverse order and with untidy spaces, both put right on construction. The equality
  // below thus compares the normalised form with what the database returns.
  const auto similar = link("idea-b", "idea-a", Type::SimilarTo, std::nullopt, " close  match ").value();
  ASSERT_TRUE(relationships_.save(similar).has_value());
  EXPECT_EQ(relationships_.find_by_id(similar.id()).value(), similar);
  // An id that is not stored gives a successful result holding no value, not an error.
  EXPECT_EQ(relationships_.find_by_id(ConceptRelationshipId::try_new("nope").value()).value(), std::nullopt);

  ASSERT_TRUE(save("idea-a", "theme", Type::NarrowerThan).has_value());
  ASSERT_TRUE(save("idea-a", "example", Type::ContrastsWith).has_value());
  EXPECT_EQ(ids_for("idea-a"),
            (std::vector<std::string>{"example--contrasts_with--idea-a", "idea-a--narrower_than--theme",
                                      "idea-a--similar_to--idea-b"}));

  // Saving a candidate pair again keeps its first detection time.
  ASSERT_TRUE(save("idea-a", "idea-c", Type::DuplicateCandidate, 0.4, at("2025-01-05T00:00:00Z")).has_value());
  ASSERT_TRUE(save("idea-b", "idea-c", Type::DuplicateCandidate, 0.9, at("2025-01-02T00:00:00Z")).has_value());
  // The ends are swapped on construction, so the row is stored as idea-c to theme and is expected
  // under that id.
  ASSERT_TRUE(save("theme", "idea-c", Type::DuplicateCandidate, 0.4, at("2025-01-09T00:00:00Z")).has_value());
  // Names the same pair in reverse, which yields the same id and so updates the existing row. The
  // creation time offered here, in 2026, must be ignored, while the evidence and the update time
  // of January 7 replace the old ones.
  ASSERT_TRUE(relationships_
                  .save(ConceptRelationship::try_new(cid("idea-c"), cid("idea-a"), Type::DuplicateCandidate, 0.4,
                                                     "again", at("2026-01-01T00:00:00Z"), at("2025-01-07T00:00:00Z"))
                            .value())
                  .has_value());
  const auto candidates = relationships_.find_duplicate_candidates().value();
  std::vector<std::string> order;
  for (const auto& c : candidates) order.push_back(c.id().as_str());
  // Confidence outranks date: 0.9 comes first although January 2 is the oldest update. The two at
  // 0.4 then go newest first, January 9 before January 7.
  EXPECT_EQ(order,
            (std::vector<std::string>{"idea-b--duplicate_candidate--idea-c", "idea-c--duplicate_candidate--theme",
                                      "idea-a--duplicate_candidate--idea-c"}));
  const auto& again = candidates[2];
  EXPECT_EQ(again.created_at(), at("2025-01-01T00:00:00Z"));
  EXPECT_EQ(again.updated_at(), at("2025-01-07T00:00:00Z"));
  EXPECT_EQ(again.source_evidence(), "again");

  ASSERT_TRUE(relationships_.remove(similar.id()).has_value());
  ASSERT_TRUE(relationships_.remove(similar.id()).has_value()) << "removing a missing id succeeds";
  EXPECT_EQ(relationships_.find_by_id(similar.id()).value(), std::nullopt);
}

TEST_F(RelationshipRepositoryTest, ListAllHoldsEveryConceptsListInItsOrder) {
  ASSERT_TRUE(save("idea-b", "idea-a", Type::SimilarTo).has_value());
  ASSERT_TRUE(save("idea-a", "theme", Type::NarrowerThan).has_value());
  ASSERT_TRUE(save("idea-c", "theme", Type::NarrowerThan).has_value());
  ASSERT_TRUE(save("example", "idea-a", Type::ExampleOf).has_value());
  ASSERT_TRUE(save("idea-c", "idea-a", Type::DuplicateCandidate, 0.5).has_value());
  std::vector<std::string> all;
  const auto listed = relationships_.list_all().value();
  for (const auto& r : listed) all.push_back(r.id().as_str());
  // Ordered by type name first: the duplicate_candidate link from idea-a precedes the example_of
  // link from example, which sorting by id alone would reverse. Within narrower_than, idea-a comes
  // before idea-c.
  EXPECT_EQ(all, (std::vector<std::string>{"idea-a--duplicate_candidate--idea-c", "example--example_of--idea-a",
                                           "idea-a--narrower_than--theme", "idea-c--narrower_than--theme",
                                           "idea-a--similar_to--idea-b"}));
  // Each concept's own list is the part of the whole that names it, in the same order.
  for (const char* concept_id : {"theme", "idea-a", "idea-b", "idea-c", "example", "example-2"}) {
    // Filters the full list without sorting again, so the comparison fails if the two queries
    // order differently. example-2 has no links and covers the empty case.
    std::vector<ConceptRelationship> own;
    for (const auto& r : listed) {
      if (r.from_id().as_str() == concept_id || r.to_id().as_str() == concept_id) own.push_back(r);
    }
    EXPECT_EQ(relationships_.find_for_concept(cid(concept_id)).value(), own) << concept_id;
  }
}

TEST_F(RelationshipRepositoryTest, RewriteEndpointMovesEverythingOrNothing) {
  ASSERT_TRUE(save("idea-a", "idea-b", Type::SimilarTo).has_value());    // dropped: it links old and new
  ASSERT_TRUE(save("idea-a", "theme", Type::NarrowerThan).has_value());  // moves, keeps its creation time
  ASSERT_TRUE(save("idea-a", "idea-c", Type::RelatedTo).has_value());    // merges into idea-b's own
  // The link that idea-a's own related_to link lands on: after the move both have the id
  // idea-b--related_to--idea-c, and only one row may remain.
  ASSERT_TRUE(save("idea-b", "idea-c", Type::RelatedTo).has_value());

  // Four rows become two: the similar_to link would have joined idea-b to itself, and the two
  // related_to links become one.
  ASSERT_TRUE(relationships_.rewrite_endpoint(cid("idea-a"), cid("idea-b")).has_value());
  EXPECT_TRUE(ids_for("idea-a").empty());
  EXPECT_EQ(ids_for("idea-b"),
            (std::vector<std::string>{"idea-b--narrower_than--theme", "idea-b--related_to--idea-c"}));
  // The link now has a new id, but its creation time must be the one it was saved with, not the
  // time of the move.
  EXPECT_EQ(relationships_.find_by_id(ConceptRelationshipId::try_new("idea-b--narrower_than--theme").value())
                .value()
                ->created_at(),
            at("2025-01-01T00:00:00Z"));

  // Moving idea-b's links onto an Example would break the narrower_than rule: nothing moves.
  auto refused = relationships_.rewrite_endpoint(cid("idea-b"), cid("example"));
  // idea-b now holds the links that came from idea-a, and its narrower_than link to theme would
  // start at an Example. The error names the link as it would have been after the move.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            shared::DomainError::validation(
                "concept relationship 'example--narrower_than--theme' violates level direction rules"));
  // The related_to link is not the one the error names, yet it has to stay as well, because a
  // half-finished move would split one concept's links between two.
  EXPECT_EQ(ids_for("idea-b"),
            (std::vector<std::string>{"idea-b--narrower_than--theme", "idea-b--related_to--idea-c"}));
}

TEST_F(RelationshipRepositoryTest, UnreadableRowsFailTheListAsAWhole) {
  ASSERT_TRUE(save("idea-a", "idea-b", Type::RelatedTo).has_value());
  // Writes to the table directly, since the typed timestamps used by the repository cannot hold
  // the text "soon".
  exec("UPDATE concept_relationships SET updated_at = 'soon' WHERE id = 'idea-a--related_to--idea-b';");
  // Both ways of listing read the damaged row, and both must return an error that names the column
  // rather than leave the row out unnoticed.
  for (auto listed : {relationships_.find_for_concept(cid("idea-b")), relationships_.list_all()}) {
    ASSERT_FALSE(listed);
    EXPECT_TRUE(
        listed.error().message().starts_with("failed to decode concept relationship row: invalid value in column 7"))
        << listed.error().message();
  }
}

}  // namespace
}  // namespace qv::knowledge
