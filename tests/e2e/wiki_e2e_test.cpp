// The wiki index, the wiki page and the core sidebar in the real window
// against the real backend. The concepts come from a saved note that the
// Claude Code stand-in extracts, as they do for a user; the edits made on the
// page are checked through the backend's own commands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "e2e/window_test.hpp"
#include "support/cli_standin.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Wiki : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_window("Adwaita");
    complete_setup();
    ASSERT_EQ(session_->wait_for("return !!document.querySelector('.cm-content');", 20s), json(true)) << logs();
  }

  // A Theme and an Idea beneath it whose definition links to the Theme, made
  // by extracting one saved note through the Claude Code stand-in.
  void seed_concepts(CliStandIn& claude) {
    claude.script("version.stdout", "2.1.0 (Claude Code)\n");
    claude.script("auth.stdout", R"({"loggedIn": true, "authMethod": "claude.ai"})");
    const json citation = {{"sourceId", "note"}, {"quote", "look back every friday"}};
    const json proposal = {
        {"concepts",
         {{{"conceptId", "learning-habits"},
           {"name", "Learning Habits"},
           {"level", "Theme"},
           {"definition", "Habits that keep learning going week after week, long enough to stand alone."},
           {"contextDescription", "The note gathers habits of learning."},
           {"citations", {citation}},
           {"tags", {"habits"}},
           {"surprise", "low"}},
          {{"conceptId", "weekly-review"},
           {"name", "Weekly Review"},
           {"level", "Idea"},
           {"definition", "A look back every Friday, one of the [[learning-habits]], with **what went well** first."},
           {"contextDescription", "The note explains Weekly Review."},
           {"citations", {citation}},
           {"tags", {"habits"}},
           {"surprise", "medium"}}}},
        {"updatedConcepts", json::array()},
        {"links", json::array()},
        {"relationships",
         {{{"fromConceptId", "weekly-review"},
           {"toConceptId", "learning-habits"},
           {"relationType", "narrower_than"},
           {"confidence", nullptr},
           {"sourceEvidence", "look back every friday"}}}},
        {"resolvedAnnotationIds", json::array()}};
    claude.script("run.1.stdout",
                  json{{"type", "result"}, {"is_error", false}, {"structured_output", proposal}}.dump());

    auto settings = backend("load_settings_fast", json::object());
    settings["llmMode"] = "claude-cli";
    settings["claudeCodeCliExecutablePath"] = claude.executable().string();
    backend("save_settings", {{"settings", settings}});

    click(".cm-content");
    session_->execute("document.querySelector('.cm-content').focus();");
    session_->press_keys({kControl, "a"});
    session_->type_text("# Weekly review\n\nlook back every friday");
    session_->press_keys({kControl, "s"});
    ASSERT_TRUE(wiki_page_written("weekly-review")) << logs();
  }

  // The model's next answer in a revision thread, as the stand-in tool's
  // structured output carries it.
  void script_revision_answer(CliStandIn& claude, const json& payload) {
    const json answer = {
        {"answerText", payload.dump()}, {"referencedConceptIds", json::array()}, {"requestedTools", json::array()}};
    claude.script(fmt::format("run.{}.stdout", claude.calls("run") + 1),
                  json{{"type", "result"}, {"is_error", false}, {"structured_output", answer}}.dump());
  }

  void type_into_composer(const std::string& text) {
    ASSERT_TRUE(appears(".wiki-revisions__input:not([disabled])")) << logs();
    click(".wiki-revisions__input");
    session_->type_text(text);
  }

  // The panel follows a thread the model works on by itself: no refresh is clicked.
  bool panel_shows(const std::string& selector) { return appears(selector, 30s); }

  std::string shown_concept() {
    const auto id = session_->execute("return document.querySelector('.wiki-page')?.dataset.conceptId ?? null;");
    return id.is_string() ? id.get<std::string>() : "";
  }

  bool page_shows(const std::string& concept_id) {
    return appears(fmt::format(".wiki-page[data-concept-id=\"{}\"] .wiki-hero__name", concept_id));
  }

  // The Idea's page once its relationships answered: they come after the page
  // and push everything below them down, so a click aimed before they show
  // can land on whatever moved into its place.
  // The bound is a safety net, as the panel's: with several windows starting
  // on a small machine the page's second read can take more than the usual ten seconds.
  bool idea_page_settles() {
    return appears(".wiki-page[data-concept-id=\"weekly-review\"] .wiki-hero__name", 30s) &&
           appears(
               ".wiki-page[data-concept-id=\"weekly-review\"] .wiki-relationships [data-group=\"broader\"] "
               "[data-concept-id=\"learning-habits\"]",
               30s);
  }

  void open_from_wiki_tab(const std::string& concept_id) {
    click("[data-tab-id=\"wiki\"]");
    ASSERT_TRUE(appears(".wiki-item[data-concept-id=\"learning-habits\"]")) << logs();
    if (concept_id != "learning-habits") {
      if (!appears(fmt::format(".wiki-item[data-concept-id=\"{}\"]", concept_id), 300ms)) {
        click(".wiki-item[data-concept-id=\"learning-habits\"] .wiki-item__toggle");
      }
      ASSERT_TRUE(appears(fmt::format(".wiki-item[data-concept-id=\"{}\"]", concept_id))) << logs();
    }
    click(fmt::format(".wiki-item[data-concept-id=\"{}\"] > .wiki-item__row .wiki-item__button", concept_id));
    ASSERT_TRUE(concept_id == "weekly-review" ? idea_page_settles() : page_shows(concept_id)) << logs();
  }
};

TEST_F(Wiki, TheIndexOpensPagesThatLinkToEachOtherAndKeepTheUsersEdits) {
  CliStandIn claude("claude");
  ASSERT_NO_FATAL_FAILURE(seed_concepts(claude));

  // The index starts at the Theme; the Idea beneath it shows once unfolded.
  click("[data-tab-id=\"wiki\"]");
  ASSERT_TRUE(appears(".wiki-item[data-concept-id=\"learning-habits\"]")) << logs();
  EXPECT_EQ(session_->execute("return [...document.querySelectorAll('.wiki-index__items > .wiki-item')]"
                              ".map(i => i.dataset.conceptId);"),
            json({"learning-habits"}));
  EXPECT_EQ(text_once(".wiki-pager__summary", "1-1 / 1"), json("1-1 / 1"));
  click(".wiki-item[data-concept-id=\"learning-habits\"] .wiki-item__toggle");
  ASSERT_TRUE(appears(".wiki-item[data-concept-id=\"weekly-review\"]")) << logs();

  // Choosing the Idea opens its page with title, badges and body.
  click(".wiki-item[data-concept-id=\"weekly-review\"] .wiki-item__button");
  ASSERT_TRUE(page_shows("weekly-review")) << logs();
  EXPECT_EQ(session_->execute("return document.querySelector('.application-shell').dataset.tab;"), json("wiki"));
  EXPECT_EQ(text_once(".wiki-hero__name", "Weekly Review"), json("Weekly Review"));
  EXPECT_EQ(text_once(".wiki-hero .wiki-badge--level", "Idea"), json("Idea"));
  EXPECT_EQ(text_once(".wiki-surprise", "Surprise Medium"), json("Surprise Medium"));
  EXPECT_EQ(session_->execute("return document.querySelector('.wiki-body strong')?.textContent ?? null;"),
            json("what went well"));
  // History and evidence are folded away; the evidence cites the note.
  EXPECT_EQ(
      session_->execute("return document.querySelector('[data-section-kind=\"evidence\"]')?.dataset.expanded ?? null;"),
      json("false"));
  // The relationships list the broader Theme.
  ASSERT_TRUE(appears(".wiki-relationships [data-group=\"broader\"] [data-concept-id=\"learning-habits\"]")) << logs();
  // The link inside the body works once the alias lookup answered.
  ASSERT_EQ(
      session_->wait_for("return document.querySelector('.wiki-concept-link[data-concept-name=\"learning-habits\"]')"
                         "?.disabled === false || null;",
                         10s),
      json(true));
  save_screenshot("wiki-page-light");

  click(".wiki-concept-link[data-concept-name=\"learning-habits\"]");
  ASSERT_TRUE(page_shows("learning-habits")) << logs();
  EXPECT_EQ(text_once(".wiki-hero .wiki-badge--level", "Theme"), json("Theme"));
  // Back returns to the page the link was on.
  session_->execute("document.activeElement && document.activeElement.blur();");
  session_->press_keys({kAlt, kLeft});
  ASSERT_TRUE(idea_page_settles()) << logs();

  // Tags: two at once from the draft, then one removed; the backend keeps both edits.
  click("#wiki-tag-input");
  session_->type_text("focus, deep work, focus");
  session_->press_keys({kEnter});
  ASSERT_TRUE(appears(".wiki-tags [data-tag=\"deep work\"]")) << logs();
  EXPECT_EQ(text_once("[data-feedback=\"tags\"]", "Tags added: focus, deep work"),
            json("Tags added: focus, deep work"));
  EXPECT_EQ(backend("fetch_concept", {{"conceptId", "weekly-review"}})["tags"], json({"habits", "focus", "deep work"}));
  click(".wiki-tags [data-tag=\"habits\"] .wiki-chip__remove");
  ASSERT_EQ(session_->wait_for("return !document.querySelector('.wiki-tags [data-tag=\"habits\"]') || null;", 10s),
            json(true));
  EXPECT_EQ(backend("fetch_concept", {{"conceptId", "weekly-review"}})["tags"], json({"focus", "deep work"}));
  EXPECT_EQ(session_->execute("return document.querySelector('#wiki-tag-input').value;"), json(""));
  // The index's tag filter follows every edit: the new tags are offered, and a
  // tag that no concept carries any more is not ("habits" stays on the Theme).
  const auto filter_tags_are = [&](const json& expected) {
    return session_->wait_for(fmt::format("const shown = [...document.querySelectorAll('.wiki-chip--toggle')]"
                                          ".map((c) => c.dataset.tag);"
                                          "return JSON.stringify(shown) === {} || null;",
                                          json(expected.dump()).dump()),
                              10s) == json(true);
  };
  EXPECT_TRUE(filter_tags_are({"deep work", "focus", "habits"}))
      << session_->execute("return [...document.querySelectorAll('.wiki-chip--toggle')].map((c) => c.dataset.tag);");
  click(".wiki-tags [data-tag=\"deep work\"] .wiki-chip__remove");
  EXPECT_TRUE(filter_tags_are({"focus", "habits"}))
      << session_->execute("return [...document.querySelectorAll('.wiki-chip--toggle')].map((c) => c.dataset.tag);");

  // The surprise pill cycles Medium to Low, set by the user.
  click(".wiki-surprise");
  ASSERT_EQ(session_->wait_for(
                "return document.querySelector('.wiki-surprise').textContent === 'Surprise Low' || null;", 10s),
            json(true));
  EXPECT_EQ(backend("fetch_concept", {{"conceptId", "weekly-review"}})["surprise"], json("Low"));

  // The revision requests close the page: a request typed in the panel is
  // answered with a question, the reply box takes the answer, and the
  // proposal that follows is applied to the page on screen.
  ASSERT_TRUE(appears(".wiki-revisions .wiki-revisions__threads .wiki-status")) << logs();
  EXPECT_EQ(session_->execute("return document.querySelector('.wiki-revisions__threads .wiki-status').textContent;"),
            json("No revision request threads yet."));
  script_revision_answer(claude, {{"kind", "needs_user_reply"}, {"question", "Which day should the review move to?"}});
  type_into_composer("Say when in the week the review happens.");
  EXPECT_EQ(session_->execute("return document.querySelector('.wiki-revisions__send').textContent;"),
            json("Start new thread"));
  click(".wiki-revisions__send");
  ASSERT_TRUE(panel_shows(".wiki-revisions__thread[data-status=\"awaiting_user\"]")) << logs();
  EXPECT_NE(session_->execute("return document.querySelector('.wiki-revisions__messages').textContent;")
                .get<std::string>()
                .find("Which day should the review move to?"),
            std::string::npos);
  ASSERT_TRUE(appears(".wiki-revisions__send:not([disabled]), .wiki-revisions__input:not([disabled])")) << logs();
  std::string revised = backend("fetch_concept", {{"conceptId", "weekly-review"}})["body"].get<std::string>();
  const auto at = revised.find("A look back every Friday");
  ASSERT_NE(at, std::string::npos) << revised;
  revised.replace(at, std::string("A look back every Friday").size(), "A look back every Friday afternoon");
  script_revision_answer(claude, {{"kind", "ready_to_apply"},
                                  {"applied_summary", "Moved the review to Friday afternoon"},
                                  {"rationale_summary", "The user named the day"},
                                  {"updated_body", revised},
                                  {"proposed_by", "user"}});
  type_into_composer("Friday afternoon.");
  EXPECT_EQ(session_->execute("return document.querySelector('.wiki-revisions__send').textContent;"),
            json("Reply to thread #1"));
  click(".wiki-revisions__send");
  ASSERT_TRUE(panel_shows(".wiki-revisions__thread[data-status=\"applied\"]")) << logs();
  ASSERT_EQ(session_->wait_for("return document.querySelector('.wiki-body').textContent.includes("
                               "'A look back every Friday afternoon') || null;",
                               10s),
            json(true))
      << logs();
  EXPECT_NE(session_->execute("return document.querySelector('.wiki-revisions__outcome').textContent;")
                .get<std::string>()
                .find("Moved the review to Friday afternoon"),
            std::string::npos);
  session_->execute("document.querySelector('.wiki-revisions').scrollIntoView();");
  save_screenshot("wiki-page-end-light");

  // An answer that is no revision fails the thread; the panel says why in the
  // user's words, with the code on the line below.
  claude.script(fmt::format("run.{}.stdout", claude.calls("run") + 1), json{{"type", "result"},
                                                                            {"is_error", false},
                                                                            {"structured_output",
                                                                             {{"answerText", "I would rather not."},
                                                                              {"referencedConceptIds", json::array()},
                                                                              {"requestedTools", json::array()}}}}
                                                                           .dump());
  click(".wiki-revisions__modes button:last-child");
  type_into_composer("Add an example.");
  click(".wiki-revisions__send");
  ASSERT_TRUE(panel_shows(".wiki-revisions__thread[data-status=\"failed\"] .wiki-revisions__failure")) << logs();
  EXPECT_EQ(session_->execute(
                "return [...document.querySelectorAll('.wiki-revisions__failure > *')].map(e => e.textContent);"),
            json({"The model's answer was not a revision the program can read. Retry to ask again.",
                  "revision.answer_invalid"}));
  session_->execute("document.querySelector('.wiki-revisions__thread').scrollIntoView();");
  save_screenshot("wiki-revision-failed-light");

  // The core tab lists the core set in rank order and opens a page from there.
  const json core = backend("fetch_core_concepts", json::object());
  ASSERT_FALSE(core["concepts"].empty()) << core.dump();
  click("[data-tab-id=\"core\"]");
  ASSERT_TRUE(appears(".core-item")) << logs();
  json expected_names = json::array();
  for (const auto& entry : core["concepts"]) expected_names.push_back(entry["name"]);
  EXPECT_EQ(session_->execute("return [...document.querySelectorAll('.core-item__name')].map(e => e.textContent);"),
            expected_names);
  const std::string count = fmt::format("{} / {}", core["budget"]["coreConceptCount"].get<int>(),
                                        core["budget"]["totalConceptCount"].get<int>());
  EXPECT_EQ(text_once(".core-card[data-card=\"count\"] .core-card__value", count), json(count));
  const std::string first_core = core["concepts"][0]["conceptId"].get<std::string>();
  click(".core-item__button");
  ASSERT_TRUE(page_shows(first_core)) << logs();
  EXPECT_EQ(session_->execute("return document.querySelector('.application-shell').dataset.tab;"), json("core"));
  EXPECT_EQ(session_->execute("return document.querySelector('.core-item__button').getAttribute('aria-pressed');"),
            json("true"));
  save_screenshot("core-sidebar-light");

  // A concept that does not exist shows the failure with its code and a retry.
  session_->execute("window.__QUORVELLIN_TEST_UI__.openScreen({ screenId: 'wikiPage', conceptId: 'nobody' });");
  ASSERT_TRUE(appears(".wiki-state[role=\"alert\"] .button")) << logs();
  EXPECT_EQ(
      session_->execute("return [...document.querySelectorAll('.wiki-state[role=\"alert\"] > *')]"
                        ".map(e => e.textContent);"),
      json({"Concept could not be loaded", "Failed to load the wiki concept. (validation.request.invalid)", "Retry"}));

  // The index's search asks the backend; a search without matches says so and Clear filters brings the list back.
  click("[data-tab-id=\"wiki\"]");
  ASSERT_TRUE(appears(".wiki-item[data-concept-id=\"learning-habits\"]")) << logs();
  click(".wiki-index__search");
  session_->type_text("no such concept");
  ASSERT_EQ(session_->wait_for(
                "return [...document.querySelectorAll('.wiki-index__view .wiki-status')]"
                ".some(e => e.textContent === 'No concepts match the current search and tag filters.') || null;",
                10s),
            json(true));
  click(".wiki-index__controls .link-button");
  ASSERT_TRUE(appears(".wiki-item[data-concept-id=\"learning-habits\"]")) << logs();
  EXPECT_EQ(session_->execute("return document.querySelector('.wiki-index__search').value;"), json(""));
  // The tag toggle filters by tag; the Theme carries "habits".
  click(".wiki-chip--toggle[data-tag=\"habits\"]");
  EXPECT_EQ(
      session_->execute(
          "return document.querySelector('.wiki-chip--toggle[data-tag=\"habits\"]').getAttribute('aria-pressed');"),
      json("true"));
  ASSERT_TRUE(appears(".wiki-item[data-concept-id=\"learning-habits\"]")) << logs();
}

TEST_F(Wiki, LooksRightInTheDarkThemeAndInJapanese) {
  CliStandIn claude("claude");
  ASSERT_NO_FATAL_FAILURE(seed_concepts(claude));
  start_window("Adwaita:dark");
  complete_setup();
  // A request whose run fails (the stand-in has no answer scripted) shows Retry.
  const json created = backend("create_revision_request", {{"conceptId", "weekly-review"}, {"body", "Shorten it."}});
  ASSERT_TRUE(created.is_number()) << created.dump();
  ASSERT_NO_FATAL_FAILURE(open_from_wiki_tab("weekly-review"));
  ASSERT_TRUE(panel_shows(".wiki-revisions__thread[data-status=\"failed\"] .wiki-revisions__failure code")) << logs();
  ASSERT_TRUE(appears(".wiki-revisions__retry-action")) << logs();
  EXPECT_EQ(session_->execute("return document.querySelector('.wiki-revisions__retry-action').textContent;"),
            json("Retry thread"));
  session_->execute("document.querySelector('.wiki-revisions').scrollIntoView();");
  save_screenshot("wiki-revisions-dark");
  click(".wiki-section--folding .wiki-section__toggle");
  save_screenshot("wiki-page-dark");
  click("[data-tab-id=\"core\"]");
  ASSERT_TRUE(appears(".core-item")) << logs();
  save_screenshot("core-sidebar-dark");

  ASSERT_EQ(store_backend_locale(*session_, "ja"), "");
  session_->execute(
      "localStorage.setItem('quorvellin.shell-preferences.v1', JSON.stringify({ setupCompleted: true, "
      "startupGuideDismissed: true, locale: 'ja' }));");
  session_->refresh();
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('.application-shell') || null;", 20s), json(true));
  ASSERT_NO_FATAL_FAILURE(open_from_wiki_tab("weekly-review"));
  EXPECT_EQ(text_once(".wiki-hero .wiki-badge--level", "アイデア"), json("アイデア"));
  EXPECT_EQ(text_once(".wiki-body h3", "本文"), json("本文"));
  save_screenshot("wiki-page-ja-dark");
}

}  // namespace
}  // namespace qv::test::e2e
