/*
 * Checks the code string that revision_failure_code gives for a table of errors. The text of an
 * error matters as well as its kind: errors of the same kind get different codes when their
 * messages differ.
 */
#include "revision/domain/revision_failure_reason.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::revision {
namespace {

using shared::DomainError;

struct Case {
  DomainError error;
  std::string code;
};

// The shared codes win; the revision's own name the failures those leave as
// "unexpected" or "invalid request".
TEST(RevisionFailureCode, NamesTheReasonTheUserCanActOn) {
  // A cause is still found behind prefixes, as with the OpenAI key message that follows two of
  // them. The last two rows are the fallbacks: their texts match no special reason, so they get
  // the general code for their kind.
  const std::vector<Case> cases = {
      {DomainError::infrastructure("revision request responder failed: infrastructure error: OpenAI API key is not "
                                   "configured"),
       "auth.provider.missing_credentials"},
      {DomainError::infrastructure("revision request responder failed: Claude API key is not configured"),
       "auth.claude.missing_credentials"},
      {DomainError::infrastructure("revision request responder failed: claude is not installed"),
       "provider.unavailable"},
      {DomainError::infrastructure("revision request responder returned invalid JSON payload: missing `kind`"),
       "revision.answer_invalid"},
      {DomainError::validation("revision request handoff must not drop nearly all of the wiki page's text"),
       "revision.answer_refused"},
      {DomainError::validation("revision request handoff must keep the content of existing wiki sections: Evidence"),
       "revision.answer_refused"},
      {DomainError::validation("the page of concept 'spaced-repetition' changed after the model read it"),
       "revision.page_changed"},
      {DomainError::infrastructure("failed to update revision request thread"), "infrastructure.unexpected"},
      {DomainError::validation("revision request thread is not awaiting llm"), "validation.request.invalid"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the printed message tells which row
  // it was.
  for (const auto& c : cases) EXPECT_EQ(revision_failure_code(c.error), c.code) << c.error.message();
}

}  // namespace
}  // namespace qv::revision
