/*
 * Runs whole dialogue turns through `handle_dialogue_query`, with in-memory sessions, wiki,
 * scores, notes and history, and a scripted responder in place of the model. A test fills the
 * fakes, queues the answers and runs a turn, then looks at the requests the responder received,
 * the result and what was persisted. The fakes last for one test, so a second run in the same test
 * adds to what the first recorded. The helpers that cut text at sections and make session titles
 * are also tested on their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "dialogue/application/handle_query.hpp"
#include "dialogue/turn_fakes.hpp"
#include "support/collected_diagnostics.hpp"

namespace qv::dialogue::test {
namespace {

class DialogueTurn : public ::testing::Test {
 protected:
  // The title keeps the automatic titling out of the tests that do not ask for it. The update time
  // of 10 differs from the time of the turn in `run`, 1000, so a change to it is visible.
  void SetUp() override { sessions_.sessions["s1"] = ConversationSessionRecord{"s1", "Chat", {}, -1, at(10), at(10)}; }

  // The `native` flag, not the provider kind, makes a turn resume a provider session: the kind is
  // ClaudeApi in both cases.
  DialogueTurnPorts ports(bool native = false) {
    return {sessions_, scores_, wiki_, sources_, history_, threshold_, llm::LlmProviderKind::ClaudeApi, native};
  }
  shared::Result<HandleDialogueQueryResult> run(std::string query, std::vector<std::string> concepts = {},
                                                std::vector<std::string> notes = {}, bool native = false) {
    HandleDialogueQueryRequest request;
    request.query = std::move(query);
    request.mentioned_concept_ids = std::move(concepts);
    request.mentioned_source_ids = std::move(notes);
    request.session_id = "s1";
    request.now = at(1000);
    NullSink sink;
    return handle_dialogue_query(responder_, ports(native), std::move(request), sink);
  }

  MemorySessions sessions_;
  MemoryWiki wiki_;
  MemoryScores scores_;
  MemorySources sources_;
  RecordingHistory history_;
  ScriptedResponder responder_;
  std::uint32_t threshold_ = 10;
};

TEST_F(DialogueTurn, BlankQueryAndUnknownSessionFailBeforeTheModelIsAsked) {
  auto blank = run(" \n\t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), shared::DomainError::validation("dialogue query must not be empty"));
  // The query is checked before the session is looked up, so a blank one costs no read.
  EXPECT_EQ(sessions_.finds, 0);

  // Built by hand because `run` always asks for session "s1".
  HandleDialogueQueryRequest request;
  request.query = "hello";
  request.session_id = "missing";
  NullSink sink;
  auto unknown = handle_dialogue_query(responder_, ports(), std::move(request), sink);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), shared::DomainError::validation("conversation session 'missing' was not found"));
  EXPECT_TRUE(responder_.requests.empty());
  EXPECT_TRUE(history_.persisted.empty());
}

// Three answers that ask for wiki_search are served, the fourth must answer;
// a fourth request for a tool ends the turn without persisting anything.
TEST_F(DialogueTurn, ThreeToolRoundsPassAndAFourthFails) {
  wiki_.add(page("alpha", "alpha text"));
  for (int i = 0; i < 3; ++i) responder_.then_tool(R"({"query":"alpha"})");
  responder_.then_answer("final", {"alpha"});
  auto passed = run("question");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(responder_.requests.size(), 4u);
  EXPECT_EQ(passed->tool_turns, 3u);
  EXPECT_EQ(passed->answer_text, "final");
  // Each round adds the request and its result to the history of the next call.
  ASSERT_EQ(responder_.requests[3].messages.size(), 6u);
  // Three rounds add two messages each and the session has no past exchanges, which makes six.
  // Indexes 4 and 5 are the request and the result of the third round.
  EXPECT_EQ(responder_.requests[3].messages[4].content,
            "tool request: wiki_search\nargumentsJson: {\"query\":\"alpha\"}");
  EXPECT_EQ(responder_.requests[3].messages[5].content,
            "tool result: wiki_search\nquery: alpha\nresults:\n- id: alpha\n  name: Name of alpha\n  description: \n"
            "  excerpt: alpha text");
  // A page found only by the tool may be referenced.
  EXPECT_EQ(passed->referenced_concept_ids, std::vector<std::string>{"alpha"});

  // Cleared because the checks below count again from zero; the turn that passed left four
  // requests and a persisted exchange behind.
  responder_.requests.clear();
  history_.persisted.clear();
  for (int i = 0; i < 4; ++i) responder_.then_tool(R"({"query":"alpha"})");
  auto failed = run("question");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), shared::DomainError::validation("dialogue tool loop exceeded 3 turns"));
  // The model is asked a fourth time, but the tool it then wants is not served.
  EXPECT_EQ(responder_.requests.size(), 4u);
  EXPECT_TRUE(history_.persisted.empty());
}

TEST_F(DialogueTurn, ToolArgumentsSetTheSearchLimitOrFailTheTurn) {
  struct Case {
    std::string arguments;
    std::optional<std::size_t> searched_limit;
    std::string error;
  };
  // The limit is brought into the range 1 to 5, so 0 becomes 1 and 9 becomes 5; when it is absent
  // or null it is 3. The query is trimmed before the search. An unknown key is refused with the
  // same message as text that is not JSON, whereas the answer payload tolerates extra keys.
  const std::vector<Case> cases = {
      {R"({"query":"q","limit":0})", 1, ""},
      {R"({"query":"q","limit":9})", 5, ""},
      {R"({"query":"q","limit":4})", 4, ""},
      {R"({"query":"  q  "})", 3, ""},
      {R"({"query":"q","limit":null})", 3, ""},
      {R"({"query":"q","other":1})", std::nullopt, "wiki_search arguments_json must be valid JSON: "},
      {R"(not json)", std::nullopt, "wiki_search arguments_json must be valid JSON: "},
      {R"({"query":"   "})", std::nullopt, "wiki_search query must not be empty"},
  };
  for (const auto& c : cases) {
    wiki_.searches.clear();
    // A turn that fails on its arguments never takes the queued "done". Left in the script, it
    // would answer the next case before that case's tool request.
    responder_.script.clear();
    responder_.then_tool(c.arguments).then_answer("done");
    auto result = run("question");
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.arguments << ": " << result.error().display();
      ASSERT_EQ(wiki_.searches.size(), 2u) << c.arguments;  // the context search, then the tool's
      EXPECT_EQ(wiki_.searches[1], std::make_pair(std::string("q"), *c.searched_limit)) << c.arguments;
    } else {
      ASSERT_FALSE(result) << c.arguments;
      EXPECT_TRUE(result.error().is_validation());
      EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
    }
  }
  responder_.script.clear();
  // The second argument names the tool. The arguments are valid for wiki_search, so the name alone
  // causes the refusal.
  responder_.then_tool(R"({"query":"q"})", "web_fetch");
  auto unsupported = run("question");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), shared::DomainError::validation("unsupported dialogue tool 'web_fetch'"));
}

// Only well-formed ids of pages the turn showed the model are kept, once each.
TEST_F(DialogueTurn, ReferencedIdsAreKeptToShownPagesOnce) {
  wiki_.add(page("core-one"));
  wiki_.add(page("mentioned"));
  wiki_.add(page("never-shown", "unrelated"));
  scores_.add_core("core-one");
  // "Core-One" is not put into lower case, or core-one would come first in the result.
  // "never-shown" has a page in the wiki, but the turn did not show it to the model; "unknown" has
  // no page at all. The remaining ids keep the order in which the answer first gave them.
  responder_.then_answer("answer",
                         {"Core-One", "mentioned", " mentioned", "core-one", "never-shown", "mentioned", "unknown"});
  auto result = run("question", {"mentioned", "core-one", "mentioned"});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->referenced_concept_ids, (std::vector<std::string>{"mentioned", "core-one"}));
  ASSERT_EQ(history_.persisted.size(), 1u);
  EXPECT_EQ(history_.persisted[0].referenced_concept_ids.size(), 2u);
  // A mentioned concept that is core is rendered once, in the core text.
  const auto& context = responder_.requests[0].context;
  EXPECT_EQ(result->context.core_concept_ids, std::vector<std::string>{"core-one"});
  EXPECT_EQ(result->context.related_concept_ids, std::vector<std::string>{"mentioned"});
  EXPECT_EQ(context.related_wiki_texts.size(), 1u);
  EXPECT_EQ(context.core_text,
            "id: core-one\nname: Name of core-one\ndescription: \nsurprise: Medium\ntags: \nbody:\n"
            "Some body text.");
}

TEST_F(DialogueTurn, MissingCorePageFailsTheTurn) {
  // The score names a page the wiki does not hold. That ends the turn, unlike a page that is there
  // but does not parse, which is left out in the next test.
  scores_.add_core("gone");
  auto result = run("question");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), shared::DomainError::infrastructure("core concept wiki 'gone' is missing"));
}

// A page edited by hand into a broken state is left out with one line on
// standard error; a page the disk cannot give still fails the turn.
TEST_F(DialogueTurn, APageThatDoesNotParseIsLeftOutAndTheTurnGoesOn) {
  for (const char* id : {"core-one", "core-bad", "core-two"}) scores_.add_core(id);
  wiki_.add(page("core-one"));
  wiki_.add(page("core-two"));
  wiki_.add(page("mentioned"));
  // The kind of error decides: a validation error on reading a page means its content is bad and
  // the page is skipped, while the infrastructure error used further down ends the turn.
  const auto unparsable = shared::DomainError::validation("inline YAML sequence contains an empty item");
  wiki_.broken.insert_or_assign("core-bad", unparsable);
  wiki_.broken.insert_or_assign("mentioned-bad", unparsable);
  // "core-bad" was left out of the context, so a reference to it must be dropped too.
  responder_.then_answer("answer", {"core-two", "core-bad"});
  qv::test::CollectedDiagnostics diagnostics;
  auto result = run("question", {"mentioned-bad", "mentioned"});
  const std::string err = diagnostics.take();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->context.core_concept_ids, (std::vector<std::string>{"core-one", "core-two"}));
  EXPECT_EQ(result->context.related_concept_ids, std::vector<std::string>{"mentioned"});
  EXPECT_EQ(result->referenced_concept_ids, std::vector<std::string>{"core-two"});
  EXPECT_EQ(err,
            "[dialogue] left out wiki/core-bad.md: inline YAML sequence contains an empty item\n"
            "[dialogue] left out wiki/mentioned-bad.md: inline YAML sequence contains an empty item\n");
  ASSERT_EQ(history_.persisted.size(), 1u);

  // Replaces the error for the same page, so the kind of error is all that differs from the turn
  // that passed.
  wiki_.broken.insert_or_assign("core-bad", shared::DomainError::infrastructure("failed to read concept wiki x"));
  responder_.then_answer("answer");
  EXPECT_EQ(run("question").error(), shared::DomainError::infrastructure("failed to read concept wiki x"));
}

// A body of sections: "## Part n" headings, each followed by a paragraph of
// `size` letters.
std::string sectioned_body(int sections, std::size_t size) {
  std::string body;
  // The letter changes with each section and starts again at 'a' after 26, so neighbouring
  // sections can be told apart.
  for (int i = 0; i < sections; ++i)
    body += "## Part " + std::to_string(i) + "\n" + std::string(size, 'a' + i % 26) + "\n\n";
  return body;
}

// The core, the related pages and the past exchanges each stay within their
// byte budgets however large the pages and answers are; a long page is cut
// where a section begins and says how much it left out.
TEST_F(DialogueTurn, ThePromptStaysWithinItsByteBudgets) {
  // One section is 10 bytes of heading, 3,000 letters and two line breaks, 3,012 bytes in all, so
  // each body is 8 × 3,012 = 24,096 bytes before its header. Twenty such pages are far more than
  // the core text may hold.
  for (int i = 0; i < 20; ++i) {
    const std::string id = "core-" + std::to_string(i);
    scores_.add_core(id);
    wiki_.add(page(id, sectioned_body(8, 3000)));
  }
  std::vector<std::string> mentioned;
  for (int i = 0; i < 10; ++i) {
    mentioned.push_back("mentioned-" + std::to_string(i));
    wiki_.add(page(mentioned.back(), sectioned_body(8, 3000)));
  }
  for (std::int64_t i = 0; i < 12; ++i) {
    // The newest of the twelve exchanges has an answer of about 5 MB. It has to be cut and not
    // dropped, because the latest exchange must still reach the model.
    const std::string answer = i == 11 ? sectioned_body(1000, 5000) : "answer " + std::to_string(i);
    sessions_.exchanges.push_back(ExchangeRecord{i + 1, "s1", i, "question " + std::to_string(i), answer, {}, at(20)});
  }
  // Both ids are core concepts with pages. Only core-0 may remain as a reference, since core-19
  // falls outside the budget and is not shown.
  responder_.then_answer("answer", {"core-0", "core-19"});
  auto result = run("question", mentioned);
  ASSERT_TRUE(result) << result.error().display();
  const auto& request = responder_.requests[0];

  EXPECT_LE(request.context.core_text.size(), kCoreContextBytes);
  EXPECT_FALSE(result->context.core_concept_ids.empty());
  EXPECT_LT(result->context.core_concept_ids.size(), 20u);
  // Only the pages shown can be referenced.
  EXPECT_EQ(result->referenced_concept_ids, std::vector<std::string>{"core-0"});
  const std::string first = render_context_concept(wiki_.pages.at("core-0"));
  // core-0 opens the core text, so the position of the first note is also a position in the full
  // rendering of that page. What stands before it must match the full page, and what the page
  // continues with there must be a heading. The check against npos comes first because `substr`
  // throws on such a position.
  const auto note = request.context.core_text.find("\n\n[omitted ");
  ASSERT_NE(note, std::string::npos);
  EXPECT_EQ(request.context.core_text.substr(0, note), first.substr(0, note));
  EXPECT_TRUE(first.substr(note).starts_with("\n\n## Part ")) << "not cut where a section begins";

  std::size_t related = 0;
  for (const auto& text : request.context.related_wiki_texts) {
    // Two limits apply at once: one for each page and one for the sum of them.
    EXPECT_LE(text.size(), kContextPageBytes);
    related += text.size();
  }
  EXPECT_LE(related, kRelatedContextBytes);
  EXPECT_FALSE(request.context.related_wiki_texts.empty());

  std::size_t history = 0;
  for (const auto& message : request.messages) {
    EXPECT_LE(message.content.size(), kHistoryMessageBytes);
    history += message.content.size();
  }
  EXPECT_LE(history, kHistoryBytes);
  ASSERT_GE(request.messages.size(), 2u);
  // The last two messages are the newest exchange. Its question is whole, while its answer keeps
  // its beginning and ends up with a note on what was omitted.
  EXPECT_EQ(request.messages.end()[-2].content, "question 11");
  EXPECT_TRUE(request.messages.back().content.starts_with("## Part 0\n"));
  EXPECT_NE(request.messages.back().content.find("[omitted "), std::string::npos);
}

TEST(SectionBoundaryCut, KeepsWholeSectionsThenParagraphsThenLines) {
  // `max` counts bytes. In the second case section A takes 8 bytes and section B 17, together 25
  // and more than 20, so the cut goes back to 8. Without a heading to stop at, the cut falls after
  // a paragraph, then after a line, and for a text without line breaks at the limit itself.
  const struct {
    const char* text;
    std::size_t max;
    const char* kept;
  } cases[] = {
      {"short", 10, "short"},
      {"# A\none\n## B\ntwo two two\n", 20, "# A\none\n"},
      {"para one\n\npara two is long", 20, "para one\n"},
      {"line one\nline two is long", 15, "line one\n"},
      {"abcdefghij", 4, "abcd"},
      // Never inside a character: "é" is two bytes.
      {"aé", 2, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_at_section_boundary(c.text, c.max), c.kept) << c.text;
}

// An answer larger than a session keeps fails the turn with the reason and is
// not stored; one at the cap is.
TEST_F(DialogueTurn, AnAnswerOverTheStoredCapFailsTheTurn) {
  responder_.then_answer(std::string(kMaxStoredAnswerBytes + 1, 'x'));
  auto result = run("question");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_validation());
  EXPECT_EQ(result.error().message(), fmt::format("dialogue answer is {} bytes, more than the {} bytes a session keeps",
                                                  kMaxStoredAnswerBytes + 1, kMaxStoredAnswerBytes));
  EXPECT_TRUE(history_.persisted.empty());
  // The run above used up the oversized answer, so the next one gets this text, which is exactly
  // at the cap.
  responder_.then_answer(std::string(kMaxStoredAnswerBytes, 'x'));
  EXPECT_TRUE(run("question"));
}

// Repeats the header a turn writes before the body of a note. It counts towards the budget, and
// the id occurs in it twice, so its length is 74 plus twice the length of the id.
std::string note_header(const std::string& id) {
  return "source_id: " + id + "\nsource_type: ImportedFile\ntitle: T\nfile_path: notes/" + id + ".md\nbody:\n";
}

// The notes budget: 12,000 characters of one body with a marker for the rest,
// and no further note once 24,000 characters are used.
TEST_F(DialogueTurn, MentionedNotesStayWithinTheirBudgets) {
  sources_.add("big", std::string(30000, 'x'));
  sources_.add("big2", std::string(30000, 'y'));
  sources_.add("third", "short body");
  responder_.then_answer("answer");
  auto result = run("question", {}, {"big", "big2", "third"});
  ASSERT_TRUE(result) << result.error().display();
  const auto& texts = responder_.requests[0].context.mentioned_source_texts;
  ASSERT_EQ(texts.size(), 2u);
  // 12,000 of the 30,000 characters are kept, and the marker counts the other 18,000. With its
  // header of 80 this note uses more than 12,080 of the 24,000, so the second body gets less than
  // 12,000 and uses up what is left.
  EXPECT_EQ(texts[0], note_header("big") + std::string(12000, 'x') + "\n\n[omitted 18000 chars due to context limit]");
  EXPECT_TRUE(texts[1].starts_with(note_header("big2") + "yyy"));
  EXPECT_NE(texts[1].find("[omitted "), std::string::npos);
  EXPECT_EQ(sources_.looked_up, (std::vector<std::string>{"big", "big2"}));
  // The estimate is four characters to a token, rounded up by the + 3: nine characters would give
  // (9 + 3) / 4 = 3. The notes are the only context in this turn, so nothing else is counted.
  EXPECT_EQ(result->token_count, (texts[0].size() + texts[1].size() + 3) / 4);
}

// When what is left of the budget does not hold the next header, that header
// is cut to it, without body or marker, and no further note is read.
TEST_F(DialogueTurn, HeaderIsCutWhenTheBudgetLeftIsSmallerThanIt) {
  // Each header is 76 characters, so the first note takes 12,076 and the second body is 24,000 -
  // 12,076 - 76 - 10 = 11,838 long. Both bodies are within 12,000 and need no marker. Exactly 10
  // characters remain for the third note, enough for "source_id:" and no more.
  const auto first = static_cast<std::int64_t>(note_header("a").size()) + 12000;
  const auto second_body = 24000 - first - static_cast<std::int64_t>(note_header("b").size()) - 10;
  sources_.add("a", std::string(12000, 'a'));
  sources_.add("b", std::string(static_cast<std::size_t>(second_body), 'b'));
  sources_.add("c", "body of c");
  sources_.add("d", "body of d");
  responder_.then_answer("answer");
  ASSERT_TRUE(run("question", {}, {"a", "b", "c", "d"}));
  const auto& texts = responder_.requests[0].context.mentioned_source_texts;
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], note_header("b") + std::string(static_cast<std::size_t>(second_body), 'b'));
  EXPECT_EQ(texts[2], note_header("c").substr(0, 10));
  EXPECT_EQ(sources_.looked_up, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(DialogueTurn, OnlyTheFirstFiveDistinctNotesAreLookedUp) {
  for (const auto* id : {"n1", "n3", "n4", "n5", "n6"}) sources_.add(id, "body");
  responder_.then_answer("answer");
  auto result = run("question", {}, {"n1", "n1", "n2", "n3", "n4", "n5", "n6"});
  ASSERT_TRUE(result) << result.error().display();
  // The repeated n1 takes one place. n2 is not in the store, yet it uses up one of the five, so n6
  // is not reached; the missing note is skipped without failing the turn and four texts remain.
  EXPECT_EQ(sources_.looked_up, (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5"}));
  EXPECT_EQ(responder_.requests[0].context.mentioned_source_texts.size(), 4u);
}

// A provider with a session of its own gets no history but its session id, and
// a new id it returns is stored; any other provider gets the past exchanges.
TEST_F(DialogueTurn, NativeSessionProvidersGetTheirSessionIdInsteadOfHistory) {
  sessions_.exchanges = {ExchangeRecord{1, "s1", 0, "old question", "old answer", {}, at(20)}};
  sessions_.sessions["s1"].provider_native_sessions[ProviderSessionKind::ClaudeCodeCli] = "native-1";

  DialogueResponderOutput answer;
  answer.answer_text = "native answer";
  answer.provider_session_id = "native-2";
  responder_.then(answer);
  ASSERT_TRUE(run("question", {}, {}, true));
  EXPECT_TRUE(responder_.requests[0].messages.empty());
  EXPECT_EQ(responder_.requests[0].resume_session_id, "native-1");
  EXPECT_EQ(sessions_.sessions["s1"].provider_native_sessions.at(ProviderSessionKind::ClaudeCodeCli), "native-2");
  // Storing the new id also moves the update time to that of the turn.
  EXPECT_EQ(sessions_.sessions["s1"].updated_at, at(1000));

  // The session already has a title, and a turn that is not native has no id to store, so the
  // second turn must not save the session at all.
  const int saves_before = sessions_.saves;
  responder_.then_answer("api answer");
  ASSERT_TRUE(run("question", {}, {}, false));
  // Index 1, since the request of the native turn is still recorded at index 0. The one past
  // exchange becomes two messages, the question and then the answer.
  const auto& messages = responder_.requests[1].messages;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, llm::LlmMessageRole::User);
  EXPECT_EQ(messages[0].content, "old question");
  EXPECT_EQ(messages[1].content, "old answer");
  EXPECT_FALSE(responder_.requests[1].resume_session_id);
  EXPECT_EQ(sessions_.saves, saves_before);
}

TEST_F(DialogueTurn, UntitledEmptySessionIsTitledByItsFirstQuery) {
  sessions_.sessions["s1"].title = std::nullopt;
  responder_.then_answer("one").then_answer("two");
  // The end of the literal is a tab followed by "here"; like the run of spaces, the tab becomes a
  // single space in the title.
  ASSERT_TRUE(run("  first   question\there "));
  EXPECT_EQ(sessions_.sessions["s1"].title, "first question here");
  // Giving a title does not count as an update: the time stays at 10 although the turn ran at
  // 1000.
  EXPECT_EQ(sessions_.sessions["s1"].updated_at, at(10));
  // The past exchange is added by hand, as the next turn must find the session no longer empty. A
  // missing title is then left missing.
  sessions_.exchanges.push_back(ExchangeRecord{1, "s1", 0, "first", "one", {}, at(20)});
  sessions_.sessions["s1"].title = std::nullopt;
  ASSERT_TRUE(run("second"));
  EXPECT_FALSE(sessions_.sessions["s1"].title);
}

TEST(DefaultSessionTitle, CollapsesWhiteSpaceAndCutsLongQueries) {
  EXPECT_EQ(default_session_title(" a \t b\n\nc "), "a b c");
  const std::string long_query(100, 'q');
  const auto title = default_session_title(long_query);
  // A title holds at most 80 characters, and the ellipsis is one of them: 100 letters become 79
  // and the ellipsis, while exactly 80 stay as they are.
  EXPECT_EQ(title, std::string(79, 'q') + "\u2026");
  EXPECT_EQ(default_session_title(std::string(80, 'q')), std::string(80, 'q'));
  // Characters, not bytes.
  std::string kana;
  // 81 characters of three bytes each, 243 bytes in all. A limit counted in bytes would leave far
  // fewer than the 79 expected.
  for (int i = 0; i < 81; ++i) kana += "あ";
  std::string expected;
  for (int i = 0; i < 79; ++i) expected += "あ";
  EXPECT_EQ(default_session_title(kana), expected + "\u2026");
}

TEST_F(DialogueTurn, IngestIsDueOnceTheThresholdOfNewExchangesIsReached) {
  struct Case {
    std::int64_t ingested;
    std::int64_t new_index;
    bool due;
  };
  // Ingest is due when the new index minus the last ingested one is at least the threshold of 10.
  // With nothing ingested that index is -1, so 9 - (-1) = 10 is due and 8 - (-1) = 9 is not; after
  // index 4, 14 is due and 13 is not.
  for (const auto& c : std::vector<Case>{{-1, 9, true}, {-1, 8, false}, {4, 14, true}, {4, 13, false}}) {
    sessions_.sessions["s1"].last_ingested_exchange_index = c.ingested;
    history_.next_index = c.new_index;
    responder_.then_answer("a");
    auto result = run("question");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->incremental_ingest_due, c.due) << c.ingested << " " << c.new_index;
  }
}

}  // namespace
}  // namespace qv::dialogue::test
