#pragma once

#include <string>
#include <string_view>

#include "shared/domain/result.hpp"
#include "workspace/domain/markdown_document.hpp"

namespace qv::workspace {

// The frontmatter dialect of note and wiki files: "---" lines around one
// "key: value" line per key, scalar values and flat sequences. Sequences are
// read inline ("[a, 'b']") or as block items ("  - a") and always written
// inline. Strings are written single-quoted, or double-quoted with escapes when
// they hold a line break, so every value written reads back as it was.
class MarkdownFrontmatterCodec final : public MarkdownDocumentCodec {
 public:
  shared::Result<MarkdownDocument> parse(std::string_view text) const override;
  shared::Result<std::string> render(const MarkdownDocument& document) const override;
};

// One value text or sequence item text as a value.
shared::Result<FrontmatterValue> parse_scalar(std::string_view text);
// One scalar value as text; sequences are rendered only by render, one level deep.
shared::Result<std::string> render_scalar(const FrontmatterValue& value);

}  // namespace qv::workspace
