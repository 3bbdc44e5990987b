#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/config/app_config.hpp"
#include "platform/updater/release_install.hpp"
#include "platform/updater/release_manifest.hpp"
#include "shared/domain/result.hpp"

namespace qv::platform {

// The refusals the page turns into its own messages.
inline constexpr std::string_view kUpdaterNotConfigured = "updater.not_configured";
inline constexpr std::string_view kUpdaterNotReleaseInstall = "updater.not_release_install";
inline constexpr std::string_view kUpdateEndpointStatusError =
    "update endpoint did not respond with a successful status code";

struct UpdaterSettings {
  // The manifest's https address and the base64 minisign public key; without
  // a key nothing is ever requested.
  std::string endpoint;
  std::string pubkey;
  // Certificate authorities to trust in place of the system's (tests only).
  std::optional<std::filesystem::path> ca_file;
  std::string current_version;
  // The manifest's platform entry, "linux-<machine>".
  std::string target;
  // The running program's path, which tells a release copy from any other.
  std::filesystem::path executable;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds manifest_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds download_timeout = std::chrono::minutes(30);
  // A download that receives less than download_stall_bytes for this long is
  // given up: a server that trickles a few bytes a second would otherwise hold
  // the download, and the update lock, for the whole total.
  std::chrono::seconds download_stall = std::chrono::seconds(60);
  std::uint64_t download_stall_bytes = std::uint64_t{16} << 10;
  std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
};

// What a download reports as it goes: its declared length once, then each chunk.
struct DownloadProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started = [](auto) {};
  std::function<void(std::size_t chunk_length)> chunk = [](auto) {};
  std::function<void()> finished = [] {};
};

// A downloaded release archive: a file of its own in the release prefix
// (".download-*"), removed with this object. Only its path is held, never its bytes.
class DownloadedArchive {
 public:
  explicit DownloadedArchive(std::filesystem::path path) : path_(std::move(path)) {}
  DownloadedArchive(DownloadedArchive&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  DownloadedArchive& operator=(DownloadedArchive&& other) noexcept;
  DownloadedArchive(const DownloadedArchive&) = delete;
  DownloadedArchive& operator=(const DownloadedArchive&) = delete;
  ~DownloadedArchive();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Checks the update feed, downloads a release archive and installs it into a
// release copy. Every request is https with the peer verified; an archive is
// kept only when its minisign signature verifies against the configured key.
// Other copies check and report, but never download or install.
class Updater {
 public:
  // For a release copy, removes what an install a crash cut short left in its prefix.
  explicit Updater(UpdaterSettings settings, ReplaceLink replace = rename_into_place);

  // A release newer than the running one, or nullopt (a 204 reply, or nothing newer).
  shared::Result<std::optional<ReleaseOffer>> check();
  // The archive, streamed to a file in the release prefix and verified.
  shared::Result<DownloadedArchive> download(const ReleaseOffer& offer, const DownloadProgress& progress);
  // Installs a verified archive and returns the program to start next.
  shared::Result<std::filesystem::path> install(const ReleaseOffer& offer, const DownloadedArchive& archive);
  shared::Result<std::filesystem::path> install(const ReleaseOffer& offer, std::string_view archive);

  const UpdaterSettings& settings() const { return settings_; }

 private:
  shared::Result<void> require_key() const;
  shared::Result<ReleaseInstall> require_release_install() const;
  shared::Result<void> verify(const ReleaseOffer& offer, std::string_view archive) const;

  UpdaterSettings settings_;
  ReplaceLink replace_;
};

// The build's feed and key for the running program. Under automation (the
// end-to-end tests) QV_UPDATER_ENDPOINT, QV_UPDATER_PUBKEY and
// QV_UPDATER_CA_FILE replace them when set; a normal start never reads them.
UpdaterSettings updater_settings_for(const AppConfig& config, bool automation);

}  // namespace qv::platform
