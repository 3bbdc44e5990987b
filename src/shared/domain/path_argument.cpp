/*
 * Refuses path text that holds control characters or is not absolute; the caller's `what` names
 * the input in the error.
 */
#include "shared/domain/path_argument.hpp"

#include <fmt/format.h>

#include "shared/domain/unicode.hpp"

namespace qv::shared {

Result<void> reject_control_characters(std::string_view text, std::string_view what) {
  if (contains_control_character(text)) {
    return std::unexpected(DomainError::validation(fmt::format("{} must not contain control characters", what)));
  }
  return {};
}

Result<void> require_absolute_path(std::string_view text, std::string_view what) {
  QV_TRY(reject_control_characters(text, what));
  // Trimming serves this test alone: " /notes" passes, "notes" and empty text do not.
  if (!trim_white_space(text).starts_with('/')) {
    return std::unexpected(DomainError::validation(fmt::format("{} '{}' must be an absolute path", what, text)));
  }
  return {};
}

}  // namespace qv::shared
