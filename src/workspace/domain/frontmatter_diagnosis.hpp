#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qv::workspace {

// A shape of YAML that other tools write in front matter and that the notes'
// front matter dialect does not read.
enum class FrontmatterConstruct {
  // "tags:" followed by "- a" at the start of the line; the dialect reads "  - a".
  BlockListAtColumnZero,
  // "description: >" or "|" followed by indented lines.
  BlockScalar,
  // "key:" followed by indented "name: value" lines, or an inline "{...}".
  NestedMapping,
  // A merge git left unfinished: "<<<<<<< ", "=======" or ">>>>>>> " lines
  // inside the block. Told before any other shape, since the lines between
  // the markers are the two sides and no shape of their own.
  MergeConflict,
  // No block at all: the file of a note was written over without one. The
  // diagnosis of a file's text never tells this (a plain file has none); the
  // note that lost its block does.
  Missing,
  // Any other line the dialect refuses.
  Other,
};

// "block_list_at_column_zero", "block_scalar", "nested_mapping",
// "merge_conflict", "missing", "other".
std::string_view frontmatter_construct_text(FrontmatterConstruct construct) noexcept;

struct FrontmatterProblem {
  // 1-based line number in the file.
  std::size_t line = 0;
  FrontmatterConstruct construct = FrontmatterConstruct::Other;
};

// Where and why a file's front matter block is not read, told from its first
// line the dialect refuses; none when the text has no block or the block is
// read (or only lacks its closing line, which is no shape of another tool's).
std::optional<FrontmatterProblem> diagnose_frontmatter(std::string_view text);

}  // namespace qv::workspace
