/*
 * Feeds hand-built model answers to validate_extraction_result and checks what survives: which
 * concepts stay, fold into a parent or go, and which links, relationships and citations are kept,
 * rewritten or dropped. The fixture first stores one concept for each of the levels Idea, Theme
 * and Example, since the rules look up ids and levels there as well as in the answer. Its helper
 * returns the cleaned answer together with the relationships built from it, and the tests compare
 * both in order.
 */
#include <gtest/gtest.h>

#include "extraction/application/extraction_result_validator.hpp"
#include "extraction/extraction_fixture.hpp"

namespace qv::extraction::test {
namespace {

// The definition and context together hold exactly `meaningful` non-blank characters, so a case
// can sit right on a limit: 15 gives 7 and 8. If the added blanks were counted, 15 would pass a
// limit of 16.
llm::LlmExtractedConcept proposal(std::string id, std::string level, std::size_t meaningful, std::size_t citations,
                                  std::optional<std::string> reason = std::nullopt) {
  llm::LlmExtractedConcept item;
  item.concept_id = id;
  item.name = "Name of " + id;
  item.level = std::move(level);
  item.standalone_reason = std::move(reason);
  // Blanks do not count; the size splits between definition and context.
  item.definition = std::string(meaningful / 2, 'd') + "  \n";
  item.context_description = " " + std::string(meaningful - meaningful / 2, 'c');
  for (std::size_t i = 0; i < citations; ++i) item.citations.push_back({"n1", "quote " + std::to_string(i)});
  return item;
}

// The order of the ends matters: for example_of the example is `from` and the parent is `to`.
llm::LlmConceptRelationship relation(std::string from, std::string to, std::string type,
                                     std::optional<double> confidence = std::nullopt) {
  return {std::move(from), std::move(to), std::move(type), confidence, "evidence"};
}

std::vector<std::string> ids_of(const std::vector<llm::LlmExtractedConcept>& concepts) {
  std::vector<std::string> ids;
  for (const auto& item : concepts) ids.push_back(item.concept_id);
  return ids;
}

class Validator : public ExtractionWorkspace {
 protected:
  void SetUp() override {
    add_concept("parent-idea", "Parent", knowledge::ConceptLevel::Idea, "## Definition\np\n");
    add_concept("big-theme", "Theme", knowledge::ConceptLevel::Theme, "## Definition\nt\n");
    add_concept("some-example", "Example", knowledge::ConceptLevel::Example, "## Definition\ne\n");
  }
  ValidatedExtraction validate(llm::ExtractConceptsResponse answer) {
    auto validated = validate_extraction_result(std::move(answer), metadata_, &relationships_,
                                                shared::Timestamp::from_unix_seconds(1'700'000'000));
    EXPECT_TRUE(validated.has_value());
    return std::move(*validated);
  }
};

// Which proposals stay by their size, citations, reason and the number proposed.
struct ThinCase {
  const char* label;
  std::vector<llm::LlmExtractedConcept> proposals;
  std::vector<std::string> kept;
};

TEST_F(Validator, ThinConceptsAreRejectedByTheirMeaningfulSize) {
  // The limit depends on how many concepts are proposed: 16 characters for one, 64 for four. So
  // the 63 of the last case fail, though they would pass alone.
  const std::vector<ThinCase> cases{
      {"15 chars alone", {proposal("a", "Idea", 15, 0)}, {}},
      {"16 chars alone", {proposal("a", "Idea", 16, 0)}, {"a"}},
      {"a citation saves it", {proposal("a", "Idea", 3, 1)}, {"a"}},
      {"a reason saves it", {proposal("a", "Idea", 3, 0, "stands alone")}, {"a"}},
      {"a blank reason does not", {proposal("a", "Idea", 3, 0, "   ")}, {}},
      {"four proposed: 63 rejected, 64 kept",
       {proposal("a", "Idea", 63, 0), proposal("b", "Idea", 64, 0), proposal("c", "Idea", 64, 1),
        proposal("d", "Idea", 200, 0)},
       {"b", "c", "d"}},
  };
  for (const auto& item : cases) {
    llm::ExtractConceptsResponse answer;
    answer.concepts = item.proposals;
    EXPECT_EQ(ids_of(validate(std::move(answer)).answer.concepts), item.kept) << item.label;
  }
}

TEST_F(Validator, ANamedConceptIsNotThinEvenWhenItsLinkIsDropped) {
  llm::ExtractConceptsResponse answer;
  answer.concepts = {proposal("a", "Idea", 3, 0)};
  // The link saves the concept, which would otherwise be rejected for its 3 characters. It must
  // count before links with unknown ends are removed, or the concept would go too.
  answer.links = {{"a", "unknown-concept", "why"}};
  auto validated = validate(std::move(answer));
  EXPECT_EQ(ids_of(validated.answer.concepts), std::vector<std::string>{"a"});
  EXPECT_TRUE(validated.answer.links.empty());
}

struct FoldCase {
  const char* label;
  llm::LlmExtractedConcept example;
  std::string relation_type;
  std::string parent;
  bool folded;
};

TEST_F(Validator, ThinExamplesFoldIntoTheirParent) {
  // No text of its own, but a citation: the quote alone has to explain the example. With the quote
  // blank too, nothing is left to put on the parent, so it stays a concept.
  auto blank_texts = proposal("ex", "Example", 0, 1);
  blank_texts.definition = " ";
  blank_texts.context_description = "";
  auto blank_quote = blank_texts;
  blank_quote.citations[0].quote = "  ";
  auto blank_name = proposal("ex", "Example", 20, 1);
  blank_name.name = "   ";
  // One citation is thin even at 500 characters, while with two the size decides, 95 against 96.
  // Without a citation the example stays a concept; its 20 characters also pass the limit of 16
  // that a lone proposal must reach.
  const std::vector<FoldCase> cases{
      {"95 chars, 2 citations", proposal("ex", "Example", 95, 2), "example_of", "parent-idea", true},
      {"96 chars, 2 citations", proposal("ex", "Example", 96, 2), "example_of", "parent-idea", false},
      {"500 chars, 1 citation", proposal("ex", "Example", 500, 1), "example_of", "parent-idea", true},
      {"no citation", proposal("ex", "Example", 20, 0), "example_of", "parent-idea", false},
      {"a reason", proposal("ex", "Example", 20, 1, "own page"), "example_of", "parent-idea", false},
      {"parent is an Example", proposal("ex", "Example", 20, 1), "example_of", "some-example", false},
      {"type spelled ExampleOf", proposal("ex", "Example", 20, 1), "ExampleOf", "parent-idea", false},
      {"blank texts use the quote", blank_texts, "example_of", "parent-idea", true},
      {"blank quote too", blank_quote, "example_of", "parent-idea", false},
      {"blank name", blank_name, "example_of", "parent-idea", false},
  };
  for (const auto& item : cases) {
    llm::ExtractConceptsResponse answer;
    answer.concepts = {item.example};
    answer.relationships = {relation("ex", item.parent, item.relation_type)};
    // A second place, besides the relationship, where the folded id could be left behind.
    answer.duplicate_candidates = {{"ex", "big-theme", 0.7}};
    auto validated = validate(std::move(answer));
    EXPECT_EQ(validated.answer.concepts.empty(), item.folded) << item.label;
    EXPECT_EQ(validated.answer.folded_examples.size(), item.folded ? 1u : 0u) << item.label;
    if (item.folded) {
      EXPECT_EQ(validated.answer.folded_examples[0].parent_concept_id, item.parent);
      // The name becomes the summary, which a blank name could not supply.
      EXPECT_EQ(validated.answer.folded_examples[0].summary, "Name of ex");
      // Nothing may name the folded concept afterwards.
      EXPECT_TRUE(validated.answer.relationships.empty()) << item.label;
      EXPECT_TRUE(validated.answer.duplicate_candidates.empty()) << item.label;
      EXPECT_TRUE(validated.relationships.empty()) << item.label;
    }
  }
}

TEST_F(Validator, LevelsAndTypesFallBackAndDirectionRulesDrop) {
  llm::ExtractConceptsResponse answer;
  // `Topic` is no known level and becomes Idea; the other two are recognized despite blanks and
  // case.
  answer.concepts = {proposal("topic-one", "Topic", 40, 1), proposal("idea-two", " idea ", 40, 1),
                     proposal("theme-three", " Theme ", 40, 1)};
  answer.relationships = {
      relation("topic-one", "idea-two", "parent_of"),           // falls back to related_to
      relation("theme-three", "parent-idea", "narrower_than"),  // a Theme cannot be narrower
      relation("parent-idea", "some-example", "example_of"),    // only an Example is an example
      relation("idea-two", "big-theme", "similar_to", 0.4),     // the confidence is dropped
      relation("idea-two", "nobody", "related_to"),             // unknown end
  };
  auto validated = validate(std::move(answer));
  EXPECT_EQ(validated.answer.concepts[0].level, "Idea");
  EXPECT_EQ(validated.answer.concepts[1].level, "Idea");
  EXPECT_EQ(validated.answer.concepts[2].level, "Theme");
  std::vector<std::string> built;
  for (const auto& relationship : validated.relationships) built.push_back(relationship.id().as_str());
  // For these types the smaller id goes first, so topic-one to idea-two turns into
  // idea-two--related_to--topic-one. The relationships keep the order of the answer.
  EXPECT_EQ(built, (std::vector<std::string>{"idea-two--related_to--topic-one", "big-theme--similar_to--idea-two"}));
  EXPECT_FALSE(validated.relationships[1].confidence().has_value());
}

TEST_F(Validator, UpdatedLevelsDecideTheDirectionRulesOfTheSameAnswer) {
  llm::ExtractConceptsResponse answer;
  // The stored level is Example, but the relationship below is judged by the Idea given here. The
  // second entry names no level and comes back with its stored one.
  answer.updated_concepts = {{"some-example", std::string("Idea"), "promoted", {}},
                             {"parent-idea", std::nullopt, "kept", {}}};
  answer.relationships = {relation("some-example", "big-theme", "narrower_than")};
  auto validated = validate(std::move(answer));
  EXPECT_EQ(validated.answer.updated_concepts[0].level, "Idea");
  EXPECT_EQ(validated.answer.updated_concepts[1].level, "Idea");
  ASSERT_EQ(validated.relationships.size(), 1u);
}

TEST_F(Validator, LegacyLinksYieldToTypedPairsAndDropSelfLinks) {
  llm::ExtractConceptsResponse answer;
  answer.links = {{"parent-idea", "big-theme", "a reason"},
                  {"parent-idea", "parent-idea", "self"},
                  {"big-theme", "some-example", "plain"}};
  // Covers the same pair as the first link with the ends swapped, so that link builds no
  // related_to of its own.
  answer.relationships = {relation("big-theme", "parent-idea", "contrasts_with")};
  auto validated = validate(std::move(answer));
  // Yielding affects just the built relationship: the first link stays in the answer, and only the
  // self link is removed.
  ASSERT_EQ(validated.answer.links.size(), 2u);
  std::vector<std::string> built;
  for (const auto& relationship : validated.relationships) built.push_back(relationship.id().as_str());
  EXPECT_EQ(built, (std::vector<std::string>{"big-theme--related_to--some-example",
                                             "big-theme--contrasts_with--parent-idea"}));
}

TEST_F(Validator, EvidenceLinesThatCannotBeReadBackAreDroppedAndQuotesFlattened) {
  llm::ExtractConceptsResponse answer;
  answer.concepts = {proposal("a", "Idea", 40, 0)};
  // Evidence is written as `- [n1] quote`, so an id with a bracket or blank could not be parsed
  // out again, and a line break in the quote would split the line.
  answer.concepts[0].citations = {
      {"", "blank id"}, {"n]1", "bracket"}, {"n 1", "blank inside"}, {"n1", " two\n lines "}};
  answer.updated_concepts = {{"parent-idea", std::nullopt, "h", {{"  ", "x"}, {"n1", "kept"}}}};
  auto validated = validate(std::move(answer));
  ASSERT_EQ(validated.answer.concepts.size(), 1u);
  EXPECT_EQ(validated.answer.concepts[0].citations, (std::vector<llm::LlmCitation>{{"n1", "two lines"}}));
  EXPECT_EQ(validated.answer.updated_concepts[0].new_citations, (std::vector<llm::LlmCitation>{{"n1", "kept"}}));
}

TEST(ConceptPairKeyOrder, SmallerIdFirstAndPrefixFirst) {
  EXPECT_EQ(ConceptPairKey::make("b", "a"), ConceptPairKey::make("a", "b"));
  EXPECT_EQ(ConceptPairKey::make("ab", "a").first, "a");
  EXPECT_EQ(meaningful_char_count(" a\u3000b\u00a0c\n"), 3u);
}

}  // namespace
}  // namespace qv::extraction::test
