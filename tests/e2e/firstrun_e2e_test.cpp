// The first start in the real window: the setup wizard to a probed provider,
// the startup guide, the workspace-root import prompt, and the updater of a
// copy installed from a release archive, against a loopback https feed.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "e2e/window_test.hpp"
#include "support/cli_standin.hpp"
#include "support/minisign_signer.hpp"
#include "support/wait_until.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Puts the directory first, so a program in it is found before an installed one of the same name,
// while the other tools stay reachable. With PATH unset, /opt/x gives /opt/x:/usr/bin:/bin.
std::string path_with(const fs::path& directory) {
  const char* path = std::getenv("PATH");
  return directory.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// Unlike a fixture that opens its window in SetUp, this one leaves start to each test, because the
// environment, the files or the update server must be ready first.
class FirstRun : public WindowTest {
 protected:
  // Starts the program on the fresh home with extra variables.
  void start(const std::string& gtk_theme, std::map<std::string, std::string> environment) {
    // Ends the old session before the new one is built. The assignment below would create the new
    // session first and only then destroy the old one, and both would use the same home.
    session_.reset();
    WebDriverSession::Options options{display_->name(), binary_, dir_ / "home", dir_.path()};
    options.environment = std::move(environment);
    // Set after the caller's variables, so the theme argument wins over a GTK_THEME in the map.
    options.environment["GTK_THEME"] = gtk_theme;
    session_ = std::make_unique<WebDriverSession>(options);
    ASSERT_EQ(session_->wait_for("return !!window.__QUORVELLIN_TEST__ && !!document.querySelector('.application-shell')"
                                 " && document.querySelector('.application-shell').dataset.backend === 'connected'",
                                 20s),
              json(true))
        << logs();
  }

  // Setup done as by the wizard, and the page back with its bridge.
  void finish_setup() {
    complete_setup();
    // The optional chaining matters here: while the page is coming back there may be no shell
    // element, and reading its dataset directly would throw instead of letting the wait go on.
    ASSERT_EQ(session_->wait_for("return !!window.__QUORVELLIN_TEST__ && document.querySelector('.application-shell')"
                                 "?.dataset.backend === 'connected';",
                                 20s),
              json(true))
        << logs();
  }

  // Reads all values in one script, so they describe the same moment. Gives null when no wizard is
  // shown. The step is turned into a number because dataset values are strings, and the tests
  // compare it with 0.
  json wizard() {
    return session_->execute(
        "const panel = document.querySelector('.setup-flow');"
        "if (!panel) return null;"
        "return { step: Number(panel.dataset.step), title: panel.querySelector('h2, [slot=title], h1')?.textContent,"
        "  section: panel.querySelector('.setup-flow__section h3').textContent,"
        "  summary: panel.querySelector('.setup-flow__summary').textContent,"
        "  focused: panel.contains(document.activeElement) };");
  }

  // Call this after each click that changes the step, before touching the panel again. The step is
  // compared as text here, because the attribute is read as it stands.
  void wait_for_step(int step) {
    ASSERT_EQ(session_->wait_for(
                  fmt::format("return document.querySelector('.setup-flow')?.dataset.step === '{}';", step), 5s),
              json(true));
  }

  // The selector is dumped as JSON since many selectors contain double quotes themselves. If no
  // element matches, the script gives null and the conversion to a string throws, so wait for the
  // element before asking for its text.
  std::string text_of(const std::string& selector) {
    return session_
        ->execute(fmt::format("return document.querySelector({})?.textContent ?? null;", json(selector).dump()))
        .get<std::string>();
  }

  // The program from the build tree. ReleaseCopy points this at its installed copy before start is
  // called.
  fs::path binary_ = QV_E2E_BINARY;
};

// Runs the whole journey once for each GTK theme; the parameter is the theme's name, and the shade
// taken from it keeps the pictures of the two runs apart.
class FirstRunThemes : public FirstRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(FirstRunThemes, AFreshHomeLeadsFromTheWizardToAProbedProviderAndASavedNote) {
  const std::string theme = GetParam();
  const std::string shade = theme == "Adwaita:dark" ? "dark" : "light";
  CliStandIn claude("claude");
  // These are the answers the command gives when the program asks for its version and its login. A
  // logged-in answer is what lets the provider reach the success tone checked further down.
  claude.script("version.stdout", "2.1.0 (Claude Code)\n");
  claude.script("auth.stdout", R"({"loggedIn": true, "authMethod": "claude.ai"})");
  start(theme, {{"PATH", path_with(claude.directory())}});

  // The wizard covers the window and holds the focus; the footer says setup.
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('.setup-flow');", 10s), json(true)) << logs();
  const auto panel_height = [&] {
    // Rounded, so that fractions of a pixel in the layout do not make two equal heights differ.
    return session_->execute(
        "return Math.round(document.querySelector('.setup-flow').getBoundingClientRect().height);");
  };
  // Taken at the first step as the measure for the later ones: the height is compared again at the
  // storage step and with the provider form open.
  const json first_height = panel_height();
  auto shown = wizard();
  EXPECT_EQ(shown["step"], 0);
  EXPECT_EQ(shown["section"], "Choose your UI language");
  EXPECT_EQ(shown["summary"], "Language: English");
  EXPECT_EQ(shown["focused"], true);
  EXPECT_EQ(text_of(".metric[data-metric=\"llm\"]"), "LLM:Claude Code: setup");
  save_screenshot("setup-language-en-" + shade);
  // The primary button leads forward. The one without that class, used further down, leads back.
  click(".setup-flow .firstrun-panel__actions .button--primary");
  wait_for_step(1);
  EXPECT_EQ(wizard()["section"], "Review the workspace folder");
  EXPECT_EQ(panel_height(), first_height);
  save_screenshot("setup-storage-en-" + shade);
  click(".setup-flow .firstrun-panel__actions .button--primary");
  wait_for_step(2);
  // The panel keeps its size from step to step, and with the key field of an
  // API provider open the finish button is still in view.
  click("[data-llm-mode=\"direct-api\"]");
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('.setup-flow__provider-form') || null;", 5s),
            json(true));
  EXPECT_EQ(session_->execute(
                "const note = document.querySelector('[data-llm-mode=\"direct-api\"] .setup-flow__choice-note');"
                "return note.textContent;"),
            json("Requires a Claude API key: enter it below when you choose this provider."));
  EXPECT_EQ(
      session_->execute("const r = document.querySelector('[data-testid=\"setup-finish\"]').getBoundingClientRect();"
                        "return r.top >= 0 && r.bottom <= window.innerHeight;"),
      json(true));
  EXPECT_EQ(panel_height(), first_height);
  save_screenshot("setup-llm-en-" + shade);
  // Tab stays inside the panel.
  for (int i = 0; i < 12; ++i) session_->press_keys({"\uE004"});
  EXPECT_EQ(wizard()["focused"], true);

  // Back to the language: Japanese switches every text at once.
  click(".setup-flow .firstrun-panel__actions .button:not(.button--primary)");
  // Each click back moves one step, from 2 to 1 to 0. Waiting in between makes sure the second
  // click meets the panel of step 1.
  wait_for_step(1);
  click(".setup-flow .firstrun-panel__actions .button:not(.button--primary)");
  wait_for_step(0);
  click("[data-locale=\"ja\"]");
  ASSERT_EQ(session_->wait_for(
                "return document.querySelector('.setup-flow h3').textContent === '表示言語を選んでください';", 5s),
            json(true));
  EXPECT_EQ(wizard()["summary"], "言語: 日本語");
  save_screenshot("setup-language-ja-" + shade);
  click(".setup-flow .firstrun-panel__actions .button--primary");
  wait_for_step(1);
  save_screenshot("setup-storage-ja-" + shade);
  click(".setup-flow .firstrun-panel__actions .button--primary");
  wait_for_step(2);
  // The API provider was chosen on the first visit to this step, so the command-line one has to be
  // picked again. The stored llmMode below shows which choice counted.
  click("[data-llm-mode=\"claude-cli\"]");
  save_screenshot("setup-llm-ja-" + shade);
  click("[data-testid=\"setup-finish\"]");

  // Setup is stored in the backend, the guide opens in Japanese, the provider is probed.
  ASSERT_EQ(
      session_->wait_for(
          "return !document.querySelector('.setup-flow') && !!document.querySelector('.startup-guide-dialog');", 10s),
      json(true))
      << logs();
  EXPECT_EQ(text_of(".startup-guide-dialog .firstrun-panel__title"), "スタートガイド");
  // The toast that says setup was saved shows over the guide, not behind it.
  EXPECT_EQ(
      session_->execute("const toast = document.querySelector('.toast');"
                        "if (!toast) return 'no toast';"
                        "const viewport = toast.closest('.toast-viewport');"
                        "const overlay = document.querySelector('.firstrun-overlay');"
                        "return viewport.parentElement === overlay.parentElement"
                        "  && Number(getComputedStyle(viewport).zIndex) > Number(getComputedStyle(overlay).zIndex);"),
      json(true));
  save_screenshot("startup-guide-ja-" + shade);
  // Asks the backend through the bridge, so the check covers what was stored and not only what the
  // page shows.
  const auto settings = call("return await bridge.invoke('load_settings');");
  ASSERT_TRUE(settings.contains("value")) << settings.dump();
  EXPECT_EQ(settings["value"]["llmMode"], "claude-cli");
  EXPECT_EQ(settings["value"]["locale"], "ja");
  // The wait gives the text of the footer once its tone is success, and null if that never happens
  // in time. The wording itself is not compared.
  EXPECT_NE(session_->wait_for("const m = document.querySelector('.metric[data-metric=\"llm\"]');"
                               "return m.dataset.tone === 'success' ? m.textContent : null;",
                               15s),
            json(nullptr))
      << text_of(".metric[data-metric=\"llm\"]") << logs();
  // The success above could also come from another program of that name. The call count shows that
  // the scripted one was run.
  EXPECT_GE(claude.calls("version"), 1);

  // The guide names only what the window offers, and closes from its end too.
  const std::string guide = text_of(".startup-guide__body");
  for (const char* gone : {"Chat", "Revision Request", "ファイルブラウザ", "手動"}) {
    EXPECT_EQ(guide.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(guide.find("ノート一覧の + ボタン"), std::string::npos) << guide;
  click(".startup-guide-dialog [data-action=\"close-guide\"]");
  ASSERT_EQ(session_->wait_for("return !document.querySelector('.startup-guide-dialog');", 5s), json(true));

  // A first note, saved; after a reload neither the wizard nor the guide comes
  // back, and the note's tab does.
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('.cm-content');", 20s), json(true)) << logs();
  click(".cm-content");
  session_->execute("document.querySelector('.cm-content').focus();");
  session_->type_text("# First note\n\nhello");
  // The key is accepted only when the note is saved and the tab carries a note key. Reloading
  // before that would test the loss of unsaved text instead of the return of the tab.
  const auto key = session_->wait_for(
      "const tab = document.querySelector('.editor-tab[data-active=\"true\"]');"
      "const saved = document.querySelector('.text-editor')?.dataset.saveStatus === 'saved';"
      "return saved && tab.dataset.tabKey.startsWith('note:') ? tab.dataset.tabKey : null;",
      10s);
  ASSERT_TRUE(key.is_string()) << logs();
  session_->refresh();
  ASSERT_EQ(session_->wait_for(
                fmt::format("return [...document.querySelectorAll('.editor-tab')].some(t => t.dataset.tabKey === {});",
                            key.dump()),
                20s),
            json(true))
      << logs();
  // Looked at only after the note's tab has come back. On a page still loading, neither element
  // would exist and the check would pass without proving anything.
  EXPECT_EQ(session_->execute(
                "return !!document.querySelector('.setup-flow') || !!document.querySelector('.startup-guide-dialog');"),
            json(false));

  // The guide in English: the stored language is English again, and the
  // guide is not dismissed yet.
  const auto english = call(
      "const s = await bridge.invoke('load_settings');"
      "await bridge.invoke('save_settings', { settings: { ...s, locale: 'en', claudeApiKey: null, openaiApiKey: null,"
      "  whisperApiKey: null, dupeFilter: undefined, autoMerge: undefined } });"
      "const p = JSON.parse(localStorage.getItem('quorvellin.shell-preferences.v1'));"
      "localStorage.setItem('quorvellin.shell-preferences.v1', JSON.stringify({ ...p, locale: 'en', "
      "startupGuideDismissed: false }));");
  ASSERT_FALSE(english.contains("error")) << english.dump();
  session_->refresh();
  // Waits for the probe as well as the title, so the picture shows the footer in its final state.
  ASSERT_EQ(
      session_->wait_for("return document.querySelector('.metric[data-metric=\"llm\"]')?.dataset.tone === 'success'"
                         " && document.querySelector('.startup-guide-dialog .firstrun-panel__title')?.textContent"
                         " === 'Startup Guide';",
                         20s),
      json(true))
      << logs();
  save_screenshot("startup-guide-en-" + shade);
  const std::string english_guide = text_of(".startup-guide__body");
  for (const char* gone : {"Chat", "file browser", "by hand", "Revision Request"}) {
    EXPECT_EQ(english_guide.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(english_guide.find("the + button of the Note index"), std::string::npos) << english_guide;
  // The button stands at the end of the guide, so bringing it into view scrolls the text and the
  // second picture shows the lower part.
  session_->execute("document.querySelector('.startup-guide-dialog [data-action=\"close-guide\"]').scrollIntoView();");
  save_screenshot("startup-guide-end-en-" + shade);
}

// The last argument names the runs light and dark. The theme's own name would not do, because
// GoogleTest allows only letters, digits and underscores in a test name and "Adwaita:dark" has a
// colon.
INSTANTIATE_TEST_SUITE_P(Themes, FirstRunThemes, ::testing::Values("Adwaita", "Adwaita:dark"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Made a std::string first, since comparing the bare pointer with a
                           // literal would compare addresses and not text.
                           return std::string(info.param) == "Adwaita" ? "light" : "dark";
                         });

TEST_F(FirstRun, StrayMarkdownFilesInTheWorkspaceRootAreOfferedOnceAndImported) {
  start("Adwaita", {});
  const fs::path root = workspace_root();
  ASSERT_FALSE(root.empty());
  // Nine files in a subfolder and the one under notes/ below make the 10 that the prompt must
  // count. They are written before setup is completed, because the prompt is expected right after
  // it.
  for (int i = 1; i <= 9; ++i) write_file(root / "drafts" / fmt::format("n{}.md", i), fmt::format("# Note {}\n", i));
  // The user's own Markdown already under notes/ is offered too, and becomes a note where it lies.
  write_file(root / "notes" / "mine.md", "# Mine\r\nkept as it is");
  complete_setup();

  const auto asked = session_->wait_for(
      "return document.querySelector('[data-alert-dialog=\"workspace-root-import\"] .dialog__message')?.textContent"
      " ?? null;",
      15s);
  // If the prompt never came, the wait gives null. Turning that into an empty string lets the next
  // line stop the test with the logs instead of a conversion error.
  const std::string question = asked.is_string() ? asked.get<std::string>() : "";
  ASSERT_FALSE(question.empty()) << logs();
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // the question begins with this text.
  EXPECT_EQ(question.rfind(
                "10 Markdown file(s) that are not notes yet were found in this Workspace folder:\n" + root.string(), 0),
            0u)
      << question;
  // Cuts out the list between its heading and the closing question, so the checks below count only
  // the lines with file names.
  const auto samples_at = question.find("Targets include:\n") + std::string("Targets include:\n").size();
  const auto samples = question.substr(samples_at, question.find("\n\nImport them") - samples_at);
  // Eight line breaks separate nine lines: eight file names and the closing "...". With ten files
  // found, two are left unnamed.
  EXPECT_EQ(std::count(samples.begin(), samples.end(), '\n'), 8) << samples;
  EXPECT_TRUE(samples.ends_with("\n...")) << samples;
  // The names must be relative to the workspace, as its full path already stands in the first
  // sentence of the question.
  EXPECT_EQ(samples.find(root.string()), std::string::npos) << samples;
  save_screenshot("workspace-root-import-prompt");
  click("[data-alert-dialog=\"workspace-root-import\"] [data-alert-action=\"confirm\"]");

  // Searches all toasts, since others may be on the screen at the same time.
  ASSERT_EQ(session_->wait_for("return [...document.querySelectorAll('.toast__title')].some(t => t.textContent === "
                               "'Workspace files imported');",
                               15s),
            json(true))
      << logs();
  const auto messages =
      session_->execute("return [...document.querySelectorAll('.toast__message')].map(m => m.textContent);");
  EXPECT_NE(
      std::find(messages.begin(), messages.end(), json("10 file(s) were imported into notes/ from this Workspace.")),
      messages.end())
      << messages.dump();
  // The subfolder is kept: drafts/n1.md becomes notes/drafts/n1.md.
  for (int i = 1; i <= 9; ++i)
    EXPECT_TRUE(fs::is_regular_file(root / "notes" / "drafts" / fmt::format("n{}.md", i))) << i;
  const std::string mine = read_file(root / "notes" / "mine.md");
  EXPECT_TRUE(mine.starts_with("---\n")) << mine;
  EXPECT_NE(mine.find("type: 'imported_file'"), std::string::npos) << mine;
  // The body follows the new header with its line end turned into a plain line feed and one added
  // at the end. The words themselves are unchanged.
  EXPECT_TRUE(mine.ends_with("\n# Mine\nkept as it is\n")) << mine;

  // Answered once: a reload does not ask again.
  session_->refresh();
  ASSERT_EQ(session_->wait_for("return !!window.__QUORVELLIN_TEST__ && "
                               "document.querySelector('.application-shell')?.dataset.backend === 'connected';",
                               20s),
            json(true));
  // Answered for this root: the record that keeps the prompt away is there.
  EXPECT_EQ(session_->execute(fmt::format(
                "return localStorage.getItem({});",
                json("quorvellin.workspaceRootImportPrompt.v2:" +
                     session_->execute("return encodeURIComponent(arguments[0]);", json::array({root.string()}))
                         .get<std::string>())
                    .dump())),
            json("shown"));
  // The answer is not used. The call makes a full trip to the backend after the reload, so the
  // page has had time to ask again before the absence of the dialog is taken as a result.
  call("return await bridge.invoke('workspace_root_import_candidates');");
  EXPECT_EQ(session_->execute("return !!document.querySelector('[data-alert-dialog=\"workspace-root-import\"]');"),
            json(false));
}

// A copy as a release archive installs it: <prefix>/<version>/bin/quorvellin,
// release.json and current -> <version>. The new version's program starts the
// same binary, so the test needs no second build.
class ReleaseCopy : public FirstRun {
 protected:
  void SetUp() override {
    FirstRun::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    prefix_ = dir_ / "opt" / "quorvellin";
    fs::create_directories(prefix_ / "0.1.6" / "bin");
    fs::copy_file(QV_E2E_BINARY, prefix_ / "0.1.6" / "bin" / "quorvellin");
    write_file(prefix_ / "0.1.6" / "release.json", R"({"version": "0.1.6"})");
    // The link holds the bare version name and not a full path, so reading it later gives "0.1.6"
    // or "0.1.7" to compare directly.
    fs::create_directory_symlink("0.1.6", prefix_ / "current");
    // Started through the current link, as an installed copy would be, and not through the
    // version's own folder.
    binary_ = prefix_ / "current" / "bin" / "quorvellin";

    // Needs prefix_, because the packed program is a script that names the path of the copied
    // binary. A test may change or sign the archive afterwards.
    archive_ = release_archive("0.1.7");
    // The handler reads the signature, the port and the archive's address when a request comes in,
    // not now. That is why a test can sign the archive after SetUp.
    server_.Get("/downloads/updater/latest.json", [this](const httplib::Request&, httplib::Response& reply) {
      struct utsname machine{};
      uname(&machine);
      reply.set_content(json{{"version", "0.1.7"},
                             {"notes", "Steadier."},
                             {"platforms",
                              {{fmt::format("linux-{}", machine.machine),
                                {{"url", url("/quorvellin-0.1.7.tar.gz")}, {"signature", signature_}}}}}}
                            .dump(),
                        "application/json");
    });
    server_.Get("/quorvellin-0.1.7.tar.gz", [this](const httplib::Request&, httplib::Response& reply) {
      reply.set_content(archive_, "application/gzip");
    });
    // Binding first makes the port known before anything builds an address from it. Only then does
    // the thread begin to serve, and the wait below holds the test until it does.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    wait_until([&] { return server_.is_running(); });
  }

  void TearDown() override {
    // The window goes first, so nothing is still asking the server when it stops. Stopping ends
    // the listening call, which lets the thread be joined; a thread destroyed while joinable would
    // end the whole process. After an early return from SetUp there is no thread to join.
    session_.reset();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

  std::string release_archive(const std::string& version) {
    // It says the version it is released as, as a real release's program does.
    const std::string program =
        fmt::format("#!/bin/sh\n[ \"$*\" = --version ] && {{ echo {}; exit 0; }}\nexec {} \"$@\"\n", version,
                    (prefix_ / "0.1.6" / "bin" / "quorvellin").string());
    // The target has to match the platform key in the feed, for example linux-x86_64, so both are
    // made from the machine name that uname reports.
    struct utsname machine{};
    uname(&machine);
    const std::string release = json{{"version", version}, {"target", fmt::format("linux-{}", machine.machine)}}.dump();
    archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
    // Room for 65536 bytes, far more than a short script and a small JSON text need. The library
    // writes into this buffer and keeps the number of bytes written in used.
    std::string bytes(1 << 16, '\0');
    std::size_t used = 0;
    archive_write_open_memory(writer, bytes.data(), bytes.size(), &used);
    for (const auto& [name, content, mode] :
         {std::tuple{"bin/quorvellin", program, 0755}, std::tuple{"release.json", release, 0644}}) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, name);
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, mode);
      // The size must be known before the header is written, because a tar header comes ahead of
      // the content and states its length.
      archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
      archive_write_header(writer, entry);
      archive_write_data(writer, content.data(), content.size());
      archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the compressor, so used is final only
    // after it. Cutting the buffer earlier would lose the tail, and not cutting it would leave
    // zero bytes behind the archive.
    archive_write_close(writer);
    archive_write_free(writer);
    bytes.resize(used);
    return bytes;
  }

  // Gives the program the feed's address, the public half of the signer's key and the server's
  // certificate to accept. Call it after SetUp, since the address contains the port.
  std::map<std::string, std::string> updater_environment() const {
    return {{"QV_UPDATER_ENDPOINT", url("/downloads/updater/latest.json")},
            {"QV_UPDATER_PUBKEY", signer_.public_key_base64()},
            {"QV_UPDATER_CA_FILE", std::string(QV_E2E_FIXTURES) + "/updater_tls_cert.pem"}};
  }

  // Checks, downloads with progress and installs through the page's bridge;
  // answers the error text of the first step that failed, or "".
  json check_download_install() {
    // Each step hands an id to the next: the check gives rid, the download gives bytesRid, and the
    // install takes both. Only the download has its own catch, so its error comes back inside the
    // value beside the events gathered so far. A rejected check or install ends the script.
    return call(
        "const found = await bridge.invoke('plugin:updater|check');"
        "if (!found) return { found: null };"
        "const events = [];"
        "const channel = new bridge.Channel((m) => events.push(m));"
        "let downloaded;"
        "try { downloaded = await bridge.invoke('plugin:updater|download', { rid: found.rid, onEvent: channel }); }"
        "catch (error) { return { found: found.version, events, error: String(error) }; }"
        "await bridge.invoke('plugin:updater|install', { rid: found.rid, bytesRid: downloaded.bytesRid });"
        "return { found: found.version, events };");
  }

  fs::path prefix_;
  MinisignSigner signer_ = MinisignSigner(std::string(QV_E2E_FIXTURES) + "/updater_test_key.secret");
  std::string archive_;
  // Empty until a test signs the archive. The feed sends whatever stands here at the time of the
  // request.
  std::string signature_;
  httplib::SSLServer server_{(std::string(QV_E2E_FIXTURES) + "/updater_tls_cert.pem").c_str(),
                             (std::string(QV_E2E_FIXTURES) + "/updater_tls_key.pem").c_str()};
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ReleaseCopy, ChecksDownloadsWithProgressAndSwitchesCurrentToTheNewVersion) {
  signature_ = signer_.sign(archive_);
  start("Adwaita", updater_environment());
  finish_setup();
  const auto result = check_download_install();
  ASSERT_TRUE(result.contains("value")) << result.dump() << logs();
  const auto& value = result["value"];
  EXPECT_EQ(value["found"], "0.1.7") << value.dump();
  ASSERT_FALSE(value.contains("error")) << value.dump();
  // At least three events: the start, one or more for progress, and the end. The first one must
  // also announce the exact size of the archive.
  ASSERT_GE(value["events"].size(), 3u);
  EXPECT_EQ(value["events"].front()["event"], "Started");
  EXPECT_EQ(value["events"].front()["data"]["contentLength"], archive_.size());
  EXPECT_EQ(value["events"].back()["event"], "Finished");
  // The switch is a change of the link alone; the folder of the old version stays in place with
  // its program.
  EXPECT_EQ(fs::read_symlink(prefix_ / "current"), "0.1.7");
  EXPECT_TRUE(fs::is_regular_file(prefix_ / "0.1.6" / "bin" / "quorvellin"));
}

TEST_F(ReleaseCopy, ATamperedArchiveChangesNothing) {
  signature_ = signer_.sign(archive_);
  // Flips one bit in the middle after signing, so the signature belongs to the bytes as they were
  // and the length is still right. Signing after the change would make the archive valid again.
  archive_[archive_.size() / 2] ^= 0x20;
  start("Adwaita", updater_environment());
  finish_setup();
  const auto result = check_download_install();
  ASSERT_TRUE(result.contains("value")) << result.dump();
  // The download error is caught in the script, so the call itself succeeds and the text is found
  // inside its value.
  EXPECT_NE(result["value"].value("error", "").find("does not verify"), std::string::npos) << result.dump();
  // Neither the link nor the folder may have changed: the refusal has to come before anything is
  // unpacked under the new version's name.
  EXPECT_EQ(fs::read_symlink(prefix_ / "current"), "0.1.6");
  EXPECT_FALSE(fs::exists(prefix_ / "0.1.7"));
}

TEST_F(FirstRun, ACopyFromTheBuildTreeChecksButWillNotUpdateItself) {
  // No updater variables are passed, so the program has only what it was built with.
  start("Adwaita", {});
  finish_setup();
  // The build's own key is empty: nothing is asked for.
  const auto checked = call("return await bridge.invoke('plugin:updater|check');");
  EXPECT_EQ(checked.value("error", ""), "updater.not_configured") << checked.dump();
}

}  // namespace
}  // namespace qv::test::e2e
