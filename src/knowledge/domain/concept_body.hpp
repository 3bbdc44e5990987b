#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/canonical_body.hpp"

namespace qv::knowledge {

// Concept page bodies use the kernel's canonical body form ("\n" line ends and a
// final "\n"); the section operations below work on that form.
using shared::canonicalize_body;

// One "## " section of a canonical body. The heading is the heading line after
// its indentation, trailing white space removed; the content runs from the byte
// after the heading line to the next heading line (or the end of the body).
struct MarkdownSection {
  std::string heading;
  std::size_t content_start = 0;
  std::size_t content_end = 0;

  friend bool operator==(const MarkdownSection&, const MarkdownSection&) = default;
};

// The sections the program reads and extends itself.
enum class ConceptWikiSectionKind : std::uint8_t { Evidence, History, RelatedConcepts };

// The sections of the body (canonicalized first), in body order. Headings inside
// fenced code, in block quotes or indented by four spaces or more do not count.
std::vector<MarkdownSection> markdown_sections(std::string_view body);
// The heading of every section, in body order.
std::vector<std::string> preserved_section_headings(std::string_view body);
// The trimmed, non-blank lines of the first section with that heading; none when
// the body has no such section.
std::vector<std::string> section_lines(std::string_view body, std::string_view heading);
// Adds the lines at the end of the first section with that heading, or adds the
// section at the end of the body when it is missing. Callers pass at least one line.
std::string append_lines_to_section(std::string_view body, std::string_view heading,
                                    const std::vector<std::string>& lines);
// The heading of that kind this body already uses (English, Japanese, Spanish,
// Simplified Chinese are tried in that order), else the kind's heading in the
// language the body's Definition or Context heading reveals, else English.
std::string localized_section_heading(std::string_view body, ConceptWikiSectionKind kind);
// Whether some section is headed "## 语境".
bool body_contains_heading(std::string_view body);
// The source id of an Evidence line "- [id] quote"; nothing for other lines.
std::optional<std::string> citation_source_id(std::string_view line);
// The note of a History line: the leading "- " and an RFC 3339 time before the
// first space are dropped, so a dated line and its bare note give the same text.
std::string normalize_history_body(std::string_view line);

// How a model-made body lost what the page it replaces holds.
struct BodySubstanceLoss {
  enum class Kind : std::uint8_t {
    // A heading of the page ("#", "##" or "###") is missing (detail: the heading).
    MissingSection,
    // A table of the page is gone (detail: its header row).
    MissingTable,
    // A fenced block of the page is gone (detail: its first line of content).
    MissingCodeBlock,
    // A link of the page is gone (detail: its target).
    MissingLink,
    // Most of the page's own lines are neither kept nor recognisably edited.
    LostText,
    // The answer declines the task in one of its own lines (detail: that line).
    Refusal,
  };
  Kind kind;
  std::string detail;
};

// Whether the request asks to remove what `detail` names: a removal word and
// the element itself (a heading's text, a link's target) or its kind ("table",
// "code", "link", "section"), in the four languages the program writes.
bool request_asks_to_remove(std::string_view request, BodySubstanceLoss::Kind kind, std::string_view detail);

// Whether a body a model wrote in place of `before` keeps its substance: every
// heading, table, fenced block and link of `before` that `request` (the user's
// words the change answers; empty for a merge) did not ask to remove, most of
// its other lines kept or edited rather than replaced, and no line of its own
// that declines the task. A check on structure and kept lines, not on meaning.
// Nothing when it keeps it.
std::optional<BodySubstanceLoss> body_substance_loss(std::string_view before, std::string_view after,
                                                     std::string_view request = {});

}  // namespace qv::knowledge
