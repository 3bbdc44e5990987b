/*
 * Builds the download address and finds the entry of a speech model in a fixed catalogue, and
 * works out how coarse a printed size label is. A source pairs a base address with a view of
 * catalogue entries; find picks an entry by id, and source_url joins the base and that entry's
 * file name.
 */
#include "settings/domain/local_whisper_model_catalog.hpp"

#include <algorithm>

#ifndef QV_LOCAL_WHISPER_MODEL_BASE_URL
#error "QV_LOCAL_WHISPER_MODEL_BASE_URL must be defined by the build"
#endif

namespace qv::settings {

std::string_view local_whisper_model_base_url() {
  return QV_LOCAL_WHISPER_MODEL_BASE_URL;
}

// The entries are viewed, not copied, so the array behind them must outlive this object. Trailing
// slashes go because source_url adds its own.
LocalWhisperModelSource::LocalWhisperModelSource(std::string base_url, std::span<const LocalWhisperModelSpec> catalog)
    : base_url_(std::move(base_url)), catalog_(catalog) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

LocalWhisperModelSource LocalWhisperModelSource::configured() {
  return LocalWhisperModelSource(std::string(local_whisper_model_base_url()), LOCAL_WHISPER_MODEL_CATALOG);
}

std::string LocalWhisperModelSource::source_url(const LocalWhisperModelSpec& entry) const {
  std::string url = base_url_;
  url += '/';
  url += entry.file_name;
  return url;
}

// The pointer leads into the viewed catalogue, and is null for an unknown id.
const LocalWhisperModelSpec* LocalWhisperModelSource::find(std::string_view model_id) const {
  const auto found =
      std::find_if(catalog_.begin(), catalog_.end(), [&](const LocalWhisperModelSpec& e) { return e.id == model_id; });
  return found == catalog_.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> size_label_step_bytes(std::string_view size_label) {
  const auto space = size_label.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  const std::string_view number = size_label.substr(0, space);
  const std::string_view unit = size_label.substr(space + 1);
  std::uint64_t unit_bytes = 0;
  if (unit == "KiB") {
    unit_bytes = 1ull << 10;
  } else if (unit == "MiB") {
    unit_bytes = 1ull << 20;
  } else if (unit == "GiB") {
    unit_bytes = 1ull << 30;
  } else {
    return std::nullopt;
  }
  const auto dot = number.find('.');
  const std::string_view whole = number.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
  const auto all_digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // all_digits accepts empty text, so an empty whole part needs its own test.
  if (whole.empty() || !all_digits(whole) || !all_digits(fraction)) return std::nullopt;
  if (dot != std::string_view::npos && fraction.empty()) return std::nullopt;
  std::uint64_t step = unit_bytes;
  // For "1.5 GiB" one division gives 107,374,182, the remainder dropped; stopping at 1 keeps the
  // step above zero.
  for (size_t i = 0; i < fraction.size() && step > 1; ++i) step /= 10;
  return step;
}

}  // namespace qv::settings
