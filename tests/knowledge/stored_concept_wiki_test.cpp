/*
 * Checks the rules of the concept domain types with no database or files: level names, the
 * canonical form of a body, the checks on a page and a draft, and the page updates. Two helpers
 * build pages with fixed ids and small Unix times, so the stamps in expected history lines can be
 * worked out by hand. An update returns a new page and leaves the old one alone, which is why one
 * sample can serve several checks in a row.
 */
#include <gtest/gtest.h>

#include "knowledge/domain/concept_body.hpp"
#include "knowledge/domain/stored_concept_wiki.hpp"
#include "knowledge/infrastructure/noop_definition_source.hpp"

namespace qv::knowledge {
namespace {

// Returns the result unopened, so a test can look at either the page or the error. The id, level
// and times are fixed, and the default surprise is valid, so a test fails only on the input it
// varies.
shared::Result<StoredConceptWiki> build(std::string name, std::optional<std::string> description,
                                        std::vector<std::string> tags, std::string body,
                                        std::string surprise = "medium") {
  return StoredConceptWiki::try_new_with_level(shared::ConceptId::try_new("c").value(), std::move(name),
                                               ConceptLevel::Idea, std::move(description), std::move(surprise),
                                               std::move(tags), body, shared::Timestamp::from_unix_seconds(1),
                                               shared::Timestamp::from_unix_seconds(2));
}

// Both readers ignore case, and the strict one also trims spaces. They differ on unknown text: the
// strict reader returns an error that quotes the input with its spaces, while the fallback gives
// Idea.
TEST(ConceptLevelTest, ReadsTheThreeNamesInAnyCaseAndFallsBackToIdea) {
  EXPECT_EQ(ConceptLevel::try_from_str(" theme ").value(), ConceptLevel::Theme);
  EXPECT_EQ(ConceptLevel::try_from_str("Example").value(), ConceptLevel::Example);
  EXPECT_EQ(ConceptLevel::try_from_str("idea").value(), ConceptLevel::Idea);
  EXPECT_EQ(ConceptLevel::try_from_str(" THEME").value(), ConceptLevel::Theme);
  EXPECT_EQ(ConceptLevel::try_from_str("eXample").value(), ConceptLevel::Example);
  EXPECT_EQ(ConceptLevel::try_from_str(" Themes").error().message(), "unknown concept level ' Themes'");
  EXPECT_EQ(ConceptLevel::fallback_from_str("THEME"), ConceptLevel::Theme);
  EXPECT_EQ(ConceptLevel::fallback_from_str("Topic"), ConceptLevel::Idea);
  EXPECT_EQ(ConceptLevel::fallback_from_str("Theme"), ConceptLevel::Theme);
  EXPECT_EQ(ConceptLevel(ConceptLevel::Example).as_str(), "Example");
}

TEST(StoredConceptWikiTest, KeepsTheSurpriseLevelInItsOwnFormAndOtherTextAsItIs) {
  EXPECT_EQ(build("Name", std::nullopt, {}, "x", "low")->surprise(), "Low");
  EXPECT_EQ(build("Name", std::nullopt, {}, "x", " HIGH ")->surprise(), "High");
  // The three known levels are trimmed and rewritten with a capital letter; a word outside them is
  // kept and is not an error.
  EXPECT_EQ(build("Name", std::nullopt, {}, "x", "medium")->surprise(), "Medium");
  EXPECT_EQ(build("Name", std::nullopt, {}, "x", "unusual")->surprise(), "unusual");
}

TEST(StoredConceptWikiTest, NormalisesDescriptionTagsAndBody) {
  // A description of blanks becomes absent, though one with text keeps its outer spaces. Tags are
  // trimmed first and then compared with case, so " a " and "a" become one tag and "A" stays a
  // second one.
  const auto page = build("Name", "   ", {" a ", "a", "b", "A"}, "x").value();
  EXPECT_FALSE(page.description().has_value());
  EXPECT_EQ(page.tags(), (std::vector<std::string>{"a", "b", "A"}));
  EXPECT_EQ(page.body(), "x\n");
  EXPECT_EQ(build("Name", " kept ", {}, "x\r\ny\r\n")->description(), " kept ");
  EXPECT_EQ(build("Name", std::nullopt, {}, "x\r\ny\r\n")->body(), "x\ny\n");
}

TEST(StoredConceptWikiTest, ChecksInOrderTagsNameSurpriseBody) {
  // Each input also breaks the rules checked later, so the message shows which check comes first.
  // From line to line one more problem is removed.
  EXPECT_EQ(build(" ", std::nullopt, {" "}, "").error().message(), "concept wiki tags must not contain empty values");
  EXPECT_EQ(build(" ", std::nullopt, {}, "").error().message(), "concept wiki name must not be empty");
  EXPECT_EQ(build("N", std::nullopt, {}, "", "\t").error().message(), "concept wiki surprise must not be empty");
  EXPECT_EQ(build("N", std::nullopt, {}, "\n\r\n").error().message(), "concept wiki body must not be empty");
  EXPECT_TRUE(build("N", std::nullopt, {}, "\n\r\n").error().is_validation());
}

TEST(CanonicalBodyTest, NormalisesLineEndsIdempotently) {
  EXPECT_EQ(canonicalize_body(""), "");
  EXPECT_EQ(canonicalize_body("a\r\nb"), "a\nb\n");
  // Only a CR that stands before a line end is dropped; one in the middle of a line is text and
  // stays.
  EXPECT_EQ(canonicalize_body("a\rb"), "a\rb\n");
  EXPECT_EQ(canonicalize_body("a\n"), "a\n");
  // A trailing lone CR becomes the final line end instead of forming a CR LF pair.
  EXPECT_EQ(canonicalize_body("a\r"), "a\n");
  // A whole run of CRs before a line end goes at once. Removing just one would turn CR CR LF into
  // CR LF, and a second pass would then change the text again.
  EXPECT_EQ(canonicalize_body("a\r\r\nb\r\r"), "a\nb\n");
  // Bodies are compared after normalising, so normalising twice must give the same text as once.
  // These inputs put CRs where a single pass could leave a new CR LF pair behind.
  for (const char* text : {"a\r", "a\r\r", "\r\n\r", "x\r\ny\rz", "\r\r\n"}) {
    EXPECT_EQ(canonicalize_body(canonicalize_body(text)), canonicalize_body(text)) << text;
  }
}

shared::Timestamp t(std::int64_t seconds) {
  return shared::Timestamp::from_unix_seconds(seconds);
}

// The default body has one known evidence line and an empty history as its last section. Created
// at second 1 and updated at second 2, so an unchanged page is easy to tell from an updated one.
StoredConceptWiki sample(std::string body = "## Definition\nText.\n\n## Evidence\n- [s1] known\n\n## History\n") {
  return StoredConceptWiki::try_new_with_level(shared::ConceptId::try_new("sample").value(), "Sample",
                                               ConceptLevel::Idea, "About it", "Medium", {"x", "y"}, body, t(1), t(2))
      .value();
}

TEST(StoredConceptWikiTest, MetadataRecordAndRelevelling) {
  const auto page = sample();
  // The record takes its values from the page, with the surprise not overridden and no deletion
  // time.
  const ConceptMetadataRecord row = page.to_metadata_record();
  EXPECT_EQ(
      row,
      (ConceptMetadataRecord{
          page.id(), "Sample", ConceptLevel::Idea, "About it", {"x", "y"}, "Medium", false, t(1), t(2), std::nullopt}));

  EXPECT_EQ(page.with_level_and_updated_at(ConceptLevel::Idea, t(2)).value(), page);
  const auto theme = page.with_level_and_updated_at(ConceptLevel::Theme, t(2)).value();
  EXPECT_EQ(theme.level(), ConceptLevel::Theme);
  EXPECT_EQ(theme.updated_at(), t(2));
  // Setting the same level with a new time still moves the time. The metadata update tested next
  // behaves differently and keeps the old time when nothing changes.
  EXPECT_EQ(page.with_level_and_updated_at(ConceptLevel::Idea, t(9))->updated_at(), t(9));
}

TEST(StoredConceptWikiTest, MetadataUpdateKeepsTheTimeWhenNothingChanges) {
  const auto page = sample();
  // The tags are normalised before the comparison: " x", "y " and "x" become x and y, which the
  // page already has, so the time 5 is not taken.
  EXPECT_EQ(page.apply_metadata_update("About it", "Medium", {" x", "y ", "x"}, t(5)).value(), page);
  // The order of the tags counts as content, so swapping them is a change and sets the new time.
  const auto reordered = page.apply_metadata_update("About it", "Medium", {"y", "x"}, t(5)).value();
  EXPECT_EQ(reordered.tags(), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(reordered.updated_at(), t(5));
  EXPECT_EQ(reordered.created_at(), t(1));
  // The surprise compares untrimmed, so added spaces are a change.
  EXPECT_EQ(page.apply_metadata_update("About it", "Medium ", {"x", "y"}, t(5))->updated_at(), t(5));
  EXPECT_FALSE(page.apply_metadata_update("  ", "Medium", {"x", "y"}, t(5))->description().has_value());
  EXPECT_EQ(page.apply_metadata_update("About it", "Medium", {"x", " "}, t(5)).error().message(),
            "concept wiki tags must not contain empty values");
}

TEST(StoredConceptWikiTest, ExtractedUpdateAppendsNewEvidenceAndOneDatedHistoryLine) {
  const auto page = sample();
  // The note and the citations are trimmed before use, and the s1 quote is dropped because the
  // page already holds that line. Second 100 is written in the history as 00:01:40.
  const auto updated = page.apply_extracted_update("  Added a source ",
                                                   {{" s2 ", " second "}, {"s1", "known"}, {"s2", "second"}}, t(100))
                           .value();
  EXPECT_EQ(updated.body(),
            "## Definition\nText.\n\n## Evidence\n- [s1] known\n\n- [s2] second\n- [s2] second\n## History\n"
            "- 1970-01-01T00:01:40+00:00 Added a source\n");
  EXPECT_EQ(updated.updated_at(), t(100));

  // The same note at a later time is not recorded again; nothing new means no new time.
  EXPECT_EQ(updated.apply_extracted_update("Added a source", {}, t(200)).value(), updated);
  // A blank note is accepted here because a citation is given. As the page already has that
  // citation, nothing is added and the page comes back with its old time.
  EXPECT_EQ(page.apply_extracted_update(" ", {{"s1", "known"}}, t(300)).value(), page);
  // A bare note written without a time matches as well.
  const auto bare = sample("## History\n- Added a source\n");
  EXPECT_EQ(bare.apply_extracted_update("Added a source", {}, t(5)).value(), bare);
}

TEST(StoredConceptWikiTest, ExtractedUpdateErrors) {
  const auto page = sample();
  // In the first case a good citation comes before the bad one, and the whole update is still
  // refused. In the last case the note is only blanks and there are no citations, which counts as
  // giving neither.
  const struct {
    std::string history;
    std::vector<UpdatedConceptCitation> citations;
    const char* message;
  } cases[] = {
      {"note", {{"ok", "q"}, {" ", "q"}}, "updated concept citation source_id must not be empty"},
      {"note", {{"s", "\t"}}, "updated concept citation quote must not be empty"},
      {"  ", {}, "updated concept must include history_description or new_citations"},
  };
  for (const auto& c : cases) {
    auto result = page.apply_extracted_update(c.history, c.citations, t(9));
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error(), shared::DomainError::validation(c.message));
  }
}

TEST(StoredConceptWikiTest, RevisionUpdateKeepsSectionsAndMustChangeTheBody) {
  // The revised body drops blank lines and adds a section, and both are allowed as long as the old
  // headings remain. The history entry goes to the end of the History section, before Extra, and
  // not to the end of the page.
  const auto page = sample();
  const auto revised = page.apply_revision_request_update(
                               "## Definition\nText. Better.\n## Evidence\n- [s1] known\n## History\n## Extra\n",
                               "RevisionApplied: clearer (asked)", t(50))
                           .value();
  EXPECT_EQ(revised.body(),
            "## Definition\nText. Better.\n## Evidence\n- [s1] known\n## History\n"
            "- 1970-01-01T00:00:50+00:00 RevisionApplied: clearer (asked)\n## Extra\n");
  EXPECT_EQ(revised.updated_at(), t(50));
  EXPECT_EQ(revised.tags(), page.tags());
  EXPECT_EQ(revised.description(), page.description());

  // Definition is still in the new body, so the message lists just the two sections that are gone.
  EXPECT_EQ(page.apply_revision_request_update("## Definition\nOnly this.\n", "n", t(50)).error().message(),
            "revision request handoff must preserve existing wiki sections: Evidence, History");
  // Repeated heading marks are removed from the name, so the section is reported as "Odd".
  const auto nested = sample("## ## Odd\ntext\n");
  EXPECT_EQ(nested.apply_revision_request_update("other\n", "n", t(50)).error().message(),
            "revision request handoff must preserve existing wiki sections: Odd");

  std::string crlf = page.body();
  // Each replacement makes the text one character longer. A line end at 5 becomes CR at 5 and LF
  // at 6, so the search goes on from 7; a step of 1 would find the same LF again and never finish.
  for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.replace(at, 1, "\r\n");
  EXPECT_EQ(page.apply_revision_request_update(crlf, "n", t(50)).error().message(),
            "revision request handoff must change the wiki body");
  // The body really changes here, so the blank note is the only reason left to refuse. The message
  // is the one that extracted updates give for an empty update.
  EXPECT_EQ(page.apply_revision_request_update(page.body() + "more\n", " ", t(50)).error().message(),
            "updated concept must include history_description or new_citations");
}

TEST(ConceptDraftTest, ChecksNameDefinitionThenId) {
  const NoopConceptDefinitionSource source;
  const auto draft =
      ConceptDraft::try_new("walking-skeleton", "Walking Skeleton", source.placeholder_definition()).value();
  EXPECT_EQ(draft.id().as_str(), "walking-skeleton");
  EXPECT_EQ(draft.definition(), "Knowledge bounded context skeleton");
  EXPECT_EQ(ConceptDraft::try_new("d", "n", " def ")->definition(), " def ") << "stored untrimmed";
  // All three values are bad, and the next line repairs only the name, so the two messages give
  // the order of the checks. The id is looked at last, once the name and definition are good.
  EXPECT_EQ(ConceptDraft::try_new("Bad Id", " ", " ").error().message(), "concept name must not be empty");
  EXPECT_EQ(ConceptDraft::try_new("Bad Id", "n", " ").error().message(), "concept definition must not be empty");
  EXPECT_FALSE(ConceptDraft::try_new("Bad Id", "n", "d").has_value());
}

}  // namespace
}  // namespace qv::knowledge
