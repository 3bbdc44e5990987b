#pragma once

// The handoff record of a revision request: a complete proposed page body with
// its two summaries. It is the record of the port through which the knowledge
// model applies handoffs (knowledge_revision_port.hpp), so it lives here; the
// revision area, which links this one, stores and proposes it.

#include <cstdint>
#include <optional>
#include <string>

#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::knowledge {

// Who proposed the change, as the model reports it; stored as "user" or "assistant".
enum class RevisionHandoffProposedBy : std::uint8_t { User, Assistant };

// "pending" (proposed), "applying" (claimed for application), "applied".
enum class RevisionHandoffStatus : std::uint8_t { Pending, Applying, Applied };

// The page the model was shown when it proposed a handoff. The apply writes
// only over that page; the body is what the revision replaces, kept with the
// handoff so the user can get it back.
struct RevisionHandoffBase {
  std::string body;
  std::string page_hash;         // SHA-256 of the page file's text
  shared::Timestamp updated_at;  // the concept row's

  friend bool operator==(const RevisionHandoffBase&, const RevisionHandoffBase&) = default;
};

struct RevisionRequestHandoff {
  std::optional<std::int64_t> id{};  // the row id; absent until stored
  std::int64_t thread_id = 0;
  shared::ConceptId concept_id;
  std::string applied_summary{};
  std::string rationale_summary{};
  std::string updated_body{};
  RevisionHandoffProposedBy proposed_by = RevisionHandoffProposedBy::Assistant;
  RevisionHandoffStatus status = RevisionHandoffStatus::Pending;
  shared::Timestamp created_at{};
  std::optional<shared::Timestamp> applied_at{};
  // Absent for handoffs stored before the page was kept with them: those are
  // never applied, since nothing says what the model saw.
  std::optional<RevisionHandoffBase> base{};
  // What the user wrote in the thread, read from it when the handoff is
  // applied (not stored with it): a part of the page they asked to remove may go.
  std::string request{};

  shared::Result<std::int64_t> persisted_id() const {
    if (!id) {
      return std::unexpected(
          shared::DomainError::infrastructure("revision handoff was expected to have a persisted id"));
    }
    return *id;
  }

  friend bool operator==(const RevisionRequestHandoff&, const RevisionRequestHandoff&) = default;
};

}  // namespace qv::knowledge
