/*
 * Drives the shell operation route through a fake host and compares each answer with the JSON a
 * page would get. FakeHost::call wraps a command in an IpcCall, hands it to answer_shell_operation
 * and reads the outcome from a recording responder, while the fake services keep the side effects
 * for later checks. The access rules are also tested without the route: they are compared in both
 * directions with the operations found by scanning the page's sources. Records last as long as
 * their host, so checks on them depend on the calls made before.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/config/app_config.hpp"
#include "platform/ipc/shell_operations.hpp"
#include "support/temp_dir.hpp"

namespace qv::platform {
namespace {

using nlohmann::json;

// Both fields start empty, so a missing answer can be told from an answer of JSON null. Parsing
// throws on text that is not JSON, so a malformed answer fails the test.
struct RecordingResponder final : IpcResponder {
  std::optional<json> resolved;
  std::optional<json> rejected;
  void resolve(std::string result_json) override { resolved = json::parse(result_json); }
  void reject(std::string error_json) override { rejected = json::parse(error_json); }
};

struct FakeOpener final : Opener {
  std::vector<std::string> opened;
  shared::Result<void> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
};

// Gives the preset answer whatever is asked and keeps the options of the latest open dialog only.
// The default empty answer acts as a dialog closed without a choice.
struct FakeDialogs final : Dialogs {
  std::vector<std::filesystem::path> answer;
  FileDialogOptions asked;
  shared::Result<std::vector<std::filesystem::path>> open_file_dialog(const FileDialogOptions& options) override {
    asked = options;
    return answer;
  }
  shared::Result<std::optional<std::filesystem::path>> save_file_dialog(const FileDialogOptions&) override {
    return std::optional<std::filesystem::path>{};
  }
  shared::Result<void> message(const std::string&, const std::string&, MessageDialogKind) override { return {}; }
  shared::Result<bool> confirm(const std::string&, const std::string&, MessageDialogKind) override { return true; }
};

struct FakeProcess final : ProcessControl {
  int restarts = 0;
  shared::Result<void> request_restart() override {
    ++restarts;
    return {};
  }
  void exit(int) override {}
};

// Combines the program's real configuration, and with it the real access rules and identifier,
// with invented services and directories.
struct FakeHost final : ShellHost {
  AppConfig app = build_app_config();
  FakeOpener opener_;
  FakeDialogs dialogs_;
  FakeProcess process_;
  std::vector<std::pair<std::string, std::string>> emitted;
  // Fixed paths keep the expected answers independent of the machine's own home and XDG settings.
  StandardDirectories directories = [] {
    StandardDirectories known;
    known.home = "/home/u";
    known.document = "/home/u/Documents";
    known.desktop = "/home/u/Desktop";
    known.download = "/home/u/Downloads";
    known.config = "/home/u/.config";
    known.data = "/home/u/.local/share";
    known.cache = "/home/u/.cache";
    known.temp = "/tmp";
    return known;  // the video directory and its kind stay unknown
  }();

  const AppConfig& config() const override { return app; }
  shared::Result<StandardDirectories> standard_directories() const override { return directories; }
  Dialogs& dialogs() override { return dialogs_; }
  Opener& opener() override { return opener_; }
  ProcessControl& process() override { return process_; }
  shared::Result<void> emit(std::string_view event, std::string_view payload) override {
    emitted.emplace_back(event, payload);
    return {};
  }

  // Calls the route as the bridge does; {"ok": value} or {"error": text}, or
  // null when the route hands the call on.
  json call(const std::string& command, json args = json::object(), const std::string& window = "main") {
    auto responder = std::make_shared<RecordingResponder>();
    // The last member, which would open a channel, stays empty: the operations called here are
    // given no channel reference.
    IpcCall ipc{command, std::move(args), responder, {}};
    // A bare null means the route left the command to others. It differs from {"ok": null}, the
    // answer of an operation that succeeded without a value.
    if (!answer_shell_operation(*this, window, ipc)) return nullptr;
    if (responder->resolved) return {{"ok", *responder->resolved}};
    // The responder is read as soon as the route returns, so an operation that answered later
    // would show up as "no answer".
    return {{"error", responder->rejected.value_or("no answer")}};
  }
};

// The shell operations the page's own sources call, as "plugin:<plugin>|<operation>"
// literals and through the shellOperation("<plugin>", "<operation>") helper.
std::set<std::pair<std::string, std::string>> operations_the_page_calls() {
  const std::filesystem::path sources =
      std::filesystem::path(QV_PLATFORM_TEST_FIXTURES) / ".." / ".." / ".." / "web" / "src";
  const std::regex literal(R"(plugin:([a-z_]+)\|([a-z_]+))");
  // The pattern itself contains a closing parenthesis followed by a quote, which would end a plain
  // raw string, hence the re delimiter. The optional group skips a type argument:
  // shellOperation<string>("dialog", "open") gives dialog and open.
  const std::regex helper(R"re(shellOperation(?:<[^>]*>)?\("([a-z_]+)", "([a-z_]+)")re");
  std::set<std::pair<std::string, std::string>> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sources)) {
    const auto name = entry.path().filename().string();
    const auto extension = entry.path().extension();
    // The page's own tests are left out, so an operation named only there does not count as
    // called.
    if ((extension != ".ts" && extension != ".tsx") || name.find(".test.") != std::string::npos) continue;
    const std::string text = test::read_file(entry.path());
    for (const auto& pattern : {literal, helper}) {
      // The iterator keeps positions in the text and a pointer to the pattern, so both must
      // outlive this loop.
      for (std::sregex_iterator at(text.begin(), text.end(), pattern), end; at != end; ++at) {
        found.emplace((*at)[1].str(), (*at)[2].str());
      }
    }
  }
  return found;
}

// Flattens the grants to plugin and operation pairs and drops everything else about a grant. Which
// window a grant is for must therefore be checked through rules.allows.
std::set<std::pair<std::string, std::string>> granted_operations(const ShellAccessRules& rules) {
  std::set<std::pair<std::string, std::string>> granted;
  for (const auto& grant : rules.grants) {
    for (const auto& operation : grant.operations) granted.emplace(grant.plugin, operation);
  }
  return granted;
}

TEST(ShellAccessRules, GrantExactlyTheOperationsThePageCallsToTheMainWindowOnly) {
  const auto rules = build_app_config().access;
  const auto called = operations_the_page_calls();
  // The page's picker, opener and updater calls at least: the scan found the sources.
  ASSERT_TRUE(called.contains({"dialog", "open"}) && called.contains({"opener", "open_url"}) &&
              called.contains({"updater", "install"}))
      << called.size() << " operations found";
  const auto granted = granted_operations(rules);
  // This direction finds a call the page makes without a grant; the loop after it finds a grant
  // nothing uses. Adding or removing a call in the page therefore means changing the grants too.
  for (const auto& [plugin, operation] : called) {
    EXPECT_TRUE(granted.contains({plugin, operation})) << "the page calls " << plugin << "|" << operation;
    EXPECT_TRUE(rules.allows("main", plugin, operation)) << plugin << "|" << operation;
    EXPECT_FALSE(rules.allows("other", plugin, operation)) << plugin << "|" << operation;
  }
  for (const auto& [plugin, operation] : granted) {
    EXPECT_TRUE(called.contains({plugin, operation})) << "nothing in the page calls " << plugin << "|" << operation;
  }
  // The loops see only pairs that occur in the page or in the grants. These two check that a pair
  // outside both is refused.
  EXPECT_FALSE(rules.allows("main", "window", "title"));
  EXPECT_FALSE(rules.allows("main", "fs", "read_file"));
}

TEST(ShellAccessRules, DecideWhetherACallIsACommandARefusalOrAGrant) {
  const auto rules = build_app_config().access;
  struct Case {
    std::string command;
    ShellAccess access;
  };
  // The prefix "plugin:" alone makes a command a shell operation. After it, a missing bar or an
  // empty name on either side is refused and not passed on as an ordinary command. A grant covers
  // one operation, not its plugin: app|version is granted, app|name is refused.
  const std::vector<Case> cases = {
      {"list_notes", ShellAccess::NotAShellOperation},  {"plugin:app|version", ShellAccess::Granted},
      {"plugin:opener|open_url", ShellAccess::Granted}, {"plugin:window|title", ShellAccess::Refused},
      {"plugin:app|name", ShellAccess::Refused},        {"plugin:opener|reveal_item_in_dir", ShellAccess::Refused},
      {"plugin:shell|execute", ShellAccess::Refused},   {"plugin:window", ShellAccess::Refused},
      {"plugin:|title", ShellAccess::Refused},          {"plugin:window|", ShellAccess::Refused},
  };
  for (const auto& [command, access] : cases) EXPECT_EQ(decide_shell_access(rules, "main", command), access) << command;
}

TEST(ShellOperationRoute, AnswersGrantedOperationsAndRefusesTheRest) {
  FakeHost host;
  struct Case {
    std::string command;
    json args;
    json answer;
  };
  // nlohmann reads a braced list of pairs that start with a string as an object, so {{"ok",
  // nullptr}} is {"ok": null}, while a plain nullptr is JSON null and means the call was handed
  // on. The cases share one host, and the checks after the loop add up their side effects.
  const std::vector<Case> cases = {
      {"list_notes", json::object(), nullptr},
      {"plugin:app|version", json::object(), {{"ok", "0.1.6"}}},
      {"plugin:app|name", json::object(), {{"error", "plugin:app|name not allowed"}}},
      {"plugin:window|title", json::object(), {{"error", "plugin:window|title not allowed"}}},
      {"plugin:opener|open_url",
       {{"url", "file:///etc/passwd"}},
       {{"error", "opening 'file:///etc/passwd' is not allowed"}}},
      {"plugin:opener|open_url", {{"url", "mailto:a@b.c"}}, {{"ok", nullptr}}},
      {"plugin:opener|open_url", {{"url", "HTTPS://example.com/"}}, {{"ok", nullptr}}},
      {"plugin:tray|new", json::object(), {{"error", "plugin:tray|new not allowed"}}},
      // Granted, but this host has no updater.
      {"plugin:updater|check", json::object(), {{"error", "plugin:updater|check is not supported on this platform"}}},
      {"plugin:process|restart", json::object(), {{"ok", nullptr}}},
      {"plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}, {{"ok", nullptr}}},
      {"plugin:event|listen", {{"event", "ping"}}, {{"error", "plugin:event|listen not allowed"}}},
      {"plugin:event|emit", {{"event", ""}}, {{"error", "an event needs a name"}}},
  };
  for (const auto& [command, args, answer] : cases) EXPECT_EQ(host.call(command, args), answer) << command;
  // Three cases ask to open an address, but the file address was refused before it reached the
  // opener. The other two arrive unchanged, upper-case scheme included.
  EXPECT_EQ(host.opener_.opened, (std::vector<std::string>{"mailto:a@b.c", "HTTPS://example.com/"}));
  EXPECT_EQ(host.process_.restarts, 1);
  // The event with the empty name was refused before the host's emit, which leaves one entry. Its
  // payload arrives as compact JSON text.
  ASSERT_EQ(host.emitted.size(), 1u);
  EXPECT_EQ(host.emitted[0], (std::pair<std::string, std::string>{"ping", R"({"n":1})"}));
  // The same operation succeeded for the window "main" above: the answer depends on the window's
  // label as well as on the command.
  EXPECT_EQ(host.call("plugin:app|version", json::object(), "other"),
            json({{"error", "plugin:app|version not allowed"}}));
}

TEST(ShellOperationRoute, DialogOpenPassesTheOptionsAndAnswersNullAPathOrAList) {
  FakeHost host;
  const json options = {{"options",
                         {{"title", "Import"},
                          {"multiple", true},
                          {"defaultPath", "/home/u"},
                          {"filters", {{{"name", "Notes"}, {"extensions", {"md", "txt"}}}}}}}};
  EXPECT_EQ(host.call("plugin:dialog|open", options), json({{"ok", nullptr}}));
  EXPECT_EQ(host.dialogs_.asked.title, "Import");
  EXPECT_TRUE(host.dialogs_.asked.multiple);
  EXPECT_FALSE(host.dialogs_.asked.directory);
  EXPECT_EQ(host.dialogs_.asked.default_path, std::filesystem::path("/home/u"));
  ASSERT_EQ(host.dialogs_.asked.filters.size(), 1u);
  EXPECT_EQ(host.dialogs_.asked.filters[0].second, (std::vector<std::string>{"md", "txt"}));

  host.dialogs_.answer = {"/home/u/a.md", "/home/u/b.md"};
  // With multiple set, the answer is a list. The next call leaves multiple out, and the same two
  // preset paths then give the first one as plain text.
  EXPECT_EQ(host.call("plugin:dialog|open", options), json({{"ok", {"/home/u/a.md", "/home/u/b.md"}}}));
  EXPECT_EQ(host.call("plugin:dialog|open", {{"options", {{"directory", true}}}}), json({{"ok", "/home/u/a.md"}}));
  EXPECT_TRUE(host.dialogs_.asked.directory);
  // A filter that has a name but no extensions is an error; it is not taken as a filter that
  // matches everything.
  EXPECT_TRUE(host.call("plugin:dialog|open", {{"options", {{"filters", {{{"name", "x"}}}}}}}).contains("error"));
}

TEST(ShellOperationRoute, ResolveDirectory) {
  FakeHost host;
  const auto id = host.app.identifier;
  struct Case {
    std::string operation;
    json args;
    json answer;
  };
  // The app directories add the identifier to their base, so appData is /home/u/.local/share/ plus
  // the identifier. A known name without a value, such as video here, gets a different error from
  // a name that does not exist. An absolute path must be refused because joining it with
  // std::filesystem would replace the base: /home/u joined with /etc is /etc.
  const std::vector<Case> cases = {
      {"resolve_directory", {{"path", "x"}}, {{"error", "expected a text argument 'directory'"}}},
      {"resolve_directory", {{"directory", "home"}}, {{"ok", "/home/u"}}},
      {"resolve_directory", {{"directory", "download"}, {"path", "x/y.md"}}, {{"ok", "/home/u/Downloads/x/y.md"}}},
      {"resolve_directory", {{"directory", "appData"}}, {{"ok", "/home/u/.local/share/" + id}}},
      {"resolve_directory", {{"directory", "appConfig"}}, {{"ok", "/home/u/.config/" + id}}},
      {"resolve_directory", {{"directory", "appCache"}}, {{"ok", "/home/u/.cache/" + id}}},
      {"resolve_directory", {{"directory", "temp"}}, {{"ok", "/tmp"}}},
      {"resolve_directory", {{"directory", "video"}}, {{"error", "the video directory is not known"}}},
      {"resolve_directory", {{"directory", "nowhere"}}, {{"error", "unknown directory 'nowhere'"}}},
      {"resolve_directory",
       {{"directory", "home"}, {"path", "/etc"}},
       {{"error", "the path below a directory must be relative"}}},
  };
  for (const auto& [operation, args, answer] : cases) {
    EXPECT_EQ(host.call("plugin:path|" + operation, args), answer) << operation << " " << args.dump();
  }
}

}  // namespace
}  // namespace qv::platform
