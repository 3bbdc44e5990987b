/*
 * Reads and extends the sections of a concept's Markdown body and judges whether a rewritten body
 * lost content. Every entry point that takes a whole body canonicalizes it first, so offsets and
 * line indexes refer to the canonical text and not to the caller's string. Section functions build
 * on one line walk that ignores headings inside code fences. The loss check outlines the old and
 * the new body, then compares them in a fixed order: refusal, headings, tables, code blocks, links
 * and finally the share of lines kept. A request can excuse a missing part, and the lines of that
 * part are then left out of the final count.
 */
#include "knowledge/domain/concept_body.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <unordered_set>

#include "shared/domain/timestamp.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::knowledge {

namespace {

// The code fence currently open. Both values are kept because a closing fence must use the same
// character and be at least as long as the opening one.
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
  // Offsets are bytes. For "## A\nx\n## B\ny\n" the first section's content is 5 to 7 and the
  // second's 12 to 14, the end being exclusive.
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
    // Four or more spaces make indented code in Markdown, and a quoted line belongs to its quote,
    // so neither can open a section or open or close a fence.
    if (indentation <= 3 && !rest.starts_with('>')) {
      if (fence) {
        const std::size_t run = run_length(rest, fence->marker);
        // Text after the run means the line is not a closing fence. A block opened with four
        // backticks stays open across a line of three. A fence left open hides the headings after
        // it to the end of the body.
        if (run >= fence->length && shared::trim_white_space(rest.substr(run)).empty()) fence.reset();
      } else if (const std::size_t ticks = run_length(rest, '`'); ticks >= 3) {
        fence = Fence{'`', ticks};
      } else if (const std::size_t tildes = run_length(rest, '~'); tildes >= 3) {
        fence = Fence{'~', tildes};
      } else if (const std::string_view heading = shared::trim_end_white_space(rest); heading.starts_with("## ")) {
        // The previous section ends where this heading starts. Until then its end is the body's
        // end, which is already right for the last section.
        if (!sections.empty()) sections.back().content_end = start;
        sections.push_back(MarkdownSection{std::string(heading), next, body.size()});
      }
    }
    start = next;
  }
  return sections;
}

// Matches the full heading text, including the "## ". With duplicate headings the first one wins.
// The pointer refers into the vector, so it lasts as long as the vector stays unchanged.
const MarkdownSection* find_section(const std::vector<MarkdownSection>& sections, std::string_view heading) {
  for (const MarkdownSection& section : sections) {
    if (section.heading == heading) return &section;
  }
  return nullptr;
}

// The enumerators index the heading arrays below, so both orders must change together.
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
  // Reached for a kind that none of the cases names.
  return evidence;
}

bool has_heading(const std::vector<MarkdownSection>& sections, std::string_view heading) {
  return find_section(sections, heading) != nullptr;
}

// Guesses the language from the definition and context headings, with English when none is
// present. The Japanese and Chinese definition headings differ in their last character, so they do
// not match each other.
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

// The canonical text is gone once this returns. The headings are copies and stay valid, but the
// offsets can be applied only to a fresh canonical form of the same body.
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
  // A missing section and a section without text both give an empty list.
  if (section == nullptr) return lines;
  const std::string_view content =
      std::string_view(canonical).substr(section->content_start, section->content_end - section->content_start);
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t newline = content.find('\n', start);
    if (newline == std::string_view::npos) newline = content.size();
    const std::string_view line = shared::trim_white_space(content.substr(start, newline - start));
    if (!line.empty()) lines.emplace_back(line);
    // For a last line without a newline this moves start past the end, which ends the loop.
    start = newline + 1;
  }
  return lines;
}

std::string append_lines_to_section(std::string_view body, std::string_view heading,
                                    const std::vector<std::string>& lines) {
  std::string canonical = canonicalize_body(body);
  const auto sections = sections_of_canonical(canonical);
  const MarkdownSection* section = find_section(sections, heading);
  // A missing section is created at the end of the body, with a line break ahead of its heading.
  if (section == nullptr) {
    canonical += '\n';
    canonical += heading;
    canonical += '\n';
    canonical += join_lines(lines);
    canonical += '\n';
    return canonical;
  }
  std::string insertion;
  // The end of the content is the start of the next heading, so the lines go after everything the
  // section holds. Adding "z" to section A of "## A\nx\n## B\n" inserts "z\n" at offset 7,
  // directly before "## B".
  const std::size_t at = section->content_end;
  // Keeps the new lines from being glued to an unfinished last line; the test for 0 protects the
  // index at - 1.
  if (at == 0 || canonical[at - 1] != '\n') insertion += '\n';
  insertion += join_lines(lines);
  insertion += '\n';
  canonical.insert(at, insertion);
  return canonical;
}

std::string localized_section_heading(std::string_view body, ConceptWikiSectionKind kind) {
  const auto sections = markdown_sections(body);
  const Headings& headings = headings_of(kind);
  // A heading already on the page wins, whatever language the rest is in, so a page does not get a
  // second section of the same kind. Without one, a page that has "## 定義" gets "## 根拠" for
  // Evidence.
  for (std::string_view heading : headings) {
    if (has_heading(sections, heading)) return std::string(heading);
  }
  return std::string(headings[static_cast<std::size_t>(language_from_markers(sections))]);
}

// Tests for one fixed heading, one of the two that language_from_markers takes as Simplified
// Chinese. The same text inside a code fence does not count.
bool body_contains_heading(std::string_view body) {
  return has_heading(markdown_sections(body), "## 语境");
}

std::optional<std::string> citation_source_id(std::string_view line) {
  const std::string_view trimmed = shared::trim_white_space(line);
  if (!trimmed.starts_with("- [")) return std::nullopt;
  // The search starts after the three characters of "- [". For "- [ab] text" the bracket is at 5,
  // so two characters are taken. "- []" gives an empty string, not an absent value.
  const std::size_t close = trimmed.find(']', 3);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(trimmed.substr(3, close - 3));
}

std::string normalize_history_body(std::string_view line) {
  std::string_view text = shared::trim_white_space(line);
  if (text.starts_with("- ")) text = shared::trim_white_space(text.substr(2));
  const std::size_t space = text.find(' ');
  // The first word is dropped only if it parses as an RFC 3339 time, so ordinary text keeps its
  // first word. A line that is nothing but a time has no space after it and is returned as it is.
  if (space != std::string_view::npos && shared::Timestamp::parse_rfc3339(text.substr(0, space))) {
    return std::string(shared::trim_white_space(text.substr(space + 1)));
  }
  return std::string(text);
}

namespace {

// Openings of an answer that declines the task instead of doing it, case-folded,
// in the four languages the program writes.
constexpr std::string_view kRefusalOpenings[] = {"i am sorry",       "i'm sorry",  "i’m sorry",  "sorry,",
                                                 "i cannot",         "i can't",    "i can’t",    "i can not",
                                                 "i am unable",      "i'm unable", "i’m unable", "as an ai",
                                                 "unfortunately, i", "lo siento",  "no puedo",   "lamentablemente, no",
                                                 "申し訳",           "すみません", "できません", "抱歉",
                                                 "对不起",           "我无法",     "我不能",     "无法"};

// Words of a request that asks for something to go, case-folded.
constexpr std::string_view kRemovalWords[] = {
    "remove", "delete", "drop",    "get rid of", "strip", "omit",   "cut ", "削除", "消して", "消す", "取り除",
    "外して", "除いて", "elimina", "quita",      "borra", "suprim", "删除", "删掉", "去掉",   "移除", "去除"};

// The words by which a request may name a kind of part. The arrays are static, so the returned
// span stays valid after the call.
std::span<const std::string_view> kind_words(BodySubstanceLoss::Kind kind) {
  static constexpr std::string_view sections[] = {"section", "heading", "セクション", "見出し", "節",
                                                  "sección", "seccion", "apartado",   "章节",   "标题"};
  static constexpr std::string_view tables[] = {"table", "表を", "テーブル", "tabla", "表格"};
  static constexpr std::string_view blocks[] = {"code", "block", "コード", "código", "codigo", "bloque", "代码"};
  static constexpr std::string_view links[] = {"link", "url", "リンク", "enlace", "vínculo", "链接"};
  switch (kind) {
    case BodySubstanceLoss::Kind::MissingSection:
      return sections;
    case BodySubstanceLoss::Kind::MissingTable:
      return tables;
    case BodySubstanceLoss::Kind::MissingCodeBlock:
      return blocks;
    case BodySubstanceLoss::Kind::MissingLink:
      return links;
    case BodySubstanceLoss::Kind::LostText:
    case BodySubstanceLoss::Kind::Refusal:
      break;
  }
  // Lost text and refusals have no words, so request_asks_to_remove answers false for them and a
  // request cannot excuse them.
  return {};
}

// A line case-folded with its runs of white space made one space.
std::string normalized_line(std::string_view line) {
  const std::string folded = shared::fold_case_full(shared::trim_white_space(line));
  std::string out;
  bool space = false;
  // Walks by code point so that a multi-byte character is tested for white space as a whole. A
  // space is written only once a visible character follows, so "Foo \t Bar" becomes "foo bar"
  // without a trailing space.
  shared::for_each_code_point(folded, [&](const shared::CodePoint& point) {
    const std::string_view character = std::string_view(folded).substr(point.start, point.end - point.start);
    if (shared::trim_white_space(character).empty()) {
      space = true;
    } else {
      if (space && !out.empty()) out += ' ';
      space = false;
      out += character;
    }
    return true;
  });
  return out;
}

// A table's header row without any white space, case-folded: how a table is
// recognised again when its cells were re-spaced.
std::string table_key(std::string_view row) {
  // "| Name | Age |" and "|name|age|" give the same key.
  std::string key;
  for (const char c : normalized_line(row)) {
    if (c != ' ') key += c;
  }
  return key;
}

bool is_table_delimiter(std::string_view line) {
  const std::string_view trimmed = shared::trim_white_space(line);
  bool dash = false;
  for (const char c : trimmed) {
    if (c == '-') {
      dash = true;
    } else if (c != '|' && c != ':' && c != ' ' && c != '\t') {
      return false;
    }
  }
  // The pipe is required so that a plain "---" rule is not taken for a table.
  return dash && trimmed.find('|') != std::string_view::npos;
}

// The targets of the links on one line: inline links "[text](target)",
// autolinks "<scheme:...>" and reference definitions "[label]: target".
void collect_links(std::string_view line, std::vector<std::string>& links) {
  for (std::size_t at = line.find("]("); at != std::string_view::npos; at = line.find("](", at + 2)) {
    // Stops at a space as well as at the bracket, so a title after the target is not part of it.
    // An empty target is skipped.
    std::size_t end = at + 2;
    while (end < line.size() && line[end] != ')' && line[end] != ' ') ++end;
    if (end > at + 2) links.emplace_back(line.substr(at + 2, end - at - 2));
  }
  for (std::size_t at = line.find('<'); at != std::string_view::npos; at = line.find('<', at + 1)) {
    const std::size_t end = line.find('>', at);
    if (end == std::string_view::npos) break;
    const std::string_view inside = line.substr(at + 1, end - at - 1);
    // The "://" and the ban on spaces keep HTML tags such as a line break, or an anchor with
    // attributes, from being read as autolinks.
    if (inside.find("://") != std::string_view::npos && inside.find(' ') == std::string_view::npos) {
      links.emplace_back(inside);
    }
  }
  const std::string_view trimmed = shared::trim_white_space(line);
  if (trimmed.starts_with('[')) {
    if (const std::size_t close = trimmed.find("]:"); close != std::string_view::npos) {
      const std::string_view target = shared::trim_white_space(trimmed.substr(close + 2));
      // Without a space, find gives npos and substr takes the whole target.
      const std::string_view first = target.substr(0, target.find(' '));
      if (!first.empty()) links.emplace_back(first);
    }
  }
}

// The parts of a body the substance check compares, each with the lines it spans.
struct BodyOutline {
  // Line indexes count lines of the canonical body, and first to end is half-open, so the ranges
  // can be handed straight to in_span.
  struct Part {
    std::string key;     // what identifies it again (heading text, table header, link target)
    std::string detail;  // what a refusal names
    std::size_t first = 0;
    std::size_t end = 0;  // one past its last line
  };
  // A fenced code block. It has no single key, because it is recognised by how many of its lines
  // reappear.
  struct Block {
    std::vector<std::string> lines;  // normalized, non-blank
    std::string detail;
    std::size_t first = 0;
    std::size_t end = 0;
  };
  struct Line {
    std::string text;  // normalized
    std::size_t index = 0;
  };
  std::vector<Part> headings;
  std::vector<Part> tables;
  std::vector<Block> blocks;
  std::vector<Part> links;
  // Non-blank lines that are neither headings, fence markers nor table delimiters.
  std::vector<Line> lines;
};

// Gives 1 to 3, or 0 for a line that is not treated as a heading. Four or more hashes give 0, so
// such lines count as ordinary text. "#tag" gives 0 as well, while a bare "##" gives 2.
std::size_t heading_level(std::string_view rest) {
  const std::size_t hashes = run_length(rest, '#');
  if (hashes == 0 || hashes > 3) return 0;
  if (hashes < rest.size() && rest[hashes] != ' ' && rest[hashes] != '\t') return 0;
  return hashes;
}

BodyOutline outline_of(std::string_view body) {
  const std::string canonical = canonicalize_body(body);
  std::vector<std::string_view> lines;
  // Relies on a non-empty canonical body ending in a newline: otherwise find would give npos and
  // start would wrap round to 0. The views point into canonical, whereas the outline stores its
  // own strings and can be returned.
  for (std::size_t start = 0; start < canonical.size();) {
    const std::size_t newline = canonical.find('\n', start);
    lines.push_back(std::string_view(canonical).substr(start, newline - start));
    start = newline + 1;
  }
  BodyOutline outline;
  // Runs parallel to outline.headings, so both must be pushed together.
  std::vector<std::size_t> heading_levels;
  std::optional<Fence> fence;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t indentation = run_length(line, ' ');
    const std::string_view rest = line.substr(indentation);
    const bool marker_position = indentation <= 3 && !rest.starts_with('>');
    if (fence) {
      const std::size_t run = run_length(rest, fence->marker);
      if (marker_position && run >= fence->length && shared::trim_white_space(rest.substr(run)).empty()) {
        fence.reset();
        outline.blocks.back().end = i + 1;
        continue;
      }
      // Code lines count towards the block and also towards the page's own lines, but they are not
      // searched for headings, tables or links.
      if (!shared::trim_white_space(line).empty()) {
        outline.blocks.back().lines.push_back(normalized_line(line));
        // The first non-blank line of code names the block when its loss is reported.
        if (outline.blocks.back().detail.empty()) outline.blocks.back().detail = shared::trim_white_space(line);
        outline.lines.push_back({normalized_line(line), i});
      }
      continue;
    }
    if (marker_position) {
      const std::size_t ticks = run_length(rest, '`');
      const std::size_t tildes = run_length(rest, '~');
      if (ticks >= 3 || tildes >= 3) {
        fence = ticks >= 3 ? Fence{'`', ticks} : Fence{'~', tildes};
        // The end is provisional and stays at the body's end if the fence is not closed.
        outline.blocks.push_back({{}, {}, i, lines.size()});
        continue;
      }
      if (const std::size_t level = heading_level(rest); level > 0) {
        const std::string heading(shared::trim_end_white_space(rest));
        // A heading's part runs to the next heading of its level or a higher one.
        for (std::size_t h = outline.headings.size(); h-- > 0;) {
          if (outline.headings[h].end == lines.size() && heading_levels[h] >= level) outline.headings[h].end = i;
        }
        outline.headings.push_back({normalized_line(heading), heading, i, lines.size()});
        heading_levels.push_back(level);
        continue;
      }
    }
    if (shared::trim_white_space(line).empty()) continue;
    if (is_table_delimiter(line)) continue;
    // A header row is recognised by the delimiter under it. The table's rows still pass through
    // this loop one by one, so their text and links are recorded as well.
    if (i + 1 < lines.size() && line.find('|') != std::string_view::npos && is_table_delimiter(lines[i + 1])) {
      std::size_t end = i + 2;
      while (end < lines.size() && lines[end].find('|') != std::string_view::npos) ++end;
      outline.tables.push_back({table_key(line), std::string(shared::trim_white_space(line)), i, end});
    }
    std::vector<std::string> targets;
    collect_links(line, targets);
    // A link spans its whole line, so when a request excuses its removal the line's other text is
    // not counted either.
    for (std::string& target : targets) outline.links.push_back({target, target, i, i + 1});
    outline.lines.push_back({normalized_line(line), i});
  }
  return outline;
}

// The code-point bigrams of a line, hashed and sorted.
std::vector<std::size_t> bigrams(std::string_view text) {
  std::vector<std::size_t> starts;
  shared::for_each_code_point(text, [&](const shared::CodePoint& point) {
    starts.push_back(point.start);
    return true;
  });
  // The text's end closes the list so that the last pair has an upper bound. "abc" has starts 0,
  // 1, 2 and 3 and gives "ab" and "bc"; a text of one character gives none.
  starts.push_back(text.size());
  std::vector<std::size_t> grams;
  for (std::size_t i = 0; i + 2 < starts.size(); ++i) {
    grams.push_back(std::hash<std::string_view>{}(text.substr(starts[i], starts[i + 2] - starts[i])));
  }
  // The merge in similar needs both lists in order.
  std::sort(grams.begin(), grams.end());
  return grams;
}

// Whether two lines share most of their bigrams: one is an edit of the other.
bool similar(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
  // Texts of fewer than two characters have no bigrams and are not similar to anything, which also
  // keeps two empty lists from passing as 0 against 0.
  if (a.empty() || b.empty()) return false;
  std::size_t common = 0;
  // Walks both sorted lists at once, so a bigram that occurs several times is matched as often as
  // both sides have it.
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] == b[j]) {
      ++common;
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  // Integer form of the ratio: two lines with 10 bigrams each need 6 in common, since 60 reaches
  // 60.
  return common * 10 >= (a.size() + b.size()) * 3;  // a Dice coefficient, 2c / (a + b), of 0.6
}

// Beyond this many comparisons a line counts as kept only when it is there as it was.
constexpr std::size_t kMaxLineComparisons = 250'000;

bool in_span(std::size_t line, const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const auto& span) { return line >= span.first && line < span.second; });
}

// The text after the marks that open a Markdown line (quote, list, emphasis).
std::string_view line_text(std::string_view line) {
  std::string_view text = shared::trim_white_space(line);
  // Strips repeatedly, so nested marks as in "> - **Note" leave "Note". Marks after the first
  // other character stay.
  while (!text.empty() && (text.front() == '>' || text.front() == '-' || text.front() == '*' || text.front() == '+' ||
                           text.front() == '_' || text.front() == '#' || text.front() == ' ')) {
    text.remove_prefix(1);
  }
  return text;
}

}  // namespace

// True needs two things in the request: a removal word, and either the part's own text or a word
// for its kind. Matching is by substring on folded text, so inflected forms are found too. "Delete
// the Setup section" excuses the heading "## Setup", because line_text reduces it to "setup".
bool request_asks_to_remove(std::string_view request, BodySubstanceLoss::Kind kind, std::string_view detail) {
  const std::span<const std::string_view> words = kind_words(kind);
  if (words.empty() || shared::trim_white_space(request).empty()) return false;
  const std::string folded = shared::fold_case_full(request);
  const auto has = [&](std::string_view word) { return folded.find(word) != std::string::npos; };
  if (std::none_of(std::begin(kRemovalWords), std::end(kRemovalWords), has)) return false;
  const std::string named = normalized_line(line_text(detail));
  // The test for empty matters because searching for an empty string succeeds everywhere.
  if (!named.empty() && has(named)) return true;
  // A word for the kind is enough, so "drop the table" excuses each missing table, not one in
  // particular.
  return std::any_of(words.begin(), words.end(), has);
}

// Returns the first loss found, or nothing when the new body is acceptable. Since the checks run
// in order, a body with several losses reports just one.
std::optional<BodySubstanceLoss> body_substance_loss(std::string_view before, std::string_view after,
                                                     std::string_view request) {
  using Kind = BodySubstanceLoss::Kind;
  const BodyOutline old_outline = outline_of(before);
  const BodyOutline new_outline = outline_of(after);
  const std::string canonical_after = canonicalize_body(after);

  std::unordered_set<std::string> old_lines;
  // Text already on the page cannot be a refusal, even if it opens like one. These sets hold
  // normalized text, so changed case or spacing does not make a line new.
  for (const auto& line : old_outline.lines) old_lines.insert(line.text);
  for (const auto& heading : old_outline.headings) old_lines.insert(heading.key);
  for (std::size_t start = 0; start < canonical_after.size();) {
    const std::size_t newline = canonical_after.find('\n', start);
    const std::string_view line = std::string_view(canonical_after).substr(start, newline - start);
    start = newline + 1;
    if (old_lines.contains(normalized_line(line))) continue;
    // Opening marks are stripped first, so a refusal written as a quote or in bold is still
    // recognised.
    const std::string folded = shared::fold_case_full(line_text(line));
    for (const std::string_view opening : kRefusalOpenings) {
      if (std::string_view(folded).starts_with(opening)) {
        return BodySubstanceLoss{Kind::Refusal, std::string(shared::trim_white_space(line))};
      }
    }
  }

  // Parts the request asked to remove; their lines are not counted below.
  std::vector<std::pair<std::size_t, std::size_t>> removed;
  // Besides reporting, this fills removed with the spans of excused parts, so it has to run before
  // the lines are counted.
  const auto check_parts = [&](const std::vector<BodyOutline::Part>& parts, Kind kind,
                               const auto& kept) -> std::optional<BodySubstanceLoss> {
    for (const BodyOutline::Part& part : parts) {
      if (kept(part)) continue;
      if (!request_asks_to_remove(request, kind, part.detail)) return BodySubstanceLoss{kind, part.detail};
      // For a heading this covers its subsections too, as its span runs to the next heading of the
      // same or a higher level.
      removed.emplace_back(part.first, part.end);
    }
    return std::nullopt;
  };
  // Compares keys only, so one match in the new body serves several old parts with the same key. A
  // heading's key includes its hashes, so changing its level makes it count as missing.
  const auto same_key = [](const std::vector<BodyOutline::Part>& parts) {
    return [&parts](const BodyOutline::Part& part) {
      return std::any_of(parts.begin(), parts.end(), [&](const auto& other) { return other.key == part.key; });
    };
  };
  if (auto loss = check_parts(old_outline.headings, Kind::MissingSection, same_key(new_outline.headings))) return loss;
  if (auto loss = check_parts(old_outline.tables, Kind::MissingTable, same_key(new_outline.tables))) return loss;
  for (const BodyOutline::Block& block : old_outline.blocks) {
    // A block without text has nothing to lose.
    if (block.lines.empty()) continue;
    const bool kept = std::any_of(new_outline.blocks.begin(), new_outline.blocks.end(), [&](const auto& other) {
      const std::size_t found =
          static_cast<std::size_t>(std::count_if(block.lines.begin(), block.lines.end(), [&](const std::string& line) {
            return std::find(other.lines.begin(), other.lines.end(), line) != other.lines.end();
          }));
      // At least half of the lines must reappear in one new block, in any order: 2 of 4, or 3 of
      // 5.
      return found * 2 >= block.lines.size();
    });
    if (kept) continue;
    if (!request_asks_to_remove(request, Kind::MissingCodeBlock, block.detail)) {
      return BodySubstanceLoss{Kind::MissingCodeBlock, block.detail};
    }
    removed.emplace_back(block.first, block.end);
  }
  const auto link_kept = [&](const BodyOutline::Part& link) {
    // Looks for the target anywhere in the new text, so a link that was reformatted or turned into
    // plain text is still kept. The case must match.
    return canonical_after.find(link.key) != std::string::npos;
  };
  if (auto loss = check_parts(old_outline.links, Kind::MissingLink, link_kept)) return loss;

  // Most of the page's own lines stay, as they were or edited.
  std::unordered_set<std::string> new_lines;
  for (const auto& line : new_outline.lines) new_lines.insert(line.text);
  std::vector<const std::string*> unmatched;
  std::size_t counted = 0;
  std::size_t kept = 0;
  for (const auto& line : old_outline.lines) {
    // Lines of parts removed on request count neither as kept nor as lost.
    if (in_span(line.index, removed)) continue;
    ++counted;
    if (new_lines.contains(line.text)) {
      ++kept;
    } else {
      unmatched.push_back(&line.text);
    }
  }
  // More than half is needed: of 10 lines, 6 kept pass here, while 5 go on to the closer
  // comparison. With no lines left to count there is nothing to lose.
  if (counted == 0 || kept * 2 > counted) return std::nullopt;
  // 500 unmatched lines against 500 new ones just fit the limit. Beyond it the bigram comparison
  // is skipped and the result is lost text.
  if (unmatched.size() * new_outline.lines.size() <= kMaxLineComparisons) {
    // Lines of the answer that are new: an old line lives on in one that holds
    // it whole or shares most of its bigrams.
    std::vector<std::pair<const std::string*, std::vector<std::size_t>>> candidates;
    for (const auto& line : new_outline.lines) {
      // Bigrams of the new lines are computed once here and reused for each unmatched old line.
      if (!old_lines.contains(line.text)) candidates.emplace_back(&line.text, bigrams(line.text));
    }
    for (const std::string* line : unmatched) {
      const std::vector<std::size_t> grams = bigrams(*line);
      // A candidate is not used up by a match, so two old lines joined into one longer line both
      // live on in it.
      if (std::any_of(candidates.begin(), candidates.end(), [&](const auto& other) {
            return other.first->find(*line) != std::string::npos || similar(grams, other.second);
          })) {
        ++kept;
        // Stops as soon as the majority is reached, which saves the remaining comparisons.
        if (kept * 2 > counted) return std::nullopt;
      }
    }
  }
  // The detail is empty because no single part stands for the loss.
  return BodySubstanceLoss{Kind::LostText, {}};
}

}  // namespace qv::knowledge
