// Feeds arbitrary text to the updater's two JSON readers: the feed's manifest
// and a release archive's release.json. An accepted manifest must name an
// https address and a version that reads back the same; an accepted version
// must order equal to itself. Refusals are errors, never crashes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/updater/release_install.hpp"
#include "platform/updater/release_manifest.hpp"
#include "shared/domain/ascii_case.hpp"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "updater reader invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace qv::platform;

  if (const auto offer = parse_release_manifest(text, "linux-x86_64")) {
    require(qv::shared::starts_with_ignoring_case(offer->url, "https://"), "an offer's address is https");
    const auto again = parse_release_version(offer->version.text);
    require(again.has_value(), "an offer's version reads back");
    require(*again == offer->version, "an offer's version reads back the same");
  } else {
    require(!offer.error().message().empty(), "a refused manifest says why");
  }

  if (const auto fields = parse_release_file(text); !fields) {
    require(!fields.error().empty(), "a refused release.json says why");
  }

  if (const auto version = parse_release_version(text)) {
    require(*version == *version, "a version equals itself");
    require(!version->text.empty(), "a version has its text");
  }
  return 0;
}
