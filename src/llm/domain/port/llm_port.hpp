#pragma once

// The language-model port: the only way the rest of the program talks to a
// language model. Adapters (the Claude Messages API, the OpenAI Responses API,
// the two command-line tools) implement LlmProvider; those that can stream an
// answer implement LlmStreamingResponder as well. Every operation blocks its
// thread, so callers run them on workers or the blocking pool. Nothing here
// does I/O.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/domain/result.hpp"  // QV_TRY works for LlmResult too

namespace qv::llm {

enum class LlmProviderKind { ClaudeCodeCli, ClaudeApi, CodexCli, OpenAiApi, Mock };
enum class LlmTask { Extract, Summarize, Respond, JudgeDuplicates };
enum class LlmLocale { En, Ja, Es, Zh };
enum class LlmFinishReason { Completed, Cancelled, Failed };
enum class LlmMessageRole { System, User, Assistant };
enum class SurpriseLevel { High, Medium, Low };

// The texts of the stream events and of serialised records: "claudeApi", "judgeDuplicates", "completed".
std::string_view json_text(LlmProviderKind kind);
std::string_view json_text(LlmTask task);
std::string_view json_text(LlmFinishReason reason);
// "system", "user", "assistant": how a message role is written into prompts.
std::string_view json_text(LlmMessageRole role);
// The variant names ("ClaudeApi", "JudgeDuplicates", "Ja"), which people see in
// error texts and diagnostic lines.
std::string_view variant_name(LlmProviderKind kind);
std::string_view variant_name(LlmTask task);
std::string_view variant_name(LlmLocale locale);
std::string_view variant_name(LlmFinishReason reason);
// The language that human-facing text is written in: "English", "Japanese",
// "Spanish", "Simplified Chinese".
std::string_view language_name(LlmLocale locale);

struct LlmUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t total_tokens = 0;
  friend bool operator==(const LlmUsage&, const LlmUsage&) = default;
};

// The two counts and their sum, saturating at the largest 32-bit count.
LlmUsage usage_from_counts(std::uint32_t input_tokens, std::uint32_t output_tokens);

// The error of every port operation. Four kinds name the provider they come from.
class LlmProviderError {
 public:
  enum class Kind {
    Validation,
    Unavailable,
    AuthenticationRequired,
    ExecutionFailed,
    InvalidResponse,
    StreamTransport
  };

  static LlmProviderError validation(std::string message);
  static LlmProviderError unavailable(LlmProviderKind provider, std::string message);
  static LlmProviderError authentication_required(LlmProviderKind provider, std::string message);
  static LlmProviderError execution_failed(LlmProviderKind provider, std::string message);
  static LlmProviderError invalid_response(LlmProviderKind provider, std::string message);
  static LlmProviderError stream_transport(std::string message);

  // What the service said of a failed call, where it said something a user
  // can act on: it limits the rate of calls, it is overloaded, it failed, it
  // cut the answer at its length limit (a shorter input may pass), or the
  // model declined to answer.
  enum class ServiceState { Unstated, RateLimited, Overloaded, Failed, AnswerCut, Declined };
  LlmProviderError with_service_state(ServiceState state) && {
    service_state_ = state;
    return std::move(*this);
  }
  ServiceState service_state() const noexcept { return service_state_; }
  // The wait a rate-limited service asked for (its retry-after), in whole seconds.
  LlmProviderError with_retry_after(std::optional<std::uint32_t> seconds) && {
    retry_after_seconds_ = seconds;
    return std::move(*this);
  }
  const std::optional<std::uint32_t>& retry_after_seconds() const noexcept { return retry_after_seconds_; }

  Kind kind() const noexcept { return kind_; }
  // Meaningful for the four kinds that name a provider.
  LlmProviderKind provider() const noexcept { return provider_; }
  const std::string& message() const noexcept { return message_; }

  // "validation error: {}", "provider `ClaudeApi` is unavailable: {}",
  // "provider `{}` requires authentication: {}", "provider `{}` execution failed: {}",
  // "provider `{}` returned an invalid response: {}", "stream transport failed: {}".
  std::string display() const;

  friend bool operator==(const LlmProviderError&, const LlmProviderError&) = default;

 private:
  LlmProviderError(Kind kind, LlmProviderKind provider, std::string message)
      : kind_(kind), provider_(provider), message_(std::move(message)) {}
  Kind kind_;
  LlmProviderKind provider_;
  std::string message_;
  ServiceState service_state_ = ServiceState::Unstated;
  std::optional<std::uint32_t> retry_after_seconds_;
};

template <class T>
using LlmResult = std::expected<T, LlmProviderError>;

// The error code a failure of the port answers with, by its kind and what the
// service said, never by its text: "provider.rate_limited" (with the wait the
// service asked for, "provider.rate_limited.wait_20s", when it named one),
// "provider.overloaded", "provider.service_failed", "provider.answer_cut",
// "provider.declined", "provider.request_failed",
// "provider.invalid_response", "provider.unavailable", "auth.provider.required",
// a validation code, or "infrastructure.unexpected".
std::string provider_error_code(const LlmProviderError& error);
// The failure as an application error: a validation failure stays one, any
// other carries the code of its kind (provider_error_code), so that no reading
// of its text (a transport's "failed to read …") can name another cause. The
// message is the failure's display, after `context` and ": " when one is given.
shared::DomainError provider_domain_error(const LlmProviderError& error, std::string_view context = {});
// The words a failure's detail starts with for what the service said ("rate
// limited by the service", "the service is overloaded", "the service failed",
// "the answer was cut at the length limit", "the model declined"); none for
// Unstated.
std::string_view service_state_words(LlmProviderError::ServiceState state);

// Requests.

struct LlmSourceDocument {
  std::string source_id;
  std::string source_type;
  std::optional<std::string> title;
  std::string content;
};

struct LlmConceptSummary {
  std::string concept_id;
  std::string name;
  std::string description;
};

struct LlmPendingAnnotation {
  std::int64_t annotation_id = 0;
  std::string concept_id;
  std::string text;
};

struct ExtractConceptsRequest {
  LlmSourceDocument source;
  std::vector<LlmConceptSummary> existing_concepts;
  std::vector<LlmPendingAnnotation> pending_annotations;
  std::optional<std::string> workspace_schema_prompt;
  LlmLocale locale = LlmLocale::En;
};

struct SummarizeTextRequest {
  LlmSourceDocument source;
  LlmLocale locale = LlmLocale::En;
};

// What a summary prompt carries of its source, in bytes of UTF-8 text: a
// captured page can be many megabytes, which no service takes in one request,
// and its opening is what a summary is made from.
inline constexpr std::size_t kSummarySourceByteLimit = 128 * 1024;

// The source's content within kSummarySourceByteLimit: the whole when it fits,
// else cut after its last line end that fits (at a character boundary when no
// line end does).
std::string_view summary_source_within_budget(std::string_view content);

struct LlmMessage {
  LlmMessageRole role = LlmMessageRole::User;
  std::string content;
};

struct LlmDialogueContext {
  std::string core_text;
  std::vector<std::string> related_wiki_texts;
  std::vector<std::string> mentioned_source_texts;
  std::uint32_t token_count = 0;
};

struct LlmToolDefinition {
  std::string name;
  std::string description;
};

struct RespondRequest {
  std::string query;
  std::vector<std::string> mentioned_concept_ids;
  std::vector<LlmMessage> messages;
  LlmDialogueContext context;
  std::vector<LlmToolDefinition> available_tools;
  // The provider's own session to resume, for a provider that keeps one; the
  // API adapters use it only as the label of their log lines.
  std::optional<std::string> resume_session_id;
  std::optional<std::string> workspace_schema_prompt;
  bool allow_web_research = false;
  LlmLocale locale = LlmLocale::En;
};

struct LlmDuplicateJudgementConcept {
  std::string concept_id;
  std::string name;
  std::string level;
  std::vector<std::string> tags;
  std::optional<std::string> description;
};

struct LlmDuplicateJudgementCandidate {
  std::string concept_id_a;
  std::string concept_id_b;
  LlmDuplicateJudgementConcept concept_a;
  LlmDuplicateJudgementConcept concept_b;
  double similarity = 0.0;
};

struct JudgeDuplicateCandidatesRequest {
  std::vector<LlmDuplicateJudgementCandidate> candidates;
  std::optional<std::string> workspace_schema_prompt;
  LlmLocale locale = LlmLocale::En;
};

// Answers.

struct LlmCitation {
  std::string source_id;
  std::string quote;
  friend bool operator==(const LlmCitation&, const LlmCitation&) = default;
};

struct LlmCustomSection {
  std::string heading;
  std::string body;
  friend bool operator==(const LlmCustomSection&, const LlmCustomSection&) = default;
};

struct LlmExtractedConcept {
  std::string concept_id;
  std::string name;
  std::string level;
  std::optional<std::string> standalone_reason;
  std::string definition;
  std::string context_description;
  std::vector<LlmCitation> citations;
  std::vector<std::string> tags;
  SurpriseLevel surprise = SurpriseLevel::Medium;
  std::vector<LlmCustomSection> custom_sections;
  friend bool operator==(const LlmExtractedConcept&, const LlmExtractedConcept&) = default;
};

struct LlmUpdatedConcept {
  std::string concept_id;
  std::optional<std::string> level;
  std::string history_description;
  std::vector<LlmCitation> new_citations;
  friend bool operator==(const LlmUpdatedConcept&, const LlmUpdatedConcept&) = default;
};

struct LlmFoldedExample {
  std::string parent_concept_id;
  std::string summary;
  std::string evidence;
  LlmCitation source_citation;
  friend bool operator==(const LlmFoldedExample&, const LlmFoldedExample&) = default;
};

struct LlmConceptLink {
  std::string from_concept_id;
  std::string to_concept_id;
  std::string reason;
  friend bool operator==(const LlmConceptLink&, const LlmConceptLink&) = default;
};

struct LlmConceptRelationship {
  std::string from_concept_id;
  std::string to_concept_id;
  std::string relation_type;
  std::optional<double> confidence;
  std::string source_evidence;
  friend bool operator==(const LlmConceptRelationship&, const LlmConceptRelationship&) = default;
};

struct LlmDuplicateCandidate {
  std::string concept_id_a;
  std::string concept_id_b;
  double confidence = 0.0;
  friend bool operator==(const LlmDuplicateCandidate&, const LlmDuplicateCandidate&) = default;
};

struct ExtractConceptsResponse {
  std::vector<LlmExtractedConcept> concepts;
  std::vector<LlmUpdatedConcept> updated_concepts;
  std::vector<LlmFoldedExample> folded_examples;
  std::vector<LlmConceptLink> links;
  std::vector<LlmConceptRelationship> relationships;
  std::vector<LlmDuplicateCandidate> duplicate_candidates;
  std::vector<std::int64_t> resolved_annotation_ids;
  friend bool operator==(const ExtractConceptsResponse&, const ExtractConceptsResponse&) = default;
};

struct SummarizeTextResponse {
  std::string summary;
  std::optional<std::string> title;
  friend bool operator==(const SummarizeTextResponse&, const SummarizeTextResponse&) = default;
};

struct LlmToolCallRequest {
  std::string tool_name;
  std::string arguments_json;
  friend bool operator==(const LlmToolCallRequest&, const LlmToolCallRequest&) = default;
};

struct RespondResponse {
  std::string answer_text;
  std::vector<std::string> referenced_concept_ids;
  std::vector<LlmToolCallRequest> requested_tools;
  std::optional<LlmUsage> usage;
  LlmFinishReason finish_reason = LlmFinishReason::Completed;
  friend bool operator==(const RespondResponse&, const RespondResponse&) = default;
};

struct LlmDuplicateJudgement {
  std::string concept_id_a;
  std::string concept_id_b;
  bool is_duplicate = false;
  double confidence = 0.0;
  std::string reason;
  friend bool operator==(const LlmDuplicateJudgement&, const LlmDuplicateJudgement&) = default;
};

struct JudgeDuplicateCandidatesResponse {
  std::vector<LlmDuplicateJudgement> judgements;
  friend bool operator==(const JudgeDuplicateCandidatesResponse&, const JudgeDuplicateCandidatesResponse&) = default;
};

// What a streaming responder reports while it answers.
struct LlmStreamStarted {
  LlmProviderKind provider;
  LlmTask task;
  friend bool operator==(const LlmStreamStarted&, const LlmStreamStarted&) = default;
};
struct LlmStreamTextDelta {
  std::string text;
  friend bool operator==(const LlmStreamTextDelta&, const LlmStreamTextDelta&) = default;
};
struct LlmStreamFinished {
  LlmFinishReason finish_reason = LlmFinishReason::Completed;
  std::optional<LlmUsage> usage;
  friend bool operator==(const LlmStreamFinished&, const LlmStreamFinished&) = default;
};
struct LlmStreamError {
  std::string message;
  friend bool operator==(const LlmStreamError&, const LlmStreamError&) = default;
};
using LlmStreamEvent = std::variant<LlmStreamStarted, LlmStreamTextDelta, LlmStreamFinished, LlmStreamError>;

// The requests and answers of the generic execute operation (no duplicate judgement).
using LlmTaskRequest = std::variant<ExtractConceptsRequest, SummarizeTextRequest, RespondRequest>;
using LlmTaskAnswer = std::variant<ExtractConceptsResponse, SummarizeTextResponse, RespondResponse>;
struct LlmTaskResponse {
  LlmProviderKind provider;
  LlmTaskAnswer answer;
};

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;
  virtual LlmProviderKind provider_kind() const = 0;
  virtual LlmResult<ExtractConceptsResponse> extract(const ExtractConceptsRequest& request) = 0;
  virtual LlmResult<SummarizeTextResponse> summarize(const SummarizeTextRequest& request) = 0;
  virtual LlmResult<RespondResponse> respond(const RespondRequest& request) = 0;
  // Unless overridden: Unavailable "duplicate judgement is not implemented for this provider".
  virtual LlmResult<JudgeDuplicateCandidatesResponse> judge_duplicates(const JudgeDuplicateCandidatesRequest& request);
  // Calls the operation the request names and tags its answer with provider_kind().
  virtual LlmResult<LlmTaskResponse> execute(const LlmTaskRequest& request);
};

class LlmStreamEventSink {
 public:
  virtual ~LlmStreamEventSink() = default;
  // An error means the event did not reach its destination.
  virtual LlmResult<void> send(LlmStreamEvent event) = 0;
};

class LlmStreamingResponder : public LlmProvider {
 public:
  // Answers like respond while sending Started, the text deltas and Finished to
  // the sink. Returns the provider's own session id when it keeps one. A sink
  // error ends the call with that error.
  virtual LlmResult<std::optional<std::string>> stream_respond(const RespondRequest& request,
                                                               LlmStreamEventSink& sink) = 0;
};

}  // namespace qv::llm
