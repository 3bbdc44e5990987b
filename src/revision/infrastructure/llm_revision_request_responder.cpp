/*
 * Turns a revision thread into one prompt, sends it to the language-model provider and reads the
 * reply back as either a question or a proposed page body. The respond method builds the prompt,
 * adds the schema prompt, the locale and the web research switch, then hands the answer text to
 * the payload reader. The prompt's wording and the reader's field names form one contract, so a
 * change on one side needs the same change on the other. Provider failures and unreadable answers
 * come back as errors, and the thread itself is not modified.
 */
#include "revision/infrastructure/llm_revision_request_responder.hpp"

#include <fmt/format.h>

#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::revision {

namespace {

using shared::DomainError;

// The text stops right after "- id: " because the prompt builder appends the thread id directly to
// it; anything added at the end would land between the label and the number. The kinds and member
// names spelled out here are the ones the payload reader checks for.
constexpr std::string_view kInstructions =
    "You process a quorvellin revision request thread. Return only raw JSON matching one of these shapes:\n"
    "{\"kind\":\"needs_user_reply\",\"question\":\"...\"}\n"
    "{\"kind\":\"ready_to_apply\",\"applied_summary\":\"...\",\"rationale_summary\":\"...\",\"updated_body\":\"...\","
    "\"proposed_by\":\"assistant\"}\n"
    "{\"kind\":\"ready_to_apply\",\"applied_summary\":\"...\",\"rationale_summary\":\"...\",\"updated_body\":\"...\","
    "\"proposed_by\":\"user\"}\n"
    "\n"
    "Choose `needs_user_reply` only when a concrete blocking ambiguity remains. Otherwise choose `ready_to_apply`.\n"
    "If the latest user message explicitly says not to write, apply, edit, or reflect the wiki yet, or says they only "
    "want to discuss direction for now, you must choose `needs_user_reply` even if the edit itself is already clear.\n"
    "When that latest user intent defers apply, acknowledge the hold and ask what should be clarified next instead of "
    "producing a handoff.\n"
    "If the latest user message explicitly asks for external web research or online investigation, you may use "
    "built-in web search when available. In that case you must return `needs_user_reply`, summarize the most relevant "
    "findings inside `question`, and then ask what angle should be clarified next before turning them into a wiki "
    "revision.\n"
    "`applied_summary` must describe the wiki change to apply in one concise sentence.\n"
    "`rationale_summary` must explain why the change should be applied in one concise sentence.\n"
    "`updated_body` must be the full revised markdown body for the wiki page after applying the change.\n"
    "Preserve unrelated content and existing section headings. Do not add a new history entry yourself.\n"
    "\n"
    "Thread:\n"
    "- id: ";

// Keeps a missing member apart from one of the wrong type, so the error says which it was. An
// empty string passes here.
std::expected<std::string, std::string> string_member(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) return std::unexpected(fmt::format("missing field `{}`", name));
  if (!found->is_string()) return std::unexpected(fmt::format("field `{}` must be a string", name));
  return found->get<std::string>();
}

}  // namespace

std::string revision_request_prompt(const RevisionRequestThread& thread,
                                    const std::vector<StoredRevisionRequestMessage>& messages,
                                    const RevisionRequestConceptSnapshot& concept_snapshot, llm::LlmLocale locale) {
  // The two findings are stated to the model as yes or no lines next to the transcript, so the
  // instructions about holding back and about web search have an explicit signal to refer to.
  const bool defers = latest_user_reply_explicitly_defers_apply(messages);
  const bool web = latest_user_reply_explicitly_requests_web_research(messages);
  std::string transcript;
  // The line break goes before each entry except the first, so the transcript has none at its end.
  // A body is copied as it stands, so a message with line breaks of its own spans several lines.
  for (const auto& message : messages) {
    if (!transcript.empty()) transcript += '\n';
    transcript +=
        fmt::format("- {} @ {}: {}", as_str(message.author_role), message.created_at.to_string(), message.body);
  }
  std::string prompt = fmt::format("Respond in {}.\n\n", llm::language_name(locale));
  prompt += kInstructions;
  // A thread that has no id yet appears in the prompt as 0.
  prompt += std::to_string(thread.id.value_or(0));
  prompt += fmt::format("\n- status: {}", as_str(thread.status));
  prompt += fmt::format("\n- concept_id: {}", concept_snapshot.concept_id.as_str());
  prompt += fmt::format("\n- concept_name: {}", concept_snapshot.name);
  prompt += fmt::format("\n- concept_description: {}", concept_snapshot.description.value_or(""));
  prompt += fmt::format("\n- latest_user_reply_explicitly_defers_apply: {}", defers ? "yes" : "no");
  prompt += fmt::format("\n- latest_user_reply_explicitly_requests_web_research: {}", web ? "yes" : "no");
  prompt += "\n- current_wiki_body:\n";
  prompt += concept_snapshot.current_body;
  prompt += "\n- transcript:\n";
  prompt += transcript;
  prompt += '\n';
  return prompt;
}

// The kind is read first because it decides which other members are required. Once the text has
// parsed, members not asked for are ignored: a "needs_user_reply" object that also carries
// "updated_body" still yields just the question.
std::expected<RevisionRequestResponse, std::string> read_revision_responder_payload(std::string_view answer) {
  auto parsed = shared::parse_json_strict(shared::trim_white_space(answer));
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const nlohmann::json& object = *parsed;
  if (!object.is_object()) return std::unexpected(std::string("expected a JSON object"));
  auto kind = string_member(object, "kind");
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind == "needs_user_reply") {
    auto question = string_member(object, "question");
    if (!question) return std::unexpected(std::move(question).error());
    return RevisionQuestion{std::move(*question)};
  }
  if (*kind != "ready_to_apply") {
    return std::unexpected(fmt::format("unknown variant `{}`, expected `needs_user_reply` or `ready_to_apply`", *kind));
  }
  RevisionProposal proposal;
  // Each name is paired with the field it fills, and the order fixes which fault is reported: if
  // both "rationale_summary" and "updated_body" are absent, the error names "rationale_summary".
  for (auto [name, target] : {std::pair{"applied_summary", &proposal.applied_summary},
                              std::pair{"rationale_summary", &proposal.rationale_summary},
                              std::pair{"updated_body", &proposal.updated_body}}) {
    auto value = string_member(object, name);
    if (!value) return std::unexpected(std::move(value).error());
    *target = std::move(*value);
  }
  auto proposed_by = string_member(object, "proposed_by");
  if (!proposed_by) return std::unexpected(std::move(proposed_by).error());
  if (*proposed_by == "user") {
    proposal.proposed_by = RevisionHandoffProposedBy::User;
  } else if (*proposed_by == "assistant") {
    proposal.proposed_by = RevisionHandoffProposedBy::Assistant;
  } else {
    return std::unexpected(fmt::format("unknown variant `{}`, expected `user` or `assistant`", *proposed_by));
  }
  return proposal;
}

shared::Result<RevisionRequestResponse> LlmRevisionRequestResponder::respond(
    const RevisionRequestThread& thread, const std::vector<StoredRevisionRequestMessage>& messages,
    const RevisionRequestConceptSnapshot& concept_snapshot) {
  llm::RespondRequest request;
  request.query = revision_request_prompt(thread, messages, concept_snapshot, locale_);
  // The single tool entry serves to tell the model not to ask for tools; below, nothing but the
  // answer text is read from the reply.
  request.available_tools.push_back(
      llm::LlmToolDefinition{"no_tools", "Do not request tools for revision request processing."});
  request.workspace_schema_prompt = schema_prompt_;
  // This is the same test that fills the web research line of the prompt, so what the model is
  // told and what the provider is allowed to do agree.
  request.allow_web_research = latest_user_reply_explicitly_requests_web_research(messages);
  request.locale = locale_;
  auto answer = provider_->respond(request);
  if (!answer) {
    return std::unexpected(llm::provider_domain_error(answer.error(), "revision request responder failed"));
  }
  auto payload = read_revision_responder_payload(answer->answer_text);
  // A reply that breaks the contract becomes an Infrastructure error carrying the reader's
  // description. Blank texts are not refused at this point; for a proposal, pending_handoff does
  // that when the handoff is built.
  if (!payload) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("revision request responder returned invalid JSON payload: {}", payload.error())));
  }
  return std::move(*payload);
}

}  // namespace qv::revision
