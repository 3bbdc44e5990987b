#pragma once

// How the processor asks a model about a thread, and the guard that keeps a
// user who just asked to hold the change, or to research the web first, from
// being answered with an applied page.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/domain/port/llm_port.hpp"
#include "revision/domain/revision_request_model.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"

namespace qv::revision {

// What the responder sees of the concept.
struct RevisionRequestConceptSnapshot {
  shared::ConceptId concept_id;
  std::string name;
  std::optional<std::string> description;
  std::string current_body;
};

struct RevisionQuestion {
  std::string question;
  friend bool operator==(const RevisionQuestion&, const RevisionQuestion&) = default;
};

struct RevisionProposal {
  std::string applied_summary;
  std::string rationale_summary;
  std::string updated_body;
  RevisionHandoffProposedBy proposed_by = RevisionHandoffProposedBy::Assistant;
  friend bool operator==(const RevisionProposal&, const RevisionProposal&) = default;
};

using RevisionRequestResponse = std::variant<RevisionQuestion, RevisionProposal>;

class RevisionRequestResponder {
 public:
  virtual ~RevisionRequestResponder() = default;
  virtual shared::Result<RevisionRequestResponse> respond(const RevisionRequestThread& thread,
                                                          const std::vector<StoredRevisionRequestMessage>& messages,
                                                          const RevisionRequestConceptSnapshot& concept_snapshot) = 0;
};

// Both read the latest user message only, lower-cased and reduced to its
// alphanumeric characters.
bool latest_user_reply_explicitly_requests_web_research(const std::vector<StoredRevisionRequestMessage>& messages);
bool latest_user_reply_explicitly_defers_apply(const std::vector<StoredRevisionRequestMessage>& messages);

// A proposal becomes the locale's fixed question when the latest user message
// asks for web research (checked first) or defers the apply.
RevisionRequestResponse guard_revision_request_response_against_latest_user_intent(
    const std::vector<StoredRevisionRequestMessage>& messages, RevisionRequestResponse response, llm::LlmLocale locale);

}  // namespace qv::revision
