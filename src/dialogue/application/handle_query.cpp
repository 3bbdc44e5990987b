/*
 * Runs one turn of a conversation: checks the query, opens or creates the session, gathers wiki
 * pages, source notes and past exchanges within fixed budgets, asks the responder until it needs
 * no more wiki searches, and stores the exchange. The known pages tie the steps together: the
 * context fills them, search hits join them, and ids the answer refers to are dropped unless they
 * are among them. When a step fails the turn ends; a session created or titled by then stays
 * stored, while the exchange is stored only after a complete answer of allowed size.
 */
#include "dialogue/application/handle_query.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/write_limits.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::dialogue {

namespace {

using shared::DomainError;
using shared::Result;

using KnownPages = std::map<std::string, knowledge::StoredConceptWiki, std::less<>>;

// The field names and the range told to the model are those that parse_wiki_search_arguments
// accepts and wiki_search_limit clamps to, so the three change together.
constexpr std::string_view kWikiSearchDescription =
    R"(Search stored wiki pages. argumentsJson must be {"query":"...","limit":1..5}.)";

bool starts_with_white_space(std::string_view text) {
  return !text.empty() && shared::trim_start_white_space(text).size() != text.size();
}

// The pieces of the text between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text, std::size_t max_words) {
  std::vector<std::string_view> words;
  std::string_view rest = shared::trim_start_white_space(text);
  // rest starts with something other than white space here, so each piece has at least one
  // character and the loop moves on. The walk passes over the first code point and stops at the
  // first white space; without one, end stays at the size and the piece is the whole rest. The
  // pieces are views, so text must outlive them.
  while (!rest.empty() && words.size() < max_words) {
    std::size_t end = rest.size();
    shared::for_each_code_point(rest, [&](const shared::CodePoint& point) {
      if (point.start > 0 && starts_with_white_space(rest.substr(point.start, point.end - point.start))) {
        end = point.start;
        return false;
      }
      return true;
    });
    words.push_back(rest.substr(0, end));
    rest = shared::trim_start_white_space(rest.substr(end));
  }
  return words;
}

std::string join(const std::vector<std::string_view>& pieces, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += separator;
    text += pieces[i];
  }
  return text;
}

// Keeps the first of equal ids in the given order. Repeats do not use up the limit: a, a, b with
// limit 2 gives a, b.
template <class Ids>
std::vector<std::string> deduplicated(const Ids& ids, std::size_t limit) {
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (const auto& id : ids) {
    if (kept.size() >= limit) break;
    if (seen.insert(id).second) kept.push_back(id);
  }
  return kept;
}

// The parsed arguments of one wiki_search call.
struct WikiSearchArguments {
  std::string query;
  std::optional<std::uint64_t> limit;
};

Result<WikiSearchArguments> parse_wiki_search_arguments(std::string_view arguments_json) {
  const auto invalid = [](std::string_view detail) {
    return DomainError::validation(fmt::format("wiki_search arguments_json must be valid JSON: {}", detail));
  };
  auto parsed = shared::parse_json_strict(arguments_json);
  if (!parsed) return std::unexpected(invalid(parsed.error()));
  nlohmann::json value = std::move(*parsed);
  if (!value.is_object()) return std::unexpected(invalid("expected an object"));
  WikiSearchArguments arguments;
  // Tells a missing query from an empty one; an empty or blank query passes here and is refused in
  // answer_with_tools after trimming.
  bool has_query = false;
  for (const auto& [key, member] : value.items()) {
    if (key == "query") {
      if (!member.is_string()) return std::unexpected(invalid("`query` must be a string"));
      arguments.query = member.get<std::string>();
      has_query = true;
    } else if (key == "limit") {
      if (member.is_null()) continue;
      // 3 passes, -1 and 3.0 do not. Zero and large values are accepted here and clamped by
      // wiki_search_limit.
      if (!member.is_number_unsigned() && !(member.is_number_integer() && member.get<std::int64_t>() >= 0)) {
        return std::unexpected(invalid("`limit` must be an unsigned integer"));
      }
      arguments.limit = member.get<std::uint64_t>();
    } else {
      return std::unexpected(invalid(fmt::format("unknown field `{}`, expected `query` or `limit`", key)));
    }
  }
  if (!has_query) return std::unexpected(invalid("missing field `query`"));
  return arguments;
}

// Out-of-range values are pulled in and not refused: none gives 3, 0 gives 1, 9 gives 5.
std::size_t wiki_search_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return 3;
  if (*limit == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*limit, 5));
}

// The excerpt is the first 24 words of the body joined by single spaces, so line breaks in the
// body cannot break the list layout.
std::string wiki_search_result(std::string_view query, const std::vector<knowledge::StoredConceptWiki>& hits) {
  if (hits.empty()) return fmt::format("tool result: wiki_search\nquery: {}\nresults: []", query);
  std::string text = fmt::format("tool result: wiki_search\nquery: {}\nresults:", query);
  for (const auto& hit : hits) {
    text += fmt::format("\n- id: {}\n  name: {}\n  description: {}\n  excerpt: {}", hit.id().as_str(), hit.name(),
                        hit.description().value_or(""), join(split_white_space(hit.body(), 24), " "));
  }
  return text;
}

// The text of one mentioned note within what is left of the budget.
std::string mentioned_source_text(const MentionedSourceDocument& document, std::int64_t remaining) {
  const std::string header = fmt::format("source_id: {}\nsource_type: {}\ntitle: {}\nfile_path: {}\nbody:\n",
                                         document.source_id, document.source_type, document.title, document.file_path);
  const auto header_chars = shared::count_scalar_values(header);
  // A header that fills the budget by itself is cut to it and the body is left out, so the room
  // for a body below is at least 1.
  if (header_chars >= remaining) return std::string(character_prefix(header, remaining).text);
  const auto body_limit = std::min(remaining - header_chars, kMentionedSourceBodyChars);
  const auto body = character_prefix(document.body, body_limit);
  std::string text = header;
  text += shared::trim_end_white_space(body.text);
  // The note is not counted in the limit, so the text can run past remaining by the note's length;
  // the caller therefore tests whether its budget is reached or passed.
  if (body.omitted > 0) text += fmt::format("\n\n[omitted {} chars due to context limit]", body.omitted);
  return text;
}

// Assumes four characters a token and rounds up: 10 characters give (10 + 3) / 4 = 3. The query
// and the past exchanges are not part of the count.
std::uint32_t estimate_tokens(const std::string& core_text, const std::vector<std::string>& related,
                              const std::vector<std::string>& sources) {
  std::uint64_t chars = static_cast<std::uint64_t>(shared::count_scalar_values(core_text));
  for (const auto& text : related) chars += static_cast<std::uint64_t>(shared::count_scalar_values(text));
  for (const auto& text : sources) chars += static_cast<std::uint64_t>(shared::count_scalar_values(text));
  const std::uint64_t tokens = (chars + 3) / 4;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(tokens, std::numeric_limits<std::uint32_t>::max()));
}

// A page of the context that does not parse (edited by hand into a broken
// state) is left out with one line on standard error instead of failing the
// turn; a page that cannot be read still fails it. True when it is left out.
bool left_out(const Result<std::optional<knowledge::StoredConceptWiki>>& read, std::string_view id) {
  // Only a validation error is swallowed. For other errors this gives false, and the QV_TRY that
  // follows at the callers ends the turn, so the call has to come before the result is moved from.
  if (read || !read.error().is_validation()) return false;
  shared::report("[dialogue] left out wiki/{}.md: {}", id, read.error().message());
  return true;
}

}  // namespace

// Cuts by code points, not bytes, and walks on to the end of the text to count what was left out.
// "héllo" with count 2 gives "hé", cut at byte 3, with 3 omitted. A count of zero or less gives an
// empty prefix and the full length as omitted.
CharacterPrefix character_prefix(std::string_view text, std::int64_t count) {
  if (count <= 0) return {text.substr(0, 0), shared::count_scalar_values(text)};
  std::int64_t taken = 0;
  std::size_t end = text.size();
  std::int64_t omitted = 0;
  shared::for_each_code_point(text, [&](const shared::CodePoint& point) {
    if (taken == count) {
      if (end == text.size()) end = point.start;
      ++omitted;
      return true;
    }
    ++taken;
    return true;
  });
  return {text.substr(0, end), omitted};
}

// Runs of white space become single spaces before counting, so line breaks do not reach the title.
// Up to 80 characters stay whole; 81 become 79 plus the ellipsis, 80 again.
std::string default_session_title(std::string_view query) {
  const std::string joined = join(split_white_space(query, std::numeric_limits<std::size_t>::max()), " ");
  if (shared::count_scalar_values(joined) <= 80) return joined;
  return std::string(character_prefix(joined, 79).text) + "\u2026";
}

namespace {

std::string context_concept_header(const knowledge::StoredConceptWiki& page) {
  std::vector<std::string_view> tags(page.tags().begin(), page.tags().end());
  return fmt::format("id: {}\nname: {}\ndescription: {}\nsurprise: {}\ntags: {}\nbody:\n", page.id().as_str(),
                     page.name(), page.description().value_or(""), page.surprise(), join(tags, ", "));
}

// How a cut text says what it left out; the longest such note.
std::string omitted_note(std::size_t bytes) {
  return fmt::format("\n\n[omitted {} bytes due to context limit]", bytes);
}
// The fixed words take 39 bytes and a 64-bit count at most 20 digits, 59 together, so the reserve
// is large enough for any size; a longer wording needs a new sum.
constexpr std::size_t kOmittedNoteBytes = 64;

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

// Prefers a structural break to a full window, so the result can be much shorter than max_bytes.
// The tests for at > 0 rule out an empty cut, and at + 1 keeps the line end before the break: with
// 7 bytes, "a\n\nb\n\ncd" is cut to "a\n\nb\n".
std::string_view cut_at_section_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out; while it is a continuation byte the cut would split a
  // character. A leading two-byte character with max_bytes 1 therefore moves end back to 0.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation_byte(text[end])) --end;
  const std::string_view window = text.substr(0, end);
  // A heading that starts a line, then a blank line, then any line end.
  if (const auto at = window.rfind("\n#"); at != std::string_view::npos && at > 0) return window.substr(0, at + 1);
  if (const auto at = window.rfind("\n\n"); at != std::string_view::npos && at > 0) return window.substr(0, at + 1);
  if (const auto at = window.rfind('\n'); at != std::string_view::npos && at > 0) return window.substr(0, at + 1);
  return window;
}

// The note's room is taken off before cutting, so the result stays within max_bytes from 64 up:
// with a limit of 1000, at most 936 bytes of a longer text are kept. Under 64 nothing of a longer
// text is kept, and the note alone may exceed the limit. The note counts from the cut, not from
// the trimmed end.
std::string bounded_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::size_t room = max_bytes > kOmittedNoteBytes ? max_bytes - kOmittedNoteBytes : 0;
  const std::string_view kept = cut_at_section_boundary(text, room);
  std::string out(shared::trim_end_white_space(kept));
  out += omitted_note(text.size() - kept.size());
  return out;
}

std::string render_context_concept(const knowledge::StoredConceptWiki& page) {
  return context_concept_header(page) + std::string(shared::trim_end_white_space(page.body()));
}

std::optional<std::string> render_context_concept_within(const knowledge::StoredConceptWiki& page,
                                                         std::size_t max_bytes) {
  std::string text = context_concept_header(page);
  // Leaves at least 64 bytes for bounded_text, so max_bytes - text.size() cannot wrap and the
  // result stays within max_bytes. A header that does not fit gives no page rather than a cut
  // header.
  if (text.size() + kOmittedNoteBytes > max_bytes) return std::nullopt;
  text += bounded_text(shared::trim_end_white_space(page.body()), max_bytes - text.size());
  return text;
}

// Keeps the order of the answer. Malformed, repeated and unknown ids are dropped without an error,
// so an id the model made up does not become a stored reference.
std::vector<shared::ConceptId> normalize_referenced_concepts(const KnownPages& known_pages,
                                                             const std::vector<std::string>& referenced_ids) {
  std::vector<shared::ConceptId> kept;
  std::set<std::string, std::less<>> seen;
  for (const auto& id : referenced_ids) {
    auto concept_id = shared::ConceptId::try_new(id);
    if (!concept_id) continue;
    if (!seen.insert(id).second) continue;
    if (!known_pages.contains(id)) continue;
    kept.push_back(std::move(*concept_id));
  }
  return kept;
}

Result<ConversationSessionRecord> persist_provider_native_session(const SessionRepository& sessions,
                                                                  ConversationSessionRecord session,
                                                                  const std::optional<std::string>& provider_session_id,
                                                                  shared::Timestamp now) {
  if (!provider_session_id) return session;
  const auto found = session.provider_native_sessions.find(ProviderSessionKind::ClaudeCodeCli);
  // An unchanged id needs no write, and updated_at then stays as it was.
  if (found != session.provider_native_sessions.end() && found->second == *provider_session_id) return session;
  session.provider_native_sessions[ProviderSessionKind::ClaudeCodeCli] = *provider_session_id;
  session.updated_at = now;
  QV_TRY(sessions.save_session(session));
  return session;
}

namespace {

// The session of a turn: created, or the caller's, with its newest exchanges.
struct TurnSession {
  ConversationSessionRecord record;
  std::int64_t ingested_before = -1;
  std::vector<ExchangeRecord> recent;
};

Result<TurnSession> open_turn_session(const DialogueTurnPorts& ports, const HandleDialogueQueryRequest& request,
                                      const std::string& query) {
  TurnSession turn;
  ConversationSessionRecord& session = turn.record;
  if (!request.session_id) {
    session = ConversationSessionRecord{
        shared::new_uuid_v4(), default_session_title(query), {}, -1, request.now, request.now};
    // Stored before the responder is asked, so the exchange has its session to refer to; it stays
    // if the turn fails later.
    QV_TRY(ports.sessions.save_session(session));
  } else {
    auto found = QV_TRY(ports.sessions.find_session(*request.session_id));
    if (!found) {
      return std::unexpected(
          DomainError::validation(fmt::format("conversation session '{}' was not found", *request.session_id)));
    }
    session = std::move(*found);
  }
  turn.ingested_before = session.last_ingested_exchange_index;

  turn.recent = QV_TRY(ports.sessions.list_recent_exchanges(session.id, kRecentExchangeLimit));
  // For a stored session that has neither exchanges nor a title; one created above already got its
  // title from the query.
  if (turn.recent.empty() && !session.title) {
    auto title = default_session_title(query);
    QV_TRY(ports.sessions.rename_session(session.id, title));
    session.title = std::move(title);
  }
  return turn;
}

// What a turn puts in front of the model: every page shown (the allow-list of
// referenced ids), what the answer reports of them, and the context texts.
struct TurnContext {
  KnownPages known_pages;
  DialogueContextSnapshot snapshot;
  llm::LlmDialogueContext texts;
};

Result<TurnContext> gather_turn_context(const DialogueTurnPorts& ports, const std::string& query,
                                        const std::vector<std::string>& mentioned_concept_ids,
                                        const std::vector<std::string>& mentioned_source_ids) {
  TurnContext context;
  KnownPages& known_pages = context.known_pages;
  DialogueContextSnapshot& snapshot = context.snapshot;
  std::vector<std::string> core_texts;
  std::set<std::string, std::less<>> core_ids;
  std::size_t core_left = kCoreContextBytes;
  for (const auto& score : QV_TRY(ports.scores.list_core())) {
    const auto id = QV_TRY(shared::ConceptId::try_new(score.concept_id));
    auto found = ports.wiki.find_by_id(id);
    if (left_out(found, score.concept_id)) continue;
    auto page = QV_TRY(std::move(found));
    // A core score without a page ends the turn, whereas a mentioned concept without one is passed
    // over below.
    if (!page) {
      return std::unexpected(
          DomainError::infrastructure(fmt::format("core concept wiki '{}' is missing", score.concept_id)));
    }
    // The core comes in order of importance: what does not fit is left for the
    // model's wiki search.
    auto text = render_context_concept_within(*page, std::min(kContextPageBytes, core_left));
    // Stopping here, and not trying smaller pages, keeps a less important page from taking the
    // place of a more important one. Core pages not reached are not in core_ids, so a mention or a
    // search hit can still bring them in as related.
    if (!text) break;
    core_left -= std::min(core_left, text->size() + 2);  // and the blank line between two pages
    core_texts.push_back(std::move(*text));
    snapshot.core_concept_ids.push_back(score.concept_id);
    core_ids.insert(score.concept_id);
    known_pages.insert_or_assign(score.concept_id, std::move(*page));
  }

  std::vector<std::string> related_texts;
  std::set<std::string, std::less<>> handled;
  std::size_t related_left = kRelatedContextBytes;
  const auto add_related = [&](knowledge::StoredConceptWiki page) {
    auto text = render_context_concept_within(page, std::min(kContextPageBytes, related_left));
    // Skips this page only; a shorter one later may still fit.
    if (!text) return;
    related_left -= std::min(related_left, text->size());
    related_texts.push_back(std::move(*text));
    snapshot.related_concept_ids.push_back(page.id().as_str());
    known_pages.insert_or_assign(page.id().as_str(), std::move(page));
  };
  for (const auto& mentioned : mentioned_concept_ids) {
    // Marked before the lookup, so a repeat or a search hit of the same id is not tried again,
    // even if this page did not fit or did not parse.
    if (core_ids.contains(mentioned) || !handled.insert(mentioned).second) continue;
    const auto id = shared::ConceptId::try_new(mentioned);
    if (!id) continue;
    auto found = ports.wiki.find_by_id(*id);
    if (left_out(found, mentioned)) continue;
    if (auto page = QV_TRY(std::move(found))) add_related(std::move(*page));
  }
  const std::size_t related_limit = mentioned_concept_ids.size() + kWikiSearchHitLimit;
  for (auto& hit : QV_TRY(ports.wiki.search(query, kWikiSearchHitLimit))) {
    if (snapshot.related_concept_ids.size() >= related_limit) break;
    const std::string id = hit.id().as_str();
    if (core_ids.contains(id) || !handled.insert(id).second) continue;
    add_related(std::move(hit));
  }

  std::vector<std::string> source_texts;
  std::int64_t used = 0;
  for (const auto& source_id : mentioned_source_ids) {
    // Tested before the lookup, so mentioned_source_text gets a budget of at least 1. Sources that
    // are not found do not count towards the limit.
    if (used >= kMentionedSourceBudgetChars || source_texts.size() >= kMentionedSourceLimit) break;
    const auto document = QV_TRY(ports.mentioned_sources.find_by_source_id(source_id));
    if (!document) continue;
    auto text = mentioned_source_text(*document, kMentionedSourceBudgetChars - used);
    used += shared::count_scalar_values(text);
    source_texts.push_back(std::move(text));
  }

  std::string core_text;
  for (std::size_t i = 0; i < core_texts.size(); ++i) {
    if (i > 0) core_text += "\n\n";
    core_text += core_texts[i];
  }
  // Has to come before the texts are moved into the context.
  const auto token_count = estimate_tokens(core_text, related_texts, source_texts);
  context.texts = {std::move(core_text), std::move(related_texts), std::move(source_texts), token_count};
  return context;
}

// The past exchanges the model is given: the newest first, as many as the
// budget holds, each message cut to its share; then back into the order they
// were asked in.
std::vector<llm::LlmMessage> past_exchange_messages(const std::vector<ExchangeRecord>& recent) {
  std::vector<llm::LlmMessage> history;
  std::size_t history_left = kHistoryBytes;
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto exchange = recent.rbegin(); exchange != recent.rend(); ++exchange) {
    std::string asked = bounded_text(exchange->query_text, kHistoryMessageBytes);
    std::string answered = bounded_text(exchange->answer_text, kHistoryMessageBytes);
    const std::size_t size = asked.size() + answered.size();
    // Stops at the first exchange that does not fit, so the history has no gap between its oldest
    // and newest entry. The size is the one after cutting.
    if (size > history_left) break;
    history_left -= size;
    kept.emplace_back(std::move(asked), std::move(answered));
  }
  for (auto exchange = kept.rbegin(); exchange != kept.rend(); ++exchange) {
    history.push_back({llm::LlmMessageRole::User, std::move(exchange->first)});
    history.push_back({llm::LlmMessageRole::Assistant, std::move(exchange->second)});
  }
  return history;
}

struct TurnAnswer {
  DialogueResponderOutput output;
  // Rounds in which the responder asked for tools, not single searches.
  std::uint64_t tool_turns = 0;
};

// Asks the responder until it answers without a tool request; each wiki search
// it asks for is run, its hits join the known pages and the exchange the history.
Result<TurnAnswer> answer_with_tools(DialogueResponder& responder, const DialogueTurnPorts& ports,
                                     llm::RespondRequest& respond_request, std::vector<llm::LlmMessage> history,
                                     KnownPages& known_pages, llm::LlmStreamEventSink& sink) {
  TurnAnswer turn;
  DialogueResponderOutput& answer = turn.output;
  std::uint64_t& tool_turns = turn.tool_turns;
  while (true) {
    // Copied, not moved: history grows with each round and is sent whole again.
    respond_request.messages = history;
    // Each round replaces the answer, so text, usage and provider session id are those of the last
    // one.
    answer = QV_TRY(responder.respond(respond_request, sink));
    if (answer.requested_tools.empty()) break;
    // With a limit of N the responder is called at most N + 1 times, and the last call has to
    // answer without tools.
    if (tool_turns == kMaxToolTurns) {
      return std::unexpected(
          DomainError::validation(fmt::format("dialogue tool loop exceeded {} turns", kMaxToolTurns)));
    }
    ++tool_turns;
    for (const auto& tool : answer.requested_tools) {
      if (tool.tool_name != kWikiSearchToolName) {
        return std::unexpected(DomainError::validation(fmt::format("unsupported dialogue tool '{}'", tool.tool_name)));
      }
      const auto arguments = QV_TRY(parse_wiki_search_arguments(tool.arguments_json));
      const std::string tool_query(shared::trim_white_space(arguments.query));
      if (tool_query.empty()) return std::unexpected(DomainError::validation("wiki_search query must not be empty"));
      const auto hits = QV_TRY(ports.wiki.search(tool_query, wiki_search_limit(arguments.limit)));
      // Lets the final answer refer to pages found only by this search.
      for (const auto& hit : hits) known_pages.insert_or_assign(hit.id().as_str(), hit);
      history.push_back({llm::LlmMessageRole::Assistant,
                         fmt::format("tool request: {}\nargumentsJson: {}", tool.tool_name, tool.arguments_json)});
      history.push_back(
          {llm::LlmMessageRole::User, bounded_text(wiki_search_result(tool_query, hits), kContextPageBytes)});
    }
  }
  respond_request.messages.clear();
  return turn;
}

}  // namespace

Result<HandleDialogueQueryResult> handle_dialogue_query(DialogueResponder& responder, const DialogueTurnPorts& ports,
                                                        HandleDialogueQueryRequest request,
                                                        llm::LlmStreamEventSink& sink) {
  const std::string query(shared::trim_white_space(request.query));
  if (query.empty()) return std::unexpected(DomainError::validation("dialogue query must not be empty"));
  // Both checks are on the trimmed query and come before the session is opened, so a refused query
  // leaves nothing stored.
  QV_TRY(shared::check_byte_limit("dialogue query", query, kMaxQueryBytes));
  const auto mentioned_concept_ids =
      deduplicated(request.mentioned_concept_ids, std::numeric_limits<std::size_t>::max());
  const auto mentioned_source_ids = deduplicated(request.mentioned_source_ids, kMentionedSourceLimit);

  TurnSession turn = QV_TRY(open_turn_session(ports, request, query));
  ConversationSessionRecord& session = turn.record;
  TurnContext context = QV_TRY(gather_turn_context(ports, query, mentioned_concept_ids, mentioned_source_ids));
  const auto token_count = context.texts.token_count;

  std::vector<llm::LlmMessage> history;
  std::optional<std::string> resume_session_id;
  // Either a session to resume or our own copy of the history goes into the request, not both;
  // past exchanges are not repeated to a provider that keeps them.
  if (ports.provider_keeps_native_session) {
    const auto found = session.provider_native_sessions.find(ProviderSessionKind::ClaudeCodeCli);
    if (found != session.provider_native_sessions.end()) resume_session_id = found->second;
  } else {
    history = past_exchange_messages(turn.recent);
  }

  llm::RespondRequest respond_request;
  respond_request.query = query;
  respond_request.mentioned_concept_ids = mentioned_concept_ids;
  respond_request.context = std::move(context.texts);
  respond_request.available_tools = {{std::string(kWikiSearchToolName), std::string(kWikiSearchDescription)}};
  respond_request.resume_session_id = resume_session_id;
  respond_request.workspace_schema_prompt = request.workspace_schema_prompt;
  respond_request.allow_web_research = true;
  respond_request.locale = request.locale;

  TurnAnswer turn_answer =
      QV_TRY(answer_with_tools(responder, ports, respond_request, std::move(history), context.known_pages, sink));
  DialogueResponderOutput& answer = turn_answer.output;

  // Checked before anything of the exchange is stored; an answer over the limit fails the turn and
  // is not cut.
  if (answer.answer_text.size() > kMaxStoredAnswerBytes) {
    return std::unexpected(
        DomainError::validation(fmt::format("dialogue answer is {} bytes, more than the {} bytes a session keeps",
                                            answer.answer_text.size(), kMaxStoredAnswerBytes)));
  }
  auto referenced = normalize_referenced_concepts(context.known_pages, answer.referenced_concept_ids);
  const auto persisted = QV_TRY(
      ports.history.persist(NewDialogueExchange{session.id, query, answer.answer_text, referenced, request.now}));
  // Follows the exchange, so a failed store above leaves the old provider session id in place.
  session = QV_TRY(
      persist_provider_native_session(ports.sessions, std::move(session), answer.provider_session_id, request.now));

  HandleDialogueQueryResult result;
  result.session_id = session.id;
  result.answer_text = std::move(answer.answer_text);
  for (const auto& id : referenced) result.referenced_concept_ids.push_back(id.as_str());
  result.context = std::move(context.snapshot);
  result.tool_turns = turn_answer.tool_turns;
  result.token_count = token_count;
  result.session_title = session.title;
  result.usage = answer.usage;
  result.exchange_id = persisted.exchange_id;
  result.exchange_index = persisted.exchange_index;
  // Counts the exchanges since the last ingested one: index 5 with a last ingested index of 2
  // gives 3, which is due at a threshold of 3.
  result.incremental_ingest_due =
      persisted.exchange_index - turn.ingested_before >= static_cast<std::int64_t>(ports.incremental_ingest_threshold);
  result.finish_reason = answer.finish_reason;
  result.provider_kind = answer.provider_kind;
  return result;
}

}  // namespace qv::dialogue
