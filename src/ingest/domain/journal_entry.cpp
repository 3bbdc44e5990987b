/*
 * Checks the title and body of a journal entry and builds the note from them, with the factory
 * running the same check on the canonical body that other callers can run on raw text.
 */
#include "ingest/domain/journal_entry.hpp"

#include "shared/domain/canonical_body.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::ingest {

shared::Result<void> validate_title_and_body(std::string_view title, std::string_view body) {
  auto invalid = [](const char* message) { return std::unexpected(shared::DomainError::validation(message)); };
  if (shared::trim_white_space(title).empty()) return invalid("journal entry title must not be empty");
  if (shared::trim_white_space(body).empty()) return invalid("journal entry body must not be empty");
  return {};
}

shared::Result<StoredJournalEntry> StoredJournalEntry::try_new_with_policy_state(
    shared::SourceId id, std::string title, std::string_view body, PipelinePolicyState pipeline_policy_state,
    PipelinePolicy pipeline_policy, shared::Timestamp created_at, shared::Timestamp updated_at) {
  std::string canonical = shared::canonicalize_body(body);
  // Tests the canonical text because that is what gets stored. A failure returns from here, before
  // title and body are moved into the entry.
  QV_TRY(validate_title_and_body(title, canonical));
  return StoredJournalEntry(std::move(id), std::move(title), std::move(canonical), created_at, updated_at,
                            pipeline_policy, pipeline_policy_state);
}

}  // namespace qv::ingest
