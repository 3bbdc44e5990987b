/*
 * Builds a web snapshot from raw parts through one checked factory, which canonicalises the body
 * and rejects blank text before calling the private constructor. A rejected input comes back as a
 * validation error naming the first blank field.
 */
#include "ingest/domain/web_snapshot.hpp"

#include "shared/domain/canonical_body.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::ingest {

shared::Result<StoredWebSnapshot> StoredWebSnapshot::try_new(shared::SourceId id, std::string title,
                                                             std::string_view body, PipelinePolicy pipeline_policy,
                                                             std::string url, shared::Timestamp fetched_at,
                                                             shared::Timestamp created_at,
                                                             shared::Timestamp updated_at) {
  std::string canonical = shared::canonicalize_body(body);
  auto invalid = [](const char* message) { return std::unexpected(shared::DomainError::validation(message)); };
  // Trimming serves the test only; title and URL are stored with their surrounding white space.
  if (shared::trim_white_space(title).empty()) return invalid("web snapshot title must not be empty");
  // Tests the canonical text, not the argument, because that is what gets stored.
  if (shared::trim_white_space(canonical).empty()) return invalid("web snapshot body must not be empty");
  if (shared::trim_white_space(url).empty()) return invalid("web snapshot url must not be empty");
  return StoredWebSnapshot(std::move(id), std::move(title), std::move(canonical), pipeline_policy, std::move(url),
                           fetched_at, created_at, updated_at);
}

}  // namespace qv::ingest
