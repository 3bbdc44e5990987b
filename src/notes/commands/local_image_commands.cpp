/*
 * Turns an image file on disk into a "data:" URL that can be shown without a further file access.
 * A path passes the text checks first, then the whole file is read, then its extension and its
 * leading bytes must both pass before the bytes are encoded. The extension only admits or refuses,
 * while the type written into the URL comes from the signature. The last function wraps this
 * result for the command layer, and the functions share no state.
 */
#include "notes/commands/local_image_commands.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>

#include "shared/domain/ascii_case.hpp"
#include "shared/domain/path_argument.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::notes::commands {

namespace {

using shared::DomainError;
using shared::Result;

using shared::invalid;

// The extensions whose names say image; the type served comes from the bytes.
bool is_image_extension(std::string_view extension) {
  static constexpr std::array<std::string_view, 12> kExtensions = {"png", "jpg", "jpeg", "jpe",  "gif",  "webp",
                                                                   "bmp", "ico", "tif",  "tiff", "avif", "svg"};
  for (const auto known : kExtensions) {
    if (shared::equals_ignoring_case(extension, known)) return true;
  }
  return false;
}

bool begins_with(std::string_view bytes, std::string_view signature, std::size_t offset = 0) {
  // The size test has to come first, because substr throws when the offset lies past the end.
  // "WEBP" at offset 8 therefore needs at least 12 bytes.
  return bytes.size() >= offset + signature.size() && bytes.substr(offset, signature.size()) == signature;
}

// An SVG document: after an optional byte-order mark and white space, the
// svg element itself or an XML declaration followed soon by it.
bool looks_like_svg(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  while (!bytes.empty() &&
         (bytes.front() == ' ' || bytes.front() == '\t' || bytes.front() == '\r' || bytes.front() == '\n')) {
    bytes.remove_prefix(1);
  }
  if (bytes.starts_with("<svg")) return true;
  if (!bytes.starts_with("<?xml")) return false;
  // Only the first 4096 bytes are searched, so a long XML document of another kind is not scanned
  // to its end. A "<svg" that starts later is not found.
  return bytes.substr(0, 4096).find("<svg") != std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> sniff_image_mime_type(std::string_view bytes) {
  if (begins_with(bytes, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (begins_with(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (begins_with(bytes, "GIF87a") || begins_with(bytes, "GIF89a")) return "image/gif";
  // RIFF is a container that WAV and AVI use too. Bytes 4 to 7 hold a length, so the format name
  // is checked at offset 8.
  if (begins_with(bytes, "RIFF") && begins_with(bytes, "WEBP", 8)) return "image/webp";
  if (begins_with(bytes, "BM") && bytes.size() >= 14) return "image/bmp";
  // The explicit length is needed because the signature starts with a NUL. Built from the bare
  // literal, the view would be empty and would match every input.
  if (begins_with(bytes, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (begins_with(bytes, std::string_view("II*\x00", 4)) || begins_with(bytes, std::string_view("MM\x00*", 4))) {
    return "image/tiff";
  }
  if (begins_with(bytes, "ftypavif", 4) || begins_with(bytes, "ftypavis", 4)) return "image/avif";
  if (looks_like_svg(bytes)) return "image/svg+xml";
  return std::nullopt;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t index = 0;
  // Three bytes become four characters of six bits each: "Man" (4D 61 6E) gives 19, 22, 5 and 46,
  // which is "TWFu".
  for (; index + 3 <= bytes.size(); index += 3) {
    const auto b0 = static_cast<unsigned char>(bytes[index]);
    const auto b1 = static_cast<unsigned char>(bytes[index + 1]);
    const auto b2 = static_cast<unsigned char>(bytes[index + 2]);
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)];
    out += kAlphabet[b2 & 0x3F];
  }
  const std::size_t rest = bytes.size() - index;
  // One byte left over gives two characters and "==", two give three characters and "=": "M"
  // becomes "TQ==" and "Ma" becomes "TWE=".
  if (rest > 0) {
    const auto b0 = static_cast<unsigned char>(bytes[index]);
    const auto b1 = rest == 2 ? static_cast<unsigned char>(bytes[index + 1]) : 0;
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += rest == 2 ? kAlphabet[(b1 & 0x0F) << 2] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> load_local_image_data_url_with_path(std::string_view path) {
  const std::string trimmed(shared::trim_white_space(path));
  if (trimmed.empty()) return invalid("local image path must not be empty");
  const std::filesystem::path file(trimmed);
  if (!file.is_absolute()) return invalid("local image path must be absolute");
  QV_TRY(shared::reject_control_characters(trimmed, "local image path"));
  // The kernel reader opens without blocking and reads only a regular file
  // within its limit, which is the preview's limit too.
  static_assert(kLocalImageSizeLimit == shared::kFileReadLimit);
  auto read = shared::read_file_bytes(file);
  if (!read) {
    if (read.error() == shared::FileReadError::NotRegularFile) return invalid("local image path must reference a file");
    if (read.error() == shared::FileReadError::TooLarge) return invalid("local image is too large to preview");
    return shared::broken(
        fmt::format("failed to inspect local image '{}': {}", trimmed, shared::system_error_text(read.error())));
  }
  const std::string& bytes = *read;
  const std::string name = file.filename().string();
  // The text after the last dot counts, so "a.tar.png" gives "png" and "photo." gives nothing. A
  // file named just ".png" also gives "png", where std::filesystem's extension() would return an
  // empty one.
  const auto dot = name.rfind('.');
  const std::string_view extension =
      dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
  if (extension.empty() || !shared::is_valid_utf8(extension) || !is_image_extension(extension)) {
    return invalid("local image mime is not supported");
  }
  // A PNG stored as "photo.jpg" passes both checks and is served as image/png.
  const auto mime = sniff_image_mime_type(bytes);
  if (!mime) return invalid("local image mime is not supported");
  return fmt::format("data:{};base64,{}", *mime, base64_encode(bytes));
}

shared::CommandResult<std::string> load_local_image_data_url(const std::string& path) {
  auto url = load_local_image_data_url_with_path(path);
  if (!url) return shared::command_error(url.error());
  return std::move(*url);
}

}  // namespace qv::notes::commands
