#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "shared/domain/result.hpp"

namespace qv::platform {

// A copy unpacked from a release archive:
//   <prefix>/<version>/bin/quorvellin   the program
//   <prefix>/<version>/release.json     {"version": "<version>", ...}
//   <prefix>/current -> <version>       the version that starts
// Only such a copy updates itself; source builds and distribution packages
// leave that to whatever installed them.
struct ReleaseInstall {
  std::filesystem::path prefix;
  std::filesystem::path version_dir;
  std::string version;
};

inline constexpr std::string_view kCurrentLinkName = "current";
inline constexpr std::string_view kReleaseFileName = "release.json";
// A release.json larger than this is refused as such.
inline constexpr std::uint64_t kMaxReleaseFileBytes = std::uint64_t{64} << 10;

// What a release.json names: {"version": "<version>", "target": "linux-<machine>", ...}.
struct ReleaseFileFields {
  std::optional<std::string> version;
  std::optional<std::string> target;
};
// Reads a release.json's text; the error completes "its release.json …".
std::expected<ReleaseFileFields, std::string> parse_release_file(std::string_view text);

// The release copy that holds the running executable (its resolved path), or
// nullopt for any other copy.
std::optional<ReleaseInstall> find_release_install(const std::filesystem::path& executable);

// Replaces `to` by `from` in one step; the release swap's last move, a seam for
// tests that make it fail.
using ReplaceLink = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::error_code rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// The largest unpacked size of a release archive.
inline constexpr std::uint64_t kMaxUnpackedReleaseBytes = std::uint64_t{4} << 30;

// Unpacks a release archive (tar, plain or compressed) whose entries are the
// version folder's contents into `<prefix>/<version>` and makes `current` point
// at it. Nothing outside the prefix is ever written: an entry, hard link or
// symbolic link leading out of the folder, an absolute name, a device or pipe
// refuses the whole archive. The archive must hold bin/quorvellin, built for
// this machine (an ELF like the running program's, or a script), and a
// release.json naming the version and the target platform. The version folder
// gets the running version's mode, and is on disk before the switch. Older
// versions stay; `current` changes in one rename or not at all. Returns the
// program to start next.
shared::Result<std::filesystem::path> install_release_archive(const ReleaseInstall& install, std::string_view archive,
                                                              const std::string& version,
                                                              std::string_view target_platform,
                                                              const ReplaceLink& replace = rename_into_place);

// Removes what an install cut short (a crash while unpacking or switching)
// left in the prefix: ".unpacking-*" folders, ".current-*" links and
// ".download-*" archives. Gives how many.
std::size_t remove_stale_staging(const std::filesystem::path& prefix);

}  // namespace qv::platform
