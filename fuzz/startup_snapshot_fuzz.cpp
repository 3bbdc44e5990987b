// Feeds arbitrary text to the reader of the start-up reconciliation state file.
// The file is ours but sits in the workspace, where anything may replace it: a
// damaged file must be refused, never crash the start. Whatever the reader
// accepts must render, and the rendered text must read back to the same snapshot.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sync/infrastructure/startup_snapshot_file.hpp"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "start-up snapshot invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto snapshot = qv::sync::parse_startup_reconciliation_snapshot(text);
  if (!snapshot) return 0;
  const auto rendered = qv::sync::render_startup_reconciliation_snapshot(*snapshot);
  require(rendered.has_value(), "an accepted snapshot does not render");
  const auto reread = qv::sync::parse_startup_reconciliation_snapshot(*rendered);
  require(reread.has_value(), "a rendered snapshot does not read back");
  require(*reread == *snapshot, "the snapshot changed in the round trip");
  return 0;
}
