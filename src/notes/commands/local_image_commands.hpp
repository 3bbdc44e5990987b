#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/commands/command_result.hpp"
#include "shared/domain/result.hpp"

namespace qv::notes::commands {

// The largest image the preview is given.
inline constexpr std::uint64_t kLocalImageSizeLimit = 10 * 1024 * 1024;

// The image type the bytes begin with (PNG, JPEG, GIF, WebP, BMP, ICO, TIFF,
// AVIF, SVG), none when they begin like no allowed type.
std::optional<std::string_view> sniff_image_mime_type(std::string_view bytes);

// Standard base64 with padding and no line breaks.
std::string base64_encode(std::string_view bytes);

// A "data:" URL of the image file at the absolute path: only a regular file of
// at most the size limit whose name says image and whose bytes begin with the
// signature of an allowed image type, which also gives the type.
shared::Result<std::string> load_local_image_data_url_with_path(std::string_view path);

// "load_local_image_data_url": the data URL or an error code.
shared::CommandResult<std::string> load_local_image_data_url(const std::string& path);

}  // namespace qv::notes::commands
