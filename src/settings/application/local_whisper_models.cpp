/*
 * Decides which local model files can be relied on and remembers that decision, so that large
 * files are not hashed again on every look. A file is hashed once with SHA-1, then recorded in a
 * JSON manifest with its size and modification time; while both stay the same, the manifest entry
 * stands in for the hash. Copies from the older workspace directory go through a temporary file,
 * verification and a rename that does not replace, and only then into the manifest. Listing goes
 * by file size alone, while choosing a model to use demands a manifest match or a fresh hash.
 */
#include "settings/application/local_whisper_models.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/sha1.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings/domain/local_whisper_model_download.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

// Files are hashed in pieces of 65,536 bytes, so memory use does not grow with the size of the
// model.
constexpr size_t kHashChunkBytes = 65'536;

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

fs::path manifest_path(const workspace::QuorvellinHomeLayout& home) {
  return home.shared_local_whisper_models_dir() / "manifest.json";
}

// Closes the descriptor on every return path. A value of -1, from a failed open or set by hand
// once the descriptor is closed elsewhere, means there is nothing to close.
struct FileCloser {
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes two digits per byte, high half first: 0xa7 gives 10 and 7, hence "a7". The digits are
// lowercase, which matters because verify_sha1 compares the text exactly.
std::string hex(const unsigned char* bytes, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

Result<std::string> sha1_of_file(const fs::path& path) {
  const auto read_failed = [](int error) {
    return std::unexpected(
        local_whisper_model_download_failed(fmt::format("failed to read model file: {}", errno_text(error))));
  };
  FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return read_failed(errno);
  sha1_ctx context;
  sha1_init(&context);
  std::unique_ptr<char[]> buffer(new char[kHashChunkBytes]);
  for (;;) {
    const ssize_t count = ::read(file.fd, buffer.get(), kHashChunkBytes);
    if (count < 0) {
      // A signal interrupted the read before it delivered data, so trying again neither skips nor
      // repeats bytes in the hash.
      if (errno == EINTR) continue;
      return read_failed(errno);
    }
    if (count == 0) break;
    sha1_update(&context, static_cast<size_t>(count), reinterpret_cast<const std::uint8_t*>(buffer.get()));
  }
  unsigned char digest[SHA1_DIGEST_SIZE];
  sha1_digest(&context, SHA1_DIGEST_SIZE, digest);
  return hex(digest, SHA1_DIGEST_SIZE);
}

// A create-or-truncate write without forcing the data to disk: a lost manifest
// only costs hashing the files again.
std::error_code write_whole_file(const fs::path& path, std::string_view text) {
  FileCloser file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (file.fd < 0) return std::error_code(errno, std::system_category());
  // A single write may accept only part of the text. If 300 of 500 bytes are taken, the prefix is
  // dropped and the next round writes the remaining 200.
  while (!text.empty()) {
    const ssize_t count = ::write(file.fd, text.data(), text.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::system_category());
    }
    text.remove_prefix(static_cast<size_t>(count));
  }
  // The descriptor is taken out of the closer first, so that it is not closed a second time on
  // return. Closing by hand is what lets an error that shows up only at close reach the caller.
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return std::error_code(errno, std::system_category());
  return {};
}

// The ordered JSON type keeps the keys in the order written here. The key names and value types
// must agree with manifest_entry_from_json, or the manifest will be read back as empty.
nlohmann::ordered_json manifest_json(const std::vector<VerifiedLocalWhisperModel>& models) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& model : models) {
    list.push_back(nlohmann::ordered_json{{"model_id", model.model_id},
                                          {"file_name", model.file_name},
                                          {"checksum_sha1", model.checksum_sha1},
                                          {"size_bytes", model.size_bytes},
                                          {"modified_unix_nanos", model.modified_unix_nanos}});
  }
  return nlohmann::ordered_json{{"models", std::move(list)}};
}

// Replaces the whole manifest with the given list. The text goes to a temporary file that is then
// renamed over the old one, so a reader finds either the old manifest or the new one, never a
// half-written one.
Result<void> write_manifest(const workspace::QuorvellinHomeLayout& home,
                            const std::vector<VerifiedLocalWhisperModel>& models) {
  std::error_code error;
  fs::create_directories(home.shared_local_whisper_models_dir(), error);
  if (error) {
    return std::unexpected(
        local_whisper_model_download_failed(fmt::format("failed to create model directory: {}", error.message())));
  }
  std::string text;
  // dump throws when a string is not valid UTF-8; the exception is turned into a Result here, as
  // with the other failures.
  try {
    text = manifest_json(models).dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(
        local_whisper_model_download_failed(fmt::format("failed to serialize model manifest: {}", e.what())));
  }
  const fs::path target = manifest_path(home);
  // Placed in the manifest's own directory so that the rename stays within one directory; the UUID
  // keeps two writers from sharing a temporary file.
  const fs::path temporary = target.parent_path() / fmt::format("manifest.json.{}.tmp", shared::new_uuid_v4());
  if (const std::error_code written = write_whole_file(temporary, text)) {
    // The failure being returned is the one that matters; a leftover temporary file is only clutter.
    (void)remove_file_if_exists(temporary);
    return std::unexpected(
        local_whisper_model_download_failed(fmt::format("failed to write model manifest: {}", written.message())));
  }
  fs::rename(temporary, target, error);
  if (error) {
    // The failure being returned is the one that matters; a leftover temporary file is only clutter.
    (void)remove_file_if_exists(temporary);
    return std::unexpected(
        local_whisper_model_download_failed(fmt::format("failed to finalize model manifest: {}", error.message())));
  }
  return {};
}

// Reads one manifest entry, or gives nothing if a field is missing or has the wrong type. Unknown
// extra keys are ignored.
std::optional<VerifiedLocalWhisperModel> manifest_entry_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> const nlohmann::json* {
    const auto found = value.find(key);
    return found != value.end() && found->is_string() ? &*found : nullptr;
  };
  // Only non-negative integers pass: -5 and 1.5 are both refused, so the later conversion to an
  // unsigned 64-bit value cannot change the number.
  const auto number = [&](const char* key) -> const nlohmann::json* {
    const auto found = value.find(key);
    return found != value.end() && found->is_number_unsigned() ? &*found : nullptr;
  };
  const auto* model_id = text("model_id");
  const auto* file_name = text("file_name");
  const auto* checksum = text("checksum_sha1");
  const auto* size = number("size_bytes");
  const auto* modified = number("modified_unix_nanos");
  if (!model_id || !file_name || !checksum || !size || !modified) return std::nullopt;
  return VerifiedLocalWhisperModel{model_id->get<std::string>(), file_name->get<std::string>(),
                                   checksum->get<std::string>(), size->get<std::uint64_t>(),
                                   modified->get<std::uint64_t>()};
}

// The checksum is part of the match, so when the catalogue's checksum for a model changes, the old
// entry no longer counts and the file is hashed again.
bool manifest_entry_matches(const VerifiedLocalWhisperModel& model, const LocalWhisperModelSpec& entry) {
  return model.model_id == entry.id && model.file_name == entry.file_name && model.checksum_sha1 == entry.checksum_sha1;
}

}  // namespace

// True for anything stat can reach, directories included, so it says that the name is taken, not
// that a usable model is there. Links are followed, so a link to a missing file gives false.
bool path_metadata_readable(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

std::error_code rename_without_replacing(const fs::path& from, const fs::path& to) {
  // The kernel tests for the target and renames in one step. An existing target gives EEXIST,
  // which callers recognise by comparing with std::errc::file_exists.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only these two codes lead to the fallback, as they can mean that the flag or the call is not
  // supported; other errors are final.
  if (errno != EINVAL && errno != ENOSYS) return std::error_code(errno, std::system_category());
  // A file system without the no-replace flag: test and rename, which leaves
  // only a narrow window for a file appearing in between.
  if (path_metadata_readable(to)) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::error_code(errno, std::system_category());
}

fs::path local_whisper_model_file_path(const workspace::QuorvellinHomeLayout& home,
                                       const LocalWhisperModelSpec& entry) {
  return home.shared_local_whisper_models_dir() / fs::path(std::string(entry.file_name));
}

fs::path legacy_local_whisper_model_file_path(const workspace::WorkspaceLayout& workspace,
                                              const LocalWhisperModelSpec& entry) {
  return workspace.legacy_local_whisper_models_dir() / fs::path(std::string(entry.file_name));
}

// Gives a new name on each call, so parallel downloads of one model never write to the same file.
// It lies next to the target so that the finished file can be renamed into place. Callers must
// keep the returned path, since a second call will not give it again.
fs::path partial_local_whisper_model_file_path(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !shared::is_valid_utf8(name)) name = "local-whisper-model";
  return target.parent_path() / fmt::format("{}.{}.download", name, shared::new_uuid_v4());
}

// Builds the item shown for a model. Whether it counts as downloaded rests on the file size alone,
// with no hashing, and file_path is filled in only in that case.
LocalWhisperModelCatalogItem catalog_item_for_spec(const workspace::QuorvellinHomeLayout& home,
                                                   const LocalWhisperModelSpec& entry,
                                                   const LocalWhisperModelSource& source) {
  const fs::path path = local_whisper_model_file_path(home, entry);
  const bool downloaded = model_path_has_expected_size(path, entry);
  LocalWhisperModelCatalogItem item;
  item.model_id = std::string(entry.id);
  item.label = std::string(entry.label);
  item.file_name = std::string(entry.file_name);
  item.source_url = source.source_url(entry);
  item.size_label = std::string(entry.size_label);
  item.checksum_sha1 = std::string(entry.checksum_sha1);
  if (downloaded) item.file_path = path.string();
  item.download_size_bytes = entry.size_bytes;
  item.recommended = entry.recommended;
  item.downloaded = downloaded;
  return item;
}

// Accepts a regular file whose length is less than one step of the size label away from the
// catalogue size. With a size of 148,000,000 and a step of 1,000,000, a length of 148,900,000
// passes and 149,000,000 does not. When the label yields no step, the answer is false.
bool model_path_has_expected_size(const fs::path& path, const LocalWhisperModelSpec& entry) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto length = static_cast<std::uint64_t>(info.st_size);
  if (const auto step = size_label_step_bytes(entry.size_label)) {
    // The smaller value is taken from the larger because the lengths are unsigned and a negative
    // difference would wrap to a huge one.
    const std::uint64_t distance = length > entry.size_bytes ? length - entry.size_bytes : entry.size_bytes - length;
    if (distance < *step) return true;
  }
  return false;
}

// Size and modification time together serve as a cheap sign that a file has not changed since it
// was hashed. There is no signature for a missing file, for anything but a regular file, or for a
// time before 1970.
std::optional<LocalWhisperModelFileSignature> model_file_signature(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_mtim.tv_sec < 0 || info.st_mtim.tv_nsec < 0) return std::nullopt;
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  const auto seconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
  // Keeps the sum below from overflowing 64 bits. The largest accepted value is 18,446,744,072
  // seconds; with 999,999,999 nanoseconds added, the result still lies under the maximum of
  // 18,446,744,073,709,551,615.
  if (seconds > (std::numeric_limits<std::uint64_t>::max() - kNanosPerSecond) / kNanosPerSecond) return std::nullopt;
  return LocalWhisperModelFileSignature{static_cast<std::uint64_t>(info.st_size),
                                        seconds * kNanosPerSecond + static_cast<std::uint64_t>(info.st_mtim.tv_nsec)};
}

// Fails in two distinct ways: an unreadable file gives a download error, a wrong digest gives the
// mismatch message. The download code tells them apart by that message and moves a file aside only
// on a mismatch. The expected checksum must be lowercase hex.
Result<void> verify_sha1(const fs::path& path, std::string_view expected_checksum) {
  const std::string digest = QV_TRY(sha1_of_file(path));
  if (digest != expected_checksum) {
    return std::unexpected(DomainError::infrastructure(std::string(kLocalWhisperModelChecksumMismatch)));
  }
  return {};
}

Result<void> verify_sha1_and_record(const workspace::QuorvellinHomeLayout& home, const LocalWhisperModelSpec& entry,
                                    const fs::path& path) {
  QV_TRY(verify_sha1(path, entry.checksum_sha1));
  return record_verified_model(home, entry, path);
}

// Adds the file to the manifest under its present size and time. It does no hashing itself, so
// callers must have verified the file beforehand.
Result<void> record_verified_model(const workspace::QuorvellinHomeLayout& home, const LocalWhisperModelSpec& entry,
                                   const fs::path& path) {
  const auto signature = model_file_signature(path);
  if (!signature) return std::unexpected(local_whisper_model_download_failed("failed to read model metadata"));
  std::vector<VerifiedLocalWhisperModel> models = load_verified_manifest(home);
  // Entries sharing either the id or the file name are dropped, so neither a renamed model file
  // nor a reused file name leaves an outdated entry beside the new one.
  std::erase_if(models, [&](const VerifiedLocalWhisperModel& model) {
    return model.model_id == entry.id || model.file_name == entry.file_name;
  });
  models.push_back(VerifiedLocalWhisperModel{std::string(entry.id), std::string(entry.file_name),
                                             std::string(entry.checksum_sha1), signature->size_bytes,
                                             signature->modified_unix_nanos});
  return write_manifest(home, models);
}

// Returns the recorded models, or an empty list if the file is unreadable or any part of it is
// malformed. One bad entry discards them all; the files are then hashed again when needed, and the
// next record_verified_model writes a new manifest.
std::vector<VerifiedLocalWhisperModel> load_verified_manifest(const workspace::QuorvellinHomeLayout& home) {
  const auto text = shared::read_file_bytes(manifest_path(home));
  if (!text) return {};
  const auto parsed = shared::parse_json(*text);
  if (!parsed || !parsed->is_object()) return {};
  const nlohmann::json& document = *parsed;
  const auto list = document.find("models");
  if (list == document.end() || !list->is_array()) return {};
  std::vector<VerifiedLocalWhisperModel> models;
  models.reserve(list->size());
  for (const auto& value : *list) {
    auto model = manifest_entry_from_json(value);
    if (!model) return {};
    models.push_back(std::move(*model));
  }
  return models;
}

// Tells without hashing whether this file was verified before. Any change in size or modification
// time since then gives false, which sends callers back to verify_sha1.
bool is_model_manifest_verified(const workspace::QuorvellinHomeLayout& home, const LocalWhisperModelSpec& entry,
                                const fs::path& path) {
  const auto signature = model_file_signature(path);
  if (!signature) return false;
  for (const auto& model : load_verified_manifest(home)) {
    if (manifest_entry_matches(model, entry) && model.size_bytes == signature->size_bytes &&
        model.modified_unix_nanos == signature->modified_unix_nanos) {
      return true;
    }
  }
  return false;
}

Result<void> remove_file_if_exists(const fs::path& path) {
  // A file that is already gone counts as removed, so cleanup can be called without knowing
  // whether the file was ever created.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(
      local_whisper_model_download_failed(fmt::format("failed to remove partial model file: {}", errno_text(errno))));
}

// Brings a model from the older workspace directory into the shared one, leaving the old file
// where it is. Success does not mean that a model is in place: it is also returned when there is
// no legacy file, or when the target name is already taken by a file that is not checked here.
Result<void> copy_legacy_model_to_shared_cache(const workspace::QuorvellinHomeLayout& home,
                                               const workspace::WorkspaceLayout& workspace,
                                               const LocalWhisperModelSpec& entry) {
  const fs::path target = local_whisper_model_file_path(home, entry);
  if (path_metadata_readable(target)) return {};
  const fs::path legacy = legacy_local_whisper_model_file_path(workspace, entry);
  if (!path_metadata_readable(legacy)) return {};
  // Checked before copying, so a damaged legacy file costs one read and leaves nothing in the
  // shared directory.
  QV_TRY(verify_sha1(legacy, entry.checksum_sha1));

  std::error_code error;
  fs::create_directories(home.shared_local_whisper_models_dir(), error);
  if (error) {
    return std::unexpected(
        local_whisper_model_download_failed(fmt::format("failed to create model directory: {}", error.message())));
  }
  const auto copy_failed = [](const std::string& reason) {
    return std::unexpected(
        local_whisper_model_download_failed(fmt::format("failed to copy legacy model to shared cache: {}", reason)));
  };
  const fs::path temporary = partial_local_whisper_model_file_path(target);
  fs::copy_file(legacy, temporary, fs::copy_options::none, error);
  if (error) {
    // The failure being returned is the one that matters; a leftover temporary file is only clutter.
    (void)remove_file_if_exists(temporary);
    return copy_failed(error.message());
  }
  // The copy is hashed as well, because the first check says nothing about what the copying wrote
  // or about a change to the legacy file in between.
  if (auto verified = verify_sha1(temporary, entry.checksum_sha1); !verified) {
    // The failure being returned is the one that matters; a leftover temporary file is only clutter.
    (void)remove_file_if_exists(temporary);
    return verified;
  }
  const std::error_code renamed = rename_without_replacing(temporary, target);
  if (renamed) {
    // The temporary copy goes whatever happens next; one left behind is only clutter.
    (void)remove_file_if_exists(temporary);
    // Someone else put a file under the model's name meanwhile; it is theirs.
    if (renamed == std::errc::file_exists) return {};
    return copy_failed(renamed.message());
  }
  // Recorded only after the rename, since the signature is read from the file under its final
  // name.
  return record_verified_model(home, entry, target);
}

// Picks the largest model in the catalogue that is present and verified, or nothing if there is
// none. It may hash several large files when the manifest does not cover them, and it records
// those that pass.
std::optional<std::string> verified_downloaded_local_whisper_model_path(const workspace::QuorvellinHomeLayout& home,
                                                                        const workspace::WorkspaceLayout& workspace,
                                                                        const LocalWhisperModelSource& source) {
  const LocalWhisperModelSpec* chosen = nullptr;
  for (const auto& entry : source.catalog()) {
    // A legacy copy that fails leaves the model to be downloaded; the choice goes on.
    (void)copy_legacy_model_to_shared_cache(home, workspace, entry);
    const fs::path path = local_whisper_model_file_path(home, entry);
    // The size test comes first because it needs only a stat, which spares hashing a missing or
    // plainly incomplete file.
    if (!model_path_has_expected_size(path, entry)) continue;
    // The hash runs only if the manifest does not vouch for the file. A file that passes but
    // cannot be recorded is skipped as well, since the call then returns an error.
    if (!is_model_manifest_verified(home, entry, path) && !verify_sha1_and_record(home, entry, path)) {
      shared::report(
          "[settings] local whisper verified model path skipped model_id={} reason=checksum_mismatch_or_unreadable",
          entry.id);
      continue;
    }
    // On equal sizes the later entry wins: with sizes 100, 300 and 300 the third is chosen. The
    // pointer refers into the catalogue and is used after the loop, so the catalogue must stay in
    // place until then.
    if (chosen == nullptr || entry.size_bytes >= chosen->size_bytes) chosen = &entry;
  }
  if (chosen == nullptr) return std::nullopt;
  return local_whisper_model_file_path(home, *chosen).string();
}

std::optional<std::string> VerifiedLocalWhisperModelFiles::verified_downloaded_model_path(
    const workspace::QuorvellinHomeLayout& home, const workspace::WorkspaceLayout& workspace,
    const LocalWhisperModelSource& source) const {
  return verified_downloaded_local_whisper_model_path(home, workspace, source);
}

// Lists the models in catalogue order. The legacy copy is tried before each item is built, so a
// model brought over by this very call already shows as downloaded.
std::vector<LocalWhisperModelCatalogItem> list_local_whisper_models(const workspace::QuorvellinHomeLayout& home,
                                                                    const workspace::WorkspaceLayout& workspace,
                                                                    const LocalWhisperModelSource& source) {
  std::vector<LocalWhisperModelCatalogItem> items;
  items.reserve(source.catalog().size());
  for (const auto& entry : source.catalog()) {
    // A legacy copy that fails leaves the model to be downloaded; the listing goes on.
    (void)copy_legacy_model_to_shared_cache(home, workspace, entry);
    items.push_back(catalog_item_for_spec(home, entry, source));
  }
  return items;
}

}  // namespace qv::settings
