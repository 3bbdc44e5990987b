#include "settings/application/local_whisper_model_download.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "settings/application/local_whisper_models.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

bool is_checksum_mismatch(const DomainError& error) {
  return error.is_infrastructure() && error.message() == kLocalWhisperModelChecksumMismatch;
}

std::uint64_t length_or(const fs::path& path, std::uint64_t fallback) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return fallback;
  return static_cast<std::uint64_t>(info.st_size);
}

void report(const LocalWhisperModelProgressSink& progress, LocalWhisperModelDownloadPhase phase, std::uint64_t received,
            std::uint64_t total) {
  if (progress) progress(LocalWhisperModelDownloadProgress{phase, received, total});
}

// Whether a file name is one that move_rejected_model_aside gives the target:
// "{file}.{uuid}.rejected".
bool is_rejected_model_name(const std::string& name, const std::string& target_name) {
  constexpr std::string_view kSuffix = ".rejected";
  const std::string prefix = target_name + ".";
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix) || name.size() < prefix.size() + kSuffix.size()) {
    return false;
  }
  return shared::is_uuid_text(
      std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - kSuffix.size()));
}

// Removes the rejected copies of the target's model, all but `keep`. Each can
// be as large as a model, so they must not pile up; a copy that cannot be
// removed is reported and left, since the download itself is not at fault.
void remove_rejected_models(const fs::path& target, const std::optional<fs::path>& keep) {
  const std::string target_name = target.filename().string();
  std::error_code error;
  std::vector<fs::path> rejected;
  for (fs::directory_iterator it(target.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (is_rejected_model_name(path.filename().string(), target_name) && (!keep || path != *keep)) {
      rejected.push_back(path);
    }
  }
  for (const fs::path& path : rejected) {
    if (std::error_code removed; !fs::remove(path, removed) && removed) {
      shared::report("[settings] local whisper model could not remove rejected file path={} error={}", path.string(),
                     removed.message());
    }
  }
}

// Renames a model file that failed verification out of the way, keeping it for
// the user to inspect rather than deleting what might be their own file. Only
// the latest rejected file of a model is kept.
Result<void> move_rejected_model_aside(const LocalWhisperModelSpec& entry, const fs::path& target) {
  const fs::path aside =
      target.parent_path() / fmt::format("{}.{}.rejected", target.filename().string(), shared::new_uuid_v4());
  std::error_code error;
  fs::rename(target, aside, error);
  if (error) {
    return std::unexpected(local_whisper_model_download_failed(
        fmt::format("failed to move aside model file that failed verification: {}", error.message())));
  }
  shared::report("[settings] local whisper model failed verification and was moved aside model_id={} path={}", entry.id,
                 aside.string());
  remove_rejected_models(target, aside);
  return {};
}

// The model path's file name for diagnostic lines.
std::string model_file_label(const std::string& model_path) {
  const std::string name = fs::path(model_path).filename().string();
  if (name.empty() || !shared::is_valid_utf8(name)) return "<unknown>";
  return name;
}

}  // namespace

Result<void> persist_local_whisper_model_selection(std::string_view workspace_root,
                                                   const SettingsConfigRepository& config_repository,
                                                   const SettingsRuntimeState& settings,
                                                   const std::string& model_path) {
  PersistedSettingsConfig config = QV_TRY(settings.load());
  const std::string model_file = model_file_label(model_path);
  shared::report(
      "[settings] local whisper model selection persist begin previous_provider={} previous_model_path_configured={} "
      "next_model_path_configured=true next_model_file={}",
      variant_name(config.transcription_provider), config.local_whisper_model_path.has_value(), model_file);
  config.transcription_provider = SettingsTranscriptionProvider::LocalWhisper;
  config.local_whisper_model_path = model_path;
  PersistedSettingsConfig validated = QV_TRY(PersistedSettingsConfig::validate(std::move(config), workspace_root));
  QV_TRY(config_repository.save(validated));
  QV_TRY(settings.replace(std::move(validated)));
  shared::report("[settings] local whisper model selection persist succeeded model_path_configured=true model_file={}",
                 model_file);
  return {};
}

Result<LocalWhisperModelCatalogItem> download_local_whisper_model(std::string_view model_id,
                                                                  const workspace::QuorvellinHomeLayout& home,
                                                                  const workspace::WorkspaceLayout& workspace,
                                                                  const LocalWhisperModelSource& source,
                                                                  LocalWhisperModelDownloader& downloader,
                                                                  const LocalWhisperModelProgressSink& progress) {
  const LocalWhisperModelSpec* entry = source.find(model_id);
  if (entry == nullptr) {
    return std::unexpected(DomainError::validation(std::string(kLocalWhisperModelIdUnsupported)));
  }
  return download_local_whisper_model_from_catalog(*entry, home, workspace, source, downloader, progress);
}

Result<LocalWhisperModelCatalogItem> download_local_whisper_model_from_catalog(
    const LocalWhisperModelSpec& entry, const workspace::QuorvellinHomeLayout& home,
    const workspace::WorkspaceLayout& workspace, const LocalWhisperModelSource& source,
    LocalWhisperModelDownloader& downloader, const LocalWhisperModelProgressSink& progress) {
  using Phase = LocalWhisperModelDownloadPhase;
  // A legacy copy that fails only means the model is downloaded below.
  (void)copy_legacy_model_to_shared_cache(home, workspace, entry);

  const fs::path target = local_whisper_model_file_path(home, entry);
  if (path_metadata_readable(target)) {
    const std::uint64_t length = length_or(target, entry.size_bytes);
    bool usable = true;
    if (!is_model_manifest_verified(home, entry, target)) {
      report(progress, Phase::Verifying, length, entry.size_bytes);
      if (auto verified = verify_sha1(target, entry.checksum_sha1); !verified) {
        if (!is_checksum_mismatch(verified.error())) return std::unexpected(std::move(verified).error());
        // Refusing the same file forever helps nobody: put it aside and fetch
        // the model again.
        QV_TRY(move_rejected_model_aside(entry, target));
        usable = false;
      } else {
        QV_TRY(record_verified_model(home, entry, target));
      }
    }
    if (usable) {
      report(progress, Phase::Complete, length, entry.size_bytes);
      return catalog_item_for_spec(home, entry, source);
    }
  }

  std::error_code error;
  fs::create_directories(home.shared_local_whisper_models_dir(), error);
  if (error) {
    return std::unexpected(
        local_whisper_model_download_failed(fmt::format("failed to create model directory: {}", error.message())));
  }
  const fs::path partial = partial_local_whisper_model_file_path(target);
  if (auto downloaded = downloader.download_to(source.source_url(entry), partial, progress); !downloaded) {
    // The failure being returned is the one that matters; the next download starts the partial file anew.
    (void)remove_file_if_exists(partial);
    return std::unexpected(std::move(downloaded).error());
  }

  const std::uint64_t length = length_or(partial, entry.size_bytes);
  report(progress, Phase::Verifying, length, entry.size_bytes);
  if (auto verified = verify_sha1(partial, entry.checksum_sha1); !verified) {
    // The failure being returned is the one that matters; the next download starts the partial file anew.
    (void)remove_file_if_exists(partial);
    return std::unexpected(std::move(verified).error());
  }

  const std::error_code renamed = rename_without_replacing(partial, target);
  if (!renamed) {
    // A verified model is in place: a copy put aside earlier has served its purpose.
    remove_rejected_models(target, std::nullopt);
    QV_TRY(record_verified_model(home, entry, target));
    report(progress, Phase::Complete, length, entry.size_bytes);
    return catalog_item_for_spec(home, entry, source);
  }
  if (renamed != std::errc::file_exists) {
    // The failure being returned is the one that matters; the next download starts the partial file anew.
    (void)remove_file_if_exists(partial);
    return std::unexpected(
        local_whisper_model_download_failed(fmt::format("failed to finalize model file: {}", renamed.message())));
  }

  // Another download of the same model finished first and its file is in place.
  if (!is_model_manifest_verified(home, entry, target)) {
    if (auto verified = verify_sha1_and_record(home, entry, target); !verified) {
      // The failure being returned is the one that matters; the next download starts the partial file anew.
      (void)remove_file_if_exists(partial);
      return std::unexpected(std::move(verified).error());
    }
  }
  QV_TRY(remove_file_if_exists(partial));
  report(progress, Phase::Complete, length_or(target, entry.size_bytes), entry.size_bytes);
  return catalog_item_for_spec(home, entry, source);
}

CoalescingProgressSink::CoalescingProgressSink(LocalWhisperModelProgressSink downstream,
                                               std::chrono::milliseconds interval, const shared::Clock& clock)
    : downstream_(std::move(downstream)), interval_(interval), clock_(clock) {}

void CoalescingProgressSink::report(const LocalWhisperModelDownloadProgress& progress) {
  if (!phase_ || *phase_ != progress.phase) {
    flush();
    phase_ = progress.phase;
    send(progress);
    return;
  }
  if (clock_.steady_now() - last_sent_ >= interval_) {
    send(progress);
    return;
  }
  held_ = progress;
}

void CoalescingProgressSink::flush() {
  if (!held_) return;
  const auto held = *held_;
  send(held);
}

LocalWhisperModelProgressSink CoalescingProgressSink::sink() {
  return [this](const LocalWhisperModelDownloadProgress& progress) { report(progress); };
}

void CoalescingProgressSink::send(const LocalWhisperModelDownloadProgress& progress) {
  held_.reset();
  last_sent_ = clock_.steady_now();
  if (downstream_) downstream_(progress);
}

}  // namespace qv::settings
