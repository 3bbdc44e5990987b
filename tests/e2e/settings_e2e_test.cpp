// The settings screen in the real window against the real backend: what the
// user sets there is what the backend stores (the workspace's settings file,
// the keychain, the per-user workspace registry).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <openssl/evp.h>
#include "e2e/window_test.hpp"
#include "support/wait_until.hpp"

#include "support/cli_standin.hpp"
#include "support/environment_skip.hpp"
#include "support/loopback_http_server.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A session bus and a keyring of the test's own, so keys the screen saves go
// to a keychain that ends with the test.
class ThrowawayKeyring {
 public:
  ThrowawayKeyring(const fs::path& dir, const fs::path& home) {
    const fs::path bus_log = dir / "dbus.log";
    bus_ = ChildProcess({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, bus_log);
    wait_until(
        [&] {
          const auto text = read_text(bus_log);
          if (const auto end = text.find('\n'); end != std::string::npos) address_ = text.substr(0, end);
          return !address_.empty();
        },
        5s);
    if (address_.empty()) return;
    // Unlocking with a password read from standard input creates the login
    // keyring, the default collection keys are stored in.
    keyring_ = ChildProcess({"/bin/sh", "-c",
                             "printf throwaway | exec /usr/bin/gnome-keyring-daemon --foreground --unlock "
                             "--components=secrets"},
                            {{"DBUS_SESSION_BUS_ADDRESS", address_},
                             {"HOME", home.string()},
                             {"XDG_DATA_HOME", (home / "data").string()},
                             {"XDG_RUNTIME_DIR", (home / "runtime").string()}},
                            dir / "keyring.log");
    const std::string ask = fmt::format(
        "DBUS_SESSION_BUS_ADDRESS='{}' /usr/bin/dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'",
        address_);
    ready_ = wait_until([&] { return std::system(ask.c_str()) == 0; }, 5s);
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  ChildProcess bus_;
  ChildProcess keyring_;
  std::string address_;
  bool ready_ = false;
};

class Settings : public WindowTest {
 protected:
  // Further variables for the program of the next window.
  std::map<std::string, std::string> environment_;

  void open_window(const std::string& theme = "Adwaita") {
    start_window_after_setup(theme);
    open_settings();
  }

  // complete_setup() may reload the page: its bridge is waited for again.
  void start_window_after_setup(const std::string& theme) {
    start_window(theme, environment_);
    complete_setup();
    ASSERT_EQ(session_->wait_for("return (!!window.__QUORVELLIN_TEST__ && !!window.__QUORVELLIN_TEST_UI__"
                                 " && !!document.querySelector('.application-shell')) || null;",
                                 20s),
              json(true))
        << logs();
  }

  void open_settings() {
    ASSERT_EQ(session_->wait_for("return !!window.__QUORVELLIN_TEST_UI__ || null;", 20s), json(true)) << logs();
    session_->execute("window.__QUORVELLIN_TEST_UI__.openScreen({ screenId: 'settings' });");
    ASSERT_TRUE(appears("[data-settings-state=\"ready\"]", 20s)) << logs();
    // The screen's first work (the load, the key flags, the provider probe)
    // has settled once the probe shows its answer.
    ASSERT_TRUE(appears("[data-provider-status]:not([data-provider-status=\"loading\"])", 20s)) << logs();
  }

  void click(const std::string& selector) {
    for (int attempt = 0;; ++attempt) {
      try {
        session_->click(session_->find_element(selector));
        return;
      } catch (const std::exception& error) {
        if (attempt == 100) {
          throw std::runtime_error(fmt::format("clicking {}: {} {}", selector, error.what(), page_state()));
        }
        std::this_thread::sleep_for(100ms);
      }
    }
  }

  bool gone(const std::string& selector, std::chrono::milliseconds timeout = 10s) {
    return session_->wait_for(fmt::format("return !document.querySelector({}) || null;", json(selector).dump()),
                              timeout) == json(true);
  }

  // Chooses an option the way the select reports a user's choice to the page.
  void choose(const std::string& select, const std::string& value) {
    ASSERT_TRUE(appears(select)) << select;
    session_->execute(
        fmt::format("const el = document.querySelector({});"
                    "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, {});"
                    "el.dispatchEvent(new Event('change', {{ bubbles: true }}));",
                    json(select).dump(), json(value).dump()));
  }

  void type_into(const std::string& selector, const std::string& text) {
    click(selector);
    session_->type_text(text);
  }

  // Saves and waits for the form to be clean again. A save that changes the
  // provider or the locale reloads the screen, which clears "Settings saved.",
  // so the clean form is what shows the save went through.
  void save_and_wait() {
    click("[data-settings-save]");
    ASSERT_EQ(session_->wait_for("return (!document.querySelector('[data-settings-unsaved]')"
                                 " && !!document.querySelector('[data-settings-state=\"ready\"]')) || null;",
                                 15s),
              json(true))
        << page_state() << logs();
    EXPECT_EQ(text_of("[data-settings-feedback=\"error\"]"), json()) << logs();
  }

  // The banner, the field errors and the save button, for failure messages.
  std::string page_state() {
    return session_
        ->execute(
            "return { banner: document.querySelector('.settings-banner')?.textContent ?? null,"
            " errors: [...document.querySelectorAll('[data-field-error]')].map(e => e.dataset.fieldError),"
            " saveDisabled: document.querySelector('[data-settings-save]')?.disabled ?? null,"
            " menu: !!document.querySelector('[role=menu]'),"
            " dialog: document.querySelector('[data-alert-dialog]')?.dataset.alertDialog ?? null,"
            " workspaces: [...document.querySelectorAll('[data-workspace-root]')].map(e => e.dataset.workspaceRoot) };")
        .dump();
  }

  // Answers the next folder picker with the folder and presses "Add Workspace".
  void add_workspace(const fs::path& folder) {
    backend("__qv_test_queue_picker_answer", {{"paths", {folder.string()}}});
    click("[data-workspace-add]");
    ASSERT_TRUE(appears(fmt::format("[data-workspace-root=\"{}\"]", folder.string()))) << logs();
  }

  // The entry is brought into view first: the menu closes on any scroll, as
  // the one a click makes to reach an entry out of view.
  void open_entry_menu(const fs::path& root) {
    session_->execute(fmt::format("document.querySelector({}).scrollIntoView({{ block: 'center' }});",
                                  json(fmt::format("[data-workspace-root=\"{}\"]", root.string())).dump()));
    click(fmt::format("[data-workspace-root=\"{}\"] [data-workspace-menu]", root.string()));
    ASSERT_TRUE(appears("[role=\"menu\"][data-workspace-menu]"));
  }

  fs::path registry_file() { return dir_ / "home" / ".quorvellin" / "config.yaml"; }

  fs::path new_folder(const std::string& name) {
    const auto folder = dir_ / name;
    fs::create_directories(folder);
    return fs::canonical(folder);
  }
};

TEST_F(Settings, SavingTheLocaleWritesTheSettingsFileAndSwitchesTheLanguage) {
  ASSERT_NO_FATAL_FAILURE(open_window());
  ASSERT_EQ(text_of("[data-settings-card=\"language\"] .settings-card__title"), json("Language"));
  EXPECT_EQ(session_->execute("return document.querySelector('[data-settings-save]').disabled;"), json(true));
  choose("#settings-locale", "ja");
  ASSERT_TRUE(appears("[data-settings-unsaved]"));
  // The language changes only once the save succeeded.
  EXPECT_EQ(text_of("[data-settings-card=\"language\"] .settings-card__title"), json("Language"));
  save_and_wait();
  const auto config = read_text(workspace_root() / ".system" / "config.yaml");
  EXPECT_NE(config.find("locale: ja"), std::string::npos) << config;
  EXPECT_EQ(text_once("[data-settings-card=\"language\"] .settings-card__title", "言語"), json("言語"));
  EXPECT_EQ(backend("load_settings_fast")["locale"], json("ja"));
}

TEST_F(Settings, AClaudeApiKeyIsSavedToTheKeychainAndClearedAgain) {
  ThrowawayKeyring keyring(dir_.path(), dir_ / "home");
  if (!keyring.ready())
    QV_SKIP_UNAVAILABLE() << "no keyring could be started for the test: " << read_text(dir_ / "keyring.log");
  environment_["DBUS_SESSION_BUS_ADDRESS"] = keyring.address();
  ASSERT_NO_FATAL_FAILURE(open_window());
  const std::string badge = "[data-key-badge=\"settings-claudeApiKey\"]";
  choose("#settings-llm-mode", "direct-api");
  ASSERT_TRUE(appears(badge));
  EXPECT_EQ(text_of(badge), json("Not configured"));
  EXPECT_TRUE(appears("[data-field-error=\"screen.settings.validation.claudeApiKey.required\"]"));
  type_into("#settings-claudeApiKey", "sk-ant-e2e-0123456789");
  EXPECT_EQ(text_once(badge, "New"), json("New"));
  save_and_wait();
  EXPECT_EQ(text_once(badge, "Configured"), json("Configured"));
  EXPECT_EQ(backend("load_settings")["claudeApiKeyConfigured"], json(true));
  // The key lives in the keychain only.
  EXPECT_EQ(read_text(workspace_root() / ".system" / "config.yaml").find("sk-ant-e2e"), std::string::npos);
  EXPECT_EQ(session_->execute("return document.querySelector('#settings-claudeApiKey').value;"), json(""));

  click("button[aria-label^=\"Clear stored key\"]");
  EXPECT_EQ(text_once(badge, "Remove"), json("Remove"));
  save_and_wait();
  EXPECT_EQ(text_once(badge, "Not configured"), json("Not configured"));
  EXPECT_EQ(backend("load_settings")["claudeApiKeyConfigured"], json(false));
}

TEST_F(Settings, TypingInTheCliPathProbesOnceTheTypingRests) {
  CliStandIn claude("claude");
  claude.script("version.stdout", "2.1.0 (Claude Code)\n");
  claude.script("auth.stdout", R"({"loggedIn": true, "authMethod": "claude.ai"})");
  ASSERT_NO_FATAL_FAILURE(start_window_after_setup("Adwaita"));
  auto settings = backend("load_settings_fast");
  settings["llmMode"] = "claude-cli";
  settings["claudeCodeCliExecutablePath"] = claude.executable().string();
  backend("save_settings", {{"settings", settings}});
  open_settings();
  ASSERT_TRUE(appears("[data-provider-status=\"ready\"]", 20s)) << text_of("[data-provider-status]") << logs();
  // The state in the catalogue's words; the tool's own report below it.
  EXPECT_EQ(text_of("[data-provider-status] .settings-row__message:not([data-provider-detail])"),
            json("The provider is installed and signed in; the program can use it."));
  EXPECT_NE(text_of("[data-provider-detail]").get<std::string>().find("2.1.0 (Claude Code)"), std::string::npos)
      << text_of("[data-provider-detail]");
  save_screenshot("settings-provider-ready-light");
  const int before = claude.calls("version");
  ASSERT_GE(before, 1);

  // Twelve more slashes keep the path naming the same stand-in, so every
  // keystroke would reach it if each one probed.
  click("#settings-cli-path");
  session_->press_keys({kHome});
  session_->type_text("////////////");
  ASSERT_EQ(session_->wait_for(fmt::format("return document.querySelector('#settings-cli-path').value === {} || null;",
                                           json("////////////" + claude.executable().string()).dump()),
                               10s),
            json(true));
  wait_until([&] { return claude.calls("version") != before; }, 10s);
  ASSERT_TRUE(appears("[data-provider-status=\"ready\"]")) << logs();
  const int started = claude.calls("version") - before;
  EXPECT_GE(started, 1);
  EXPECT_LE(started, 2);
}

TEST_F(Settings, AModelDownloadedFromTheRepositoryIsReadyForLocalWhisper) {
  // A small stand-in for the tiny model, served from loopback with its own
  // checksum in the catalogue the program is pointed at.
  const std::string model(256 * 1024, 'm');
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(model.data(), model.size(), digest, &length, EVP_sha1(), nullptr), 1);
  std::string sha1;
  for (unsigned int i = 0; i < length; ++i) sha1 += fmt::format("{:02x}", digest[i]);
  LoopbackHttpServer repository;
  repository.server().Get("/ggml-tiny.bin", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(model, "application/octet-stream");
  });
  repository.start();
  const auto catalog = dir_ / "model-catalog.json";
  std::ofstream(catalog) << json::array({{{"id", "tiny"},
                                          {"label", "Tiny"},
                                          {"fileName", "ggml-tiny.bin"},
                                          {"sizeLabel", "256 KiB"},
                                          {"sha1", sha1},
                                          {"sizeBytes", model.size()},
                                          {"recommended", true}}})
                                .dump();
  environment_["QV_WHISPER_MODEL_BASE_URL"] = repository.base_url();
  environment_["QV_WHISPER_MODEL_CATALOG"] = catalog.string();
  ASSERT_NO_FATAL_FAILURE(open_window());
  choose("#settings-transcription-provider", "local-whisper");
  ASSERT_TRUE(appears("[data-whisper-action=\"download\"]")) << text_of("[data-settings-transcription]") << logs();
  EXPECT_EQ(text_of("[data-whisper-badge]"), json("Not downloaded"));
  click("[data-whisper-action=\"download\"]");
  EXPECT_EQ(text_once("[data-settings-feedback]", "Model is ready for Local Whisper."),
            json("Model is ready for Local Whisper."))
      << logs();
  EXPECT_EQ(text_once("[data-whisper-badge]", "Selected"), json("Selected"));
  // The back end recorded the model; the form stays clean.
  EXPECT_TRUE(gone("[data-settings-unsaved]"));
  const auto stored = backend("load_settings_fast");
  EXPECT_EQ(stored["transcriptionProvider"], json("local-whisper"));
  ASSERT_TRUE(stored["localWhisperModelPath"].is_string()) << stored.dump();
  EXPECT_EQ(std::filesystem::file_size(stored["localWhisperModelPath"].get<std::string>()), model.size());
}

TEST_F(Settings, WorkspacesAreAddedRemovedAndSwitchedTo) {
  ASSERT_NO_FATAL_FAILURE(open_window());
  const auto original = read_text(registry_file());
  const auto first = new_folder("first-workspace");
  const auto second = new_folder("second-workspace");
  click("[data-workspace-toggle]");
  ASSERT_TRUE(appears("[data-workspace-add]"));
  ASSERT_NO_FATAL_FAILURE(add_workspace(first));
  EXPECT_EQ(
      text_of("[data-workspace-feedback]"),
      json("Workspace was added. Markdown outside notes/ stays in place; use File import to bring it into notes."));
  ASSERT_NO_FATAL_FAILURE(add_workspace(second));

  // The active workspace can be neither switched to, removed nor deleted.
  ASSERT_NO_FATAL_FAILURE(open_entry_menu(workspace_root()));
  EXPECT_EQ(session_->execute("return [...document.querySelectorAll('[data-menu-item]')].map(b => b.disabled);"),
            json({true, true, true}));
  session_->press_keys({"\uE00C"});
  ASSERT_TRUE(gone("[role=\"menu\"][data-workspace-menu]"));

  ASSERT_NO_FATAL_FAILURE(open_entry_menu(second));
  click("[data-menu-item=\"remove\"]");
  ASSERT_TRUE(appears("[data-alert-dialog=\"removeWorkspace\"]"));
  EXPECT_EQ(session_->execute("return document.activeElement?.dataset.alertAction ?? null;"), json("cancel"));
  click("[data-alert-action=\"confirm\"]");
  ASSERT_TRUE(gone(fmt::format("[data-workspace-root=\"{}\"]", second.string()))) << logs();
  EXPECT_TRUE(fs::is_directory(second));
  EXPECT_EQ(backend("list_workspaces")["knownWorkspaces"].size(), 2u);

  ASSERT_NO_FATAL_FAILURE(open_entry_menu(first));
  click("[data-menu-item=\"switch\"]");
  ASSERT_TRUE(appears("[data-alert-dialog=\"switchWorkspace\"]"));
  click("[data-alert-action=\"confirm\"]");
  // The program restarts into the other workspace: the registry names it.
  const std::string expected = "active_workspace_root: " + first.string();
  std::string registry;
  wait_until(
      [&] {
        registry = read_text(registry_file());
        return registry.find(expected) != std::string::npos;
      },
      20s);
  EXPECT_NE(registry, original);
  EXPECT_NE(registry.find(expected), std::string::npos) << registry;
}

TEST_F(Settings, DecliningToDropUnsavedTextKeepsTheWorkspaceAndTheRegistry) {
  ASSERT_NO_FATAL_FAILURE(open_window());
  const auto other = new_folder("other-workspace");
  click("[data-workspace-toggle]");
  ASSERT_NO_FATAL_FAILURE(add_workspace(other));
  const auto before = read_text(registry_file());
  session_->execute("window.__releaseUnsaved = window.__QUORVELLIN_TEST_UI__.holdUnsavedWork(1);");

  ASSERT_NO_FATAL_FAILURE(open_entry_menu(other));
  click("[data-menu-item=\"switch\"]");
  ASSERT_TRUE(appears("[data-alert-dialog=\"switchWorkspace\"]"));
  click("[data-alert-action=\"confirm\"]");
  ASSERT_TRUE(appears("[data-alert-dialog=\"switchUnsaved\"]", 15s)) << logs();
  EXPECT_EQ(session_->execute("return document.activeElement?.dataset.alertAction ?? null;"), json("cancel"));
  click("[data-alert-dialog=\"switchUnsaved\"] [data-alert-action=\"cancel\"]");
  ASSERT_TRUE(gone("[data-alert-dialog]"));
  EXPECT_EQ(read_text(registry_file()), before);
  EXPECT_EQ(backend("list_workspaces")["activeWorkspaceRoot"], json(workspace_root().string()));
  EXPECT_TRUE(appears("[data-settings-state=\"ready\"]"));
  session_->execute("window.__releaseUnsaved();");
}

TEST_F(Settings, LooksRightInBothThemesInEnglishAndJapanese) {
  const auto other = new_folder("shown-workspace");
  for (const std::string theme : {"light", "dark"}) {
    ASSERT_NO_FATAL_FAILURE(open_window(theme == "dark" ? "Adwaita:dark" : "Adwaita"));
    for (const std::string locale : {"en", "ja"}) {
      ASSERT_EQ(store_backend_locale(*session_, locale), "");
      session_->execute(
          fmt::format("localStorage.setItem('quorvellin.shell-preferences.v1', JSON.stringify({{ setupCompleted: true, "
                      "startupGuideDismissed: true, locale: {} }}));",
                      json(locale).dump()));
      session_->refresh();
      ASSERT_NO_FATAL_FAILURE(open_settings());
      click("[data-settings-card=\"scoring\"] .settings-card__toggle");
      session_->execute("document.querySelector('[data-settings-card=\"dream\"] details').open = true;");
      click("[data-workspace-toggle]");
      if (!appears(fmt::format("[data-workspace-root=\"{}\"]", other.string()), 3s)) {
        ASSERT_NO_FATAL_FAILURE(add_workspace(other));
      }
      choose("#settings-transcription-provider", "local-whisper");
      for (const std::string card :
           {"llm", "language", "core", "scoring", "dream", "dialogue", "data", "help", "updates"}) {
        session_->execute(fmt::format("document.querySelector('[data-settings-card=\"{}\"]').scrollIntoView();", card));
        save_screenshot(fmt::format("settings-{}-{}-{}", card, theme, locale));
      }
      ASSERT_NO_FATAL_FAILURE(open_entry_menu(other));
      save_screenshot(fmt::format("settings-workspace-menu-{}-{}", theme, locale));
      click("[data-menu-item=\"delete\"]");
      ASSERT_TRUE(appears("[data-alert-dialog=\"deleteWorkspace\"]"));
      save_screenshot(fmt::format("settings-delete-dialog-{}-{}", theme, locale));
      click("[data-alert-action=\"cancel\"]");
      ASSERT_TRUE(gone("[data-alert-dialog]"));
    }
  }
  EXPECT_TRUE(fs::is_directory(other));
}

}  // namespace
}  // namespace qv::test::e2e
