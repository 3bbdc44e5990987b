/*
 * Fills in an upload's missing file name or MIME type from the other one and keeps what the caller
 * gave, trimmed of white space. Both fall back to webm when nothing matches.
 */
#include "capture/domain/audio_upload_naming.hpp"

#include "shared/domain/unicode.hpp"

namespace qv::capture {

namespace {

// Compares the whole string, parameters and case included, so "audio/webm;codecs=opus" gets its
// "webm" from the last return.
std::string_view extension_for_mime(std::string_view mime) {
  if (mime == "audio/mp4" || mime == "audio/m4a") return "mp4";
  if (mime == "audio/ogg" || mime == "audio/ogg;codecs=opus") return "ogg";
  if (mime == "audio/mp3" || mime == "audio/mpeg") return "mp3";
  if (mime == "audio/wav" || mime == "audio/x-wav") return "wav";
  return "webm";
}

std::string_view mime_for_extension(std::string_view extension) {
  if (extension == "mp4" || extension == "m4a") return "audio/mp4";
  if (extension == "ogg" || extension == "oga") return "audio/ogg";
  if (extension == "mp3" || extension == "mpeg" || extension == "mpga") return "audio/mpeg";
  if (extension == "wav") return "audio/wav";
  return "audio/webm";
}

// The text after the last "." of the last path component; none for ".bashrc"-like names.
std::string_view extension_of(std::string_view name) {
  // Directories are cut off first, or "v1.2/clip" would yield "2/clip".
  if (const auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.find_last_of('.');
  // "take.1.wav" gives "wav"; a name ending in a dot gives an empty extension, which maps to
  // audio/webm.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::string upload_file_name(std::string_view file_name, const std::optional<std::string>& mime_type) {
  const auto trimmed = shared::trim_white_space(file_name);
  if (!trimmed.empty()) return std::string(trimmed);
  const std::string_view mime = mime_type ? shared::trim_white_space(*mime_type) : std::string_view();
  return "recorded-audio." + std::string(extension_for_mime(mime));
}

std::string upload_mime_type(std::string_view file_name, const std::optional<std::string>& mime_type) {
  if (mime_type) {
    const auto trimmed = shared::trim_white_space(*mime_type);
    // A blank MIME type counts as missing and leaves the choice to the extension.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(mime_for_extension(extension_of(file_name)));
}

}  // namespace qv::capture
