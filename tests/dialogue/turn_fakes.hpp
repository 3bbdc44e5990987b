/*
 * Lets a test run a dialogue turn without a database, disk or model. The test fills the public
 * containers, passes the fakes as ports, and afterwards reads what was saved, searched, looked up,
 * persisted or requested. Many port methods are const, so those fakes record into mutable members,
 * and nothing is locked. Errors are returned in two cases only: a page id listed in broken, and a
 * responder whose script has run out.
 */
#pragma once

// In-memory ports for the dialogue turn: sessions, a small wiki with a
// substring search, a core set, notes, a recording history writer and a
// responder that answers from a script.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dialogue/application/handle_query.hpp"

namespace qv::dialogue::test {

inline shared::Timestamp at(std::int64_t seconds) {
  return shared::Timestamp::from_unix_seconds(seconds);
}

// Only the id and the body vary; id "a" gets the name "Name of a". The id must be valid, since the
// results are unwrapped without a check. MemoryWiki::search looks at the body alone, so a word
// from the name is not found.
inline knowledge::StoredConceptWiki page(const std::string& id, std::string body = "Some body text.") {
  return knowledge::StoredConceptWiki::try_new_with_level(*shared::ConceptId::try_new(id), "Name of " + id,
                                                          knowledge::ConceptLevel::Idea, std::nullopt, "medium", {},
                                                          body, at(0), at(0))
      .value();
}

class MemorySessions final : public SessionRepository {
 public:
  shared::Result<void> save_session(const ConversationSessionRecord& record) const override {
    // Counts calls, not sessions: saving the same id again replaces the record and still raises
    // the count.
    ++saves;
    sessions[record.id] = record;
    return {};
  }
  shared::Result<std::vector<ConversationSessionRecord>> list_sessions() const override {
    std::vector<ConversationSessionRecord> out;
    // The map yields sessions in id order, whatever their update times are.
    for (const auto& [id, record] : sessions) out.push_back(record);
    return out;
  }
  shared::Result<std::optional<ConversationSessionRecord>> find_session(std::string_view id) const override {
    // Lookups that find nothing are counted too.
    ++finds;
    const auto found = sessions.find(std::string(id));
    if (found == sessions.end()) return std::optional<ConversationSessionRecord>();
    return std::optional<ConversationSessionRecord>(found->second);
  }
  shared::Result<void> rename_session(std::string_view id, const std::optional<std::string>& title) const override {
    // at() throws std::out_of_range for an unknown id instead of returning an error, so the
    // session must have been saved first.
    sessions.at(std::string(id)).title = title;
    return {};
  }
  // Reports success and leaves the session in the map.
  shared::Result<void> delete_session(std::string_view) const override { return {}; }
  // Stores the record as given, without checking that its session exists or that its index is
  // free. All sessions share one vector, and the list methods ignore the session id, so a test
  // should keep to one session's exchanges.
  shared::Result<ExchangeRecord> append_exchange(const ExchangeRecord& record) const override {
    exchanges.push_back(record);
    return record;
  }
  shared::Result<std::vector<ExchangeRecord>> list_exchanges(std::string_view) const override { return exchanges; }
  shared::Result<std::vector<ExchangeRecord>> list_recent_exchanges(std::string_view,
                                                                    std::uint64_t limit) const override {
    // The comparison guards the unsigned subtraction, which would wrap when fewer exchanges exist
    // than the limit. With five exchanges and a limit of 2, first is 3 and the last two are
    // returned, oldest first.
    const auto first = exchanges.size() > limit ? exchanges.size() - limit : 0;
    return std::vector<ExchangeRecord>(exchanges.begin() + static_cast<std::ptrdiff_t>(first), exchanges.end());
  }
  // Returns every exchange, since mark_exchanges_ingested records nothing that could filter them.
  shared::Result<std::vector<ExchangeRecord>> list_uningested_exchanges(std::string_view) const override {
    return exchanges;
  }
  shared::Result<void> mark_exchanges_ingested(std::string_view, std::int64_t, shared::Timestamp) const override {
    return {};
  }

  mutable std::map<std::string, ConversationSessionRecord> sessions;
  mutable std::vector<ExchangeRecord> exchanges;
  mutable int saves = 0;
  mutable int finds = 0;
};

class MemoryWiki final : public knowledge::ConceptWikiRepository {
 public:
  void add(knowledge::StoredConceptWiki wiki) { pages.insert_or_assign(wiki.id().as_str(), std::move(wiki)); }

  // Accepts the page but does not store it, as does save_new; pages get in through add() or
  // directly through the pages map.
  shared::Result<knowledge::ConceptWikiFileMetadata> save(const knowledge::StoredConceptWiki&) const override {
    return knowledge::ConceptWikiFileMetadata{};
  }
  shared::Result<knowledge::ConceptWikiFileMetadata> save_new(const knowledge::StoredConceptWiki&) const override {
    return knowledge::ConceptWikiFileMetadata{};
  }
  shared::Result<void> restore_text(const shared::ConceptId&, std::string_view) const override { return {}; }
  shared::Result<std::optional<knowledge::ConceptWikiPageRead>> find_with_hash(
      const shared::ConceptId& id) const override {
    // Goes through find_by_id, so an id listed in broken fails here with the same error. A page
    // that is found carries the fixed hash "memory", whatever its content.
    auto page = QV_TRY(find_by_id(id));
    if (!page) return std::optional<knowledge::ConceptWikiPageRead>();
    return std::optional<knowledge::ConceptWikiPageRead>(knowledge::ConceptWikiPageRead{std::move(*page), "memory"});
  }
  shared::Result<std::optional<std::string>> read_text(const shared::ConceptId&) const override {
    return std::optional<std::string>();
  }
  shared::Result<void> delete_by_id(const shared::ConceptId&) const override { return {}; }
  shared::Result<std::optional<knowledge::StoredConceptWiki>> find_by_id(const shared::ConceptId& id) const override {
    // Checked before pages, so an id in both maps fails. An id in neither map is an empty optional
    // and not an error, which lets a test tell an unreadable page from an absent one.
    if (const auto bad = broken.find(id.as_str()); bad != broken.end()) return std::unexpected(bad->second);
    const auto found = pages.find(id.as_str());
    if (found == pages.end()) return std::optional<knowledge::StoredConceptWiki>();
    return std::optional<knowledge::StoredConceptWiki>(found->second);
  }
  shared::Result<std::optional<knowledge::StoredConceptWiki>> find_by_file_path(std::string_view) const override {
    return std::optional<knowledge::StoredConceptWiki>();
  }
  // Pages whose body holds the query, in id order.
  shared::Result<std::vector<knowledge::StoredConceptWiki>> search(std::string_view query,
                                                                   std::size_t limit) const override {
    // Recorded before matching, so searches without hits are kept as well, together with the limit
    // the caller asked for.
    searches.push_back({std::string(query), limit});
    std::vector<knowledge::StoredConceptWiki> hits;
    for (const auto& [id, wiki] : pages) {
      // The match is case-sensitive, and an empty query matches every body. The loop goes on after
      // the limit is reached but adds nothing more.
      if (hits.size() < limit && wiki.body().find(query) != std::string::npos) hits.push_back(wiki);
    }
    return hits;
  }

  std::map<std::string, knowledge::StoredConceptWiki> pages;
  // Pages whose read fails with this error (a page that does not parse, a disk error).
  std::map<std::string, shared::DomainError> broken;
  mutable std::vector<std::pair<std::string, std::size_t>> searches;
};

class MemoryScores final : public scoring::ConceptScoreRepository {
 public:
  shared::Result<void> save(const scoring::ConceptScoreRecord&) const override { return {}; }
  // Finds no score for any id, even one passed to add_core(); core concepts are visible through
  // the two list methods only.
  shared::Result<std::optional<scoring::ConceptScoreRecord>> find_by_concept_id(
      const shared::ConceptId&) const override {
    return std::optional<scoring::ConceptScoreRecord>();
  }
  shared::Result<std::vector<scoring::ConceptScoreRecord>> list_all() const override { return core; }
  shared::Result<std::vector<scoring::ConceptScoreRecord>> list_core() const override { return core; }
  // Sets only the concept id and leaves the other fields at their defaults. Adding an id twice
  // lists it twice.
  void add_core(const std::string& id) {
    scoring::ConceptScoreRecord record;
    record.concept_id = id;
    core.push_back(record);
  }
  std::vector<scoring::ConceptScoreRecord> core;
};

class MemorySources final : public MentionedSourceRepository {
 public:
  shared::Result<std::optional<MentionedSourceDocument>> find_by_source_id(std::string_view id) const override {
    // Noted before the lookup, so a test can also see requests for ids that have no note, in the
    // order they were made.
    looked_up.emplace_back(id);
    const auto found = notes.find(std::string(id));
    if (found == notes.end()) return std::optional<MentionedSourceDocument>();
    return std::optional<MentionedSourceDocument>(found->second);
  }
  void add(const std::string& id, std::string body, std::string title = "T") {
    // The path is derived from the id: "n1" becomes "notes/n1.md". Adding an id again replaces the
    // earlier note.
    notes[id] = {id, "ImportedFile", std::move(title), "notes/" + id + ".md", std::move(body)};
  }
  std::map<std::string, MentionedSourceDocument> notes;
  mutable std::vector<std::string> looked_up;
};

class RecordingHistory final : public DialogueHistoryWriter {
 public:
  shared::Result<PersistedDialogueExchange> persist(const NewDialogueExchange& exchange) const override {
    persisted.push_back(exchange);
    // next_index is not advanced here, so a test that persists several turns sets it itself. With
    // next_index 3 the result is {103, 3}; the offset keeps the two numbers from being mistaken
    // for each other.
    return PersistedDialogueExchange{100 + next_index, next_index};
  }
  mutable std::vector<NewDialogueExchange> persisted;
  std::int64_t next_index = 0;
};

// Drops each event and reports success, so whoever streams into it never sees a failed send.
class NullSink final : public llm::LlmStreamEventSink {
 public:
  llm::LlmResult<void> send(llm::LlmStreamEvent) override { return {}; }
};

// Answers each call with the next scripted output and keeps the requests.
class ScriptedResponder final : public DialogueResponder {
 public:
  // Outputs are given in the order they were added. Returning the responder allows a whole script
  // to be written as one chain, such as a tool request followed by an answer.
  ScriptedResponder& then(DialogueResponderOutput output) {
    script.push_back(std::move(output));
    return *this;
  }
  ScriptedResponder& then_answer(std::string text, std::vector<std::string> referenced = {}) {
    DialogueResponderOutput output;
    output.answer_text = std::move(text);
    output.referenced_concept_ids = std::move(referenced);
    return then(std::move(output));
  }
  ScriptedResponder& then_tool(std::string arguments_json, std::string tool = "wiki_search") {
    DialogueResponderOutput output;
    // Marker text beside the tool request: if it turns up in a turn's final answer, the turn used
    // the text of an output that asked for a tool.
    output.answer_text = "discarded";
    output.requested_tools = {{std::move(tool), std::move(arguments_json)}};
    return then(std::move(output));
  }
  shared::Result<DialogueResponderOutput> respond(const llm::RespondRequest& request,
                                                  llm::LlmStreamEventSink&) override {
    // Kept before the script is checked, so the call that runs past the end of the script is
    // visible as well. The sink is ignored: nothing is streamed.
    requests.push_back(request);
    if (script.empty()) return std::unexpected(shared::DomainError::infrastructure("script ran out"));
    // Moved out before pop_front(), which destroys the element.
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }
  std::deque<DialogueResponderOutput> script;
  std::vector<llm::RespondRequest> requests;
};

}  // namespace qv::dialogue::test
