#pragma once

// Why a revision run stopped, as the error code the interface words for the
// user: the shared codes (a missing key, a provider that is not installed)
// and, where those say nothing more than "unexpected", the revision's own.

#include <string>

#include "shared/domain/domain_error.hpp"

namespace qv::revision {

// The model's answer could not be read as a revision.
inline constexpr std::string_view kRevisionAnswerInvalid = "revision.answer_invalid";
// The answer was read but refused by the checks before it was applied.
inline constexpr std::string_view kRevisionAnswerRefused = "revision.answer_refused";
// The concept's page changed while the model worked on it.
inline constexpr std::string_view kRevisionPageChanged = "revision.page_changed";
// The provider needs an API key that is not stored.
inline constexpr std::string_view kRevisionKeyMissing = "auth.provider.missing_credentials";

std::string revision_failure_code(const shared::DomainError& error);

}  // namespace qv::revision
