/*
 * Parses stored annotation values into domain types and reports what does not fit as an
 * infrastructure error.
 */
#include "knowledge/domain/annotation.hpp"

#include <fmt/format.h>

namespace qv::knowledge {

shared::Result<AnnotationStatus> AnnotationStatus::try_from_str(std::string_view text) {
  if (text == "pending") return AnnotationStatus(Pending);
  if (text == "resolved") return AnnotationStatus(Resolved);
  return std::unexpected(shared::DomainError::infrastructure(fmt::format("unknown annotation status '{}'", text)));
}

// Copies a stored row for display. The id is optional in the record but required here, so a record
// not yet stored is refused instead of shown with id 0.
shared::Result<FetchConceptAnnotation> FetchConceptAnnotation::try_from_record(const AnnotationRecord& record) {
  if (!record.id) {
    return std::unexpected(
        shared::DomainError::infrastructure("annotation repository returned annotation without persisted id"));
  }
  return FetchConceptAnnotation{*record.id, record.text, record.status, record.created_at, record.resolved_at};
}

}  // namespace qv::knowledge
