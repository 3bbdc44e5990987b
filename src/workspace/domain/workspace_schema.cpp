/*
 * Splits a Markdown policy document into its known sections and reads the custom wiki sections out
 * of one of them. Parsing goes line by line: headings of level 1 and 2 outside fenced code end one
 * section and begin the next, titles are matched through normalized keys, and each finished
 * section goes to a builder that stores its body. The custom section's body is gone through a
 * second time for its bullets. Lines are handled as views into the caller's text, which has to
 * outlive the parse; the result holds copies.
 */
#include "workspace/domain/workspace_schema.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::workspace {

namespace {

using Kind = WorkspaceSchemaSectionKind;

// Lines separated by "\n", a "\r" before it belonging to the separator; an empty
// tail after the last separator is not a line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // "a\r\n\nb" gives "a", an empty line and "b". A "\r" at the very end of the text, with no
    // "\n" after it, stays in the line.
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Expects a trimmed line, so an indented fence counts too, and a language tag after the marks does
// not matter.
bool is_fence_line(std::string_view trimmed) {
  return trimmed.size() >= 3 && (trimmed.starts_with("```") || trimmed.starts_with("~~~"));
}

bool starts_with_white_space(std::string_view text) {
  if (text.empty()) return false;
  // The first character takes at most four bytes.
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(text.data(), i, static_cast<int32_t>(std::min<size_t>(text.size(), 4)), c);
  // A negative c stands for bytes that do not decode, and these are not white space. Decoding lets
  // the ideographic space U+3000 count as the gap after a heading's marks.
  return c >= 0 && u_isUWhiteSpace(c);
}

struct Heading {
  int level;
  std::string_view title;
};

// A trimmed line that begins with one to six "#" and a white-space character.
std::optional<Heading> parse_heading(std::string_view trimmed) {
  size_t marks = 0;
  while (marks < trimmed.size() && trimmed[marks] == '#') ++marks;
  if (marks == 0 || marks > 6) return std::nullopt;
  const std::string_view rest = trimmed.substr(marks);
  // Neither "#tag" nor a bare "##" is a heading. Closing marks, as in "## Wiki sections ##", stay
  // in the title but drop out of its key.
  if (!starts_with_white_space(rest)) return std::nullopt;
  return Heading{static_cast<int>(marks), shared::trim_white_space(rest)};
}

bool is_key_character(UChar32 c) {
  // These ranges pass whole, including signs in them that are not alphabetic, such as "・"
  // (U+30FB).
  if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF)) return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The standard sections every wiki page has, in the languages the pages are written in.
bool is_reserved_wiki_section_key(std::string_view key) {
  // Entries have to be in the form normalize_schema_key puts out: "Related Concepts" is looked up
  // as "relatedconcepts".
  static constexpr std::string_view reserved[] = {
      "definition",
      "definición",
      "context",
      "contexto",
      "evidence",
      "evidencia",
      "history",
      "relatedconcepts",
      "conceptosrelacionados",
      "定義",
      "文脈",
      "根拠",
      "変遷",
      "定义",
      "语境",
      "证据",
      "历史",
      "関連概念",
      "相关概念",
  };
  for (std::string_view candidate : reserved) {
    if (candidate == key) return true;
  }
  return false;
}

std::string_view trim_matching(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string clean_custom_section_name(std::string_view item) {
  // The marks come off from the outside in, backticks first, so a double-quoted name within
  // backticks loses both. "## Risks <!-- optional -->" becomes "Risks", and an item that is only a
  // comment becomes empty.
  std::string_view name = trim_matching(item, '`');
  name = trim_matching(name, '"');
  name = trim_matching(name, '\'');
  name = shared::trim_white_space(name);
  while (!name.empty() && name.front() == '#') name.remove_prefix(1);
  name = shared::trim_white_space(name);
  if (const size_t comment = name.find("<!--"); comment != std::string_view::npos) {
    name = shared::trim_white_space(name.substr(0, comment));
  }
  return std::string(name);
}

size_t indentation_of(std::string_view line) {
  size_t width = 0;
  for (char c : line) {
    if (c == ' ') {
      width += 1;
    } else if (c == '\t') {
      // A tab adds four wherever it stands, not up to the next tab stop; the widths serve only for
      // comparison with the first bullet's.
      width += 4;
    } else {
      break;
    }
  }
  return width;
}

std::optional<std::string_view> bullet_item(std::string_view line) {
  const std::string_view text = shared::trim_start_white_space(line);
  // The space after the marker is required, which keeps "**bold**" and "---" from counting as
  // bullets. A marker and a space alone give an empty item, which is not the same as nullopt.
  if (text.size() < 2 || text[1] != ' ') return std::nullopt;
  if (text[0] != '-' && text[0] != '*' && text[0] != '+') return std::nullopt;
  return shared::trim_white_space(text.substr(2));
}

}  // namespace

// Each heading here normalizes to a key that section_kind_for_title knows, so rendered headings
// can be parsed back; a change to one of them needs a matching selector there.
std::string_view canonical_heading(WorkspaceSchemaSectionKind kind) {
  switch (kind) {
    case Kind::WorkspaceDescription:
      return "Workspace Description";
    case Kind::ConceptExtractionPolicy:
      return "Concept Extraction Policy";
    case Kind::LevelJudgmentPolicy:
      return "Level Judgment Policy";
    case Kind::RelationshipPolicy:
      return "Relationship Policy";
    case Kind::DuplicateJudgmentPolicy:
      return "Duplicate Judgment Policy";
    case Kind::WikiCustomSections:
      return "Wiki custom sections";
    case Kind::DialogueMemoryPolicy:
      return "Dialogue Memory Policy";
    case Kind::RevisionRequestPolicy:
      return "Revision Request Policy";
  }
  return "";
}

std::optional<WorkspaceSchemaSectionKind> section_kind_for_title(std::string_view title) {
  struct Selector {
    std::string_view key;
    Kind kind;
  };
  // Keys are compared with normalized titles, so one written with a capital or a space would never
  // match.
  static constexpr Selector selectors[] = {
      {"workspacedescription", Kind::WorkspaceDescription},
      {"conceptextraction", Kind::ConceptExtractionPolicy},
      {"conceptextractionpolicy", Kind::ConceptExtractionPolicy},
      {"leveljudgmentpolicy", Kind::LevelJudgmentPolicy},
      {"relationshippolicy", Kind::RelationshipPolicy},
      {"duplicatejudgmentpolicy", Kind::DuplicateJudgmentPolicy},
      {"wikicustomsections", Kind::WikiCustomSections},
      {"customwikisections", Kind::WikiCustomSections},
      {"wikisections", Kind::WikiCustomSections},
      {"追加セクション", Kind::WikiCustomSections},
      {"wiki追加セクション", Kind::WikiCustomSections},
      {"カスタムセクション", Kind::WikiCustomSections},
      {"wikiカスタムセクション", Kind::WikiCustomSections},
      {"dialoguememory", Kind::DialogueMemoryPolicy},
      {"dialoguememorypolicy", Kind::DialogueMemoryPolicy},
      {"revisionrequestpolicy", Kind::RevisionRequestPolicy},
  };
  const std::string key = normalize_schema_key(title);
  for (const auto& selector : selectors) {
    if (selector.key == key) return selector.kind;
  }
  return std::nullopt;
}

// Spaces and punctuation vanish while digits stay: "Wiki-Custom Sections:" and "wiki custom
// sections" share the key "wikicustomsections".
std::string normalize_schema_key(std::string_view text) {
  std::string out;
  shared::for_each_code_point(text, [&](const shared::CodePoint& c) {
    // Each character is lower-cased on its own, without context-dependent forms.
    if (c.value >= 0 && is_key_character(c.value)) out += shared::to_lower_full(text.substr(c.start, c.end - c.start));
    return true;
  });
  return out;
}

// Bullets at the outer level name sections, deeper ones are their instructions. From "- Risks", "
// - list them", "- Definition", "  - skipped", "- risks:", "  - rank them" comes one section
// "Risks" with "list them" and "rank them": "Definition" is reserved, and "risks:" has the key of
// the first entry, whose spelling stays.
std::vector<WorkspaceSchemaCustomSection> parse_custom_sections(std::string_view body) {
  std::vector<WorkspaceSchemaCustomSection> sections;
  bool in_fence = false;
  std::optional<size_t> base_indentation;
  std::optional<size_t> current;  // index of the entry nested bullets extend; none = not accepting
  for (std::string_view line : split_lines(body)) {
    if (is_fence_line(shared::trim_white_space(line))) {
      // Fence lines are kept in section bodies, so bullets inside a code block have to be skipped
      // here again.
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    const auto item = bullet_item(line);
    if (!item) continue;
    const size_t indentation = indentation_of(line);
    if (!base_indentation) base_indentation = indentation;
    // The first bullet sets the outer level. Anything deeper is an instruction, however deep, and
    // a bullet further left than the first still names a section.
    if (indentation > *base_indentation) {
      if (current && !item->empty()) sections[*current].instructions.emplace_back(*item);
      continue;
    }
    std::string name = clean_custom_section_name(*item);
    const std::string key = normalize_schema_key(name);
    if (name.empty() || is_reserved_wiki_section_key(key)) {
      // Clearing current drops the nested bullets of a refused name, which would otherwise land in
      // the entry before it.
      current.reset();
      continue;
    }
    // Without this reset a new name would find the previous entry still current and never get one
    // of its own.
    current.reset();
    for (size_t index = 0; index < sections.size(); ++index) {
      if (normalize_schema_key(sections[index].heading) == key) {
        current = index;
        break;
      }
    }
    if (!current) {
      sections.push_back({std::move(name), {}});
      current = sections.size() - 1;
    }
  }
  return sections;
}

void WorkspaceSchemaSectionsBuilder::push_section(std::optional<WorkspaceSchemaSectionKind> kind,
                                                  const std::vector<std::string_view>& lines) {
  if (!kind) return;
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  std::string body(shared::trim_white_space(joined));
  // Has to run before the next line moves the body away.
  if (*kind == Kind::WikiCustomSections) custom_sections_ = parse_custom_sections(body);
  // The kind's numeric value is the index into bodies_.
  bodies_[static_cast<size_t>(*kind)] = std::move(body);
}

// Callable on an rvalue only, as it moves the contents out and leaves the builder spent.
WorkspaceSchemaSections WorkspaceSchemaSectionsBuilder::build() && {
  WorkspaceSchemaSections out;
  out.custom_sections_ = std::move(custom_sections_);
  out.bodies_ = std::move(bodies_);
  return out;
}

WorkspaceSchemaSections WorkspaceSchemaSections::parse(std::string_view text) {
  WorkspaceSchemaSectionsBuilder builder;
  std::optional<Kind> current;
  std::vector<std::string_view> collected;
  bool in_fence = false;
  for (std::string_view line : split_lines(text)) {
    const std::string_view trimmed = shared::trim_white_space(line);
    if (is_fence_line(trimmed)) {
      in_fence = !in_fence;
    } else if (!in_fence) {
      // Deeper headings such as "### Examples" fall through and stay in the body of the section
      // around them.
      if (const auto heading = parse_heading(trimmed); heading && heading->level <= 2) {
        builder.push_section(current, collected);
        collected.clear();
        // An unknown title gives no kind, so its lines are dropped until the next heading of level
        // 1 or 2, like text before the first heading.
        current = section_kind_for_title(heading->title);
        if (current && builder.has_section(*current)) {
          shared::report("[workspace-schema] duplicate known section '{}' ignored", canonical_heading(*current));
          // The first section wins: without this reset, push_section would overwrite its body with
          // the second one's.
          current.reset();
        }
        continue;
      }
    }
    // Fence lines and everything between them arrive here too, so "# x" in a code block remains
    // body text.
    if (current) collected.push_back(line);
  }
  // No heading follows the last section, so it is handed over here.
  builder.push_section(current, collected);
  return std::move(builder).build();
}

std::string normalize_schema_body(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 1);
  for (size_t i = 0; i < body.size(); ++i) {
    // Drops the "\r" of a "\r\n" pair only; a lone one stays. "a\r\nb" becomes "a\nb\n", and an
    // empty body becomes a single line feed.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    out += body[i];
  }
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace qv::workspace
