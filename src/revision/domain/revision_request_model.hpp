#pragma once

// The records of a revision-request thread and every rule about which status may
// follow which. No I/O. The handoff record itself lives with the port the
// knowledge model implements (knowledge/domain); its constructors and
// stored texts are here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "knowledge/domain/revision_request_handoff.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::revision {

using knowledge::RevisionHandoffBase;
using knowledge::RevisionHandoffProposedBy;
using knowledge::RevisionHandoffStatus;
using knowledge::RevisionRequestHandoff;

enum class RevisionRequestStatus : std::uint8_t { Open, AwaitingLlm, AwaitingUser, Failed, Applied, Closed };
enum class RevisionRequestAuthorRole : std::uint8_t { User, Assistant, System };

// The stored texts; readers accept exactly these (case-sensitive, untrimmed) and
// fail with Infrastructure "unknown revision request status '{}'" and its siblings.
std::string_view as_str(RevisionRequestStatus status);
std::string_view as_str(RevisionHandoffStatus status);
std::string_view as_str(RevisionHandoffProposedBy proposed_by);
std::string_view as_str(RevisionRequestAuthorRole role);
shared::Result<RevisionRequestStatus> revision_request_status_from_str(std::string_view text);
shared::Result<RevisionHandoffStatus> revision_handoff_status_from_str(std::string_view text);
shared::Result<RevisionHandoffProposedBy> revision_handoff_proposed_by_from_str(std::string_view text);
shared::Result<RevisionRequestAuthorRole> revision_request_author_role_from_str(std::string_view text);

// A handoff's row id: positive.
class RevisionHandoffId {
 public:
  static shared::Result<RevisionHandoffId> try_new(std::int64_t value);
  std::int64_t value() const noexcept { return value_; }
  friend auto operator<=>(const RevisionHandoffId&, const RevisionHandoffId&) = default;

 private:
  explicit RevisionHandoffId(std::int64_t value) : value_(value) {}
  std::int64_t value_;
};

// "revision request thread id must be positive" for an id of zero or less.
shared::Result<void> require_positive_thread_id(std::int64_t thread_id);
// "revision request thread '{}' was not found" (Validation).
shared::DomainError revision_request_thread_not_found(std::int64_t thread_id);

// Trimmed of White_Space at both ends; nothing left is
// "revision request body must not be empty".
shared::Result<std::string> normalize_message_body(std::string_view body);
// The same trimming, failing with the given message.
shared::Result<std::string> normalize_handoff_text(std::string_view text, std::string_view empty_message);

struct RevisionRequestMessage {
  RevisionRequestAuthorRole author_role = RevisionRequestAuthorRole::User;
  std::string body{};
  shared::Timestamp created_at{};

  static shared::Result<RevisionRequestMessage> user(std::string_view body, shared::Timestamp created_at);
  static shared::Result<RevisionRequestMessage> try_new(RevisionRequestAuthorRole role, std::string_view body,
                                                        shared::Timestamp created_at);
};

struct StoredRevisionRequestMessage {
  std::int64_t id = 0;
  std::int64_t thread_id = 0;
  RevisionRequestAuthorRole author_role = RevisionRequestAuthorRole::User;
  std::string body{};
  shared::Timestamp created_at{};

  friend bool operator==(const StoredRevisionRequestMessage&, const StoredRevisionRequestMessage&) = default;
};

// A new handoff: no id, "pending", no applied_at. Texts are normalized in the
// order applied_summary, rationale_summary, updated_body; the first empty one decides the message.
shared::Result<RevisionRequestHandoff> pending_handoff(std::int64_t thread_id, shared::ConceptId concept_id,
                                                       std::string_view applied_summary,
                                                       std::string_view rationale_summary,
                                                       std::string_view updated_body,
                                                       RevisionHandoffProposedBy proposed_by,
                                                       shared::Timestamp created_at);
// A handoff as stored; its texts pass the same normalization.
shared::Result<RevisionRequestHandoff> restore_handoff(RevisionRequestHandoff stored);

// The thread aggregate. A thread has a pending handoff only while it is
// "awaiting_llm"; every transition checks before it changes anything, so a
// refusal leaves the thread exactly as it was.
struct RevisionRequestThread {
  std::optional<std::int64_t> id{};
  shared::ConceptId concept_id;
  RevisionRequestStatus status = RevisionRequestStatus::Open;
  std::optional<RevisionHandoffId> pending_handoff_id{};
  shared::Timestamp created_at{};
  shared::Timestamp updated_at{};
  std::optional<shared::Timestamp> closed_at{};

  static RevisionRequestThread create(shared::ConceptId concept_id, shared::Timestamp now);

  shared::Result<std::int64_t> persisted_id() const;

  shared::Result<void> mark_awaiting_llm(shared::Timestamp now);
  shared::Result<void> accept_user_reply(shared::Timestamp now);
  shared::Result<void> mark_awaiting_user(shared::Timestamp now);
  shared::Result<void> touch_awaiting_llm(shared::Timestamp now);
  shared::Result<void> mark_failed(shared::Timestamp now);
  // The store's two transitions: attach a new pending handoff (status and
  // updated_at unchanged) and record the pending one as applied.
  shared::Result<void> attach_pending_handoff(RevisionHandoffId handoff_id);
  shared::Result<void> mark_handoff_applied(RevisionHandoffId handoff_id, shared::Timestamp applied_at);
  // A pending handoff that can never apply is let go: the thread becomes
  // "failed" without it, so that a retry or a reply asks the model again.
  shared::Result<void> detach_unappliable_handoff(RevisionHandoffId handoff_id, shared::Timestamp now);

  friend bool operator==(const RevisionRequestThread&, const RevisionRequestThread&) = default;
};

}  // namespace qv::revision
