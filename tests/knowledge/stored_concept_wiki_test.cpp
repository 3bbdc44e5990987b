#include <gtest/gtest.h>

#include "knowledge/domain/concept_body.hpp"
#include "knowledge/domain/stored_concept_wiki.hpp"

namespace qv::knowledge {
namespace {

shared::Result<StoredConceptWiki> build(std::string name, std::optional<std::string> description,
                                        std::vector<std::string> tags, std::string body,
                                        std::string surprise = "medium") {
  return StoredConceptWiki::try_new_with_level(shared::ConceptId::try_new("c").value(), std::move(name),
                                               ConceptLevel::Idea, std::move(description), std::move(surprise),
                                               std::move(tags), body, shared::Timestamp::from_unix_seconds(1),
                                               shared::Timestamp::from_unix_seconds(2));
}

TEST(ConceptLevelTest, ParsesStrictlyAndFallsBackToIdea) {
  EXPECT_EQ(ConceptLevel::try_from_str(" theme ").value(), ConceptLevel::Theme);
  EXPECT_EQ(ConceptLevel::try_from_str("Example").value(), ConceptLevel::Example);
  EXPECT_EQ(ConceptLevel::try_from_str("idea").value(), ConceptLevel::Idea);
  EXPECT_EQ(ConceptLevel::try_from_str(" THEME").error().message(), "unknown concept level ' THEME'");
  EXPECT_EQ(ConceptLevel::fallback_from_str("THEME"), ConceptLevel::Idea);
  EXPECT_EQ(ConceptLevel::fallback_from_str("Theme"), ConceptLevel::Theme);
  EXPECT_EQ(ConceptLevel(ConceptLevel::Example).as_str(), "Example");
}

TEST(StoredConceptWikiTest, NormalisesDescriptionTagsAndBody) {
  const auto page = build("Name", "   ", {" a ", "a", "b", "A"}, "x").value();
  EXPECT_FALSE(page.description().has_value());
  EXPECT_EQ(page.tags(), (std::vector<std::string>{"a", "b", "A"}));
  EXPECT_EQ(page.body(), "x\n");
  EXPECT_EQ(build("Name", " kept ", {}, "x\r\ny\r\n")->description(), " kept ");
  EXPECT_EQ(build("Name", std::nullopt, {}, "x\r\ny\r\n")->body(), "x\ny\n");
}

TEST(StoredConceptWikiTest, ChecksInOrderTagsNameSurpriseBody) {
  EXPECT_EQ(build(" ", std::nullopt, {" "}, "").error().message(), "concept wiki tags must not contain empty values");
  EXPECT_EQ(build(" ", std::nullopt, {}, "").error().message(), "concept wiki name must not be empty");
  EXPECT_EQ(build("N", std::nullopt, {}, "", "\t").error().message(), "concept wiki surprise must not be empty");
  EXPECT_EQ(build("N", std::nullopt, {}, "\n\r\n").error().message(), "concept wiki body must not be empty");
  EXPECT_TRUE(build("N", std::nullopt, {}, "\n\r\n").error().is_validation());
}

TEST(CanonicalBodyTest, NormalisesLineEndsIdempotently) {
  EXPECT_EQ(canonicalize_body(""), "");
  EXPECT_EQ(canonicalize_body("a\r\nb"), "a\nb\n");
  EXPECT_EQ(canonicalize_body("a\rb"), "a\rb\n");
  EXPECT_EQ(canonicalize_body("a\n"), "a\n");
  // A trailing lone CR becomes the final line end instead of forming a CR LF pair.
  EXPECT_EQ(canonicalize_body("a\r"), "a\n");
  EXPECT_EQ(canonicalize_body("a\r\r\nb\r\r"), "a\nb\n");
  for (const char* text : {"a\r", "a\r\r", "\r\n\r", "x\r\ny\rz", "\r\r\n"}) {
    EXPECT_EQ(canonicalize_body(canonicalize_body(text)), canonicalize_body(text)) << text;
  }
}

}  // namespace
}  // namespace qv::knowledge
