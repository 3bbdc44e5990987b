/*
 * Finds the first line of a front matter block that the dialect refuses and names the shape it
 * has. The text gets uniform line breaks, then one pass looks for merge markers and a second walks
 * the block line by line. The second pass remembers what the last key line opened, because an
 * indented line or a list item can only be judged by the key above it. Text without an opening
 * "---" line gives no problem.
 */
#include "workspace/domain/frontmatter_diagnosis.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "shared/domain/canonical_body.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::workspace {

namespace {

bool is_blank(std::string_view line) {
  return shared::trim_white_space(line).empty();
}

bool is_block_scalar_indicator(std::string_view value) {
  return value == ">" || value == "|" || value == ">-" || value == "|-" || value == ">+" || value == "|+";
}

// The lines git writes around the two sides of a conflict; "=======" stands
// alone, the others carry a side's name after a space.
bool is_conflict_marker(std::string_view line) {
  return line.starts_with("<<<<<<< ") || line == "<<<<<<<" || line == "=======" || line.starts_with(">>>>>>> ") ||
         line == ">>>>>>>";
}

// The first conflict marker of the block that starts after "---\n", up to its
// closing line or the end of the text.
std::optional<std::size_t> conflict_marker_line(std::string_view text) {
  std::size_t number = 1;
  for (std::size_t start = 4; start < text.size();) {
    // A last line without a line break is still checked here, unlike in the walk of
    // diagnose_frontmatter.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    // Stopping at the closing line keeps a "=======" in the body, such as a heading underline,
    // from counting as a conflict.
    if (line == "---") return std::nullopt;
    if (is_conflict_marker(line)) return number;
  }
  return std::nullopt;
}

}  // namespace

std::string_view frontmatter_construct_text(FrontmatterConstruct construct) noexcept {
  switch (construct) {
    case FrontmatterConstruct::BlockListAtColumnZero:
      return "block_list_at_column_zero";
    case FrontmatterConstruct::BlockScalar:
      return "block_scalar";
    case FrontmatterConstruct::NestedMapping:
      return "nested_mapping";
    case FrontmatterConstruct::MergeConflict:
      return "merge_conflict";
    case FrontmatterConstruct::Missing:
      return "missing";
    case FrontmatterConstruct::Other:
      return "other";
  }
  // Reached only by a value outside the named enumerators.
  return "other";
}

std::optional<FrontmatterProblem> diagnose_frontmatter(std::string_view input) {
  const std::string text = shared::normalize_line_breaks(input);
  if (!std::string_view(text).starts_with("---\n")) return std::nullopt;
  if (const auto marker = conflict_marker_line(text)) {
    return FrontmatterProblem{*marker, FrontmatterConstruct::MergeConflict};
  }
  // What the last key line opened: nothing, a block list (empty value), or a
  // block scalar (">" or "|"), with the line it is on.
  enum class Opened { Nothing, EmptyValue, BlockScalar };
  Opened opened = Opened::Nothing;
  std::size_t opened_line = 0;
  // True once an indented item has followed the current key; the next key line clears it.
  bool in_items = false;
  std::size_t number = 1;
  for (std::size_t start = 4; start < text.size();) {
    std::size_t end = text.find('\n', start);
    // An unfinished last line ends the walk without a problem, even when it is a "---" with no
    // line break after it.
    if (end == std::string::npos) return std::nullopt;
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    ++number;
    if (line == "---") return std::nullopt;
    if (is_blank(line)) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (in_items && line.starts_with("  - ")) continue;
      if (opened == Opened::BlockScalar) return FrontmatterProblem{opened_line, FrontmatterConstruct::BlockScalar};
      if (opened == Opened::EmptyValue && !in_items) {
        if (line.starts_with("  - ")) {
          in_items = true;
          continue;
        }
        return FrontmatterProblem{number, FrontmatterConstruct::NestedMapping};
      }
      return FrontmatterProblem{number, FrontmatterConstruct::Other};
    }
    if (line == "-" || line.starts_with("- ")) {
      // An item at column zero is a list only under a key with an empty value; after "title: a" it
      // is Other.
      if (opened == Opened::EmptyValue) return FrontmatterProblem{number, FrontmatterConstruct::BlockListAtColumnZero};
      return FrontmatterProblem{number, FrontmatterConstruct::Other};
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || shared::trim_white_space(line.substr(0, colon)).empty()) {
      return FrontmatterProblem{number, FrontmatterConstruct::Other};
    }
    const std::string_view value = shared::trim_white_space(line.substr(colon + 1));
    in_items = false;
    opened_line = number;
    if (value.empty()) {
      opened = Opened::EmptyValue;
    } else if (is_block_scalar_indicator(value)) {
      opened = Opened::BlockScalar;
    } else if (value.front() == '{') {
      return FrontmatterProblem{number, FrontmatterConstruct::NestedMapping};
    } else {
      opened = Opened::Nothing;
    }
  }
  return std::nullopt;
}

}  // namespace qv::workspace
