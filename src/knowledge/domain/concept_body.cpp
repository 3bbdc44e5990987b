#include "knowledge/domain/concept_body.hpp"

#include <algorithm>
#include <array>

#include "shared/domain/timestamp.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::knowledge {

namespace {

struct Fence {
  char marker = 0;
  std::size_t length = 0;
};

std::size_t run_length(std::string_view text, char c) {
  std::size_t n = 0;
  while (n < text.size() && text[n] == c) ++n;
  return n;
}

// Walks the canonical body and reports each heading line with its start offset
// and the offset after it.
std::vector<MarkdownSection> sections_of_canonical(std::string_view body) {
  std::vector<MarkdownSection> sections;
  std::optional<Fence> fence;
  std::size_t start = 0;
  while (start < body.size()) {
    const std::size_t newline = body.find('\n', start);
    const std::size_t next = newline == std::string_view::npos ? body.size() : newline + 1;
    const std::string_view line =
        body.substr(start, (newline == std::string_view::npos ? body.size() : newline) - start);
    const std::size_t indentation = run_length(line, ' ');
    const std::string_view rest = line.substr(indentation);
    if (indentation <= 3 && !rest.starts_with('>')) {
      if (fence) {
        const std::size_t run = run_length(rest, fence->marker);
        if (run >= fence->length && shared::trim_white_space(rest.substr(run)).empty()) fence.reset();
      } else if (const std::size_t ticks = run_length(rest, '`'); ticks >= 3) {
        fence = Fence{'`', ticks};
      } else if (const std::size_t tildes = run_length(rest, '~'); tildes >= 3) {
        fence = Fence{'~', tildes};
      } else if (const std::string_view heading = shared::trim_end_white_space(rest); heading.starts_with("## ")) {
        if (!sections.empty()) sections.back().content_end = start;
        sections.push_back(MarkdownSection{std::string(heading), next, body.size()});
      }
    }
    start = next;
  }
  return sections;
}

const MarkdownSection* find_section(const std::vector<MarkdownSection>& sections, std::string_view heading) {
  for (const MarkdownSection& section : sections) {
    if (section.heading == heading) return &section;
  }
  return nullptr;
}

enum class Language : std::uint8_t { English, Japanese, Spanish, SimplifiedChinese };

using Headings = std::array<std::string_view, 4>;  // in the order of Language

const Headings& headings_of(ConceptWikiSectionKind kind) {
  static const Headings evidence{"## Evidence", "## 根拠", "## Evidencia", "## 证据"};
  static const Headings history{"## History", "## 変遷", "## Historial", "## 变更"};
  static const Headings related{"## Related concepts", "## 関連概念", "## Conceptos relacionados", "## 相关概念"};
  switch (kind) {
    case ConceptWikiSectionKind::Evidence:
      return evidence;
    case ConceptWikiSectionKind::History:
      return history;
    case ConceptWikiSectionKind::RelatedConcepts:
      return related;
  }
  return evidence;
}

bool has_heading(const std::vector<MarkdownSection>& sections, std::string_view heading) {
  return find_section(sections, heading) != nullptr;
}

Language language_from_markers(const std::vector<MarkdownSection>& sections) {
  if (has_heading(sections, "## 定義") || has_heading(sections, "## 文脈")) return Language::Japanese;
  if (has_heading(sections, "## Definición") || has_heading(sections, "## Contexto")) return Language::Spanish;
  if (has_heading(sections, "## 定义") || has_heading(sections, "## 语境")) return Language::SimplifiedChinese;
  return Language::English;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

}  // namespace

std::vector<MarkdownSection> markdown_sections(std::string_view body) {
  return sections_of_canonical(canonicalize_body(body));
}

std::vector<std::string> preserved_section_headings(std::string_view body) {
  std::vector<std::string> headings;
  for (MarkdownSection& section : markdown_sections(body)) headings.push_back(std::move(section.heading));
  return headings;
}

std::vector<std::string> section_lines(std::string_view body, std::string_view heading) {
  const std::string canonical = canonicalize_body(body);
  const auto sections = sections_of_canonical(canonical);
  const MarkdownSection* section = find_section(sections, heading);
  std::vector<std::string> lines;
  if (section == nullptr) return lines;
  const std::string_view content =
      std::string_view(canonical).substr(section->content_start, section->content_end - section->content_start);
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t newline = content.find('\n', start);
    if (newline == std::string_view::npos) newline = content.size();
    const std::string_view line = shared::trim_white_space(content.substr(start, newline - start));
    if (!line.empty()) lines.emplace_back(line);
    start = newline + 1;
  }
  return lines;
}

std::string append_lines_to_section(std::string_view body, std::string_view heading,
                                    const std::vector<std::string>& lines) {
  std::string canonical = canonicalize_body(body);
  const auto sections = sections_of_canonical(canonical);
  const MarkdownSection* section = find_section(sections, heading);
  if (section == nullptr) {
    canonical += '\n';
    canonical += heading;
    canonical += '\n';
    canonical += join_lines(lines);
    canonical += '\n';
    return canonical;
  }
  std::string insertion;
  const std::size_t at = section->content_end;
  if (at == 0 || canonical[at - 1] != '\n') insertion += '\n';
  insertion += join_lines(lines);
  insertion += '\n';
  canonical.insert(at, insertion);
  return canonical;
}

std::string localized_section_heading(std::string_view body, ConceptWikiSectionKind kind) {
  const auto sections = markdown_sections(body);
  const Headings& headings = headings_of(kind);
  for (std::string_view heading : headings) {
    if (has_heading(sections, heading)) return std::string(heading);
  }
  return std::string(headings[static_cast<std::size_t>(language_from_markers(sections))]);
}

bool body_contains_heading(std::string_view body) {
  return has_heading(markdown_sections(body), "## 语境");
}

std::optional<std::string> citation_source_id(std::string_view line) {
  const std::string_view trimmed = shared::trim_white_space(line);
  if (!trimmed.starts_with("- [")) return std::nullopt;
  const std::size_t close = trimmed.find(']', 3);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(trimmed.substr(3, close - 3));
}

std::string normalize_history_body(std::string_view line) {
  std::string_view text = shared::trim_white_space(line);
  if (text.starts_with("- ")) text = shared::trim_white_space(text.substr(2));
  const std::size_t space = text.find(' ');
  if (space != std::string_view::npos && shared::Timestamp::parse_rfc3339(text.substr(0, space))) {
    return std::string(shared::trim_white_space(text.substr(space + 1)));
  }
  return std::string(text);
}

namespace {

// Characters of a body outside its heading lines that are not white space.
std::size_t content_characters(std::string_view body) {
  const std::string canonical = canonicalize_body(body);
  std::size_t count = 0;
  std::size_t line_start = 0;
  while (line_start < canonical.size()) {
    std::size_t line_end = canonical.find('\n', line_start);
    if (line_end == std::string::npos) line_end = canonical.size();
    const std::string_view line = std::string_view(canonical).substr(line_start, line_end - line_start);
    const std::string_view trimmed = shared::trim_white_space(line);
    if (!trimmed.starts_with('#')) {
      shared::for_each_code_point(trimmed, [&](const shared::CodePoint& point) {
        if (!shared::trim_white_space(trimmed.substr(point.start, point.end - point.start)).empty()) ++count;
        return true;
      });
    }
    line_start = line_end + 1;
  }
  return count;
}

// Openings of an answer that declines the task instead of doing it, case-folded,
// in the four languages the program writes.
constexpr std::string_view kRefusalOpenings[] = {"i am sorry",       "i'm sorry",  "i’m sorry",  "sorry,",
                                                 "i cannot",         "i can't",    "i can’t",    "i can not",
                                                 "i am unable",      "i'm unable", "i’m unable", "as an ai",
                                                 "unfortunately, i", "lo siento",  "no puedo",   "lamentablemente, no",
                                                 "申し訳",           "すみません", "できません", "抱歉",
                                                 "对不起",           "我无法",     "我不能",     "无法"};

}  // namespace

std::optional<BodySubstanceLoss> body_substance_loss(std::string_view before, std::string_view after) {
  const std::string_view answer = shared::trim_white_space(after);
  const std::string first_line = std::string(shared::trim_white_space(answer.substr(0, answer.find('\n'))));
  const std::string folded = shared::fold_case_full(first_line);
  for (const std::string_view opening : kRefusalOpenings) {
    if (std::string_view(folded).starts_with(opening)) {
      return BodySubstanceLoss{BodySubstanceLoss::Kind::Refusal, first_line};
    }
  }
  const std::vector<std::string> kept = preserved_section_headings(after);
  std::vector<std::string> kept_folded;
  kept_folded.reserve(kept.size());
  for (const std::string& heading : kept) kept_folded.push_back(shared::fold_case_full(heading));
  for (const std::string& heading : preserved_section_headings(before)) {
    if (std::find(kept_folded.begin(), kept_folded.end(), shared::fold_case_full(heading)) == kept_folded.end()) {
      return BodySubstanceLoss{BodySubstanceLoss::Kind::MissingSection, heading};
    }
  }
  // Short pages are left alone: a few words may well be said in fewer.
  constexpr std::size_t kShortPage = 40;
  const std::size_t before_text = content_characters(before);
  if (before_text >= kShortPage && content_characters(after) * 4 < before_text) {
    return BodySubstanceLoss{BodySubstanceLoss::Kind::LostText, {}};
  }
  return std::nullopt;
}

}  // namespace qv::knowledge
