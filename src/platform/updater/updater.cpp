/*
 * Takes an update from the feed to a program ready to start. A check fetches the manifest and
 * offers its release only when newer than the running version; a download streams the archive into
 * a file in the release prefix and verifies it; an install verifies the bytes again before
 * unpacking. Each stage repeats the tests it depends on, so none relies on an earlier one having
 * run. The offer carries the address and signature between them, and the temporary file lives as
 * long as its DownloadedArchive.
 */
#include "platform/updater/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/updater/minisign_verifier.hpp"
#include "shared/domain/ascii_case.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/infrastructure/http_client.hpp"

namespace qv::platform {

namespace {

using shared::DomainError;

std::unexpected<DomainError> http_failure(std::string_view what, const shared::HttpError& error) {
  return std::unexpected(DomainError::infrastructure(fmt::format("{}: {}", what, error.message)));
}

// A variable set to the empty string counts as unset, so it cannot blank out a configured value.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A file's bytes, mapped read-only for as long as this object lives, so a
// large archive is verified and unpacked without a copy on the heap.
class MappedFile {
 public:
  static shared::Result<MappedFile> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return read_failure(path);
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
      ::close(fd);
      return read_failure(path);
    }
    MappedFile file;
    file.size_ = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file stays unmapped and bytes() gives an empty
    // view.
    if (file.size_ > 0) {
      void* data = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data == MAP_FAILED) {
        ::close(fd);
        return read_failure(path);
      }
      // Stored only once mmap has succeeded, so the destructor never unmaps MAP_FAILED. The
      // mapping stays valid after the descriptor is closed.
      file.data_ = data;
    }
    ::close(fd);
    return file;
  }
  // Leaves the source with a null pointer, so the region is unmapped once, by the new owner.
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  // The view points into the mapping and must not outlive this object.
  std::string_view bytes() const {
    return data_ == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(data_), size_);
  }

 private:
  MappedFile() = default;
  static std::unexpected<DomainError> read_failure(const std::filesystem::path& path) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("the downloaded update '{}' could not be opened: {}", path.string(), std::strerror(errno))));
  }
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// Deletes the file held so far before taking over the other's. Without the self check, a self-move
// would delete the very file it keeps; the emptied source path means it owns nothing.
DownloadedArchive& DownloadedArchive::operator=(DownloadedArchive&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// A moved-from object has an empty path and removes nothing. A failing unlink goes unreported.
DownloadedArchive::~DownloadedArchive() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

UpdaterSettings updater_settings_for(const AppConfig& config, bool automation) {
  UpdaterSettings settings;
  // Only the first endpoint is used. An empty list gives an empty address, which require_key
  // refuses later.
  settings.endpoint = config.updater.endpoints.empty() ? std::string() : config.updater.endpoints.front();
  settings.pubkey = config.updater.pubkey;
  settings.current_version = config.version;
  settings.target = current_update_target();
  std::error_code error;
  // The error_code overload returns an empty path when the link cannot be read, instead of
  // throwing.
  settings.executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (automation) {
    if (auto endpoint = environment("QV_UPDATER_ENDPOINT")) settings.endpoint = std::move(*endpoint);
    if (auto key = environment("QV_UPDATER_PUBKEY")) settings.pubkey = std::move(*key);
    if (auto authority = environment("QV_UPDATER_CA_FILE")) settings.ca_file = std::filesystem::path(*authority);
  }
  return settings;
}

Updater::Updater(UpdaterSettings settings, ReplaceLink replace)
    : settings_(std::move(settings)), replace_(std::move(replace)) {
  // An install a crash cut short left its staging behind; the program makes
  // its updater once, at start, when no install of its own can be running.
  if (const auto install = find_release_install(settings_.executable)) {
    if (const auto removed = remove_stale_staging(install->prefix); removed > 0) {
      shared::report("[updater] removed {} unfinished install folder(s)", removed);
    }
  }
}

// A missing key and a missing endpoint give the same refusal.
shared::Result<void> Updater::require_key() const {
  if (settings_.pubkey.empty() || settings_.endpoint.empty())
    return shared::invalid(std::string(kUpdaterNotConfigured));
  return {};
}

// Looks the copy up on each call; the constructor's result is not kept.
shared::Result<ReleaseInstall> Updater::require_release_install() const {
  auto install = find_release_install(settings_.executable);
  if (!install) return shared::invalid(std::string(kUpdaterNotReleaseInstall));
  return *install;
}

shared::Result<std::optional<ReleaseOffer>> Updater::check() {
  QV_TRY(require_key());
  // The parsed key is discarded: parsing it here makes a malformed key fail before any request,
  // not after a whole download.
  QV_TRY(parse_minisign_public_key(settings_.pubkey));
  if (!shared::starts_with_ignoring_case(settings_.endpoint, "https://")) {
    return std::unexpected(DomainError::validation("the update endpoint must be an https address"));
  }
  // Parsed before the request, since without a readable running version no offer could be
  // compared.
  const auto current = parse_release_version(settings_.current_version);
  if (!current) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("'{}' is not a semantic version", settings_.current_version)));
  }
  auto client = shared::HttpClient::create();
  if (!client) return http_failure("the update check could not start", client.error());
  const auto response = client->send({.method = shared::HttpMethod::Get,
                                      .url = settings_.endpoint,
                                      .timeouts = {settings_.connect_timeout, settings_.manifest_timeout},
                                      .redirects = shared::RedirectPolicy::Follow,
                                      .headers = {{"accept", "application/json"}},
                                      .max_body_bytes = std::uint64_t{1} << 20,
                                      .ca_file = settings_.ca_file});
  if (!response) return http_failure("the update check failed", response.error());
  // Must come before the parsing: 204 is a success status too, but has no body to read as a
  // manifest.
  if (response->status == 204) return std::nullopt;
  if (!response->is_success())
    return std::unexpected(DomainError::infrastructure(std::string(kUpdateEndpointStatusError)));
  auto offer = QV_TRY(parse_release_manifest(response->body, settings_.target));
  // An equal version is no update, and build metadata does not count: 1.2.0+b offered to a running
  // 1.2.0+a gives nullopt.
  if (offer.version <= *current) return std::nullopt;
  return offer;
}

// Parses the key from the settings each time, then checks the complete archive against the offer's
// signature. An error from either step goes to the caller unchanged.
shared::Result<void> Updater::verify(const ReleaseOffer& offer, std::string_view archive) const {
  const auto key = QV_TRY(parse_minisign_public_key(settings_.pubkey));
  QV_TRY(verify_minisign_signature(key, archive, offer.signature));
  return {};
}

shared::Result<DownloadedArchive> Updater::download(const ReleaseOffer& offer, const DownloadProgress& progress) {
  QV_TRY(require_key());
  const auto release = QV_TRY(require_release_install());
  // Tested again because an offer is a plain struct that can be filled without
  // parse_release_manifest.
  if (!shared::starts_with_ignoring_case(offer.url, "https://")) {
    return std::unexpected(DomainError::validation("the update archive address must be an https address"));
  }
  auto client = shared::HttpClient::create();
  if (!client) return http_failure("the update download could not start", client.error());

  // The bytes go straight to a file beside the versions (the install unpacks
  // there anyway); a start removes one a crash left.
  std::string name = (release.prefix / ".download-XXXXXX").string();
  // mkostemp overwrites the X's in place with the name it chose, so name holds the real path only
  // after this call.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(DomainError::infrastructure(fmt::format(
        "the update download could not be stored in '{}': {}", release.prefix.string(), std::strerror(errno))));
  }
  // Owns the file from here on, so every failing return below also deletes it.
  DownloadedArchive archive{std::filesystem::path(name)};
  // The callbacks can return only a bool; these two variables carry the reason out to the checks
  // after the stream.
  std::optional<std::string> write_failure;
  bool refused_status = false;
  const auto head = client->stream(
      {.method = shared::HttpMethod::Get,
       .url = offer.url,
       .timeouts = {.connect = settings_.connect_timeout,
                    .total = settings_.download_timeout,
                    .stall = settings_.download_stall,
                    .stall_bytes = settings_.download_stall_bytes},
       .redirects = shared::RedirectPolicy::Follow,
       .max_body_bytes = settings_.max_archive_bytes,
       .ca_file = settings_.ca_file},
      [&](const shared::HttpResponseHead& response) {
        if (!response.is_success()) {
          refused_status = true;
          return false;
        }
        progress.started(response.content_length);
        return true;
      },
      [&](std::string_view chunk) {
        // write may take only part of a chunk: of 16384 bytes, 10000 may be written and reported,
        // and the loop goes on with the remaining 6384. An interrupted call is repeated without
        // reporting anything.
        while (!chunk.empty()) {
          const ssize_t written = ::write(fd, chunk.data(), chunk.size());
          if (written < 0 && errno == EINTR) continue;
          if (written <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            write_failure = std::strerror(written < 0 ? errno : ENOSPC);
            return false;
          }
          progress.chunk(static_cast<std::size_t>(written));
          chunk.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
      });
  // close can be the first to report a failed delayed write, so its result counts as part of
  // storing the file.
  const bool closed = ::close(fd) == 0;
  if (refused_status) {
    return std::unexpected(
        DomainError::infrastructure("the update download did not respond with a successful status code"));
  }
  // The causes noted by the callbacks are tested before head, so they are reported in place of the
  // client's general error. A failed close matters only when the stream itself succeeded.
  if (write_failure || (head && !closed)) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("the update download could not be stored: {}", write_failure.value_or(std::strerror(errno)))));
  }
  if (!head) return http_failure("the update download failed", head.error());
  // Means that the bytes are stored, not accepted: the signature check below can still fail the
  // download.
  progress.finished();
  {
    // The enclosing block unmaps the file before the archive is handed over. If verification
    // fails, the archive's destructor removes the file.
    const auto mapped = QV_TRY(MappedFile::open(archive.path()));
    QV_TRY(verify(offer, mapped.bytes()));
  }
  return archive;
}

shared::Result<std::filesystem::path> Updater::install(const ReleaseOffer& offer, const DownloadedArchive& archive) {
  QV_TRY(require_key());
  QV_TRY(require_release_install());
  // Must stay alive until the overload returns, because that one verifies and unpacks through this
  // view. The result is a path of its own, not a view into the mapping.
  const auto mapped = QV_TRY(MappedFile::open(archive.path()));
  return install(offer, mapped.bytes());
}

shared::Result<std::filesystem::path> Updater::install(const ReleaseOffer& offer, std::string_view archive) {
  QV_TRY(require_key());
  const auto release = QV_TRY(require_release_install());
  // Comes before the unpacking and covers the same bytes, whichever overload was called; a failure
  // here leaves the prefix untouched.
  QV_TRY(verify(offer, archive));
  // The version goes in as written, less a leading "v": an offer of v1.2.0+a installs as 1.2.0+a.
  return install_release_archive(release, archive, offer.version.text, settings_.target, replace_);
}

}  // namespace qv::platform
