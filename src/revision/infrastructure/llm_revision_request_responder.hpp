#pragma once

// The responder over a language-model provider: one prompt with the
// instructions, the thread, the current page and the transcript, sent through
// the provider's respond operation with tools disabled, and one small JSON
// object read back (a question, or a complete new page body with two summaries).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/domain/port/llm_port.hpp"
#include "revision/application/revision_intent_guard.hpp"

namespace qv::revision {

class LlmRevisionRequestResponder final : public RevisionRequestResponder {
 public:
  // schema_prompt: the workspace's rendered description, revision policy and
  // custom wiki sections, when the workspace has any.
  LlmRevisionRequestResponder(std::unique_ptr<llm::LlmProvider> provider, llm::LlmLocale locale,
                              std::optional<std::string> schema_prompt)
      : provider_(std::move(provider)), locale_(locale), schema_prompt_(std::move(schema_prompt)) {}

  shared::Result<RevisionRequestResponse> respond(const RevisionRequestThread& thread,
                                                  const std::vector<StoredRevisionRequestMessage>& messages,
                                                  const RevisionRequestConceptSnapshot& concept_snapshot) override;

 private:
  std::unique_ptr<llm::LlmProvider> provider_;
  llm::LlmLocale locale_;
  std::optional<std::string> schema_prompt_;
};

// The prompt for one thread, exactly as it is sent.
std::string revision_request_prompt(const RevisionRequestThread& thread,
                                    const std::vector<StoredRevisionRequestMessage>& messages,
                                    const RevisionRequestConceptSnapshot& concept_snapshot, llm::LlmLocale locale);

// Reads the model's answer (white space around it allowed, nothing else); the
// error is the reader's description of the fault.
std::expected<RevisionRequestResponse, std::string> read_revision_responder_payload(std::string_view answer);

}  // namespace qv::revision
