/*
 * Formats an errno value by way of std::system_category, keeping the number beside the message.
 */
#include "filesystem/infrastructure/os_error.hpp"

#include <fmt/format.h>

namespace qv::filesystem {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::error_code(code, std::system_category()).message(), code);
}

}  // namespace qv::filesystem
