/*
 * Builds a fetched page only from parts that are not blank, returning a validation error for the
 * first one that fails.
 */
#include "capture/domain/web_page.hpp"

#include "shared/domain/canonical_body.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::capture {

shared::Result<FetchedWebPage> FetchedWebPage::try_new(std::string url, std::string_view title, std::string_view body,
                                                       shared::Timestamp fetched_at) {
  auto invalid = [](const char* message) { return std::unexpected(shared::DomainError::validation(message)); };
  if (shared::trim_white_space(url).empty()) return invalid("fetched web page url must not be empty");
  const std::string_view trimmed_title = shared::trim_white_space(title);
  if (trimmed_title.empty()) return invalid("fetched web page title must not be empty");
  std::string canonical = shared::canonicalize_body(body);
  // The canonical text is tested rather than the raw body, because that is what the page keeps.
  if (shared::trim_white_space(canonical).empty()) return invalid("fetched web page body must not be empty");
  // The trimmed title is only a view, so it is copied into a string the page owns.
  return FetchedWebPage(std::move(url), std::string(trimmed_title), std::move(canonical), fetched_at);
}

}  // namespace qv::capture
