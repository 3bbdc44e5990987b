// The interface shell in the real window against the real backend: the four
// sidebar tabs and their screens, history keys, font scale keys, toasts, the
// locale switch and the status footer, in the light and the dark theme. Every
// screen is saved as a screenshot under the build tree for a person to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fmt/format.h>

#include "e2e/window_test.hpp"
#include "support/wait_until.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* const kAllScreens[] = {"textEditor",   "fileImport", "audioRecording", "urlCapture",
                                   "watchedFiles", "wikiPage",   "dialogue",       "settings"};

enum class Theme { Light, Dark };

std::string theme_name(Theme theme) {
  return theme == Theme::Dark ? "dark" : "light";
}

void PrintTo(Theme theme, std::ostream* out) {
  *out << theme_name(theme);
}

class Interface : public WindowTest, public ::testing::WithParamInterface<Theme> {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // WebKitGTK takes the page's colour-scheme preference from the GTK theme.
    ASSERT_NO_FATAL_FAILURE(start_window(GetParam() == Theme::Dark ? "Adwaita:dark" : "Adwaita"));
    wait_for_shell();
  }

  void wait_for_shell() {
    ASSERT_EQ(session_->wait_for("return !!window.__QUORVELLIN_TEST__ && !!document.querySelector('.application-shell')"
                                 " && !!window.__QUORVELLIN_TEST_UI__",
                                 20s),
              json(true))
        << logs();
  }

  // Stores shell preferences (setup done unless told otherwise) and reloads,
  // as a program started with them would.
  void start_with_preferences(json preferences = json::object()) {
    if (!preferences.contains("setupCompleted")) preferences["setupCompleted"] = true;
    if (!preferences.contains("startupGuideDismissed")) preferences["startupGuideDismissed"] = true;
    session_->execute("localStorage.setItem('quorvellin.shell-preferences.v1', arguments[0]);",
                      json::array({preferences.dump()}));
    session_->refresh();
    wait_for_shell();
  }

  // What the shell shows now: tab, screen, stage title, the sidebar panel's
  // text and the footer's metrics by id.
  json shown() {
    return session_->execute(
        "const root = document.querySelector('.application-shell');"
        "const metrics = {};"
        "for (const m of document.querySelectorAll('.metric[data-metric]'))"
        "  metrics[m.dataset.metric] = { text: m.textContent, tone: m.dataset.tone };"
        "const panel = document.querySelector('.sidebar__panel');"
        "return { tab: root.dataset.tab, screen: root.dataset.screen,"
        "  title: document.querySelector('#stage-title').textContent,"
        "  panel: panel ? [...panel.querySelectorAll('h2, p')].map(e => e.textContent).join('\\n') : null,"
        "  tabs: [...document.querySelectorAll('.sidebar__tab')].map(t => t.textContent), metrics };");
  }

  json wait_for_metric(const std::string& id, const std::string& text) {
    return session_->wait_for(fmt::format("const m = document.querySelector('.metric[data-metric=\"{}\"]');"
                                          "return m && m.textContent === {} ? m.textContent : null;",
                                          id, json(text).dump()),
                              10s);
  }

  void store_backend_locale(const std::string& locale) { ASSERT_EQ(e2e::store_backend_locale(*session_, locale), ""); }

  // Chooses a sidebar tab with the pointer and waits for the shell to show it.
  void choose_tab(const std::string& tab) {
    click(fmt::format("[data-tab-id=\"{}\"]", tab));
    wait_for_tab(tab);
  }

  std::string wait_for_tab(const std::string& tab) {
    const auto shown_tab = session_->wait_for(
        fmt::format(
            "const t = document.querySelector('.application-shell').dataset.tab; return t === '{}' ? t : t + '?';",
            tab),
        3s);
    return shown_tab.is_string() ? shown_tab.get<std::string>() : std::string();
  }

  void save_screenshot(const std::string& name) {
    const auto folder = std::filesystem::path(QV_E2E_SCREENSHOT_DIR);
    std::filesystem::create_directories(folder);
    // Let running transitions end and the page paint what it shows now.
    session_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "Promise.all(document.getAnimations().map(a => a.finished.catch(() => null)))"
        "  .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));");
    const auto png = session_->screenshot_png();
    ASSERT_GT(png.size(), 1000u);
    ASSERT_EQ(png.substr(1, 3), "PNG");
    std::ofstream(folder / fmt::format("{}-{}.png", name, theme_name(GetParam())), std::ios::binary) << png;
  }
};

TEST_P(Interface, FollowsTheSystemColourScheme) {
  EXPECT_EQ(session_->execute("return matchMedia('(prefers-color-scheme: dark)').matches;"),
            json(GetParam() == Theme::Dark));
}

TEST_P(Interface, EachTabShowsItsPanelAndDefaultScreen) {
  start_with_preferences();
  struct Expected {
    const char* tab;
    const char* screen;
    const char* title;
    const char* panel_title;
    const char* panel_text;
  };
  const Expected tabs[] = {
      {"wiki", "wikiPage", "Wiki reading", "Concept index", "No concepts are available yet."},
      {"core", "wikiPage", "Wiki reading", "Core concepts",
       "No Core concepts are available yet.\nRun scoring and Core evaluation to promote concepts "
       "into this list."},
      {"dialogue", "dialogue", "Dialogue", "Session list", "No dialogue sessions yet."},
      {"notes", "textEditor", "Text editor", "Note index", "No notes yet. Press + to write or import one."}};
  for (const auto& expected : tabs) {
    choose_tab(expected.tab);
    // The wiki, core and dialogue panels ask the backend first: wait for their answer.
    const std::string panel = fmt::format("{}\n{}", expected.panel_title, expected.panel_text);
    wait_until([&] { return shown()["panel"] == json(panel); }, 5s);
    const auto now = shown();
    EXPECT_EQ(now["tab"], expected.tab);
    EXPECT_EQ(now["screen"], expected.screen);
    EXPECT_EQ(now["title"], expected.title);
    // Each panel says what an empty workspace lacks, under its own title.
    EXPECT_EQ(now["panel"], panel) << now.dump();
    EXPECT_EQ(now["tabs"], json({"Notes", "Wiki", "Core", "Dialogue"}));
  }
  // The footer's gear opens the settings screen and leaves the tab as it was.
  click(".status-footer__settings");
  ASSERT_EQ(
      session_->wait_for("return document.querySelector('.application-shell').dataset.screen === 'settings';", 5s),
      json(true));
  EXPECT_EQ(shown()["title"], "Settings editor");
  EXPECT_EQ(shown()["tab"], "notes");
}

TEST_P(Interface, EveryScreenInEveryLocale) {
  const std::set<std::string_view> kCaptureScreens = {"fileImport", "audioRecording", "urlCapture", "watchedFiles"};
  const std::map<std::string, std::string> not_available = {{"en", "This screen is not available yet."},
                                                            {"ja", "この画面はまだ使えません。"},
                                                            {"es", "Esta pantalla todavía no está disponible."},
                                                            {"zh", "此界面暂未开放。"}};
  for (const auto& [locale, line] : not_available) {
    store_backend_locale(locale);
    start_with_preferences({{"locale", locale}});
    for (const char* screen : kAllScreens) {
      session_->execute("window.__QUORVELLIN_TEST_UI__.openScreen({ screenId: arguments[0] });", json::array({screen}));
      ASSERT_EQ(
          session_->wait_for(
              fmt::format("return document.querySelector('.application-shell').dataset.screen === '{}';", screen), 5s),
          json(true));
      // Every screen is built: each shows its own content, never the placeholder line.
      if (std::string_view(screen) == "wikiPage") {
        EXPECT_EQ(session_->wait_for("return !!document.querySelector('.wiki-state__title') || null;", 5s), json(true));
      } else if (std::string_view(screen) == "dialogue") {
        EXPECT_EQ(session_->wait_for("return !!document.querySelector('.dialogue-state') || null;", 5s), json(true));
      } else if (kCaptureScreens.contains(screen)) {
        // The screen shown, not the one before it that the stage keeps hidden
        // while the next screen's code loads.
        EXPECT_EQ(session_->wait_for("return [...document.querySelectorAll('.capture-screen')]"
                                     ".some((screen) => screen.offsetParent !== null) || null;",
                                     5s),
                  json(true));
      } else if (std::string_view(screen) == "settings") {
        EXPECT_EQ(session_->wait_for("return document.querySelector('.settings-screen[data-settings-state=\"ready\"]') "
                                     "? true : null;",
                                     10s),
                  json(true));
      }
      EXPECT_EQ(
          session_->execute("return document.querySelector('.stage__content').textContent.includes(arguments[0]);",
                            json::array({line})),
          json(false));
      save_screenshot(fmt::format("screen-{}-{}", locale, screen));
    }
  }
}

TEST_P(Interface, BackAndForwardWalkTheHistoryWithBothKeyPairs) {
  start_with_preferences();
  for (const char* tab : {"wiki", "core", "dialogue"}) choose_tab(tab);
  ASSERT_EQ(wait_for_tab("dialogue"), "dialogue");
  // The capture screens are not recorded: back from one returns past it.
  session_->execute("window.__QUORVELLIN_TEST_UI__.openScreen({ screenId: 'fileImport' });");
  ASSERT_EQ(
      session_->wait_for("return document.querySelector('.application-shell').dataset.screen === 'fileImport';", 3s),
      json(true));
  session_->execute("document.activeElement && document.activeElement.blur();");

  // Each chord and the tab it leads to; at the oldest entry back stays put.
  const std::vector<std::pair<std::vector<std::string>, std::string>> moves = {
      {{kControl, "["}, "core"}, {{kAlt, kLeft}, "wiki"},  {{kAlt, kLeft}, "notes"},     {{kControl, "["}, "notes"},
      {{kControl, "]"}, "wiki"}, {{kAlt, kRight}, "core"}, {{kAlt, kRight}, "dialogue"},
  };
  for (const auto& [keys, tab] : moves) {
    session_->press_keys(keys);
    EXPECT_EQ(wait_for_tab(tab), tab);
  }
  EXPECT_EQ(shown()["screen"], "dialogue");
  session_->press_keys({kControl, "["});
  EXPECT_EQ(wait_for_tab("core"), "core");
  EXPECT_EQ(shown()["screen"], "wikiPage");
}

TEST_P(Interface, FontScaleKeysStopAtTheirLimitsAndAreKept) {
  start_with_preferences();
  // The scale on the document root and in the stored preferences, once both say `expected`.
  const auto scale_becomes = [&](const std::string& expected) {
    return session_->wait_for(
        fmt::format(
            "const root = document.documentElement.style.getPropertyValue('--font-scale');"
            "const kept = String(JSON.parse(localStorage.getItem('quorvellin.shell-preferences.v1')).fontScale);"
            "return root === '{0}' && kept === '{0}' ? root : null;",
            expected),
        3s);
  };
  for (int i = 0; i < 7; ++i) session_->press_keys({kControl, "="});
  EXPECT_EQ(scale_becomes("1.25"), "1.25");
  for (int i = 0; i < 10; ++i) session_->press_keys({kControl, "-"});
  EXPECT_EQ(scale_becomes("0.85"), "0.85");
  save_screenshot("font-scale-0.85");
  session_->press_keys({kControl, "0"});
  EXPECT_EQ(scale_becomes("1"), "1");
  session_->press_keys({kControl, "="});
  ASSERT_EQ(scale_becomes("1.05"), "1.05");
  // The scale survives a restart of the page.
  start_with_preferences(
      session_->execute("return JSON.parse(localStorage.getItem('quorvellin.shell-preferences.v1'));"));
  EXPECT_EQ(scale_becomes("1.05"), "1.05");
}

TEST_P(Interface, ABackendFailureEventShowsAToastThatTheKeyboardDismisses) {
  start_with_preferences();
  ASSERT_EQ(call("await bridge.invoke('__qv_test_emit', { event: 'source_scoped_concept_extraction',"
                 "  payload: { sourceId: 'source-1', status: 'failed', error: 'provider.unavailable' } });"
                 "await bridge.invoke('__qv_test_emit', { event: 'source_scoped_concept_extraction',"
                 "  payload: { sourceId: 'source-2', status: 'failed' } });"
                 "await bridge.invoke('__qv_test_emit', { event: 'source_scoped_concept_extraction',"
                 "  payload: { sourceId: 'source-3', status: 'failed', error: 'provider.answer_cut' } });"
                 "await bridge.invoke('__qv_test_emit', { event: 'source_scoped_concept_extraction',"
                 "  payload: { sourceId: 'source-4', status: 'failed', error: 'provider.rate_limited.wait_20s' } });"),
            json({{"value", nullptr}}));
  const auto toast = session_->wait_for(
      "const t = document.querySelectorAll('.toast-viewport .toast');"
      "return t.length === 3 ? [...t].map(x => ({ tone: x.dataset.tone, title: "
      "x.querySelector('.toast__title').textContent,"
      "  message: x.querySelector('.toast__message').textContent })) : null;",
      5s);
  // The second payload lacks its error and is dropped; a cut answer is worded,
  // and a rate limit says the wait the service asked for.
  EXPECT_EQ(toast, json::array({{{"tone", "error"},
                                 {"title", "Background extraction failed"},
                                 {"message",
                                  "The note was saved, but background concept extraction failed for source-1: "
                                  "provider.unavailable"}},
                                {{"tone", "error"},
                                 {"title", "Background extraction failed"},
                                 {"message",
                                  "The note was saved, but background concept extraction failed for source-3: "
                                  "The model's answer was cut at its length limit: a shorter note would pass. "
                                  "(provider.answer_cut)"}},
                                {{"tone", "error"},
                                 {"title", "Background extraction failed"},
                                 {"message",
                                  "The note was saved, but background concept extraction failed for source-4: "
                                  "The model service is limiting requests and asked to wait 20 s before the next "
                                  "try. (provider.rate_limited)"}}}));
  save_screenshot("toast-error");
  session_->execute("document.querySelector('.toast__dismiss').focus();");
  EXPECT_EQ(session_->execute("return document.activeElement.getAttribute('aria-label');"), "Dismiss notification");
  session_->press_keys({kEnter});
  EXPECT_EQ(session_->wait_for("return document.querySelectorAll('.toast').length === 2;", 3s), json(true));
}

TEST_P(Interface, TheKeyboardReachesTheControlsWithAVisibleFocusRing) {
  start_with_preferences();
  session_->execute("document.activeElement && document.activeElement.blur();");
  std::vector<std::string> reached;
  for (int i = 0; i < 4; ++i) {
    session_->press_keys({kTab});
    const auto focus = session_->execute(
        "const e = document.activeElement; const s = getComputedStyle(e);"
        "return { label: e.getAttribute('aria-label') || e.textContent, ring: s.outlineStyle + ' ' + s.outlineWidth "
        "};");
    reached.push_back(focus["label"].get<std::string>());
    EXPECT_EQ(focus["ring"], "solid 2px") << focus.dump();
  }
  // Toggle, the selected tab (arrow keys move within the tab list), the panel, the stage's footer gear.
  EXPECT_EQ(reached[0], "Close sidebar");
  EXPECT_EQ(reached[1], "Notes");
  session_->execute("document.querySelector('[data-tab-id=\"notes\"]').focus();");
  session_->press_keys({kRight});
  EXPECT_EQ(session_->wait_for("return document.querySelector('.application-shell').dataset.tab === 'wiki';", 3s),
            json(true));
  save_screenshot("keyboard-focus-wiki-tab");
  click(".sidebar__toggle");
  ASSERT_EQ(
      session_->wait_for("return document.querySelector('.application-shell').dataset.sidebar === 'collapsed';", 3s),
      json(true));
  EXPECT_EQ(session_->execute("return [!!document.querySelector('.sidebar__tab-list'),"
                              " document.querySelector('.sidebar__toggle').getAttribute('aria-label')];"),
            json({false, "Open sidebar"}));
  save_screenshot("sidebar-collapsed");
}

TEST_P(Interface, TheStoredLocaleSwitchesEveryTextAtOnce) {
  start_with_preferences({{"locale", "en"}});
  ASSERT_EQ(wait_for_metric("pipeline", "Pipeline:idle"), "Pipeline:idle");
  EXPECT_EQ(session_->execute("return document.documentElement.lang;"), json("en"));
  store_backend_locale("ja");

  // The footer's probe reads the stored locale and the whole page follows it.
  // The text is read once the editor's toolbar and the notes list are on
  // screen: the page shows its frame while the notes still load.
  session_->refresh();
  wait_for_shell();
  const auto japanese = session_->wait_for(
      "const root = document.querySelector('.application-shell');"
      "return root.lang === 'ja' && document.documentElement.lang === 'ja' &&"
      "  !!document.querySelector('.editor-toolbar') && document.querySelector('.notes-sidebar')?.dataset.status === "
      "'ready'"
      "  ? document.body.innerText : null;",
      15s);
  ASSERT_TRUE(japanese.is_string()) << logs();
  const auto page = japanese.get<std::string>();
  for (const char* word :
       {"ノート", "Wiki", "コア", "対話", "テキストエディタ", "パイプライン", "ドリーム", "折返", "ノート一覧"}) {
    EXPECT_NE(page.find(word), std::string::npos) << word << " missing from\n" << page;
  }
  for (const char* english : {"Notes", "Text editor", "Pipeline", "Dream", "not available", "idle"}) {
    EXPECT_EQ(page.find(english), std::string::npos) << english << " left in\n" << page;
  }
  EXPECT_EQ(session_->execute("return JSON.parse(localStorage.getItem('quorvellin.shell-preferences.v1')).locale;"),
            "ja");
  save_screenshot("locale-ja");
}

// The word the footer shows for a status command: "unavailable" while the
// backend refuses it (not built yet, or failing).
std::string expected_status_word(const json& answer) {
  return answer.contains("error") ? "unavailable" : "";
}

TEST_P(Interface, TheFooterShowsWhatTheBackendReports) {
  // Before setup the pipeline and the provider say so, and nothing is probed.
  start_with_preferences({{"setupCompleted", false}});
  EXPECT_EQ(wait_for_metric("pipeline", "Pipeline:setup"), "Pipeline:setup");
  EXPECT_EQ(wait_for_metric("llm", "LLM:Claude Code: setup"), "LLM:Claude Code: setup");

  start_with_preferences({{"llmMode", "codex_cli"}});
  EXPECT_EQ(wait_for_metric("pipeline", "Pipeline:idle"), "Pipeline:idle");
  const auto probe = call(
      "return await bridge.invoke('probe_llm_provider_status',"
      " { llmMode: 'codex-cli', claudeCodeCliExecutablePath: null, codexCliExecutablePath: null });");
  static const std::map<std::string, std::string> words = {{"ready", "connected"},
                                                           {"auth-required", "auth required"},
                                                           {"needs-credentials", "needs key"},
                                                           {"not-installed", "not installed"},
                                                           {"error", "unavailable"}};
  std::string word = "unavailable";
  if (probe.contains("value")) {
    auto state = probe["value"]["state"].get<std::string>();
    std::replace(state.begin(), state.end(), '_', '-');
    word = words.at(state);
  }
  EXPECT_EQ(wait_for_metric("llm", "LLM:Codex CLI: " + word), "LLM:Codex CLI: " + word) << probe.dump();

  for (const auto& [command, metric, label] :
       {std::tuple{"dream_status", "dream", "Dream"}, std::tuple{"git_sync_status", "gitSync", "Git"}}) {
    const auto answer = call(fmt::format("return await bridge.invoke('{}');", command));
    const auto expected = expected_status_word(answer);
    if (expected.empty()) {
      // Answered: the metric leaves "checking" for the backend's state.
      EXPECT_NE(session_->wait_for(fmt::format("const m = document.querySelector('.metric[data-metric=\"{}\"]');"
                                               "return m.textContent.endsWith('checking') ? null : m.textContent;",
                                               metric),
                                   10s),
                json(nullptr));
    } else {
      EXPECT_EQ(wait_for_metric(metric, fmt::format("{}:{}", label, expected)), fmt::format("{}:{}", label, expected))
          << answer.dump();
    }
  }

  // Background jobs make the pipeline busy until they end.
  ASSERT_EQ(call("await bridge.invoke('__qv_test_emit', { event: 'pipeline_job_status', payload:"
                 " { job_id: 'job-1', kind: 'concept_extraction', status: 'started', trigger: 'save' } });"),
            json({{"value", nullptr}}));
  EXPECT_EQ(wait_for_metric("pipeline", "Pipeline:busy"), "Pipeline:busy");
  ASSERT_EQ(call("await bridge.invoke('__qv_test_emit', { event: 'local_whisper_model_download_progress', payload:"
                 " { modelId: 'base', phase: 'downloading', receivedBytes: 1500, totalBytes: 1000 } });"),
            json({{"value", nullptr}}));
  EXPECT_EQ(wait_for_metric("model", "Model:downloading 100%"), "Model:downloading 100%");
  save_screenshot("footer-busy");
  ASSERT_EQ(call("await bridge.invoke('__qv_test_emit', { event: 'pipeline_job_status', payload:"
                 " { jobId: 'job-1', kind: 'concept_extraction', status: 'completed', trigger: 'save' } });"),
            json({{"value", nullptr}}));
  EXPECT_EQ(wait_for_metric("pipeline", "Pipeline:idle"), "Pipeline:idle");
}

TEST_P(Interface, ClosingTheWindowAsksAboutTextThatCouldNotBeSaved) {
  start_with_preferences();
  // Stands in for an editor tab whose text could not be saved.
  session_->execute("window.__qvReleaseUnsaved = window.__QUORVELLIN_TEST_UI__.holdUnsavedWork(2);");
  ASSERT_EQ(request_window_close(display_->name()), 1);
  // The question is the page's own dialog, with Cancel focused.
  const auto question = [&] {
    const auto text = session_->wait_for(
        "const d = document.querySelector(\"[data-alert-dialog='leave']\");"
        "return d && document.activeElement?.dataset.alertAction === 'cancel' ?"
        " d.querySelector('.dialog__message').textContent : null;",
        10s);
    return text.is_string() ? text.get<std::string>() : std::string();
  };
  const auto refuse = [&] {
    session_->click(session_->find_element("[data-alert-dialog='leave'] [data-alert-action='cancel']"));
    ASSERT_EQ(session_->wait_for("return !document.querySelector('[data-alert-dialog]') || null;", 5s), json(true));
  };
  const std::string expected = "2 open document(s) could not be saved. Leave anyway and lose those changes?";
  EXPECT_EQ(question(), expected) << logs();
  save_screenshot("leave-question");
  refuse();
  // The window stays and the page goes on.
  session_->execute("window.__qvSamePage = true;");

  // A restart (a workspace switch ends in one) asks the same question first.
  session_->execute("window.__QUORVELLIN_TEST__.shell.restart();");
  EXPECT_EQ(question(), expected);
  refuse();
  EXPECT_EQ(session_->execute("return window.__qvSamePage === true && !!document.querySelector('.application-shell');"),
            json(true));

  // With nothing left unsaved the window closes without a question.
  session_->execute("window.__qvReleaseUnsaved();");
  ASSERT_EQ(request_window_close(display_->name()), 1);
  EXPECT_TRUE(wait_until(
      [&] {
        try {
          return session_->window_handles().empty();
        } catch (const std::exception&) {
          return true;
        }
      },
      10s))
      << logs();
}

INSTANTIATE_TEST_SUITE_P(Themes, Interface, ::testing::Values(Theme::Light, Theme::Dark),
                         [](const ::testing::TestParamInfo<Theme>& info) { return theme_name(info.param); });

}  // namespace
}  // namespace qv::test::e2e
