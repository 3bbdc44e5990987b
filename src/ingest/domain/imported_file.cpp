/*
 * Builds an imported-file note through a factory that first brings the body into canonical form,
 * then checks the texts and returns either the finished note or the first validation error.
 */
#include "ingest/domain/imported_file.hpp"

#include "shared/domain/canonical_body.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::ingest {

shared::Result<StoredImportedFile> StoredImportedFile::try_new(shared::SourceId id, std::string title,
                                                               std::string_view body, PipelinePolicy pipeline_policy,
                                                               std::string original_path, shared::Timestamp created_at,
                                                               shared::Timestamp updated_at) {
  // The body is made canonical before the checks, so a body of line breaks only counts as blank.
  std::string canonical = shared::canonicalize_body(body);
  auto invalid = [](const char* message) { return std::unexpected(shared::DomainError::validation(message)); };
  // Trimming serves the test alone: a title of "  Plan  " passes and is stored with its spaces.
  // When title and body are both blank, the title error is the one returned.
  if (shared::trim_white_space(title).empty()) return invalid("imported file title must not be empty");
  if (shared::trim_white_space(canonical).empty()) return invalid("imported file body must not be empty");
  if (shared::trim_white_space(original_path).empty()) return invalid("imported file original_path must not be empty");
  // The strings are moved last because the checks above still read them.
  return StoredImportedFile(std::move(id), std::move(title), std::move(canonical), pipeline_policy,
                            std::move(original_path), created_at, updated_at);
}

}  // namespace qv::ingest
