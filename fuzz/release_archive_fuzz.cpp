// Feeds arbitrary bytes as a release archive to the updater's install into a
// fresh release copy. Whatever the archive holds, nothing may appear outside
// the prefix, no staging may be left behind, and `current` must either still
// name the running version (with no new version folder) or name the new one,
// whose program is there.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/updater/release_install.hpp"
#include "platform/updater/release_manifest.hpp"

namespace {

namespace fs = std::filesystem;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "release install invariant broken: %s\n", what);
    std::abort();
  }
}

std::size_t entries(const fs::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::platform;
  std::string root_template = (fs::temp_directory_path() / "release-archive-fuzz-XXXXXX").string();
  if (mkdtemp(root_template.data()) == nullptr) return 0;
  const fs::path root(root_template);
  const fs::path prefix = root / "prefix";
  const fs::path outside = root / "outside";
  fs::create_directories(prefix / "0.1.0" / "bin");
  fs::create_directories(outside);
  std::ofstream(prefix / "0.1.0" / "bin" / "quorvellin") << "#!/bin/sh\n";
  fs::create_symlink("0.1.0", prefix / kCurrentLinkName);
  const ReleaseInstall install{fs::canonical(prefix), fs::canonical(prefix / "0.1.0"), "0.1.0"};

  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  const auto installed = install_release_archive(install, archive, "0.2.0", current_update_target());

  require(entries(root) == 2 && entries(outside) == 0, "nothing is written outside the prefix");
  for (const auto& entry : fs::directory_iterator(prefix)) {
    const auto name = entry.path().filename().string();
    require(name == "0.1.0" || name == "0.2.0" || name == kCurrentLinkName, "no staging is left behind");
  }
  const auto current = fs::read_symlink(prefix / kCurrentLinkName);
  if (installed) {
    require(current == "0.2.0", "an install switches current");
    require(fs::is_regular_file(*installed), "an install's program is there");
  } else {
    require(current == "0.1.0", "a refusal keeps current");
    require(!fs::exists(fs::symlink_status(prefix / "0.2.0")), "a refusal leaves no version folder");
    require(!installed.error().message().empty(), "a refusal says why");
  }
  std::error_code ignored;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root, ignored);
  return 0;
}
