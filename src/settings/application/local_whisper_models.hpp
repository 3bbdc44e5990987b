#pragma once

// The local speech model files: where they live, the move out of the older
// per-workspace directory, SHA-1 verification and the manifest of verified files
// ("manifest.json" in the shared model directory), which spares hashing a file
// again until its length or modification time changes. Nothing is kept in
// memory; every call reads the disk.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "settings/domain/local_whisper_model_catalog.hpp"
#include "settings/domain/local_whisper_model_files.hpp"
#include "shared/domain/result.hpp"
#include "workspace/domain/quorvellin_home_layout.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::settings {

// Whether the path's metadata can be read, links followed (it "exists").
bool path_metadata_readable(const std::filesystem::path& path);
// Renames from to to unless to exists already, in which case the error is
// std::errc::file_exists and nothing changes.
std::error_code rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The shared model directory joined with the entry's file name.
std::filesystem::path local_whisper_model_file_path(const workspace::QuorvellinHomeLayout& home,
                                                    const LocalWhisperModelSpec& entry);
// The workspace's legacy model directory joined with the entry's file name.
std::filesystem::path legacy_local_whisper_model_file_path(const workspace::WorkspaceLayout& workspace,
                                                           const LocalWhisperModelSpec& entry);
// A fresh name beside target for a file that is not complete yet: the target's
// file name, a dot, a random UUID and ".download" ("local-whisper-model" stands
// in for a file name that is missing or not UTF-8).
std::filesystem::path partial_local_whisper_model_file_path(const std::filesystem::path& target);

LocalWhisperModelCatalogItem catalog_item_for_spec(const workspace::QuorvellinHomeLayout& home,
                                                   const LocalWhisperModelSpec& entry,
                                                   const LocalWhisperModelSource& source);

// Whether a regular file (links followed) at path counts as the entry's model
// by its length: when its length lies less than one step of the size label's
// last digit away from the catalogue size (within 1 MiB of 142 MiB for
// "142 MiB", within 0.1 GiB of 1.5 GiB for "1.5 GiB"). The labels are rounded,
// and the files the repository serves lie within that distance of them. No
// manifest is consulted: the file alone decides, so a hand-edited manifest
// cannot make a stray file count as a model.
bool model_path_has_expected_size(const std::filesystem::path& path, const LocalWhisperModelSpec& entry);

// The length and modification time of a regular file (links followed); absent
// when either cannot be read or the time lies before 1970.
std::optional<LocalWhisperModelFileSignature> model_file_signature(const std::filesystem::path& path);

// Streams the file through SHA-1 and compares the lowercase hex digest with
// expected byte for byte.
shared::Result<void> verify_sha1(const std::filesystem::path& path, std::string_view expected_checksum);
shared::Result<void> verify_sha1_and_record(const workspace::QuorvellinHomeLayout& home,
                                            const LocalWhisperModelSpec& entry, const std::filesystem::path& path);
// Records the file's current signature as verified for the entry. It does not
// hash; call it only after verify_sha1 succeeded.
shared::Result<void> record_verified_model(const workspace::QuorvellinHomeLayout& home,
                                           const LocalWhisperModelSpec& entry, const std::filesystem::path& path);
// The manifest's entries; empty when the file is missing or not well formed.
std::vector<VerifiedLocalWhisperModel> load_verified_manifest(const workspace::QuorvellinHomeLayout& home);
bool is_model_manifest_verified(const workspace::QuorvellinHomeLayout& home, const LocalWhisperModelSpec& entry,
                                const std::filesystem::path& path);
// Deletes a file; a missing file is success.
shared::Result<void> remove_file_if_exists(const std::filesystem::path& path);

// Copies a verified model from the workspace's legacy directory into the shared
// directory when the shared directory lacks it. The copy is written under a
// temporary name, verified and only then renamed into place, so an interrupted
// copy never leaves a truncated file under the model's name.
shared::Result<void> copy_legacy_model_to_shared_cache(const workspace::QuorvellinHomeLayout& home,
                                                       const workspace::WorkspaceLayout& workspace,
                                                       const LocalWhisperModelSpec& entry);

// The display text of the largest verified model file, for local transcription
// when the settings name no model. Never fails.
std::optional<std::string> verified_downloaded_local_whisper_model_path(
    const workspace::QuorvellinHomeLayout& home, const workspace::WorkspaceLayout& workspace,
    const LocalWhisperModelSource& source = LocalWhisperModelSource::configured());

// The model files on disk, through verified_downloaded_local_whisper_model_path.
class VerifiedLocalWhisperModelFiles final : public LocalWhisperModelFiles {
 public:
  std::optional<std::string> verified_downloaded_model_path(const workspace::QuorvellinHomeLayout& home,
                                                            const workspace::WorkspaceLayout& workspace,
                                                            const LocalWhisperModelSource& source) const override;
};

// Every catalogue entry's state, in catalogue order, after moving legacy files.
std::vector<LocalWhisperModelCatalogItem> list_local_whisper_models(const workspace::QuorvellinHomeLayout& home,
                                                                    const workspace::WorkspaceLayout& workspace,
                                                                    const LocalWhisperModelSource& source);

}  // namespace qv::settings
