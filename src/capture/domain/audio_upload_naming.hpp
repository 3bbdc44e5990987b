#pragma once

// The file name and MIME type an uploaded recording is sent under.

#include <optional>
#include <string>
#include <string_view>

namespace qv::capture {

// The trimmed file name, else "recorded-audio.{ext}" with the extension of the MIME type.
std::string upload_file_name(std::string_view file_name, const std::optional<std::string>& mime_type);
// The trimmed MIME type, else the one of the file name's extension.
std::string upload_mime_type(std::string_view file_name, const std::optional<std::string>& mime_type);

}  // namespace qv::capture
