/*
 * Checks the rules of the desktop shell, largely as tables of inputs and expected answers:
 * navigation, media and opener policy, the bridge's message formats, the configuration, the home
 * and documents lookup, and the automation commands. The automation tests pass an IpcCall to the
 * command handler and read its effects from recording fakes for the application, the responder,
 * the channel and the dialogs. The path test changes HOME and XDG_CONFIG_HOME for the whole
 * process, so a test that runs after it in the same process sees those values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/config/app_config.hpp"
#include "platform/fatal_exit.hpp"
#include "platform/gtk/gtk_services.hpp"
#include "platform/ipc/automation_test_commands.hpp"
#include "platform/ipc/bridge_protocol.hpp"
#include "platform/ipc/queued_picker_dialogs.hpp"
#include "platform/security_policy.hpp"
#include "shared/domain/app_identity.hpp"
#include "support/temp_dir.hpp"

namespace qv::platform {
namespace {

TEST(SecurityPolicy, OnlyTheAppOriginLoadsAndOnlyUserWebLinksLeave) {
  using enum NavigationVerdict;
  struct Case {
    std::string uri;
    NavigationOrigin origin;
    NavigationVerdict verdict;
  };
  // Scheme and host are compared without regard to case, but the host must match as a whole. In
  // localhost.evil the name is only the start of a longer host, and in localhost@evil it is the
  // user part, so the host is evil. A web address leaves for the outside only after a user's
  // action; the same address from a script is refused.
  const std::vector<Case> cases = {
      {"quorvellin://localhost/index.html", NavigationOrigin::ScriptOrRedirect, Allow},
      {"quorvellin://localhost", NavigationOrigin::ScriptOrRedirect, Allow},
      {"QUORVELLIN://LOCALHOST/#/wiki", NavigationOrigin::UserActivation, Allow},
      {"quorvellin://localhost.evil/index.html", NavigationOrigin::ScriptOrRedirect, Refuse},
      {"quorvellin://localhost@evil/index.html", NavigationOrigin::ScriptOrRedirect, Refuse},
      {"quorvellin://other/index.html", NavigationOrigin::UserActivation, Refuse},
      {"https://example.com/", NavigationOrigin::UserActivation, OpenExternally},
      {"http://example.com/", NavigationOrigin::UserActivation, OpenExternally},
      {"https://example.com/", NavigationOrigin::ScriptOrRedirect, Refuse},
      {"file:///etc/passwd", NavigationOrigin::UserActivation, Refuse},
      {"about:blank", NavigationOrigin::ScriptOrRedirect, Refuse},
      {"javascript:alert(1)", NavigationOrigin::UserActivation, Refuse},
  };
  for (const auto& [uri, origin, verdict] : cases) EXPECT_EQ(classify_navigation(uri, origin), verdict) << uri;
}

TEST(SecurityPolicy, OnlyTheAppPageGetsTheMicrophoneAndNothingElse) {
  struct Case {
    std::string uri;
    UserMediaRequest request;
    bool allowed;
  };
  // The request must be for audio and nothing more: adding video or display refuses all of it,
  // audio included. A request for nothing is refused too, as is a page without an address.
  const std::vector<Case> cases = {
      {"quorvellin://localhost/index.html", {.audio = true}, true},
      {"quorvellin://localhost/index.html", {.audio = true, .video = true}, false},
      {"quorvellin://localhost/index.html", {.video = true}, false},
      {"quorvellin://localhost/index.html", {.audio = true, .display = true}, false},
      {"quorvellin://localhost/index.html", {}, false},
      {"quorvellin://localhost.evil/index.html", {.audio = true}, false},
      {"https://example.com/", {.audio = true}, false},
      {"", {.audio = true}, false},
  };
  for (const auto& [uri, request, allowed] : cases) EXPECT_EQ(allows_user_media(uri, request), allowed) << uri;
}

TEST(SecurityPolicy, OpenerScopeIsWebMailAndPhoneAddresses) {
  for (const char* allowed :
       {"https://example.com/a?b", "http://x", "HTTPS://EXAMPLE.COM", "mailto:a@b.c", "tel:+1555"}) {
    EXPECT_TRUE(opener_allows(allowed)) << allowed;
  }
  for (const char* refused : {"file:///etc/passwd", "ftp://x", "javascript:alert(1)", "quorvellin://localhost/",
                              "https://", "mailto:", "", "https://a b", "https://x\n", "smb://host/share"}) {
    EXPECT_FALSE(opener_allows(refused)) << refused;
  }
}

TEST(BridgeProtocol, CallMessagesNeedANameAndAnObjectOfArguments) {
  auto call = parse_call_message(R"({"command":"add_tag","args":{"tag":"x"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "add_tag");
  EXPECT_EQ(*call->args, nlohmann::json({{"tag", "x"}}));
  // Arguments may be left out and then count as an empty object, so a handler can look names up
  // without a check for null. Arguments that are present but no object, such as [1], are refused.
  EXPECT_EQ(*parse_call_message(R"({"command":"list_sessions"})")->args, nlohmann::json::object());
  // Repeated names are refused both in the message and inside its arguments. A plain nlohmann
  // parse would accept them and keep one value silently.
  for (const char* bad : {"not json", "[]", R"({"args":{}})", R"({"command":""})", R"({"command":"x","args":[1]})",
                          R"({"command":"x","args":{"a":1,"a":2}})", R"({"command":"x","command":"y"})"}) {
    EXPECT_FALSE(parse_call_message(bad)) << bad;
  }
}

// A recording arrives as a list of byte values: it is held as its bytes, not
// as a value per element.
TEST(BridgeProtocol, ALongListOfByteValuesIsHeldAsBytes) {
  std::string list;
  for (int i = 0; i < 5000; ++i) list += (i == 0 ? "" : ",") + std::to_string(i % 256);
  auto call = parse_call_message(R"({"command":"transcribe_recorded_audio","args":{"input":{"audioBytes":[)" + list +
                                 R"(],"fileName":"a.wav"}}})");
  ASSERT_TRUE(call) << call.error().message();
  const auto& bytes = (*call->args)["input"]["audioBytes"];
  ASSERT_TRUE(bytes.is_binary());
  ASSERT_EQ(bytes.get_binary().size(), 5000u);
  // Element 300 was written as 300 % 256 = 44. An index beyond 255 shows that the order holds past
  // the first run of values.
  EXPECT_EQ(bytes.get_binary()[300], 300 % 256);
  EXPECT_EQ((*call->args)["input"]["fileName"], "a.wav");
}

TEST(BridgeProtocol, CallMessagesNestedTooDeeplyAreRefused) {
  // 5000 nested lists go far beyond the limit of 256 levels, and the outcome is an ordinary error
  // result that the caller can pass on.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  auto call = parse_call_message(R"({"command":"x","args":{"a":)" + deep + "}}");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error(),
            shared::DomainError::validation("ipc message is refused: JSON nesting is deeper than 256 levels"));
}

TEST(BridgeProtocol, EnvelopesAndMessagesCarryJsonOnlyAsData) {
  EXPECT_EQ(*resolve_envelope(R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(*reject_envelope(R"("provider.unavailable")"), R"({"ok":false,"error":"provider.unavailable"})");
  // The value goes into the envelope as JSON text, so text that does not parse gives a failed
  // result and no broken envelope.
  EXPECT_FALSE(resolve_envelope("{unquoted: 1}"));
  // The result is a JSON string with its quotes, the same form reject_envelope takes as its error
  // above.
  EXPECT_EQ(command_not_found_error("nope"), R"("Command nope not found")");

  // The message is JSON text, whatever the event's name holds.
  const auto event = event_message("x\"); alert(1); (\"", R"("</script>\u2028")");
  ASSERT_TRUE(event);
  // The text is parsed back and compared as data, because one string can be escaped in several
  // valid ways.
  EXPECT_EQ(nlohmann::json::parse(*event),
            nlohmann::json({{"kind", "event"}, {"event", "x\"); alert(1); (\""}, {"payload", "</script>\u2028"}}));
  EXPECT_FALSE(event_message("e", "{bad"));

  const auto channel = channel_message(7, 3, R"({"event":"textDelta"})");
  ASSERT_TRUE(channel);
  EXPECT_EQ(*channel, R"({"kind":"channel","id":7,"index":3,"message":{"event":"textDelta"}})");
  EXPECT_EQ(channel_end_message(7, 4), R"({"kind":"channel","id":7,"index":4,"end":true})");
}

TEST(BridgeProtocol, StreamFramesCountTheirBytes) {
  // Ten digits of byte count, then the frame; multi-byte text counts in bytes.
  EXPECT_EQ(message_frame(R"({"a":"é"})"), "0000000011m{\"a\":\"é\"}");
  // The count covers everything after the ten digits, kind letter included. Here "r12 " has 4
  // bytes and the envelope 21, which makes 25. In the line above, é takes two bytes, so the JSON
  // has 10 and the letter m makes it 11. In the line below, "x3 " and a text of 33 bytes make 36.
  EXPECT_EQ(answer_frame(12, R"({"ok":true,"value":1})"), "0000000025r12 {\"ok\":true,\"value\":1}");
  EXPECT_EQ(refusal_frame(3, "ipc message must be a JSON object"), "0000000036x3 ipc message must be a JSON object");
}

TEST(BridgeProtocol, BridgeQueriesNameAPageKeyAndACallId) {
  EXPECT_EQ(parse_stream_query("0af3"), "0af3");
  const auto call = parse_call_query("0af3&17");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->page_key, "0af3");
  EXPECT_EQ(call->call_id, 17u);
  // A page key is made of lower-case hexadecimal digits. The last entry is given its length of 5
  // so that the view includes the zero byte; without it the view would end after 0af3 and be
  // valid.
  for (const std::string_view bad :
       std::initializer_list<std::string_view>{"", "0AF3", "0af3&", "x y", {"0af3\0", 5}}) {
    EXPECT_FALSE(parse_stream_query(bad)) << bad;
  }
  // Each of the 65 characters is a valid digit, so it is the length that refuses this key.
  EXPECT_FALSE(parse_stream_query(std::string(65, 'a')));
  // The id must be plain decimal digits up to the end of the query. A sign, a trailing letter or a
  // second & refuses it, and a number too large for 64 bits fails instead of wrapping round to
  // another call's id.
  for (const std::string_view bad :
       {"", "0af3", "0af3&", "&5", "0af3&-1", "0af3&5x", "0af3&1&2", "0AF3&5", "0af3&99999999999999999999999"}) {
    EXPECT_FALSE(parse_call_query(bad)) << bad;
  }
}

TEST(BridgeProtocol, ChannelReferencesAreExactlyOneNonNegativeId) {
  EXPECT_EQ(*parse_channel_reference(nlohmann::json::parse(R"({"$channel":12})")), 12u);
  // nlohmann stores a parsed 12 as an unsigned number but a C++ int 3 as a signed one. Both must
  // be accepted, while the signed -1 below is refused.
  EXPECT_EQ(*parse_channel_reference(nlohmann::json::object({{"$channel", 3}})), 3u);
  for (const auto& bad :
       {nlohmann::json(12), nlohmann::json::object({{"$channel", -1}}), nlohmann::json::object({{"$channel", "1"}}),
        nlohmann::json::object({{"$channel", 1.5}}), nlohmann::json::object({{"$channel", 1}, {"extra", 2}}),
        nlohmann::json::object({{"id", 1}})}) {
    EXPECT_FALSE(parse_channel_reference(bad)) << bad.dump();
  }
}

TEST(AppConfig, HoldsTheFixedIdentityWindowAndUpdater) {
  const auto config = build_app_config();
  EXPECT_EQ(config.product_name, "quorvellin");
  EXPECT_EQ(config.version, "0.1.6");
  EXPECT_EQ(config.parsed_version, (SemanticVersion{0, 1, 6}));
  // The window's identifier is the one the keychain names derive from.
  EXPECT_EQ(config.identifier, shared::kApplicationIdentifier);
  // Both keychain names are the identifier plus a suffix, so a new identifier would also change
  // where stored settings are looked up.
  EXPECT_EQ(shared::kSettingsKeychainService, std::string(shared::kApplicationIdentifier) + ".settings");
  EXPECT_EQ(shared::kSettingsKeychainSchema, std::string(shared::kApplicationIdentifier) + ".ApiKey");
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.start_page, "index.html");
  EXPECT_EQ(config.window.title, "quorvellin");
  EXPECT_EQ(config.window.width, 1280);
  EXPECT_EQ(config.window.height, 800);
  EXPECT_EQ(config.default_icon_rgba.size(), 4096u);
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  EXPECT_TRUE(config.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(config.updater.endpoints[0].ends_with("/downloads/updater/latest.json"));
  EXPECT_FALSE(config.updater.dialog);
  EXPECT_EQ(build_app_config_on_context_thread().version, "0.1.6");
  // A version has exactly three numeric parts, none empty or negative. Anything else throws; it is
  // not filled up with zeros.
  for (const char* bad : {"0.1", "0.1.x", "1..2", "-1.0.0", "0.1.6.7", ""}) {
    EXPECT_THROW(parse_semantic_version(bad), std::invalid_argument) << bad;
  }
}

// EXPECT_EXIT runs the exit in a child process, so status 101 does not end the test program
// itself. The text is matched against what the child writes to its error stream.
TEST(AppConfigDeathTest, AFailingContextBuildIsOneLineAndStatus101) {
  // The thread's failure path, driven through the same exit the context uses.
  EXPECT_EXIT(fatal_exit("the generated application context panicked during creation: x"),
              ::testing::ExitedWithCode(101), "panicked during creation: x");
}

// g_get_user_special_dir reads the XDG configuration once per process, so one
// set-up covers the case that matters: documents configured as the home itself.
TEST(GLibPathResolver, HomeComesFromHomeAndDocumentsNeverIsTheHomeItself) {
  test::TempDir home;
  // With its trailing slash, "$HOME/" still names the home directory. The resolver must see the
  // two as equal and answer with the Documents directory below it.
  test::write_file(home / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  gtk::GLibPathResolver resolver;
  EXPECT_EQ(*resolver.home_dir(), home.path());
  EXPECT_EQ(*resolver.documents_dir(), home / "Documents");
  ::setenv("HOME", (home.path().string() + "/").c_str(), 1);
  // The home is read from HOME again on this call. The slash has to be removed because
  // std::filesystem::path treats /a/ and /a as different paths.
  EXPECT_EQ(*resolver.home_dir(), home.path());
}

// A recording stand-in for the application handle and one call's responder.
class RecordingApp final : public AppHandle {
 public:
  shared::Result<void> emit(std::string_view event, std::string_view payload) override {
    events.emplace_back(event, payload);
    return {};
  }
  StateRegistry& state() override { return state_; }
  // The commands under test have no business with these services. Each returns a reference and
  // there is no object to give, so a stray call ends the program at once.
  PathResolver& paths() override { std::abort(); }
  ProcessControl& process() override { std::abort(); }
  Opener& opener() override { std::abort(); }
  Dialogs& dialogs() override { std::abort(); }
  std::vector<std::pair<std::string, std::string>> events;

 private:
  StateRegistry state_;
};

// Keeps both kinds of answer in one list with a prefix, so that their order across calls can be
// checked. The unnamed namespace keeps it apart from the type of the same name in the shell
// operation tests.
class RecordingResponder final : public IpcResponder {
 public:
  void resolve(std::string json) override { answers.push_back("resolve " + json); }
  void reject(std::string json) override { answers.push_back("reject " + json); }
  std::vector<std::string> answers;
};

class RecordingChannel final : public IpcChannel {
 public:
  shared::Result<void> send(std::string_view message) override {
    messages.emplace_back(message);
    return {};
  }
  std::vector<std::string> messages;
};

TEST(AutomationTestCommands, AnswerOnlyTheirOwnNames) {
  RecordingApp app;
  auto responder = std::make_shared<RecordingResponder>();
  auto channel = std::make_shared<RecordingChannel>();
  const auto call = [&](std::string name, nlohmann::json args) {
    return IpcCall{std::move(name), std::move(args), responder,
                   [&](const nlohmann::json& reference) -> shared::Result<std::shared_ptr<IpcChannel>> {
                     // A reference that does not parse ends here, and its error becomes the
                     // rejection. A valid one gets the same recording channel whatever its id.
                     QV_TRY(parse_channel_reference(reference));
                     return std::shared_ptr<IpcChannel>(channel);
                   }};
  };
  EXPECT_TRUE(answer_automation_test_command(app, call("__qv_test_echo", {{"a", 1}})));
  EXPECT_TRUE(answer_automation_test_command(app, call("__qv_test_fail", {{"message", "boom"}})));
  EXPECT_TRUE(answer_automation_test_command(app, call("__qv_test_emit", {{"event", "e"}, {"payload", {1}}})));
  EXPECT_TRUE(answer_automation_test_command(
      app, call("__qv_test_channel", {{"onEvent", nlohmann::json::object({{"$channel", 1}})}, {"count", 2}})));
  // True says that the name belongs to the automation commands, not that the call succeeded: this
  // one is answered with a rejection. Only a foreign name such as list_notes gives false.
  EXPECT_TRUE(answer_automation_test_command(app, call("__qv_test_channel", {{"onEvent", 5}, {"count", 2}})));
  EXPECT_FALSE(answer_automation_test_command(app, call("list_notes", nlohmann::json::object())));
  EXPECT_EQ(responder->answers,
            (std::vector<std::string>{"resolve {\"a\":1}", "reject \"boom\"", "resolve null", "resolve 2",
                                      "reject \"expected a channel reference of the form {\\\"$channel\\\": id}\""}));
  EXPECT_EQ(app.events, (std::vector<std::pair<std::string, std::string>>{{"e", "[1]"}}));
  // A count of 2 sends the indexes 0 and 1 and then resolves with 2. The call with the bad
  // reference added no message.
  EXPECT_EQ(channel->messages, (std::vector<std::string>{R"({"index":0})", R"({"index":1})"}));
}

// Stands for the desktop's pickers: every call that reaches it is counted.
class CountingDialogs final : public Dialogs {
 public:
  shared::Result<std::vector<std::filesystem::path>> open_file_dialog(const FileDialogOptions&) override {
    ++opened;
    return std::vector<std::filesystem::path>{"/from/the/desktop"};
  }
  shared::Result<std::optional<std::filesystem::path>> save_file_dialog(const FileDialogOptions&) override {
    ++opened;
    return std::optional<std::filesystem::path>{"/saved/on/the/desktop"};
  }
  shared::Result<void> message(const std::string&, const std::string&, MessageDialogKind) override { return {}; }
  shared::Result<bool> confirm(const std::string&, const std::string&, MessageDialogKind) override { return true; }
  int opened = 0;
};

TEST(AutomationTestCommands, QueuedPickerAnswersComeFirstInOrderThenTheRealPicker) {
  RecordingApp app;
  PickerAnswerQueue queue;
  CountingDialogs desktop;
  // Answers queued after this line are still seen, so the wrapper works on this very queue and on
  // the desktop object. Both are declared before it and therefore outlive it.
  QueuedPickerDialogs dialogs(desktop, queue);
  auto responder = std::make_shared<RecordingResponder>();
  const auto queue_answer = [&](nlohmann::json args) {
    return answer_automation_test_command(app, IpcCall{"__qv_test_queue_picker_answer", std::move(args), responder, {}},
                                          &queue);
  };
  EXPECT_TRUE(queue_answer({{"paths", {"/home/you/one", "/home/you/two"}}}));
  EXPECT_TRUE(queue_answer({{"paths", nlohmann::json::array()}}));
  EXPECT_TRUE(queue_answer({{"paths", {"relative/path"}}}));
  // A single text is refused even if it is an absolute path. After these five calls the queue
  // holds three answers, because the two rejected ones left nothing behind.
  EXPECT_TRUE(queue_answer({{"paths", "/not/a/list"}}));
  EXPECT_TRUE(queue_answer({{"paths", {"/home/you/saved.md"}}}));
  EXPECT_EQ(responder->answers,
            (std::vector<std::string>{
                "resolve null", "resolve null", "reject \"__qv_test_queue_picker_answer takes absolute paths only\"",
                "reject \"__qv_test_queue_picker_answer needs a list of paths\"", "resolve null"}));

  FileDialogOptions single;
  // A dialog for one file takes the first of the two queued paths. The second is dropped with its
  // answer and is not kept for the next dialog.
  EXPECT_EQ(*dialogs.open_file_dialog(single), std::vector<std::filesystem::path>{"/home/you/one"});
  // An empty list is an answer in its own right, a picker closed without a choice, and does not
  // fall through to the desktop.
  EXPECT_TRUE(dialogs.open_file_dialog(single)->empty());
  // Open and save dialogs draw from the same queue, so a test must queue its answers in the order
  // in which the dialogs will appear.
  EXPECT_EQ(*dialogs.save_file_dialog(single), std::optional<std::filesystem::path>{"/home/you/saved.md"});
  EXPECT_EQ(desktop.opened, 0);
  EXPECT_EQ(*dialogs.open_file_dialog(single), std::vector<std::filesystem::path>{"/from/the/desktop"});
  EXPECT_EQ(desktop.opened, 1);

  // Without the shell's queue the name is not an automation command at all.
  EXPECT_FALSE(answer_automation_test_command(
      app, IpcCall{"__qv_test_queue_picker_answer", nlohmann::json{{"paths", {"/a"}}}, responder, {}}));
}

}  // namespace
}  // namespace qv::platform
