#pragma once

#include <string>
#include <system_error>

namespace qv::filesystem {

// The operating system's text for an error number, followed by the number, as
// it appears after the colon of every file-system message ("No such file or
// directory (os error 2)").
std::string os_error_text(int code);
inline std::string os_error_text(const std::error_code& error) { return os_error_text(error.value()); }

}  // namespace qv::filesystem
