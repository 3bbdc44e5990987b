#include "shared/domain/write_limits.hpp"

#include <fmt/format.h>

namespace qv::shared {

std::string byte_limit_text(std::size_t limit) {
  if (limit % kMebibyte == 0) return fmt::format("{} MiB", limit / kMebibyte);
  if (limit % kKibibyte == 0) return fmt::format("{} KiB", limit / kKibibyte);
  return fmt::format("{} bytes", limit);
}

Result<void> check_byte_limit(std::string_view field, std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {};
  return std::unexpected(DomainError::validation(
      fmt::format("{} must be at most {}, got {} bytes", field, byte_limit_text(limit), text.size())));
}

Result<void> check_note_text_limits(const std::optional<std::string>& title, std::string_view body) {
  if (title) QV_TRY(check_byte_limit("note title", *title, kTitleByteLimit));
  return check_byte_limit("note body", body, kNoteBodyByteLimit);
}

}  // namespace qv::shared
