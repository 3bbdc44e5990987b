// Recall in the real window against the real backend: the key and the
// context-menu item, the results panel and its "Open", the footer's busy
// text while the Claude Code stand-in waits, the messages for an unsaved note
// and a heading, a request dropped by a tab switch, and the panel's texts in
// the dark theme and the other locales. The concepts come from a saved note
// the stand-in extracts, as they do for a user.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "e2e/window_test.hpp"
#include "support/cli_standin.hpp"
#include "support/wait_until.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The stand-in's structured answer for a respond call with this text.
std::string respond_output(const std::string& answer_text) {
  return json{
      {"type", "result"},
      {"is_error", false},
      {"structured_output",
       {{"answerText", answer_text}, {"referencedConceptIds", json::array()}, {"requestedTools", json::array()}}}}
      .dump();
}

std::string recall_answer(const json& candidates) {
  return respond_output(json{{"candidates", candidates}}.dump());
}

class Recall : public WindowTest {
 protected:
  void start(const std::string& theme) {
    start_window(theme);
    complete_setup();
    wait_for_editor();
  }

  void wait_for_editor() {
    ASSERT_EQ(session_->wait_for("return !!window.__QUORVELLIN_TEST__ && !!document.querySelector('.cm-content') && "
                                 "!!document.querySelector('.editor-tab');",
                                 20s),
              json(true))
        << logs();
  }

  void focus_editor() {
    click(".cm-content");
    session_->execute("document.querySelector('.cm-content').focus();");
  }

  void recall_key() { session_->press_keys({kControl, kShift, "k"}); }

  // The panel's one line of text once it shows, or null.
  json panel_message() {
    return session_->wait_for("return document.querySelector('.recall-panel__message')?.textContent ?? null;", 10s);
  }
  // The names the panel lists once it lists some.
  json panel_names() {
    return session_->wait_for(
        "const names = [...document.querySelectorAll('.recall-panel__name')].map(n => n.textContent);"
        "return names.length > 0 ? names : null;",
        20s);
  }
  bool footer_recalling(bool expected) {
    return session_->wait_for(fmt::format("return document.querySelector('.status-footer__actions').textContent"
                                          ".includes('Recalling...') === {} || null;",
                                          expected ? "true" : "false"),
                              20s) == json(true);
  }

  void choose_stand_in(const CliStandIn& claude) {
    auto settings = backend("load_settings_fast", json::object());
    settings["llmMode"] = "claude-cli";
    settings["claudeCodeCliExecutablePath"] = claude.executable().string();
    backend("save_settings", {{"settings", settings}});
  }
};

TEST_F(Recall, RecallsConceptsForTheNoteAndOpensOne) {
  start("Adwaita");
  CliStandIn claude("claude");
  claude.script("version.stdout", "2.1.0 (Claude Code)\n");
  claude.script("auth.stdout", R"({"loggedIn": true, "authMethod": "claude.ai"})");
  const json citation = {{"sourceId", "note"}, {"quote", "look back every friday"}};
  const auto proposed = [&](const char* id, const char* name, const char* level) {
    return json{{"conceptId", id},
                {"name", name},
                {"level", level},
                {"definition", std::string("A definition of ") + name + " that is long enough to stand alone."},
                {"contextDescription", "The note explains it."},
                {"citations", {citation}},
                {"tags", {"habits"}},
                {"surprise", "medium"}};
  };
  const json proposal = {
      {"concepts",
       {proposed("learning-habits", "Learning Habits", "Theme"), proposed("weekly-review", "Weekly Review", "Idea")}},
      {"updatedConcepts", json::array()},
      {"links", json::array()},
      {"resolvedAnnotationIds", json::array()}};
  claude.script("run.1.stdout", json{{"type", "result"}, {"is_error", false}, {"structured_output", proposal}}.dump());
  choose_stand_in(claude);

  // Before its first save the note has no id to send.
  focus_editor();
  session_->press_keys({kControl, "a"});
  session_->type_text("# Weekly review\n\nlook back every friday and plan the coming week");
  recall_key();
  EXPECT_EQ(panel_message(), json("Save this note before Recall.")) << logs();
  EXPECT_EQ(claude.calls("run"), 0);

  session_->press_keys({kControl, "s"});
  ASSERT_TRUE(wiki_page_written("weekly-review")) << logs();

  // The key asks about the block at the cursor; the footer says so while the stand-in waits.
  const auto release = claude.directory() / "release";
  claude.script("run.2.sh", fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done\n", release.string()));
  claude.script(
      "run.2.stdout",
      recall_answer(
          {{{"conceptId", "weekly-review"}, {"reason", "The note plans a weekly look back."}, {"confidence", 0.9}},
           {{"conceptId", "learning-habits"}, {"reason", "A habit of learning."}, {"confidence", 0.6}},
           {{"conceptId", "invented"}, {"reason", "not a concept"}, {"confidence", 0.9}}}));
  focus_editor();
  session_->press_keys({kControl, kEnd});
  recall_key();
  ASSERT_TRUE(footer_recalling(true)) << logs();
  EXPECT_EQ(session_->execute("return !!document.querySelector('.recall-panel');"), json(false));
  write_file(release, "");
  EXPECT_EQ(panel_names(), json::array({"Weekly Review", "Learning Habits"})) << logs();
  EXPECT_TRUE(footer_recalling(false));
  EXPECT_EQ(session_->execute("return document.querySelector('.recall-panel__reason').textContent;"),
            json("The note plans a weekly look back."));
  const auto sent = claude.recorded("run", 2, "stdin") + json(claude.args("run", 2)).dump();
  EXPECT_NE(sent.find("look back every friday and plan the coming week"), std::string::npos) << sent;
  save_screenshot("recall-results-light");
  click(".recall-panel__close");
  EXPECT_EQ(session_->wait_for("return !document.querySelector('.recall-panel') || null;", 5s), json(true));

  // A selection of the heading alone is no passage.
  focus_editor();
  session_->press_keys({kControl, kHome});
  session_->press_keys({kShift, kEnd});
  recall_key();
  EXPECT_EQ(panel_message(), json("Select text or place the cursor inside a block before Recall."));
  EXPECT_EQ(claude.calls("run"), 2);

  // Switching tabs drops a request still running.
  const auto release_late = claude.directory() / "release-late";
  claude.script("run.3.sh", fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done\n", release_late.string()));
  claude.script("run.3.stdout",
                recall_answer({{{"conceptId", "learning-habits"}, {"reason", "Late."}, {"confidence", 0.8}}}));
  focus_editor();
  session_->press_keys({kControl, kEnd});
  recall_key();
  ASSERT_TRUE(footer_recalling(true)) << logs();
  // The backend runs recalls side by side: until the stand-in holds this one
  // as its third call, the next request could get there first and take its
  // scripted answer.
  ASSERT_TRUE(wait_until([&] { return claude.calls("run") == 3; })) << logs();
  session_->press_keys({kControl, "t"});
  EXPECT_TRUE(footer_recalling(false)) << "another document drops the running request";
  write_file(release_late, "");
  click(".editor-tab:first-child");
  claude.script("run.4.stdout",
                recall_answer({{{"conceptId", "weekly-review"}, {"reason", "Now."}, {"confidence", 0.8}}}));
  focus_editor();
  session_->press_keys({kControl, kEnd});
  recall_key();
  EXPECT_EQ(panel_names(), json::array({"Weekly Review"})) << "only the answer of the shown document counts";
  EXPECT_EQ(session_->execute("return document.querySelector('.recall-panel__reason').textContent;"), json("Now."));

  click(".recall-panel__close");
  ASSERT_EQ(session_->wait_for("return !document.querySelector('.recall-panel') || null;", 5s), json(true));

  // "Recall here" on the paragraph, then "Open" shows the concept's page.
  claude.script("run.5.stdout",
                recall_answer({{{"conceptId", "weekly-review"}, {"reason", "Again."}, {"confidence", 0.8}}}));
  session_->press_keys({kControl, kEnd});
  session_->pointer_click(session_->find_element(".cm-line:last-child"), 2);
  ASSERT_EQ(session_->wait_for("return [...document.querySelectorAll('.editor-context-menu__item')]"
                               ".map(i => i.textContent).join('|') || null;",
                               5s),
            json("Recall here"));
  click(".editor-context-menu__item");
  EXPECT_EQ(panel_names(), json::array({"Weekly Review"})) << logs();
  EXPECT_EQ(session_->execute("return document.querySelector('.recall-panel__reason').textContent;"), json("Again."));
  click(".recall-panel__open");
  EXPECT_EQ(
      session_->wait_for(
          "return !!document.querySelector('.wiki-page[data-concept-id=\"weekly-review\"] .wiki-hero__name') || null;",
          10s),
      json(true))
      << session_->execute("return document.querySelector('.application-shell').dataset.screen;") << logs();
  EXPECT_TRUE(footer_recalling(false));
}

TEST_F(Recall, SpeaksEveryLocaleInTheDarkTheme) {
  start("Adwaita:dark");
  const std::pair<const char*, const char*> lines[] = {
      {"ja", "想起の前に、テキストを選択するか、カーソルをブロックの中に置いてください。"},
      {"es", "Selecciona texto o coloca el cursor dentro de un bloque antes de recordar."},
      {"zh", "回想之前，请选择文本或将光标放在某个段落中。"},
  };
  for (const auto& [locale, line] : lines) {
    SCOPED_TRACE(locale);
    ASSERT_EQ(store_backend_locale(*session_, locale), "");
    session_->execute(
        fmt::format("localStorage.setItem('quorvellin.shell-preferences.v1', JSON.stringify({{ setupCompleted: true, "
                    "startupGuideDismissed: true, locale: '{}' }}));",
                    locale));
    session_->refresh();
    wait_for_editor();
    // The new note's first line is its heading.
    focus_editor();
    session_->press_keys({kControl, kHome});
    recall_key();
    EXPECT_EQ(panel_message(), json(line)) << logs();
    save_screenshot(fmt::format("recall-message-{}-dark", locale));
  }
}

}  // namespace
}  // namespace qv::test::e2e
