/*
 * Checks the rules of a revision request thread and its texts without a database. A table lists
 * operation, starting status and pending handoff against the expected result, and one loop builds
 * each thread, runs the operation and compares. Accepted transitions may change only what the row
 * states, while refused ones must leave the thread untouched. The remaining tests cover trimming
 * and blank texts, and the parsing of stored enum values and ids.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "revision/domain/revision_request_model.hpp"
#include "revision_fixture.hpp"

namespace qv::revision {
namespace {

using test::at;
using test::cid;
using S = RevisionRequestStatus;

// An hour before kNow, so whether an operation moved updated_at can be read off the value.
const shared::Timestamp kBefore = at("2025-03-01T10:00:00Z");
const shared::Timestamp kNow = at("2025-03-01T11:00:00Z");
const RevisionHandoffId kHandoff = RevisionHandoffId::try_new(9).value();

// Sets the fields directly instead of going through transitions, so a row can start from a
// combination such as Failed with a pending handoff.
RevisionRequestThread thread_in(S status, bool pending) {
  auto thread = RevisionRequestThread::create(cid("spaced-repetition"), kBefore);
  thread.id = 4;
  thread.status = status;
  if (pending) thread.pending_handoff_id = kHandoff;
  return thread;
}

using Operation = std::function<shared::Result<void>(RevisionRequestThread&)>;

// Pairs an operation with the name shown in a failure trace; table rows point to these objects.
struct Named {
  const char* name;
  Operation run;
};

const Named kMarkAwaitingLlm{"mark_awaiting_llm", [](auto& t) { return t.mark_awaiting_llm(kNow); }};
const Named kAcceptReply{"accept_user_reply", [](auto& t) { return t.accept_user_reply(kNow); }};
const Named kMarkAwaitingUser{"mark_awaiting_user", [](auto& t) { return t.mark_awaiting_user(kNow); }};
const Named kTouch{"touch_awaiting_llm", [](auto& t) { return t.touch_awaiting_llm(kNow); }};
const Named kMarkFailed{"mark_failed", [](auto& t) { return t.mark_failed(kNow); }};
// Attaching takes no instant, so it cannot move updated_at. Its id 11 differs from kHandoff, but a
// thread that already has a handoff refuses any further one.
const Named kAttach{"attach", [](auto& t) { return t.attach_pending_handoff(RevisionHandoffId::try_new(11).value()); }};
// Passes the same id that thread_in stores, so the only mismatch the table produces is a thread
// with no pending handoff at all.
const Named kFinalize{"finalize", [](auto& t) { return t.mark_handoff_applied(kHandoff, kNow); }};

// One row per operation, status and pending handoff: the status afterwards (with
// the pending handoff it keeps and whether updated_at moved) or the refusal.
struct Case {
  const Named* operation;
  S status;
  bool pending;
  // Empty means the operation is refused; then only refusal is checked and the next two fields are
  // ignored.
  std::optional<S> after;
  // The defaults describe the common accepted case: no handoff left and updated_at moved. A short
  // row such as {&kFinalize, S::AwaitingLlm, true, S::Applied} therefore also demands that
  // finalizing clears the handoff.
  bool pending_after = false;
  bool touched = true;
  const char* refusal = "";
};

// Refusals are compared by their full text, so rewording a message in the model means changing it
// here too.
const char* const kNotAwaiting = "revision request thread is not awaiting llm";
const char* const kHasPending = "revision request thread already has a pending handoff";
const char* const kAlreadyAwaiting = "revision request thread is already awaiting llm";
const char* const kClosed = "revision request thread was already closed";

// The two ways into AwaitingLlm differ at Open: mark_awaiting_llm accepts it, while a user reply
// is refused. From AwaitingLlm a reply is refused either way, but the message depends on whether a
// handoff is pending. Attaching is the one accepted operation that keeps a handoff and leaves
// updated_at alone, hence its trailing true, false.
const Case kCases[] = {
    {&kMarkAwaitingLlm, S::Open, false, S::AwaitingLlm},
    {&kMarkAwaitingLlm, S::AwaitingLlm, true, {}, false, false, kAlreadyAwaiting},
    {&kMarkAwaitingLlm, S::AwaitingUser, false, S::AwaitingLlm},
    {&kMarkAwaitingLlm, S::Failed, false, S::AwaitingLlm},
    {&kMarkAwaitingLlm,
     S::Failed,
     true,
     {},
     false,
     false,
     "failed revision request thread with pending handoff cannot re-enter awaiting llm"},
    {&kMarkAwaitingLlm, S::Applied, false, S::AwaitingLlm},
    {&kMarkAwaitingLlm, S::Closed, false, {}, false, false, kClosed},
    {&kAcceptReply, S::Open, false, {}, false, false, "revision request thread is not ready for user reply"},
    {&kAcceptReply, S::AwaitingLlm, false, {}, false, false, kAlreadyAwaiting},
    {&kAcceptReply,
     S::AwaitingLlm,
     true,
     {},
     false,
     false,
     "revision request thread with pending handoff cannot accept user reply"},
    {&kAcceptReply, S::AwaitingUser, false, S::AwaitingLlm},
    {&kAcceptReply, S::Failed, false, S::AwaitingLlm},
    {&kAcceptReply, S::Applied, false, S::AwaitingLlm},
    {&kAcceptReply, S::Closed, false, {}, false, false, kClosed},
    {&kMarkAwaitingUser, S::AwaitingLlm, false, S::AwaitingUser},
    {&kMarkAwaitingUser, S::AwaitingLlm, true, {}, false, false, kHasPending},
    {&kMarkAwaitingUser, S::Applied, false, {}, false, false, kNotAwaiting},
    {&kTouch, S::AwaitingLlm, false, S::AwaitingLlm},
    {&kTouch, S::AwaitingLlm, true, {}, false, false, kHasPending},
    {&kTouch, S::Open, false, {}, false, false, kNotAwaiting},
    {&kMarkFailed, S::AwaitingLlm, false, S::Failed},
    {&kMarkFailed,
     S::AwaitingLlm,
     true,
     {},
     false,
     false,
     "revision request thread with pending handoff must stay awaiting llm"},
    {&kMarkFailed, S::Failed, false, {}, false, false, kNotAwaiting},
    {&kAttach, S::AwaitingLlm, false, S::AwaitingLlm, true, false},
    {&kAttach, S::AwaitingLlm, true, {}, false, false, kHasPending},
    {&kAttach, S::AwaitingUser, false, {}, false, false, kNotAwaiting},
    {&kFinalize, S::AwaitingLlm, true, S::Applied},
    {&kFinalize,
     S::AwaitingLlm,
     false,
     {},
     false,
     false,
     "revision request thread does not reference the pending handoff"},
    {&kFinalize, S::Closed, false, {}, false, false, kNotAwaiting},
};

TEST(RevisionRequestThreadTransitions, FollowTheStatusTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.operation->name) + " from " + std::string(as_str(c.status)) +
                 (c.pending ? " with pending" : ""));
    auto thread = thread_in(c.status, c.pending);
    // A full copy, so a refusal that had already changed some field before failing would be
    // noticed.
    const auto before = thread;
    const auto result = c.operation->run(thread);
    if (!c.after) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), shared::DomainError::validation(c.refusal));
      EXPECT_EQ(thread, before);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(thread.status, *c.after);
    // Compares only whether a handoff is present, not which id it has.
    EXPECT_EQ(thread.pending_handoff_id.has_value(), c.pending_after);
    EXPECT_EQ(thread.updated_at, c.touched ? kNow : kBefore);
    // No transition may change the creation time.
    EXPECT_EQ(thread.created_at, kBefore);
  }
}

// White space here includes the ideographic space U+3000, the no-break space U+00A0 and the line
// separator U+2028, not just the ASCII characters.
TEST(RevisionRequestTexts, AreTrimmedOfUnicodeWhiteSpaceAndRefusedWhenBlank) {
  // Only the ends are trimmed; the line feed between the two lines stays.
  EXPECT_EQ(normalize_message_body("  two lines\nkept\n").value(), "two lines\nkept");
  for (const char* blank : {"", " \t\n\r ", "\u3000\u3000", "\u00a0\u2028"}) {
    EXPECT_EQ(normalize_message_body(blank).error(),
              shared::DomainError::validation("revision request body must not be empty"));
  }
  // The first empty text in the order of the fields decides the message.
  const auto refused = pending_handoff(1, cid("a"), "ok", " ", "", RevisionHandoffProposedBy::User, kNow);
  // Both the rationale, a single space, and the body are blank, yet only the rationale is named
  // because it comes first.
  EXPECT_EQ(refused.error(), shared::DomainError::validation("revision handoff rationale_summary must not be empty"));
  auto stored = pending_handoff(1, cid("a"), "ok", "why", "body", RevisionHandoffProposedBy::User, kNow).value();
  // Blanked after a valid creation to imitate a bad stored row: restoring repeats the same check
  // instead of relying on the one made at creation.
  stored.updated_body = "\n\n";
  EXPECT_EQ(restore_handoff(stored).error(),
            shared::DomainError::validation("revision handoff updated_body must not be empty"));
}

// Stored names are matched exactly, with no trimming or case folding. An unknown one is an
// infrastructure error, since it comes from storage and not from user input.
TEST(RevisionRequestTexts, StoredValuesReadExactlyOrFailAsInfrastructure) {
  EXPECT_EQ(revision_request_status_from_str("awaiting_llm").value(), S::AwaitingLlm);
  for (const char* text : {"Awaiting_llm", "awaiting-llm", "awaiting_llm ", ""}) {
    // The message quotes the text as read, which makes a trailing space or an empty value visible.
    EXPECT_EQ(revision_request_status_from_str(text).error(),
              shared::DomainError::infrastructure(std::string("unknown revision request status '") + text + "'"));
  }
  EXPECT_EQ(revision_handoff_status_from_str("Pending").error().message(), "unknown revision handoff status 'Pending'");
  EXPECT_EQ(revision_handoff_proposed_by_from_str("model").error().message(),
            "unknown revision handoff proposed_by 'model'");
  EXPECT_EQ(revision_request_author_role_from_str("system").value(), RevisionRequestAuthorRole::System);
  // Zero is refused and 1 is the smallest valid id.
  EXPECT_EQ(RevisionHandoffId::try_new(0).error().message(), "revision handoff id must be positive");
  EXPECT_TRUE(RevisionHandoffId::try_new(1).has_value());
}

}  // namespace
}  // namespace qv::revision
