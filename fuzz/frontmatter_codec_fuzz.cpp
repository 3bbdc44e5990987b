// Feeds arbitrary text to the frontmatter codec. Whatever parse accepts must
// render, and the rendered text must parse back to the same frontmatter and the
// body the renderer promises; rendering that again must give the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/domain/canonical_body.hpp"
#include "workspace/infrastructure/markdown_frontmatter_codec.hpp"

namespace {

using qv::workspace::FrontmatterValue;
using qv::workspace::MarkdownDocument;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "frontmatter codec invariant broken: %s\n", what);
    std::abort();
  }
}

bool holds_nested_sequence(const MarkdownDocument& document) {
  for (const auto& [key, value] : document.frontmatter) {
    if (const FrontmatterValue::Sequence* items = value.as_sequence()) {
      for (const FrontmatterValue& item : *items) {
        if (item.is_sequence()) return true;
      }
    }
  }
  return false;
}

// The body a rendered document with frontmatter reads back as: its canonical
// form, with one final line break.
std::string body_after_round_trip(const MarkdownDocument& document) {
  if (document.frontmatter.empty()) return document.body;
  return qv::shared::canonicalize_body(document.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qv::workspace::MarkdownFrontmatterCodec codec;
  const auto parsed = codec.parse(text);
  if (!parsed) return 0;

  const auto rendered = codec.render(*parsed);
  if (!rendered) {
    require(holds_nested_sequence(*parsed), "render refused a document without nested sequences");
    return 0;
  }
  // A document without frontmatter renders as its body alone; a body that itself
  // begins with a delimiter line is then read as frontmatter, by design.
  if (parsed->frontmatter.empty() && parsed->body.starts_with("---\n")) return 0;

  const auto reparsed = codec.parse(*rendered);
  require(reparsed.has_value(), "rendered text does not parse");
  require(reparsed->frontmatter == parsed->frontmatter, "frontmatter changed in the round trip");
  require(reparsed->body == body_after_round_trip(*parsed), "body changed in the round trip");
  const auto rendered_again = codec.render(*reparsed);
  require(rendered_again.has_value() && *rendered_again == *rendered, "rendering is not stable");
  return 0;
}
