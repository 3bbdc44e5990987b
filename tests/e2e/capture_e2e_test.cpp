// The capture screens in the real window against the real backend: files
// imported into the selected folder, watched sources registered and kept, and
// each screen's states in both themes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "e2e/window_test.hpp"
#include "support/cli_standin.hpp"
#include "support/loopback_http_server.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string js(const std::string& text) {
  return json(text).dump();
}

class Capture : public WindowTest {
 protected:
  void start_session(const std::string& gtk_theme, const std::map<std::string, std::string>& environment = {}) {
    start_window(gtk_theme, environment);
    complete_setup();
    ASSERT_EQ(session_->wait_for("return document.querySelector('.notes-sidebar')?.dataset.status === 'ready';", 20s),
              json(true))
        << logs();
  }

  // Replaces the text of a field as a user would: focus, select all, type.
  void type_into(const std::string& selector, const std::string& text) {
    click(selector);
    session_->press_keys({kControl, "a"});
    session_->type_text(text);
  }

  // The folder chosen in the notes sidebar, then the capture screen from its "+" menu.
  void open_from_capture_menu(const std::string& folder, const std::string& screen) {
    if (!folder.empty()) click(fmt::format(".notes-row[data-path={}]", js(folder)));
    click(".notes-sidebar__capture");
    click(fmt::format(".notes-menu__item[data-capture={}]", js(screen)));
    ASSERT_EQ(
        session_->wait_for(fmt::format("return document.querySelector('.application-shell').dataset.screen === {} && "
                                       "!!document.querySelector('.capture-screen') || null;",
                                       js(screen)),
                           10s),
        json(true));
  }

  void make_folder(const std::string& name) {
    backend("create_folder", {{"request", {{"name", name}, {"parentPath", "notes"}}}});
    // Another tab and back: the sidebar loads afresh and shows the folder.
    click(".sidebar__tab[data-tab-id='wiki']");
    click(".sidebar__tab[data-tab-id='notes']");
    ASSERT_TRUE(appears(fmt::format(".notes-row[data-path={}]", js("notes/" + name)))) << logs();
  }

  std::filesystem::path source_file(const std::string& relative, const std::string& text) {
    const auto path = dir_ / "outside" / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }

  // Collects every pipeline and extraction event the page hears from now on.
  void record_events() {
    call(
        "window.__qvCaptureEvents = [];"
        "for (const name of ['pipeline_job_status', 'source_scoped_concept_extraction'])"
        "  await bridge.listen(name, (event) => window.__qvCaptureEvents.push(JSON.stringify(event.payload)));");
  }

  void import_path(const std::filesystem::path& path, bool memo_only) {
    type_into("input[name='import-path']", path.string());
    const bool ticked =
        session_->execute("return document.querySelector(\"input[name='memo-only']\").checked;") == json(true);
    if (ticked != memo_only) click("input[name='memo-only']");
    click("button[data-action='import']");
    ASSERT_EQ(session_->wait_for(
                  "return ['success', 'error'].includes(document.querySelector('.import-screen').dataset.state)"
                  " || null;",
                  20s),
              json(true));
  }
};

TEST_F(Capture, FilesImportIntoTheSelectedFolderAndWatchedSourcesStayUntilConfirmed) {
  start_session("Adwaita");
  make_folder("inbox");
  open_from_capture_menu("notes/inbox", "fileImport");
  EXPECT_EQ(text_of(".import-screen .capture-target code"), json("notes/inbox"));
  save_screenshot("capture-file-import-empty-light");
  record_events();

  // Memo only first: its note is saved and no extraction ever hears of it.
  import_path(source_file("memo.md", "# Memo\n\njust a memo\n"), true);
  EXPECT_EQ(text_of("[data-banner='success'] p"),
            json("Imported items were stored as memo-only and will not be queued for Wiki creation."));
  EXPECT_TRUE(appears("[data-saved-path='notes/inbox/memo.md']"));
  EXPECT_TRUE(std::filesystem::is_regular_file(workspace_root() / "notes/inbox/memo.md"));

  // A normal import of a ".md" file lands in the selected folder and is queued.
  import_path(source_file("idea.md", "# Idea\n\nan idea worth keeping\n"), false);
  EXPECT_EQ(text_of("[data-banner='success'] p"),
            json("The notes were saved. Concepts are taken from them in the background."));
  EXPECT_TRUE(appears("[data-saved-path='notes/inbox/idea.md']"));
  EXPECT_TRUE(std::filesystem::is_regular_file(workspace_root() / "notes/inbox/idea.md"));
  EXPECT_EQ(text_of("[data-count='success'] dd"), json("1"));
  EXPECT_EQ(text_of("[data-count='skipped'] dd"), json("0"));
  save_screenshot("capture-file-import-success-light");

  // The events arrive in order: once the normal import's extraction is heard,
  // any event of the memo-only one would have come before it.
  std::string memo_source;
  std::string idea_source;
  for (const auto& note : backend("list_notes", {{"query", {{"filterType", "all"}, {"folderPath", "notes"}}}})) {
    if (note["filePath"] == "notes/inbox/memo.md") memo_source = note["sourceId"];
    if (note["filePath"] == "notes/inbox/idea.md") idea_source = note["sourceId"];
  }
  ASSERT_FALSE(memo_source.empty());
  ASSERT_FALSE(idea_source.empty());
  ASSERT_EQ(
      session_->wait_for(
          fmt::format("return window.__qvCaptureEvents.some(e => e.includes({})) || null;", js(idea_source)), 30s),
      json(true))
      << session_->execute("return window.__qvCaptureEvents;").dump();
  EXPECT_EQ(
      session_->execute(fmt::format("return window.__qvCaptureEvents.filter(e => e.includes({}));", js(memo_source))),
      json::array());

  // A session log is recognised and says so.
  import_path(
      source_file("logs/chat.jsonl", "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n"),
      false);
  EXPECT_EQ(
      text_of("[data-banner='success'] p"),
      json("Claude Code or Codex session JSONL was converted into Markdown transcripts, then stored and queued for "
           "concept-extraction follow-up."));

  // A folder as packages ship them: what can be a note is imported, and every
  // other file is named under its reason, paths sorted.
  source_file("Pkg/guide.md", "# Guide\n");
  source_file("Pkg/sub/b.txt", "b\n");
  source_file("Pkg/README.md", "");
  source_file("Pkg/README", "no extension\n");
  source_file("Pkg/photo.jpg", "\xff\xd8\xff");
  source_file("Pkg/tab\tname.md", "text\n");
  click(".capture-segmented__button[data-kind='directory']");
  import_path(dir_ / "outside" / "Pkg", false);
  EXPECT_EQ(text_of("[data-count='success'] dt"), json("Notes imported"));
  EXPECT_EQ(text_of("[data-count='success'] dd"), json("2"));
  EXPECT_EQ(text_of("[data-count='skipped'] dt"), json("Files left out"));
  EXPECT_EQ(text_of("[data-count='skipped'] dd"), json("4"));
  EXPECT_EQ(session_->execute("return [...document.querySelectorAll('.capture-left-out section')].map(s => "
                              "[s.querySelector('p').textContent, "
                              "[...s.querySelectorAll('li code')].map(c => c.textContent)]);"),
            json::array({json::array({"Empty (1)", json::array({"README.md"})}),
                         json::array({"Not a .md, .txt or .jsonl file (2)", json::array({"README", "photo.jpg"})}),
                         json::array({"A tab, line break or other control character in the name (1)",
                                      json::array({"tab\u2409name.md"})})}));
  EXPECT_EQ(
      session_->execute("return [...document.querySelectorAll('[data-saved-path]')].map(e => e.dataset.savedPath);"),
      json::array({"notes/inbox/Pkg/guide.md", "notes/inbox/Pkg/sub/b.txt.md"}));
  session_->execute("document.querySelector('.capture-left-out').scrollIntoView({block: 'end'});");
  save_screenshot("capture-file-import-folder-left-out-light");

  // A path that is not there: the code's own message, one error.
  import_path(dir_ / "outside" / "missing.md", false);
  EXPECT_EQ(text_of("[data-banner='error'] p"),
            json("The selected path was not found. Check the path or choose another file or directory."));
  EXPECT_EQ(text_of("[data-count='errors'] dd"), json("1"));
  save_screenshot("capture-file-import-error-light");

  // Watched sources: a directory of three supported files counts three.
  for (const char* name : {"a.md", "b.txt", "c.md"}) source_file(std::string("watched/") + name, "watched text\n");
  open_from_capture_menu("", "watchedFiles");
  ASSERT_TRUE(appears(".watched-screen[data-list='ready']")) << logs();
  EXPECT_EQ(text_of(".capture-empty"), json("No watched sources are registered yet."));
  type_into("input[name='watched-path']", (dir_ / "outside" / "watched").string());
  click("button[data-action='register']");
  EXPECT_EQ(text_with("[data-feedback='success']", "("), json("Registered watched sources (3)"));
  // The directory is one row; its files are watched beneath it.
  ASSERT_TRUE(appears("tr[data-source-id] .capture-badge--watching"));
  EXPECT_EQ(session_->execute("return document.querySelectorAll('.capture-table tbody tr').length;"), json(1));
  EXPECT_EQ(text_of("[data-count='total'] dd"), json("1"));

  // The file picker answers what the test queued: one more source, a file.
  const auto single = source_file("single.md", "one file\n");
  ASSERT_EQ(call(fmt::format("await bridge.invoke('__qv_test_queue_picker_answer', {{ paths: [{}] }});",
                             js(single.string()))),
            json({{"value", nullptr}}));
  click("button[data-action='choose-file']");
  ASSERT_EQ(session_->wait_for(
                fmt::format("return document.querySelector(\"input[name='watched-path']\").value === {} || null;",
                            js(single.string())),
                10s),
            json(true));
  EXPECT_EQ(text_of("[data-selection-kind]"), json("File"));
  click("button[data-action='register']");
  EXPECT_EQ(text_with("[data-feedback='success']", "(1)"), json("Registered watched sources (1)"));
  ASSERT_EQ(
      session_->wait_for("return document.querySelectorAll('.capture-table tbody tr').length === 2 || null;", 10s),
      json(true));
  save_screenshot("capture-watched-files-light");

  // Cancel in the unwatch dialog sends nothing: the source stays watched.
  click("button[data-action='unwatch']");
  ASSERT_TRUE(appears("[data-alert-dialog='unwatch']"));
  EXPECT_EQ(session_->execute("return document.activeElement?.dataset.alertAction ?? null;"), json("cancel"));
  save_screenshot("capture-watched-unwatch-dialog-light");
  click("[data-alert-dialog='unwatch'] [data-alert-action='cancel']");
  ASSERT_EQ(session_->wait_for("return !document.querySelector('[data-alert-dialog]') || null;", 5s), json(true));
  EXPECT_EQ(backend("list_watched_files").size(), 2u);
  EXPECT_EQ(session_->execute("return document.querySelectorAll('.capture-table tbody tr').length;"), json(2));

  // Confirming stops watching that one source.
  click("button[data-action='unwatch']");
  click("[data-alert-dialog='unwatch'] [data-alert-action='confirm']");
  EXPECT_EQ(text_with("[data-feedback='success']", "Stopped"), json("Stopped watching the selected source."));
  EXPECT_EQ(backend("list_watched_files").size(), 1u);
}

TEST_F(Capture, EveryCaptureScreenInTheDarkThemeAndAnUnfetchableAddress) {
  start_session("Adwaita:dark");
  open_from_capture_menu("", "audioRecording");
  EXPECT_EQ(text_of(".audio-session"), json("No active session"));
  EXPECT_EQ(text_of("[data-live-state]"), json("Idle"));
  // No speech-service key and no local model: the screen says so before a take.
  EXPECT_EQ(text_once("[data-transcriber-setup='apiKeyMissing'] strong", "transcriber"),
            json("No transcriber is set up"));
  save_screenshot("capture-audio-recording-idle-dark");

  // An ftp address is refused in the page: no fetch can start.
  open_from_capture_menu("", "urlCapture");
  type_into("input[name='url']", "ftp://example.com/file.txt");
  EXPECT_EQ(text_with("#url-error", "valid"), json("Enter a valid http or https URL"));
  EXPECT_EQ(session_->execute("return document.querySelector(\"button[data-action='fetch']\").disabled;"), json(true));
  session_->press_keys({"\uE007"});
  EXPECT_EQ(session_->execute("return document.querySelector('.url-screen').dataset.state;"), json("idle"));
  save_screenshot("capture-url-invalid-dark");

  open_from_capture_menu("", "watchedFiles");
  ASSERT_TRUE(appears(".watched-screen[data-list='ready']"));
  save_screenshot("capture-watched-files-dark");
  open_from_capture_menu("", "fileImport");
  save_screenshot("capture-file-import-empty-dark");
}

TEST_F(Capture, ALoopbackPageIsSavedAsARawTextSnapshotWithoutAProvider) {
  LoopbackHttpServer pages;
  pages.server().Get("/garden.html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        "<html><head><title>Knowledge gardens</title></head><body><h1>Gardens</h1>"
        "<p>Notes grow when they are tended every week.</p></body></html>",
        "text/html; charset=utf-8");
  });
  pages.start();
  start_session("Adwaita");
  make_folder("web");
  open_from_capture_menu("notes/web", "urlCapture");
  // A page that cannot be reached is named by its host, in the user's words, with the code after them.
  type_into("input[name='url']", "http://127.0.0.1:1/closed");
  session_->press_keys({kEnter});
  ASSERT_EQ(session_->wait_for("return document.querySelector('.url-screen').dataset.state === 'error' || null;", 30s),
            json(true))
      << logs();
  EXPECT_EQ(text_of(".capture-alert"),
            json("127.0.0.1:1 could not be reached. Check the address and the network connection. "
                 "(network.web_page_unreachable)"));
  type_into("input[name='url']", pages.url("/garden.html"));
  click("button[data-action='fetch']");
  ASSERT_EQ(
      session_->wait_for(
          "return ['ready', 'error'].includes(document.querySelector('.url-screen').dataset.state) || null;", 30s),
      json(true))
      << logs();
  ASSERT_EQ(session_->execute("return document.querySelector('.url-screen').dataset.state;"), json("ready"))
      << text_of(".capture-alert");
  // No provider is set up: the page's own text stands in, and the screen says so.
  EXPECT_EQ(text_of(".url-preview__title"), json("Knowledge gardens"));
  EXPECT_EQ(text_of(".capture-badge--warning"), json("Raw text fallback"));
  // The sentence in the user's words, the reason's code alone on the line below.
  EXPECT_EQ(text_with(".url-preview__fallback p", "Summary generation failed"),
            json("Summary generation failed, so the raw page text is being saved instead."));
  EXPECT_EQ(text_of(".url-preview__fallback code"), json("provider.unavailable"));
  // The hint is shown once.
  EXPECT_EQ(session_->execute("return document.querySelectorAll('.url-screen .capture-hint').length;"), json(1));
  const auto draft = session_->execute("return document.querySelector(\"textarea[name='summary']\").value;");
  EXPECT_NE(draft.get<std::string>().find("Notes grow when they are tended every week."), std::string::npos) << draft;
  save_screenshot("capture-url-raw-text-light");

  click("button[data-action='save']");
  ASSERT_TRUE(appears("[data-saved-source]", 20s)) << text_of(".capture-alert");
  const std::string source =
      session_->execute("return document.querySelector('[data-saved-source]').dataset.savedSource;");
  const auto note = backend("fetch_note_by_source_id", {{"sourceId", source}});
  EXPECT_EQ(note.value("sourceType", ""), "WebSnapshot") << note.dump();
  const std::string path = note.value("filePath", "");
  EXPECT_EQ(path.rfind("notes/web/", 0), 0u) << path;
  EXPECT_TRUE(std::filesystem::is_regular_file(workspace_root() / path)) << path;
  // The note is named, and opens in the editor on a click.
  const std::string stem = std::filesystem::path(path).stem().string();
  EXPECT_EQ(text_of("[data-saved-source]"), json("Saved as " + stem));
  save_screenshot("capture-url-saved-light");
  click("[data-saved-source] .capture-link");
  ASSERT_EQ(session_->wait_for(
                fmt::format("return document.querySelector('.application-shell').dataset.screen === 'textEditor'"
                            " && document.querySelector('.editor-tab[data-active=\"true\"]')?.dataset.tabKey"
                            " === {} || null;",
                            json("note:" + source).dump()),
                10s),
            json(true))
      << logs();
}

// Voice from WebKit's mock microphone, transcribed by the stand-in whisper-cli
// from the WAV the page makes.
class VoiceCapture : public Capture {
 protected:
  void SetUp() override {
    Capture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::ofstream(dir_ / "ggml-base.en.bin") << "model";
    start_session("Adwaita", {{"QUORVELLIN_WHISPER_CLI", whisper_.executable().string()}});
    auto settings = backend("load_settings_fast");
    settings["transcriptionProvider"] = "local-whisper";
    settings["localWhisperModelPath"] = (dir_ / "ggml-base.en.bin").string();
    backend("save_settings", {{"settings", settings}});
    make_folder("journal");
    open_from_capture_menu("notes/journal", "audioRecording");
    // Counts the page's microphone requests.
    session_->execute(
        "const ask = MediaDevices.prototype.getUserMedia; window.__qvMicrophoneRequests = 0;"
        "MediaDevices.prototype.getUserMedia = function (constraints) {"
        "  window.__qvMicrophoneRequests += 1; return ask.call(this, constraints); };"
        // Counts the pieces of data each take's recorder has handed over.
        "const begin = MediaRecorder.prototype.start; window.__qvRecordedPieces = 0;"
        "MediaRecorder.prototype.start = function (...rest) { window.__qvRecordedPieces = 0;"
        "  this.addEventListener('dataavailable', (event) => {"
        "    if (event.data.size > 0) window.__qvRecordedPieces += 1; });"
        "  return begin.apply(this, rest); };");
    record_events();
  }

  std::string state() { return session_->execute("return document.querySelector('.audio-screen').dataset.state;"); }

  void wait_for_state(const std::string& wanted, std::chrono::milliseconds timeout = 30s) {
    ASSERT_EQ(
        session_->wait_for(
            fmt::format("return document.querySelector('.audio-screen').dataset.state === {} || null;", js(wanted)),
            timeout),
        json(true))
        << state() << " " << text_of(".capture-alert") << logs();
  }

  // Records a second or more and stops once the recording holds sound.
  // WebKit's recorder hands over the file's header as it starts and then one
  // fragment of sound each second, whatever slice the page asks for; a take
  // stopped before its first fragment sometimes comes out as the header alone
  // on a loaded machine (a file with no audio track), so each take waits for
  // the piece after the header.
  void record() {
    click("button[data-action='start']");
    wait_for_state("recording");
    ASSERT_EQ(
        session_->wait_for("return document.querySelector('.audio-elapsed').textContent >= '00:01' || null;", 10s),
        json(true));
    ASSERT_EQ(session_->wait_for("return window.__qvRecordedPieces >= 2 || null;", 10s), json(true));
    click("button[data-action='stop']");
  }

  std::string save_as(const std::string& title, const std::string& policy) {
    type_into("input[name='audio-title']", title);
    click(fmt::format("[data-policy={}]", js(policy)));
    click("button[data-action='save']");
    wait_for_state("saved");
    EXPECT_TRUE(appears("[data-saved-path^='notes/journal/']")) << text_of(".audio-session");
    return session_->execute("return document.querySelector('[data-saved-path]').dataset.savedPath;");
  }

  CliStandIn whisper_{"whisper-cli"};
};

TEST_F(VoiceCapture, ARecordingIsRetriedWithoutTheMicrophoneAndSavedAsAJournalNote) {
  whisper_.script("whisper-cli.1.exit", "1");
  // A local model is set: nothing warns before the take.
  ASSERT_EQ(session_->wait_for(
                "return document.querySelector('.audio-screen').dataset.transcriber === 'ready' || null;", 10s),
            json(true));
  EXPECT_EQ(session_->execute("return !!document.querySelector('[data-transcriber-setup]');"), json(false));
  record();
  wait_for_state("error");
  EXPECT_EQ(session_->execute("return document.querySelector('.capture-alert').dataset.errorPhase;"),
            json("transcribe"));
  EXPECT_EQ(text_of(".audio-session"), json("Browser capture"));
  save_screenshot("capture-audio-transcription-failed-light");
  click("button[data-action='retry']");
  wait_for_state("ready");
  EXPECT_EQ(session_->execute("return window.__qvMicrophoneRequests;"), json(1));
  EXPECT_EQ(session_->execute("return document.querySelector(\"textarea[name='audio-transcript']\").value;"),
            json("hello from the stand-in"));
  // What the stand-in read is the page's own 16 kHz mono WAV.
  const auto wav = whisper_.recorded("whisper-cli", 2, "input");
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  EXPECT_EQ(static_cast<unsigned char>(wav[22]), 1u);
  EXPECT_EQ(static_cast<unsigned char>(wav[24]) | static_cast<unsigned char>(wav[25]) << 8, 16000);
  save_screenshot("capture-audio-ready-light");

  // MemoOnly first, Normal second: once the Normal note's extraction is heard,
  // any event of the MemoOnly one would already have come.
  const std::string memo = save_as("Morning walk", "MemoOnly");
  EXPECT_NE(read_file(workspace_root() / memo).find("# Morning walk\n\nhello from the stand-in"), std::string::npos);
  save_screenshot("capture-audio-saved-light");
  record();
  wait_for_state("ready");
  const std::string normal = save_as("Evening", "Normal");
  EXPECT_NE(read_file(workspace_root() / normal).find("# Evening\n\nhello from the stand-in"), std::string::npos);
  std::string memo_source;
  std::string normal_source;
  for (const auto& note : backend("list_notes", {{"query", {{"filterType", "all"}, {"folderPath", "notes"}}}})) {
    if (note["filePath"] == memo) memo_source = note["sourceId"];
    if (note["filePath"] == normal) normal_source = note["sourceId"];
  }
  ASSERT_FALSE(memo_source.empty());
  ASSERT_FALSE(normal_source.empty());
  ASSERT_EQ(
      session_->wait_for(
          fmt::format("return window.__qvCaptureEvents.some(e => e.includes({})) || null;", js(normal_source)), 30s),
      json(true))
      << session_->execute("return window.__qvCaptureEvents;").dump();
  EXPECT_EQ(
      session_->execute(fmt::format("return window.__qvCaptureEvents.filter(e => e.includes({}));", js(memo_source))),
      json::array());
}

}  // namespace
}  // namespace qv::test::e2e
