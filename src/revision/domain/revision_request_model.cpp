/*
 * Holds the state rules of a revision thread, the checks on its messages and handoffs, and the
 * conversions between the enums and their texts. A thread starts "open", moves to "awaiting_llm",
 * and goes from there to "awaiting_user", "failed" or "applied"; mark_awaiting_llm can bring it
 * back from each of these. A handoff can be attached only while the thread awaits the model. The
 * transitions check before they change a field, so a refused one leaves the thread as it was. They
 * change memory only, and saving is up to the caller.
 */
#include "revision/domain/revision_request_model.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "shared/domain/unicode.hpp"

namespace qv::revision {

namespace {

using shared::DomainError;
using shared::Result;

// The match is exact and case-sensitive: "open" is found, "Open" is not. An unknown text is an
// infrastructure error rather than a validation error, and names both the kind of value and the
// text.
template <class Enum, std::size_t N>
Result<Enum> from_text(std::string_view text, const std::array<std::pair<std::string_view, Enum>, N>& texts,
                       std::string_view what) {
  for (const auto& [name, value] : texts) {
    if (name == text) return value;
  }
  return std::unexpected(DomainError::infrastructure(fmt::format("unknown {} '{}'", what, text)));
}

// The tables serve both directions, so a text written by as_str reads back as the same value.
// Changing an entry also changes which texts are accepted.
constexpr std::array<std::pair<std::string_view, RevisionRequestStatus>, 6> kStatusTexts{{
    {"open", RevisionRequestStatus::Open},
    {"awaiting_llm", RevisionRequestStatus::AwaitingLlm},
    {"awaiting_user", RevisionRequestStatus::AwaitingUser},
    {"failed", RevisionRequestStatus::Failed},
    {"applied", RevisionRequestStatus::Applied},
    {"closed", RevisionRequestStatus::Closed},
}};
constexpr std::array<std::pair<std::string_view, RevisionHandoffStatus>, 3> kHandoffStatusTexts{{
    {"pending", RevisionHandoffStatus::Pending},
    {"applying", RevisionHandoffStatus::Applying},
    {"applied", RevisionHandoffStatus::Applied},
}};
constexpr std::array<std::pair<std::string_view, RevisionHandoffProposedBy>, 2> kProposedByTexts{{
    {"user", RevisionHandoffProposedBy::User},
    {"assistant", RevisionHandoffProposedBy::Assistant},
}};
constexpr std::array<std::pair<std::string_view, RevisionRequestAuthorRole>, 3> kRoleTexts{{
    {"user", RevisionRequestAuthorRole::User},
    {"assistant", RevisionRequestAuthorRole::Assistant},
    {"system", RevisionRequestAuthorRole::System},
}};

// Each enumerator needs an entry in its table. A value without one would come out as the first
// text, so a status missing from kStatusTexts would read as "open".
template <class Enum, std::size_t N>
std::string_view to_text(Enum value, const std::array<std::pair<std::string_view, Enum>, N>& texts) {
  for (const auto& [name, candidate] : texts) {
    if (candidate == value) return name;
  }
  return texts[0].first;
}

constexpr std::string_view kNotAwaitingLlm = "revision request thread is not awaiting llm";
constexpr std::string_view kAlreadyHasPending = "revision request thread already has a pending handoff";

}  // namespace

std::string_view as_str(RevisionRequestStatus status) {
  return to_text(status, kStatusTexts);
}
std::string_view as_str(RevisionHandoffStatus status) {
  return to_text(status, kHandoffStatusTexts);
}
std::string_view as_str(RevisionHandoffProposedBy proposed_by) {
  return to_text(proposed_by, kProposedByTexts);
}
std::string_view as_str(RevisionRequestAuthorRole role) {
  return to_text(role, kRoleTexts);
}

Result<RevisionRequestStatus> revision_request_status_from_str(std::string_view text) {
  return from_text(text, kStatusTexts, "revision request status");
}
Result<RevisionHandoffStatus> revision_handoff_status_from_str(std::string_view text) {
  return from_text(text, kHandoffStatusTexts, "revision handoff status");
}
Result<RevisionHandoffProposedBy> revision_handoff_proposed_by_from_str(std::string_view text) {
  return from_text(text, kProposedByTexts, "revision handoff proposed_by");
}
Result<RevisionRequestAuthorRole> revision_request_author_role_from_str(std::string_view text) {
  return from_text(text, kRoleTexts, "revision request author role");
}

// The lowest id accepted is 1; zero and negative values are refused before a lookup is made with
// them.
Result<void> require_positive_thread_id(std::int64_t thread_id) {
  if (thread_id <= 0) return shared::invalid("revision request thread id must be positive");
  return {};
}

DomainError revision_request_thread_not_found(std::int64_t thread_id) {
  return DomainError::validation(fmt::format("revision request thread '{}' was not found", thread_id));
}

// The check sits in the factory, so an id obtained here is at least 1.
Result<RevisionHandoffId> RevisionHandoffId::try_new(std::int64_t value) {
  if (value <= 0) return shared::invalid("revision handoff id must be positive");
  return RevisionHandoffId(value);
}

// Trims before the test for emptiness, so a text of nothing but white space is refused with the
// caller's message. White space inside the text stays: "  new text " becomes "new text". The
// result is a copy, as the trimmed view points into the caller's text.
Result<std::string> normalize_handoff_text(std::string_view text, std::string_view empty_message) {
  const std::string_view trimmed = shared::trim_white_space(text);
  if (trimmed.empty()) return shared::invalid(std::string(empty_message));
  return std::string(trimmed);
}

Result<std::string> normalize_message_body(std::string_view body) {
  return normalize_handoff_text(body, "revision request body must not be empty");
}

Result<RevisionRequestMessage> RevisionRequestMessage::user(std::string_view body, shared::Timestamp created_at) {
  return try_new(RevisionRequestAuthorRole::User, body, created_at);
}

Result<RevisionRequestMessage> RevisionRequestMessage::try_new(RevisionRequestAuthorRole role, std::string_view body,
                                                               shared::Timestamp created_at) {
  // The trimmed body is what the message keeps, whatever the role of its author.
  return RevisionRequestMessage{role, QV_TRY(normalize_message_body(body)), created_at};
}

namespace {

// Works in place and stops at the first blank text, so the fields before it may already be trimmed
// when the error comes back. Both callers pass an object of their own and drop it on error.
Result<void> normalize_handoff_texts(RevisionRequestHandoff& handoff) {
  handoff.applied_summary =
      QV_TRY(normalize_handoff_text(handoff.applied_summary, "revision handoff applied_summary must not be empty"));
  handoff.rationale_summary =
      QV_TRY(normalize_handoff_text(handoff.rationale_summary, "revision handoff rationale_summary must not be empty"));
  handoff.updated_body =
      QV_TRY(normalize_handoff_text(handoff.updated_body, "revision handoff updated_body must not be empty"));
  return {};
}

}  // namespace

Result<RevisionRequestHandoff> pending_handoff(std::int64_t thread_id, shared::ConceptId concept_id,
                                               std::string_view applied_summary, std::string_view rationale_summary,
                                               std::string_view updated_body, RevisionHandoffProposedBy proposed_by,
                                               shared::Timestamp created_at) {
  // A new handoff starts as "pending" with its optional fields empty. The texts are copied in as
  // given and normalized afterwards, so the caller gets trimmed texts or an error.
  RevisionRequestHandoff handoff{std::nullopt,
                                 thread_id,
                                 std::move(concept_id),
                                 std::string(applied_summary),
                                 std::string(rationale_summary),
                                 std::string(updated_body),
                                 proposed_by,
                                 RevisionHandoffStatus::Pending,
                                 created_at,
                                 std::nullopt};
  QV_TRY(normalize_handoff_texts(handoff));
  return handoff;
}

// Stored handoffs pass the same text checks as new ones, so a blank text surfaces as an error when
// the handoff is restored. Id, status and times are left as they were.
Result<RevisionRequestHandoff> restore_handoff(RevisionRequestHandoff stored) {
  QV_TRY(normalize_handoff_texts(stored));
  return stored;
}

// Creation and update time start out equal, and the id stays empty until the thread is stored.
RevisionRequestThread RevisionRequestThread::create(shared::ConceptId concept_id, shared::Timestamp now) {
  return RevisionRequestThread{std::nullopt, std::move(concept_id), RevisionRequestStatus::Open, std::nullopt, now,
                               now,          std::nullopt};
}

// Asking for the id of an unsaved thread is an infrastructure error, since it is the calling code
// and not the user's input that broke the expectation.
Result<std::int64_t> RevisionRequestThread::persisted_id() const {
  if (!id) {
    return std::unexpected(DomainError::infrastructure("revision request thread was expected to have a persisted id"));
  }
  return *id;
}

// The way back to the model for follow-ups as well as first runs: an "applied" thread may enter
// again, a "closed" one may not. Entering twice is refused too, so a second request cannot pass as
// a new one while the first still waits.
Result<void> RevisionRequestThread::mark_awaiting_llm(shared::Timestamp now) {
  switch (status) {
    case RevisionRequestStatus::AwaitingLlm:
      return shared::invalid("revision request thread is already awaiting llm");
    case RevisionRequestStatus::Closed:
      return shared::invalid("revision request thread was already closed");
    case RevisionRequestStatus::Failed:
      // Refused because the reset below would drop the handoff and with it the answer that is
      // still to be applied.
      if (pending_handoff_id)
        return shared::invalid("failed revision request thread with pending handoff cannot re-enter awaiting llm");
      break;
    case RevisionRequestStatus::Open:
    case RevisionRequestStatus::AwaitingUser:
    case RevisionRequestStatus::Applied:
      break;
  }
  status = RevisionRequestStatus::AwaitingLlm;
  pending_handoff_id.reset();
  updated_at = now;
  return {};
}

// Stricter than mark_awaiting_llm, which would accept an "open" thread and silently drop a pending
// handoff from an "awaiting_user" one. The remaining statuses are judged there, so a "failed"
// thread without a handoff can be moved on by a reply.
Result<void> RevisionRequestThread::accept_user_reply(shared::Timestamp now) {
  if (pending_handoff_id)
    return shared::invalid("revision request thread with pending handoff cannot accept user reply");
  if (status == RevisionRequestStatus::Open)
    return shared::invalid("revision request thread is not ready for user reply");
  return mark_awaiting_llm(now);
}

Result<void> RevisionRequestThread::mark_awaiting_user(shared::Timestamp now) {
  if (status != RevisionRequestStatus::AwaitingLlm) return shared::invalid(std::string(kNotAwaitingLlm));
  if (pending_handoff_id) return shared::invalid(std::string(kAlreadyHasPending));
  status = RevisionRequestStatus::AwaitingUser;
  updated_at = now;
  return {};
}

// Has the same conditions as mark_awaiting_user but moves only the update time; the thread goes on
// waiting for the model.
Result<void> RevisionRequestThread::touch_awaiting_llm(shared::Timestamp now) {
  if (status != RevisionRequestStatus::AwaitingLlm) return shared::invalid(std::string(kNotAwaitingLlm));
  if (pending_handoff_id) return shared::invalid(std::string(kAlreadyHasPending));
  updated_at = now;
  return {};
}

Result<void> RevisionRequestThread::mark_failed(shared::Timestamp now) {
  if (status != RevisionRequestStatus::AwaitingLlm) return shared::invalid(std::string(kNotAwaitingLlm));
  // A thread with a handoff cannot fail this way, because the failure would leave the handoff
  // attached. detach_unappliable_handoff is the transition that fails the thread and releases the
  // handoff together.
  if (pending_handoff_id) return shared::invalid("revision request thread with pending handoff must stay awaiting llm");
  status = RevisionRequestStatus::Failed;
  updated_at = now;
  return {};
}

Result<void> RevisionRequestThread::attach_pending_handoff(RevisionHandoffId handoff_id) {
  if (status != RevisionRequestStatus::AwaitingLlm) return shared::invalid(std::string(kNotAwaitingLlm));
  if (pending_handoff_id) return shared::invalid(std::string(kAlreadyHasPending));
  // The status stays "awaiting_llm" and the update time is untouched. Waiting with a handoff
  // attached is exactly the state that mark_handoff_applied and detach_unappliable_handoff
  // require.
  pending_handoff_id = handoff_id;
  return {};
}

Result<void> RevisionRequestThread::mark_handoff_applied(RevisionHandoffId handoff_id, shared::Timestamp applied_at) {
  if (status != RevisionRequestStatus::AwaitingLlm) return shared::invalid(std::string(kNotAwaitingLlm));
  // An empty optional is unequal to any id, so this one comparison refuses a thread without a
  // handoff as well as one that holds another: with 7 pending, a call for 8 fails.
  if (pending_handoff_id != handoff_id)
    return shared::invalid("revision request thread does not reference the pending handoff");
  status = RevisionRequestStatus::Applied;
  pending_handoff_id.reset();
  updated_at = applied_at;
  return {};
}

// The counterpart of mark_handoff_applied, with the same guards. It leaves the thread "failed"
// with no handoff, a state that mark_awaiting_llm accepts, so the thread can be run again.
Result<void> RevisionRequestThread::detach_unappliable_handoff(RevisionHandoffId handoff_id, shared::Timestamp now) {
  if (status != RevisionRequestStatus::AwaitingLlm) return shared::invalid(std::string(kNotAwaitingLlm));
  if (pending_handoff_id != handoff_id)
    return shared::invalid("revision request thread does not reference the pending handoff");
  status = RevisionRequestStatus::Failed;
  pending_handoff_id.reset();
  updated_at = now;
  return {};
}

}  // namespace qv::revision
