#include "revision/domain/revision_failure_reason.hpp"

#include <array>
#include <utility>

#include "shared/domain/unicode.hpp"

namespace qv::revision {

std::string revision_failure_code(const shared::DomainError& error) {
  std::string code = shared::sanitize_domain_error(error);
  if (code != "infrastructure.unexpected" && code != "validation.request.invalid") return code;
  const std::string lowered = shared::to_lower_full(error.message());
  // The first matching needle decides: a page that changed is named before the
  // refusal checks, whose texts may quote the page.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> rules{{
      {"api key is not configured", kRevisionKeyMissing},
      {"the page of concept '", kRevisionPageChanged},
      {"changed after the model read it", kRevisionPageChanged},
      {"invalid json payload", kRevisionAnswerInvalid},
      {"revision request handoff must ", kRevisionAnswerRefused},
      {"refused", kRevisionAnswerRefused},
  }};
  for (const auto& [needle, named] : rules) {
    if (lowered.find(needle) != std::string::npos) return std::string(named);
  }
  return code;
}

}  // namespace qv::revision
