#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::settings {

// One downloadable whisper.cpp model: constant data.
struct LocalWhisperModelSpec {
  // The id the interface and the download command use.
  std::string_view id;
  std::string_view label;
  // The file's name in the shared model directory and in the repository.
  std::string_view file_name;
  std::string_view size_label;
  // The published SHA-1 of the file, 40 lowercase hexadecimal digits.
  std::string_view checksum_sha1;
  // The size label in bytes (1 MiB = 1,048,576 and 1 GiB = 1,073,741,824 bytes).
  std::uint64_t size_bytes;
  bool recommended;
};

// The five models, in the order of every listing and scan.
inline constexpr std::array<LocalWhisperModelSpec, 5> LOCAL_WHISPER_MODEL_CATALOG{{
    {"tiny", "Tiny", "ggml-tiny.bin", "75 MiB", "bd577a113a864445d4c299885e0cb97d4ba92b5f", 78'643'200, false},
    {"base", "Base", "ggml-base.bin", "142 MiB", "465707469ff3a37a2b9b8d8f89f2f99de7299dac", 148'897'792, true},
    {"small", "Small", "ggml-small.bin", "466 MiB", "55356645c2b361a969dfd0ef2c5a50d530afd8d5", 488'636'416, false},
    {"medium", "Medium", "ggml-medium.bin", "1.5 GiB", "fd9727b6e1217c2f614f9b698455c4ffd82463b4", 1'610'612'736,
     false},
    {"large-v3-turbo", "Large v3 turbo", "ggml-large-v3-turbo.bin", "1.5 GiB",
     "4af2b29d7ec73d781377bfd1758ca957a807e941", 1'610'612'736, false},
}};

// The base address of the public repository of whisper.cpp model files, as
// configured for this build (without a trailing slash).
std::string_view local_whisper_model_base_url();

// Where models come from: the repository's base address and the entries it
// offers. Production uses `configured()`; tests point it at a loopback server
// with their own small entries.
class LocalWhisperModelSource {
 public:
  LocalWhisperModelSource(std::string base_url, std::span<const LocalWhisperModelSpec> catalog);
  static LocalWhisperModelSource configured();

  const std::string& base_url() const noexcept { return base_url_; }
  std::span<const LocalWhisperModelSpec> catalog() const noexcept { return catalog_; }
  // The base, "/" and the entry's file name.
  std::string source_url(const LocalWhisperModelSpec& entry) const;
  // The entry whose id equals the text exactly (case-sensitive).
  const LocalWhisperModelSpec* find(std::string_view model_id) const;

 private:
  std::string base_url_;
  std::span<const LocalWhisperModelSpec> catalog_;
};

// The state of one model as the listing and the download report it.
struct LocalWhisperModelCatalogItem {
  std::string model_id;
  std::string label;
  std::string file_name;
  std::string source_url;
  std::string size_label;
  std::string checksum_sha1;
  // The model file path's display text, present exactly when downloaded.
  std::optional<std::string> file_path;
  std::uint64_t download_size_bytes = 0;
  bool recommended = false;
  bool downloaded = false;
  friend bool operator==(const LocalWhisperModelCatalogItem&, const LocalWhisperModelCatalogItem&) = default;
};

// A model file's byte length and modification time. Times are whole
// nanoseconds since 1970-01-01T00:00:00Z; a time that does not fit 64 bits
// (after the year 2554) counts as unreadable, like one before 1970.
struct LocalWhisperModelFileSignature {
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_unix_nanos = 0;
  friend bool operator==(const LocalWhisperModelFileSignature&, const LocalWhisperModelFileSignature&) = default;
};

// One manifest entry: a file that passed SHA-1 verification.
struct VerifiedLocalWhisperModel {
  std::string model_id;
  std::string file_name;
  std::string checksum_sha1;
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_unix_nanos = 0;
  friend bool operator==(const VerifiedLocalWhisperModel&, const VerifiedLocalWhisperModel&) = default;
};

struct LocalWhisperModelManifest {
  std::vector<VerifiedLocalWhisperModel> models;
};

// The number of bytes one step of the size label's last digit stands for:
// 1 MiB for "75 MiB", 0.1 GiB for "1.5 GiB". Absent for a label that is not a
// decimal number followed by "KiB", "MiB" or "GiB".
std::optional<std::uint64_t> size_label_step_bytes(std::string_view size_label);

}  // namespace qv::settings
