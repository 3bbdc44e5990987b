#include "platform/updater/updater.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/updater/minisign_verifier.hpp"
#include "shared/domain/ascii_case.hpp"
#include "shared/infrastructure/http_client.hpp"

namespace qv::platform {

namespace {

using shared::DomainError;

std::unexpected<DomainError> refusal(std::string_view code) {
  return std::unexpected(DomainError::validation(std::string(code)));
}

std::unexpected<DomainError> http_failure(std::string_view what, const shared::HttpError& error) {
  return std::unexpected(DomainError::infrastructure(fmt::format("{}: {}", what, error.message)));
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

UpdaterSettings updater_settings_for(const AppConfig& config, bool automation) {
  UpdaterSettings settings;
  settings.endpoint = config.updater.endpoints.empty() ? std::string() : config.updater.endpoints.front();
  settings.pubkey = config.updater.pubkey;
  settings.current_version = config.version;
  settings.target = current_update_target();
  std::error_code error;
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
      std::fprintf(stderr, "[updater] removed %zu unfinished install folder(s)\n", removed);
    }
  }
}

shared::Result<void> Updater::require_key() const {
  if (settings_.pubkey.empty() || settings_.endpoint.empty()) return refusal(kUpdaterNotConfigured);
  return {};
}

shared::Result<ReleaseInstall> Updater::require_release_install() const {
  auto install = find_release_install(settings_.executable);
  if (!install) return refusal(kUpdaterNotReleaseInstall);
  return *install;
}

shared::Result<std::optional<ReleaseOffer>> Updater::check() {
  QV_TRY(require_key());
  QV_TRY(parse_minisign_public_key(settings_.pubkey));
  if (!shared::starts_with_ignoring_case(settings_.endpoint, "https://")) {
    return std::unexpected(DomainError::validation("the update endpoint must be an https address"));
  }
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
  if (response->status == 204) return std::nullopt;
  if (!response->is_success()) return std::unexpected(DomainError::infrastructure(std::string(kUpdateEndpointStatusError)));
  auto offer = QV_TRY(parse_release_manifest(response->body, settings_.target));
  if (offer.version <= *current) return std::nullopt;
  return offer;
}

shared::Result<void> Updater::verify(const ReleaseOffer& offer, std::string_view archive) const {
  const auto key = QV_TRY(parse_minisign_public_key(settings_.pubkey));
  QV_TRY(verify_minisign_signature(key, archive, offer.signature));
  return {};
}

shared::Result<std::string> Updater::download(const ReleaseOffer& offer, const DownloadProgress& progress) {
  QV_TRY(require_key());
  QV_TRY(require_release_install());
  if (!shared::starts_with_ignoring_case(offer.url, "https://")) {
    return std::unexpected(DomainError::validation("the update archive address must be an https address"));
  }
  auto client = shared::HttpClient::create();
  if (!client) return http_failure("the update download could not start", client.error());
  std::string archive;
  bool refused_status = false;
  const auto head = client->stream(
      {.method = shared::HttpMethod::Get,
       .url = offer.url,
       .timeouts = {settings_.connect_timeout, settings_.download_timeout},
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
        archive.append(chunk);
        progress.chunk(chunk.size());
        return true;
      });
  if (refused_status) {
    return std::unexpected(DomainError::infrastructure("the update download did not respond with a successful status code"));
  }
  if (!head) return http_failure("the update download failed", head.error());
  progress.finished();
  QV_TRY(verify(offer, archive));
  return archive;
}

shared::Result<std::filesystem::path> Updater::install(const ReleaseOffer& offer, std::string_view archive) {
  QV_TRY(require_key());
  const auto release = QV_TRY(require_release_install());
  QV_TRY(verify(offer, archive));
  return install_release_archive(release, archive, offer.version.text, settings_.target, replace_);
}

}  // namespace qv::platform
