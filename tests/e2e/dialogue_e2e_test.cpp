// The dialogue screen and its session sidebar in the real window against the
// real backend, with the Claude Code stand-in answering over a workspace of
// two concept pages written as a user's other tools would and one saved note.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

const char* const kRichAnswer =
    "Keep a **weekly review** with `notes`:\n\n"
    "```cpp\nint reviews = 52;\n```\n\n"
    "- look back\n- plan ahead\n\n"
    "See [the guide](https://example.com/guide) or [the mirror](ftp://example.com/guide).";

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string concept_page(const std::string& id, const std::string& name, const std::string& level,
                         const std::string& body) {
  return fmt::format(
      "---\nid: {}\nname: {}\nsurprise: Low\ntags: [habits]\nlevel: {}\ncreated_at: 2025-03-01T08:00:00Z\n"
      "updated_at: 2025-03-01T09:00:00Z\n---\n{}\n",
      id, name, level, body);
}

class Dialogue : public WindowTest {
 protected:
  void open(const std::string& theme) {
    if (voice_) {
      // The transcriber is the whisper-cli stand-in; the ffmpeg stand-in is the
      // program's own recorder, should the web view have none.
      session_.reset();
      WebDriverSession::Options options{display_->name(), QV_E2E_BINARY, dir_ / "home", dir_.path()};
      options.environment["GTK_THEME"] = theme;
      const char* path = std::getenv("PATH");
      options.environment["PATH"] = ffmpeg_.directory().string() + ":" + (path == nullptr ? "/usr/bin:/bin" : path);
      options.environment["QUORVELLIN_WHISPER_CLI"] = whisper_.executable().string();
      session_ = std::make_unique<WebDriverSession>(options);
      ASSERT_EQ(session_->wait_for("return !!window.__QUORVELLIN_TEST__ && "
                                   "!!document.querySelector('.application-shell')",
                                   20s),
                json(true))
          << logs();
    } else {
      start_window(theme);
    }
    complete_setup();
    ASSERT_EQ(session_->wait_for("return document.querySelector('.application-shell')?.dataset.backend === 'connected' "
                                 "|| null;",
                                 20s),
              json(true))
        << logs();
    // The note is saved before the provider is chosen, so nothing extracts it.
    backend("save_journal_entry", {{"draft",
                                    {{"text", "# Reading list\n\nNOTE-MARKER books to read\n"},
                                     {"title", "Reading list"},
                                     {"folderPath", "notes"}}}});
    claude_.script("version.stdout", "2.1.0 (Claude Code)\n");
    claude_.script("auth.stdout", R"({"loggedIn": true, "authMethod": "claude.ai"})");
    auto settings = backend("load_settings_fast", json::object());
    settings["llmMode"] = "claude-cli";
    settings["claudeCodeCliExecutablePath"] = claude_.executable().string();
    backend("save_settings", {{"settings", settings}});

    // Pages written beside the program: the watcher takes them in.
    const auto root = workspace_root();
    write_file(root / "wiki" / "weekly-review.md",
               concept_page("weekly-review", "Weekly Review", "Idea", "A look back every Friday, CONCEPT-MARKER."));
    write_file(root / "wiki" / "learning-habits.md",
               concept_page("learning-habits", "Learning Habits", "Theme", "Habits that keep learning going."));
    ASSERT_TRUE(wait_until([&] {
      return backend("list_concepts", {{"filterTags", json::array()}, {"sortBy", "importance"}, {"searchQuery", ""}})
                     .size() == 2 &&
             backend("list_notes", {{"query", {{"filterType", "all"}}}}).size() == 1;
    })) << logs();
    note_path_ = backend("list_notes", {{"query", {{"filterType", "all"}}}})[0]["filePath"];
  }

  // The rename field holds the focus with its whole text selected.
  bool rename_field_focused() {
    return session_->wait_for(
               "const f = document.activeElement;"
               "return (f?.classList.contains('dialogue-sidebar__rename') &&"
               " f.selectionStart === 0 && f.selectionEnd === f.value.length) || null;",
               10s) == json(true);
  }

  json composer_value() {
    return session_->execute(
        "const input = document.querySelector('.dialogue-composer__input');"
        "return input ? input.value : 'no composer; voice: ' + "
        "document.querySelector('.dialogue-composer__row')?.dataset.voice;");
  }

  // The n-th run of the tool answers a query.
  void answer(int n, const std::string& text, const json& referenced) {
    const json payload{{"answerText", text}, {"referencedConceptIds", referenced}, {"requestedTools", json::array()}};
    claude_.script(fmt::format("run.{}.stdout", n),
                   json{{"type", "system"}, {"session_id", "cc-1"}}.dump() + "\n" +
                       json{{"type", "result"}, {"structured_output", payload}}.dump() + "\n");
  }

  void show_dialogue_tab() {
    click("[data-tab-id=\"dialogue\"]");
    ASSERT_TRUE(appears(".dialogue-screen")) << logs();
  }

  // Types into the composer, which keeps the focus through every pick.
  void type(const std::string& text) {
    session_->execute("document.querySelector('.dialogue-composer__input').focus();");
    session_->type_text(text);
  }

  json toasts() {
    return session_->execute(
        "return [...document.querySelectorAll('.toast')].map(t => [t.querySelector('.toast__title').textContent,"
        " t.querySelector('.toast__message')?.textContent ?? '']);");
  }

  // What the screen shows and the toasts, for a failure's message.
  std::string shown() {
    return session_->execute("return document.querySelector('.dialogue-screen')?.innerText ?? 'no screen';").dump() +
           "\ncomposer: " + composer_value().dump() + "\ntoasts: " + toasts().dump() +
           "\nsessions: " + backend("list_sessions", json::object()).dump() + "\n" + logs();
  }

  CliStandIn claude_{"claude"};
  CliStandIn ffmpeg_{"ffmpeg"};
  CliStandIn whisper_{"whisper-cli"};
  bool voice_ = false;
  std::string note_path_;
};

// A query without a session makes one, the sidebar selects it, the answer shows
// rendered with its references, and the mentions picked by keyboard reach the
// model's context; a failing turn puts the query back with one toast.
TEST_F(Dialogue, AQueryWithMentionsCreatesASessionAndShowsItsRenderedAnswer) {
  ASSERT_NO_FATAL_FAILURE(open("Adwaita"));
  show_dialogue_tab();
  EXPECT_TRUE(appears(".dialogue-sidebar__status")) << logs();
  EXPECT_EQ(session_->wait_for("return document.querySelector('.dialogue-sidebar__status')?.textContent === "
                               "'No dialogue sessions yet.' || null;",
                               10s),
            json(true));
  EXPECT_EQ(text_of(".dialogue-state"), json("Select or create a dialogue session."));
  save_screenshot("dialogue-empty-light");

  // "@" alone and "@ " open nothing; a query opens the menu, picked by keyboard.
  type("@");
  ASSERT_EQ(
      session_->wait_for("return document.querySelector('.dialogue-composer__input')?.value === '@' || null;", 5s),
      json(true));
  await_frames();
  EXPECT_FALSE(appears(".dialogue-mention", 0ms));
  type(" Ask @wee");
  ASSERT_TRUE(appears(".dialogue-mention__item")) << logs();
  EXPECT_EQ(
      session_->execute("return [...document.querySelectorAll('.dialogue-mention__entry')].map(e => e.textContent);"),
      json({"Weekly Reviewwiki/@weekly-review"}));
  save_screenshot("dialogue-mention-light");
  session_->press_keys({kEnter});
  EXPECT_EQ(composer_value(), json("@ Ask @weekly-review "));
  EXPECT_FALSE(appears(".dialogue-mention", 0ms));
  type("and @list");
  ASSERT_TRUE(appears(".dialogue-mention__entry[data-kind=\"note\"]")) << logs();
  session_->press_keys({kTab});
  EXPECT_EQ(composer_value(), json(fmt::format("@ Ask @weekly-review and @note:<{}> ", note_path_)));
  // Escape dismisses a menu until the mention changes.
  type("@lear");
  ASSERT_TRUE(appears(".dialogue-mention__item")) << logs();
  session_->press_keys({kEscape});
  EXPECT_FALSE(appears(".dialogue-mention", 0ms));
  for (int typed = 0; typed < 5; ++typed) session_->press_keys({kBackspace});
  EXPECT_EQ(composer_value(), json(fmt::format("@ Ask @weekly-review and @note:<{}> ", note_path_)));

  answer(1, kRichAnswer, json{"weekly-review"});
  session_->press_keys({kEnter});
  ASSERT_TRUE(appears(".dialogue-exchange:not(.dialogue-exchange--pending) .dialogue-answer pre", 20s)) << shown();

  // One session, selected in the sidebar, holding one exchange.
  const auto sessions = backend("list_sessions", json::object());
  ASSERT_EQ(sessions.size(), 1u);
  const std::string id = sessions[0]["sessionId"];
  EXPECT_EQ(backend("list_exchanges", {{"sessionId", id}}).size(), 1u);
  EXPECT_TRUE(appears(fmt::format(".dialogue-sidebar__item[data-session-id=\"{}\"] [aria-pressed=\"true\"]", id)))
      << logs();
  EXPECT_EQ(session_->execute("return document.querySelector('.dialogue-screen').dataset.sessionId;"), json(id));
  // The turn carried the mentioned page and note into the prompt.
  const auto prompt = claude_.recorded("run", 1, "stdin") + claude_.recorded("run", 1, "args");
  EXPECT_NE(prompt.find("NOTE-MARKER"), std::string::npos);
  EXPECT_NE(prompt.find("CONCEPT-MARKER"), std::string::npos);

  // The answer in its blocks: code, list, strong, one web link; the ftp link is text.
  EXPECT_EQ(text_of(".dialogue-answer pre.dialogue-code code"), json("int reviews = 52;"));
  EXPECT_EQ(session_->execute("return document.querySelector('.dialogue-answer pre').dataset.language;"), json("cpp"));
  EXPECT_EQ(text_of(".dialogue-answer strong"), json("weekly review"));
  EXPECT_EQ(session_->execute("return [...document.querySelectorAll('.dialogue-answer a')].map(a => a.href);"),
            json({"https://example.com/guide"}));
  EXPECT_EQ(session_->execute("return document.querySelectorAll('.dialogue-answer li').length;"), json(2));
  EXPECT_NE(text_of(".dialogue-answer").get<std::string>().find("the mirror"), std::string::npos);
  EXPECT_EQ(text_of(".dialogue-exchange__query"), json(fmt::format("@ Ask @weekly-review and @note:<{}>", note_path_)));
  save_screenshot("dialogue-session-light");

  // A failing turn: the query comes back and one toast tells of it.
  claude_.script("run.2.exit", "1");
  claude_.script("run.2.stderr", "the tool broke");
  type("What else?");
  session_->press_keys({kEnter});
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.toast').length > 0 || null;", 20s), json(true))
      << logs();
  EXPECT_EQ(session_->wait_for(
                "return document.querySelector('.dialogue-composer__input').value === 'What else?' || null;", 5s),
            json(true));
  // The turn has ended and every event it sent has reached the page: a second
  // toast would be there by now.
  ASSERT_EQ(session_->wait_for("return !document.querySelector('.dialogue-exchange--pending') || null;", 10s),
            json(true))
      << logs();
  await_backend_events();
  const auto shown = toasts();
  ASSERT_EQ(shown.size(), 1u) << shown.dump();
  EXPECT_EQ(shown[0][0], "Dialogue request failed");
  save_screenshot("dialogue-error-light");
  EXPECT_EQ(backend("list_exchanges", {{"sessionId", id}}).size(), 1u);

  // The referenced concept opens its wiki page.
  click(".dialogue-references__concept[data-concept-id=\"weekly-review\"]");
  EXPECT_TRUE(appears(".wiki-page[data-concept-id=\"weekly-review\"] .wiki-hero__name")) << logs();
  EXPECT_EQ(session_->execute("return document.querySelector('.application-shell').dataset.screen;"), json("wikiPage"));
}

// Renaming to the same title with blanks sends nothing, a new title is kept,
// and deleting the selected session through the dialog clears the screen.
TEST_F(Dialogue, SessionsAreRenamedAndDeletedFromTheSidebar) {
  ASSERT_NO_FATAL_FAILURE(open("Adwaita:dark"));
  answer(1, kRichAnswer, json{"weekly-review", "learning-habits"});
  const auto created = backend("create_session", {{"title", "study plan"}});
  const std::string id = created["sessionId"];
  show_dialogue_tab();
  // The only session is selected when the tab opens.
  ASSERT_TRUE(appears(fmt::format(".dialogue-sidebar__item[data-session-id=\"{}\"] [aria-pressed=\"true\"]", id)))
      << logs();
  EXPECT_EQ(text_of(".dialogue-screen__title"), json("study plan"));
  EXPECT_EQ(session_->wait_for(
                "return document.querySelector('.dialogue-state')?.textContent === 'No exchanges yet.' || null;", 10s),
            json(true));
  type("Plan my week");
  session_->press_keys({kEnter});
  ASSERT_TRUE(appears(".dialogue-exchange:not(.dialogue-exchange--pending) .dialogue-references__concept", 20s))
      << shown();
  save_screenshot("dialogue-session-dark");
  type("@lea");
  ASSERT_TRUE(appears(".dialogue-mention__item")) << logs();
  save_screenshot("dialogue-mention-dark");
  session_->press_keys({kControl, "a"});
  session_->press_keys({kDelete});

  const auto context_menu = [&] {
    const auto button = session_->find_element(
        fmt::format(".dialogue-sidebar__item[data-session-id=\"{}\"] .dialogue-sidebar__session", id));
    session_->pointer_click(button, 2);
  };
  const auto updated_at = [&] { return backend("list_sessions", json::object())[0]["updatedAt"]; };

  // Same title with blanks around it: nothing is sent.
  const auto before = updated_at();
  context_menu();
  click(".dialogue-menu__item[data-action=\"rename\"]");
  ASSERT_TRUE(rename_field_focused()) << logs();
  session_->type_text("  study plan  ");
  session_->press_keys({kEnter});
  EXPECT_TRUE(appears(".dialogue-sidebar__session")) << logs();
  EXPECT_EQ(backend("list_sessions", json::object())[0]["title"], "study plan");
  EXPECT_EQ(updated_at(), before);

  // Escape cancels, and the focus lost afterwards commits nothing.
  context_menu();
  click(".dialogue-menu__item[data-action=\"rename\"]");
  ASSERT_TRUE(rename_field_focused()) << logs();
  session_->type_text("Dropped");
  session_->press_keys({kEscape});
  click(".dialogue-composer__input");
  EXPECT_EQ(backend("list_sessions", json::object())[0]["title"], "study plan");

  // A new title is sent and shown.
  context_menu();
  click(".dialogue-menu__item[data-action=\"rename\"]");
  ASSERT_TRUE(rename_field_focused()) << logs();
  session_->type_text("weekly plan");
  session_->press_keys({kEnter});
  EXPECT_EQ(session_->wait_for("return document.querySelector('.dialogue-screen__title')?.textContent === "
                               "'weekly plan' || null;",
                               10s),
            json(true))
      << logs();
  EXPECT_EQ(backend("list_sessions", json::object())[0]["title"], "weekly plan");

  // Delete: the alert dialog opens on Cancel; confirming clears the screen.
  context_menu();
  click(".dialogue-menu__item[data-action=\"delete\"]");
  ASSERT_TRUE(appears("[data-alert-dialog=\"deleteSession\"]")) << logs();
  EXPECT_EQ(session_->execute("return document.activeElement.textContent;"), json("Cancel"));
  click("[data-alert-dialog=\"deleteSession\"] [data-alert-action=\"confirm\"]");
  EXPECT_EQ(session_->wait_for("return document.querySelector('.dialogue-state')?.textContent === "
                               "'Select or create a dialogue session.' || null;",
                               10s),
            json(true))
      << logs();
  EXPECT_EQ(session_->wait_for("return document.querySelector('.dialogue-sidebar__status')?.textContent === "
                               "'No dialogue sessions yet.' || null;",
                               10s),
            json(true));
  EXPECT_EQ(backend("list_sessions", json::object()).size(), 0u);
  save_screenshot("dialogue-empty-dark");

  // A failing turn in a new session: the toast, in the dark theme.
  claude_.script("run.2.exit", "1");
  type("Will this fail?");
  session_->press_keys({kEnter});
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.toast').length > 0 || null;", 20s), json(true))
      << logs();
  save_screenshot("dialogue-error-dark");
}

// Voice input from WebKit's mock microphone: the stand-in whisper-cli's
// transcript lands in the composer on a line of its own.
TEST_F(Dialogue, VoiceInputAddsTheTranscriptToTheComposer) {
  voice_ = true;
  ASSERT_NO_FATAL_FAILURE(open("Adwaita"));
  const auto microphones = call(
      "const devices = await navigator.mediaDevices?.enumerateDevices?.() ?? [];"
      "return devices.filter(d => d.kind === 'audioinput').length;");
  if (microphones.value("value", json(0)) == json(0)) {
    GTEST_SKIP() << "the window offers no microphone: the shell enables WebKit's mock capture devices under automation";
  }
  const auto model = dir_ / "models" / "ggml-test.bin";
  write_file(model, "ggml model bytes");
  auto settings = backend("load_settings_fast", json::object());
  settings["transcriptionProvider"] = "local-whisper";
  settings["localWhisperModelPath"] = model.string();
  backend("save_settings", {{"settings", settings}});
  show_dialogue_tab();
  type("Typed first");
  click(".dialogue-voice__start");
  ASSERT_TRUE(appears(".dialogue-voice__apply")) << shown();
  // The meter draws its bars on its first frame.
  EXPECT_EQ(session_->wait_for("return document.querySelectorAll('.dialogue-voice__bar').length === 24 || null;", 5s),
            json(true));
  save_screenshot("dialogue-voice-light");
  // A second or more of sound: a recording stopped before its first samples
  // holds no audio stream to transcribe.
  ASSERT_EQ(session_->wait_for(
                "return document.querySelector('.dialogue-voice__elapsed')?.textContent >= '00:01' || null;", 10s),
            json(true))
      << shown();
  click(".dialogue-voice__apply");
  EXPECT_EQ(session_->wait_for("return document.querySelector('.dialogue-composer__input')?.value === "
                               "'Typed first\\nhello from the stand-in' || null;",
                               20s),
            json(true))
      << shown();
  EXPECT_EQ(whisper_.calls("whisper-cli"), 1);
  // The composer takes the focus on the frame after its text changes.
  EXPECT_EQ(session_->wait_for("return document.activeElement?.className === 'dialogue-composer__input' || null;", 5s),
            json(true))
      << shown();

  // Cancelling a recording changes nothing and transcribes nothing.
  click(".dialogue-voice__start");
  ASSERT_TRUE(appears(".dialogue-voice__cancel")) << shown();
  click(".dialogue-voice__cancel");
  ASSERT_TRUE(appears(".dialogue-composer__input")) << shown();
  EXPECT_EQ(composer_value(), json("Typed first\nhello from the stand-in"));
  EXPECT_EQ(whisper_.calls("whisper-cli"), 1);
}

// Opening and scrolling a session of 500 exchanges beside one of 5, and a
// mention keystroke with 5,000 concepts and 5,000 notes beside 50 of each,
// measured in the page; printed as ratios, never asserted.
TEST_F(Dialogue, ScaleCheckPrintsSessionAndMentionTimes) {
  const char* timing = std::getenv("QV_E2E_TIMING");
  if (timing == nullptr || std::string(timing) != "1") GTEST_SKIP() << "set QV_E2E_TIMING=1 to time the dialogue";
  ASSERT_NO_FATAL_FAILURE(open("Adwaita"));
  auto settings = backend("load_settings_fast", json::object());
  settings["incrementalIngestThreshold"] = 1000000;
  backend("save_settings", {{"settings", settings}});
  // Every turn gets the same answer of a few blocks.
  const json payload{
      {"answerText", kRichAnswer}, {"referencedConceptIds", json{"weekly-review"}}, {"requestedTools", json::array()}};
  claude_.script("run.stdout", json{{"type", "result"}, {"structured_output", payload}}.dump() + "\n");
  const auto seed_session = [&](const std::string& title, int turns) {
    const std::string id = backend("create_session", {{"title", title}})["sessionId"];
    // A turn takes a child process and a write: ten to a script keep each well
    // within the driver's script time.
    for (int from = 0; from < turns; from += 10) {
      const auto sent =
          call(fmt::format("for (let n = {1}; n < {2}; ++n) {{"
                           "  await bridge.invoke('submit_query', {{ sessionId: {0}, query: 'question ' + n,"
                           "    onEvent: new bridge.Channel(() => {{}}) }}); }}",
                           json(id).dump(), from, std::min(turns, from + 10)));
      ASSERT_TRUE(sent.contains("value")) << sent.dump();
    }
  };
  ASSERT_NO_FATAL_FAILURE(seed_session("small", 5));
  ASSERT_NO_FATAL_FAILURE(seed_session("large", 500));
  show_dialogue_tab();
  ASSERT_TRUE(appears(".dialogue-sidebar__session")) << logs();

  const auto open_and_scroll = [&](const std::string& title) {
    return session_->execute_async(fmt::format(R"JS(
      const done = arguments[arguments.length - 1];
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      (async () => {{
        const button = [...document.querySelectorAll('.dialogue-sidebar__session')].find((b) => b.textContent === {0});
        const start = performance.now();
        button.click();
        const shown = () => document.querySelector('.dialogue-screen__title')?.textContent === {0} &&
          document.querySelector('.dialogue-transcript')?.dataset.phase === 'success' &&
          document.querySelector('.dialogue-exchange') !== null;
        while (!shown()) await new Promise((r) => setTimeout(r, 1));
        await frame();
        const opened = performance.now() - start;
        const scroller = document.querySelector('.dialogue-transcript');
        const s0 = performance.now();
        for (let step = 0; step < 10; ++step) {{
          scroller.scrollTop = step % 2 === 0 ? 0 : scroller.scrollHeight;
          await frame();
        }}
        done({{ opened, scroll: (performance.now() - s0) / 10, rows: document.querySelectorAll('.dialogue-exchange').length }});
      }})();
    )JS",
                                               json(title).dump()));
  };
  const auto small_session = open_and_scroll("small");
  const auto large_session = open_and_scroll("large");

  const auto keystrokes = [&] {
    return session_->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      (async () => {
        const input = document.querySelector('.dialogue-composer__input');
        const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
        input.focus();
        let total = 0;
        const typed = '@scale-';
        for (let i = 2; i <= typed.length; ++i) {
          const text = typed.slice(0, i);
          const t0 = performance.now();
          setter.call(input, text);
          input.setSelectionRange(text.length, text.length);
          input.dispatchEvent(new Event('input', { bubbles: true }));
          const query = text.slice(1);
          while (document.querySelector('.dialogue-mention')?.dataset.suggestedFor !== query) {
            await new Promise((r) => setTimeout(r, 1));
          }
          await frame();
          total += performance.now() - t0;
        }
        const items = document.querySelectorAll('.dialogue-mention__item').length;
        setter.call(input, '');
        input.dispatchEvent(new Event('input', { bubbles: true }));
        await frame();
        done({ perKey: total / (typed.length - 1), items });
      })();
    )JS");
  };
  // Concepts as pages beside the program, notes saved through the backend.
  const auto root = workspace_root();
  const auto seed_knowledge = [&](int from, int to) {
    for (int n = from; n < to; ++n) {
      write_file(root / "wiki" / fmt::format("scale-{}.md", n),
                 concept_page(fmt::format("scale-{}", n), fmt::format("Scale {}", n), "Idea", "Body."));
    }
    for (int batch = from; batch < to; batch += 100) {
      const auto saved = call(fmt::format(
          "for (let n = {0}; n < {1}; ++n) {{"
          "  await bridge.invoke('save_journal_entry', {{ draft: {{ text: '# scale-note-' + n + '\\n\\nbody',"
          "    title: 'scale-note-' + n, folderPath: 'notes' }} }}); }}",
          batch, std::min(to, batch + 100)));
      ASSERT_TRUE(saved.contains("value")) << saved.dump();
    }
    ASSERT_TRUE(wait_until(
        [&] {
          // The two pages of the fixture and the scale pages so far.
          return backend("list_concepts",
                         {{"filterTags", json::array()}, {"sortBy", "importance"}, {"searchQuery", ""}})
                     .size() == static_cast<std::size_t>(to + 2);
        },
        300s))
        << logs();
  };
  ASSERT_NO_FATAL_FAILURE(seed_knowledge(0, 50));
  const auto small_keys = keystrokes();
  ASSERT_NO_FATAL_FAILURE(seed_knowledge(50, 5000));
  const auto large_keys = keystrokes();

  const auto ratio = [](const json& large, const json& small, const char* key) {
    return large[key].get<double>() / std::max(0.01, small[key].get<double>());
  };
  std::printf("dialogue: open session %.1f ms (5 exchanges) vs %.1f ms (500), ratio %.2f; rows rendered %d\n",
              small_session["opened"].get<double>(), large_session["opened"].get<double>(),
              ratio(large_session, small_session, "opened"), large_session["rows"].get<int>());
  std::printf("dialogue: scroll step %.1f ms (5 exchanges) vs %.1f ms (500), ratio %.2f\n",
              small_session["scroll"].get<double>(), large_session["scroll"].get<double>(),
              ratio(large_session, small_session, "scroll"));
  std::printf("dialogue: mention keystroke %.1f ms (50 concepts and notes) vs %.1f ms (5000), ratio %.2f\n",
              small_keys["perKey"].get<double>(), large_keys["perKey"].get<double>(),
              ratio(large_keys, small_keys, "perKey"));
  EXPECT_LT(large_session["rows"].get<int>(), 100);
  EXPECT_EQ(large_keys["items"], 6);
}

}  // namespace
}  // namespace qv::test::e2e
