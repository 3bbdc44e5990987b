#pragma once

// One dialogue turn: the query checked, the session opened or created, the
// context assembled under its budgets, the model asked (with up to three rounds
// of wiki_search), the referenced ids kept to what the model was shown, the
// exchange persisted and the provider's own session id remembered.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialogue/domain/port.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "llm/domain/port/llm_port.hpp"
#include "scoring/domain/port.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::dialogue {

inline constexpr std::size_t kRecentExchangeLimit = 12;
inline constexpr std::size_t kMentionedSourceLimit = 5;
inline constexpr std::int64_t kMentionedSourceBudgetChars = 24000;
inline constexpr std::int64_t kMentionedSourceBodyChars = 12000;
inline constexpr std::size_t kWikiSearchHitLimit = 3;
inline constexpr std::uint64_t kMaxToolTurns = 3;
inline constexpr std::string_view kWikiSearchToolName = "wiki_search";
// What one turn's prompt may carry, in bytes of UTF-8 text: the core pages, the
// related pages (mentioned and found) and the past exchanges each have a budget,
// and one page or one past message a share of it. A longer text is cut at its
// last section boundary that fits and says how much was left out; a page whose
// header alone does not fit what is left is not shown.
inline constexpr std::size_t kCoreContextBytes = 64 * 1024;
inline constexpr std::size_t kRelatedContextBytes = 48 * 1024;
inline constexpr std::size_t kContextPageBytes = 16 * 1024;
inline constexpr std::size_t kHistoryBytes = 64 * 1024;
inline constexpr std::size_t kHistoryMessageBytes = 16 * 1024;
// The longest question a turn takes: it is sent whole and rides in later
// turns' history, whose share of one message is the same.
inline constexpr std::size_t kMaxQueryBytes = kHistoryMessageBytes;
// The longest answer a session keeps; a longer one fails the turn.
inline constexpr std::size_t kMaxStoredAnswerBytes = 1024 * 1024;

struct MentionedSourceDocument {
  std::string source_id;
  std::string source_type;
  std::string title;
  std::string file_path;
  std::string body;
};

struct DialogueResponderOutput {
  std::string answer_text;
  std::vector<std::string> referenced_concept_ids;
  std::vector<llm::LlmToolCallRequest> requested_tools;
  std::optional<llm::LlmUsage> usage;
  llm::LlmFinishReason finish_reason = llm::LlmFinishReason::Completed;
  std::optional<std::string> provider_session_id;
  llm::LlmProviderKind provider_kind = llm::LlmProviderKind::Mock;
};

struct NewDialogueExchange {
  std::string session_id;
  std::string query_text;
  std::string answer_text;
  std::vector<shared::ConceptId> referenced_concept_ids;
  shared::Timestamp asked_at;
};

struct PersistedDialogueExchange {
  std::int64_t exchange_id = 0;
  std::int64_t exchange_index = 0;
};

class DialogueResponder {
 public:
  virtual ~DialogueResponder() = default;
  virtual shared::Result<DialogueResponderOutput> respond(const llm::RespondRequest& request,
                                                          llm::LlmStreamEventSink& sink) = 0;
};

class DialogueHistoryWriter {
 public:
  virtual ~DialogueHistoryWriter() = default;
  // The exchange at the session's next index and the uses of its referenced
  // concepts, in one transaction.
  virtual shared::Result<PersistedDialogueExchange> persist(const NewDialogueExchange& exchange) const = 0;
};

class MentionedSourceRepository {
 public:
  virtual ~MentionedSourceRepository() = default;
  // Nothing when the id names no note.
  virtual shared::Result<std::optional<MentionedSourceDocument>> find_by_source_id(
      std::string_view source_id) const = 0;
};

struct HandleDialogueQueryRequest {
  std::string query;
  std::vector<std::string> mentioned_concept_ids;
  std::vector<std::string> mentioned_source_ids;
  std::optional<std::string> session_id;
  std::optional<std::string> workspace_schema_prompt;
  shared::Timestamp now;
  llm::LlmLocale locale = llm::LlmLocale::En;
};

struct DialogueTurnPorts {
  const SessionRepository& sessions;
  const scoring::ConceptScoreRepository& scores;
  const knowledge::ConceptWikiRepository& wiki;
  const MentionedSourceRepository& mentioned_sources;
  const DialogueHistoryWriter& history;
  std::uint32_t incremental_ingest_threshold = 10;
  llm::LlmProviderKind provider_kind = llm::LlmProviderKind::Mock;
  // Whether the selected provider keeps its own session (then no history is
  // sent, its remembered session id is).
  bool provider_keeps_native_session = false;
};

struct DialogueContextSnapshot {
  std::vector<std::string> core_concept_ids;
  std::vector<std::string> related_concept_ids;
};

struct HandleDialogueQueryResult {
  std::string session_id;
  std::string answer_text;
  std::vector<std::string> referenced_concept_ids;
  DialogueContextSnapshot context;
  std::uint64_t tool_turns = 0;
  std::uint32_t token_count = 0;
  std::optional<std::string> session_title;
  std::optional<llm::LlmUsage> usage;
  std::int64_t exchange_id = 0;
  std::int64_t exchange_index = 0;
  bool incremental_ingest_due = false;
  llm::LlmFinishReason finish_reason = llm::LlmFinishReason::Completed;
  llm::LlmProviderKind provider_kind = llm::LlmProviderKind::Mock;
};

shared::Result<HandleDialogueQueryResult> handle_dialogue_query(DialogueResponder& responder,
                                                                const DialogueTurnPorts& ports,
                                                                HandleDialogueQueryRequest request,
                                                                llm::LlmStreamEventSink& sink);

// The query's words joined by single spaces, cut to 79 characters and "…" when longer than 80.
std::string default_session_title(std::string_view query);
std::string render_context_concept(const knowledge::StoredConceptWiki& page);
// The page as render_context_concept writes it, within max_bytes: the body cut
// at a section boundary when the whole does not fit; nothing when even the
// header does not.
std::optional<std::string> render_context_concept_within(const knowledge::StoredConceptWiki& page,
                                                         std::size_t max_bytes);

// The longest start of the text of at most max_bytes that ends where a line
// starting with '#' begins, or failing that at a blank line, a line end or a
// character boundary; the whole text when it fits.
std::string_view cut_at_section_boundary(std::string_view text, std::size_t max_bytes);
// The text within max_bytes, cut as above, with a note of how many bytes were left out.
std::string bounded_text(std::string_view text, std::size_t max_bytes);
// The answer's ids that are well formed, not repeated and among the pages shown.
std::vector<shared::ConceptId> normalize_referenced_concepts(
    const std::map<std::string, knowledge::StoredConceptWiki, std::less<>>& known_pages,
    const std::vector<std::string>& referenced_ids);
shared::Result<ConversationSessionRecord> persist_provider_native_session(
    const SessionRepository& sessions, ConversationSessionRecord session,
    const std::optional<std::string>& provider_session_id, shared::Timestamp now);

// The first count characters of the text and how many were left out.
struct CharacterPrefix {
  std::string_view text;
  std::int64_t omitted = 0;
};
CharacterPrefix character_prefix(std::string_view text, std::int64_t count);

}  // namespace qv::dialogue
