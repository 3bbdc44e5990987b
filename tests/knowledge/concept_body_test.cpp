/*
 * Pins down how a concept page's Markdown body is read, extended and compared. The first tests
 * cover finding level-two headings and the text under them, which reading and appending section
 * lines depend on. Later ones cover choosing a heading in the body's language and parsing citation
 * and history lines. The last runs body_substance_loss on a page before and after a rewrite, and
 * expects either no loss or the kind of loss with the piece that went missing.
 */
#include <gtest/gtest.h>

#include <optional>

#include "knowledge/domain/concept_body.hpp"

namespace qv::knowledge {
namespace {

using Headings = std::vector<std::string>;

struct HeadingCase {
  const char* name;
  std::string body;
  Headings headings;
};

TEST(MarkdownSectionsTest, FindsHeadingsOutsideFencesQuotesAndDeepIndentation) {
  // A fence closes only on a line with the same mark, at least as many of them, and nothing but
  // spaces after. In the four-backtick case the line of three is therefore content, "## Hidden"
  // stays hidden, and the line of five closes the fence so that "## Seen" counts.
  const std::vector<HeadingCase> cases = {
      {"plain headings in order, repeats kept", "intro\n## A\nx\n## B\n## A\n", {"## A", "## B", "## A"}},
      {"up to three spaces of indentation, trailing space trimmed", "   ## Evidence   \n", {"## Evidence"}},
      {"four spaces or a tab is no heading", "    ## Evidence\n\t## History\n", {}},
      {"not headings: bare marks, other levels, no space", "##\n##   \n# One\n### Three\n##Text\n", {}},
      {"block quote is no heading", "> ## Quoted\n", {}},
      {"inside a backtick fence", "```md\n## Evidence\n```\n## After\n", {"## After"}},
      {"four backticks are not closed by three, but by five and spaces",
       "````\n```\n## Hidden\n`````  \n## Seen\n",
       {"## Seen"}},
      {"four tildes are not closed by three", "~~~~\n~~~\n## Evidence\n", {}},
      {"a tilde fence is not closed by backticks", "~~~\n```\n## Hidden\n~~~\n## Seen\n", {"## Seen"}},
      {"an unclosed fence runs to the end", "```\n## Hidden\n", {}},
      {"CR LF line ends are canonicalised first", "## A\r\nx\r\n## B\r\n", {"## A", "## B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(preserved_section_headings(c.body), c.headings) << c.name;
}

TEST(MarkdownSectionsTest, OffsetsSpanTheContentBetweenHeadings) {
  // Content starts after the heading's line break and ends where the next heading line starts, or
  // at the end of the body. Here "## A" begins at byte 5, so its content is 10 to 14; "## B"
  // begins at 14, so its content is 19 to 23.
  const std::string body = "lead\n## A\none\n## B\ntwo\n";
  const auto sections = markdown_sections(body);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(body.substr(sections[0].content_start, sections[0].content_end - sections[0].content_start), "one\n");
  EXPECT_EQ(body.substr(sections[1].content_start, sections[1].content_end - sections[1].content_start), "two\n");
}

TEST(SectionLinesTest, ReadsTrimmedNonBlankLinesOfTheFirstMatchingSection) {
  // The repeated "## Evidence" at the end shows that only the first match is read: "- [c] later"
  // must not be joined to the first section's lines.
  const std::string body = "## Evidence\n\n- [a] one\n   \n  - [b] two  \n## History\n- h\n## Evidence\n- [c] later\n";
  EXPECT_EQ(section_lines(body, "## Evidence"), (Headings{"- [a] one", "- [b] two"}));
  EXPECT_EQ(section_lines(body, "## History"), (Headings{"- h"}));
  // A missing section and one without lines both give an empty list, so the result alone cannot
  // tell them apart.
  EXPECT_TRUE(section_lines(body, "## Missing").empty());
  EXPECT_TRUE(section_lines(body, "## evidence").empty()) << "headings compare case-sensitively";
}

TEST(AppendLinesTest, ExtendsTheSectionOrAddsItAtTheEnd) {
  // Blank lines inside the section are kept as they are. When the section is missing, the gap is
  // made up to one blank line: "Just text." first needs its own line break and then an empty line,
  // while the fenced body already ends in a line break and needs just the empty one.
  const struct {
    const char* name;
    std::string body;
    std::string heading;
    std::string expected;
  } cases[] = {
      {"lands after the last line, before the next heading", "## Evidence\n\n- [a] one\n   \n- [b] two\n## History\n",
       "## Evidence", "## Evidence\n\n- [a] one\n   \n- [b] two\n- new\n## History\n"},
      {"the last section grows at the end", "## History\n- old\n", "## History", "## History\n- old\n- new\n"},
      {"a missing section follows a blank line", "Just text.", "## History", "Just text.\n\n## History\n- new\n"},
      {"the first of two equal headings", "## A\n## B\n## A\n", "## A", "## A\n- new\n## B\n## A\n"},
      {"a heading inside a fence does not count", "```\n## A\n```\n", "## A", "```\n## A\n```\n\n## A\n- new\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(append_lines_to_section(c.body, c.heading, {"- new"}), c.expected) << c.name;
  // Several lines go in as one block in the given order, each with its own line break.
  EXPECT_EQ(append_lines_to_section("## A\n", "## A", {"1", "2"}), "## A\n1\n2\n");
}

TEST(LocalizedHeadingTest, PrefersAnExistingHeadingThenTheBodysLanguage) {
  // A heading of the wanted kind that is already in the body is reused, and the English one wins
  // even when it stands second. Otherwise the other headings give the language: "## 定義" leads to
  // "## 根拠", while the differently written "## 定义" leads to the Chinese set. With no clue the
  // answer is English.
  const struct {
    std::string body;
    ConceptWikiSectionKind kind;
    const char* expected;
  } cases[] = {
      {"## Evidencia\n## Evidence\n", ConceptWikiSectionKind::Evidence, "## Evidence"},
      {"## Evidencia\n", ConceptWikiSectionKind::Evidence, "## Evidencia"},
      {"## 定義\n", ConceptWikiSectionKind::Evidence, "## 根拠"},
      {"## 文脈\n", ConceptWikiSectionKind::History, "## 変遷"},
      {"## Contexto\n", ConceptWikiSectionKind::RelatedConcepts, "## Conceptos relacionados"},
      {"## 语境\n", ConceptWikiSectionKind::Evidence, "## 证据"},
      {"## 定义\n", ConceptWikiSectionKind::History, "## 变更"},
      {"## Definition\n", ConceptWikiSectionKind::RelatedConcepts, "## Related concepts"},
      {"no headings at all", ConceptWikiSectionKind::History, "## History"},
      // Japanese markers win over Spanish ones.
      {"## Definición\n## 文脈\n", ConceptWikiSectionKind::Evidence, "## 根拠"},
  };
  for (const auto& c : cases) EXPECT_EQ(localized_section_heading(c.body, c.kind), c.expected) << c.body;
  EXPECT_TRUE(body_contains_heading("## 语境\ntext\n"));
  // The same heading inside a fence does not count, in line with how sections are found.
  EXPECT_FALSE(body_contains_heading("```\n## 语境\n```\n"));
}

TEST(LineParsersTest, CitationSourceIdsAndHistoryNotes) {
  EXPECT_EQ(citation_source_id("  - [src-1] a quote "), "src-1");
  // Empty brackets give an empty id, not nullopt, which is kept for lines that are no citation. A
  // caller that needs a usable id has to check for both.
  EXPECT_EQ(citation_source_id("- [] empty"), "");
  // Only the space around the line is dropped; what stands between the brackets is returned as
  // written.
  EXPECT_EQ(citation_source_id("- [ spaced ] q"), " spaced ");
  EXPECT_EQ(citation_source_id("- [unclosed"), std::nullopt);
  EXPECT_EQ(citation_source_id("* [x] other bullet"), std::nullopt);

  // The bullet goes first, then a leading timestamp if it parses as a real time, then the spaces
  // around the rest. Two notes that differ only in their time thus come out equal.
  EXPECT_EQ(normalize_history_body("- 2025-01-02T03:04:05+00:00 Renamed  "), "Renamed");
  EXPECT_EQ(normalize_history_body("- 2025-01-02T03:04:05+09:00   Renamed"), "Renamed");
  EXPECT_EQ(normalize_history_body("-   Renamed it"), "Renamed it");
  EXPECT_EQ(normalize_history_body("- 2025-13-02T03:04:05Z Renamed"), "2025-13-02T03:04:05Z Renamed")
      << "month 13 is no time";
  // A bare time with no bullet and no text after it is returned whole, so the result does not
  // become empty.
  EXPECT_EQ(normalize_history_body("2025-01-02T03:04:05Z"), "2025-01-02T03:04:05Z");
}

// A page the user wrote by hand, in the shape pages take once they are lived in.
const std::string kUserPage =
    "# Spaced repetition\n"
    "My own rewrite: reviews come back just before I would forget them.\n"
    "\n"
    "## Definition\n"
    "Reviews are scheduled at growing intervals.\n"
    "See [Ebbinghaus](https://example.org/forgetting-curve) for the curve.\n"
    "\n"
    "| Interval | Recall |\n"
    "|---|---|\n"
    "| 1 day | 70% |\n"
    "| 1 week | 50% |\n"
    "\n"
    "### Scheduling\n"
    "The deck doubles the gap after every right answer.\n"
    "\n"
    "```python\n"
    "gap = gap * 2 if right else 1\n"
    "```\n"
    "\n"
    "## Evidence\n"
    "- [s1] half is gone within a day\n"
    "\n"
    "## History\n";

// Cuts the first occurrence and works on a copy, so kUserPage stays intact for the other cases.
// EXPECT_NE does not stop the function: if the part is absent, erase then throws
// std::out_of_range, so a part that no longer matches the page cannot go unnoticed.
std::string without(std::string text, const std::string& part) {
  const std::size_t at = text.find(part);
  EXPECT_NE(at, std::string::npos) << part;
  return text.erase(at, part.size());
}

// Swaps the first occurrence only, with the same failure as without() when the text is not found.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(BodySubstanceLossTest, LossyAnswersAreRefusedAndEditsThatKeepThePagePass) {
  using Kind = BodySubstanceLoss::Kind;
  // An empty loss means the rewrite is accepted. The request is what the user asked for, which can
  // excuse a removal. The detail is the missing piece itself, and stays empty for LostText, where
  // no single piece is to blame.
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    std::string request;
    std::optional<Kind> loss;
    std::string detail;
  };
  // These three must match kUserPage byte for byte, since without() searches for them. Change the
  // page and these together.
  const std::string table = "| Interval | Recall |\n|---|---|\n| 1 day | 70% |\n| 1 week | 50% |\n";
  const std::string code = "```python\ngap = gap * 2 if right else 1\n```\n";
  // Ends before the blank line and the code block, so cutting it removes the heading and one
  // sentence while the code stays. The expected loss is then the section and not the code block.
  const std::string subsection = "### Scheduling\nThe deck doubles the gap after every right answer.\n";
  // Missing pieces are named by their own text: a table by its header row, a code block by its
  // first line inside the fence, a link by its target, a section by its heading line. The "another
  // page's body" case keeps the headings, the table header, the link and the code, so that only
  // the change in prose can give it away. The apology case passes because that sentence was
  // already in the page before the edit.
  const Case cases[] = {
      {"a table dropped", kUserPage, without(kUserPage, table), "", Kind::MissingTable, "| Interval | Recall |"},
      {"a fenced block dropped", kUserPage, without(kUserPage, code), "", Kind::MissingCodeBlock,
       "gap = gap * 2 if right else 1"},
      {"links stripped", kUserPage,
       replaced(kUserPage, "[Ebbinghaus](https://example.org/forgetting-curve)", "Ebbinghaus"), "", Kind::MissingLink,
       "https://example.org/forgetting-curve"},
      {"a ### subsection dropped", kUserPage, without(kUserPage, subsection), "", Kind::MissingSection,
       "### Scheduling"},
      {"the user's rewrite reverted to the extraction's body",
       "## Definition\nMy own words: reviews return right before I would forget.\nI review on the bus, ten cards a "
       "stop.\nOld cards come back less and less often.\n\n## History\n",
       "## Definition\nSpaced repetition is a learning technique that schedules reviews.\n\n## History\n", "",
       Kind::LostText, ""},
      {"another page's body", kUserPage,
       "# Spaced repetition\n## Definition\nFlashcards are cards with a prompt on one side.\n| Interval | Recall "
       "|\n|---|---|\n[Ebbinghaus](https://example.org/forgetting-curve)\n### Scheduling\n```python\ngap = gap * 2 "
       "if right else 1\n```\n## Evidence\n## History\n",
       "", Kind::LostText, ""},
      {"placeholders under every heading",
       "## Definition\nReview at growing intervals.\n\n## Context\nI use it "
       "for my Spanish verbs.\n\n## History\n",
       "## Definition\nTBD.\n\n## Context\nTBD.\n\n## History\n", "", Kind::LostText, ""},
      {"a refusal below a kept first line", kUserPage,
       replaced(kUserPage, "## Evidence\n", "I'm sorry, but I cannot add more to this page.\n\n## Evidence\n"), "",
       Kind::Refusal, "I'm sorry, but I cannot add more to this page."},
      {"a short page is measured too", "## Definition\nCards.\n", "## Definition\nA few words.\n", "", Kind::LostText,
       ""},
      {"a # heading dropped", kUserPage, without(kUserPage, "# Spaced repetition\n"), "", Kind::MissingSection,
       "# Spaced repetition"},
      {"one line edited, the rest kept", kUserPage,
       replaced(kUserPage, "Reviews are scheduled at growing intervals.",
                "Reviews are scheduled at growing intervals, timed to forgetting."),
       "", std::nullopt, ""},
      {"the table removed when asked", kUserPage, without(kUserPage, table), "Please remove the table.", std::nullopt,
       ""},
      {"the table removed when asked in Japanese", kUserPage, without(kUserPage, table), "この表を削除してください。",
       std::nullopt, ""},
      {"a removal word about something else lets nothing go", kUserPage, without(kUserPage, table),
       "この表現を削除してください。", Kind::MissingTable, "| Interval | Recall |"},
      {"the subsection removed when asked by name", kUserPage, without(kUserPage, subsection),
       "Drop Scheduling, it is out of date.", std::nullopt, ""},
      {"asking to remove the table does not let the link go", kUserPage,
       replaced(without(kUserPage, table), "[Ebbinghaus](https://example.org/forgetting-curve)", "Ebbinghaus"),
       "Please remove the table.", Kind::MissingLink, "https://example.org/forgetting-curve"},
      {"the user's own apology is not a refusal", "## Definition\nSorry, I keep forgetting this.\nMore words\n",
       "## Definition\nSorry, I keep forgetting this.\nMore words, and then one more.\n", "", std::nullopt, ""},
      {"a line that grows", "## Definition\nReview at growing intervals.\n\n## Evidence\n\n## History\n",
       "## Definition\nReview at growing intervals, timed to forgetting.\n\n## Evidence\n\n## History\n", "",
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A request excuses only what it names. Asking to remove the table lets the table go, but a
    // link lost in the same rewrite is still reported. The word must match as a whole: "表" is the
    // table, while "表現" is another word that merely starts with the same character, so there the
    // table counts as missing.
    const auto loss = body_substance_loss(c.before, c.after, c.request);
    // This has to be an ASSERT: once both sides agree on whether there is a loss, passing the
    // check below means c.loss holds a value and can be dereferenced.
    ASSERT_EQ(loss.has_value(), c.loss.has_value()) << (loss ? loss->detail : "");
    if (!loss) continue;
    EXPECT_EQ(loss->kind, *c.loss);
    EXPECT_EQ(loss->detail, c.detail);
  }
}

}  // namespace
}  // namespace qv::knowledge
