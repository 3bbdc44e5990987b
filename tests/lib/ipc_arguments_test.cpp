/*
 * Checks how the payload of an IPC call becomes a handler's typed parameters and how the handler's
 * result becomes the answer. Each test gives the fixture's run a command name, a payload, a lambda
 * as handler and one descriptor per parameter. run_command converts the parameters, calls the
 * handler and answers through a RecordingResponder, which the test then reads. State objects and
 * the channel opener belong to the fixture, so a test that needs one sets it up before it calls
 * run. Failure texts are compared whole, so a change of wording in the argument code shows up
 * here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/ipc_command_call.hpp"
#include "lib/ipc_test_call.hpp"
#include "shared/commands/command_result.hpp"
#include "support/fake_app_handle.hpp"

namespace qv::test {
namespace {

using lib::ipc::App;
using lib::ipc::Arg;
using lib::ipc::ChannelArg;
using lib::ipc::OptionalArg;
using lib::ipc::State;
using nlohmann::json;

// GoogleTest builds a new fixture for each test, so a channel opener set in one test is not there
// in the next.
class CommandArgumentsTest : public ::testing::Test {
 protected:
  // Serves one call without going through the command table: the handler is the lambda passed in,
  // and the command name matters only for the messages. Args of nullopt stand for a bytes payload.
  // The answer has to be there when run_command returns, because the tests read the responder
  // without waiting for it.
  template <class Handler, class... Params>
  std::shared_ptr<RecordingResponder> run(std::string command, std::optional<json> args, Handler handler,
                                          Params... params) {
    // Shared, because the call takes one reference and the test keeps another to read the answer
    // after the call is gone.
    auto responder = std::make_shared<RecordingResponder>();
    auto call = make_call(std::move(command), std::move(args), responder);
    // Must happen before the call is moved into CommandCall. In tests that assign no opener this
    // is an empty function.
    call.open_channel = open_channel;
    lib::ipc::CommandCall served(shell, std::move(call));
    lib::ipc::run_command(served, handler, params...);
    return responder;
  }

  FakeAppHandle shell;
  // Gets the JSON value of the channel argument and gives back a channel, or an error whose
  // message ends up in the answer.
  std::function<shared::Result<std::shared_ptr<platform::IpcChannel>>(const json&)> open_channel;
};

TEST_F(CommandArgumentsTest, MissingRequiredKeyIsWrappedWithKeyAndCommandAndHandlerIsNotCalled) {
  // Counts handler runs, which tells a refusal during argument reading from a failure inside the
  // handler.
  int calls = 0;
  auto add_tag = [&](const std::string&, const std::string&) -> shared::CommandResult<void> {
    ++calls;
    return {};
  };
  // conceptId is present and converts, so the failure comes from the second parameter and the
  // answer has to name tag.
  auto reply =
      run("add_tag", json{{"conceptId", "rust"}}, add_tag, Arg<std::string>{"conceptId"}, Arg<std::string>{"tag"});
  EXPECT_FALSE(reply->ok());
  EXPECT_EQ(reply->error(), "invalid args `tag` for command `add_tag`: command add_tag missing required key tag");
  EXPECT_EQ(calls, 0);
}

TEST_F(CommandArgumentsTest, FirstFailingParameterDecidesTheAnswer) {
  auto rename_session = [](const std::string&, const std::string&) -> shared::CommandResult<void> { return {}; };
  // Both keys are missing. Parameters are read in the order of their descriptors, so sessionId
  // fails first, newTitle is not mentioned, and the single answer shows that no second failure was
  // sent.
  auto reply = run("rename_session", json::object(), rename_session, Arg<std::string>{"sessionId"},
                   Arg<std::string>{"newTitle"});
  EXPECT_EQ(reply->error(),
            "invalid args `sessionId` for command `rename_session`: command rename_session missing required key "
            "sessionId");
  EXPECT_EQ(reply->answers(), 1);
}

// One row of a number table. It holds plain pointers and owns no text, so strings built at run
// time must outlive the row.
struct ValueCase {
  const char* args_json;
  bool accepted;
  // The answer: the handler's echo of the value, or the failure text after the wrapper's prefix.
  const char* expected;
};

TEST_F(CommandArgumentsTest, U32ArgumentsAcceptOnlyIntegersInRange) {
  // 4294967295 is the largest 32-bit unsigned value. One more, or -1, is still an integer and
  // gives "invalid value", while a fraction, a string or null has the wrong type and gives
  // "invalid type".
  const ValueCase cases[] = {
      {R"({"tokens": 0})", true, "0"},
      {R"({"tokens": 4294967295})", true, "4294967295"},
      {R"({"tokens": -1})", false, "invalid value: integer `-1`, expected an integer from 0 to 4294967295"},
      {R"({"tokens": 4294967296})", false,
       "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295"},
      {R"({"tokens": 2.5})", false, "invalid type: floating point `2.5`, expected an integer from 0 to 4294967295"},
      {R"({"tokens": "7"})", false, "invalid type: string \"7\", expected an integer from 0 to 4294967295"},
      {R"({"tokens": null})", false, "invalid type: null, expected an integer from 0 to 4294967295"},
  };
  const std::string long_text(100000, '9');
  const std::string long_args = R"({"tokens": ")" + long_text + R"("})";
  // The message quotes the first 64 characters and an ellipsis, so an argument of 100000 digits is
  // not sent back in full.
  const std::string long_expected =
      "invalid type: string \"" + std::string(64, '9') + "\u2026\", expected an integer from 0 to 4294967295";
  std::vector<ValueCase> all(std::begin(cases), std::end(cases));
  // The row points into long_args and long_expected, so both must stay alive and unchanged until
  // the loop is done.
  all.push_back({long_args.c_str(), false, long_expected.c_str()});
  for (const auto& c : all) {
    // Cut to 80 characters, or a failure in the long row would print all its digits.
    SCOPED_TRACE(std::string(c.args_json).substr(0, 80));
    auto echo = [](std::uint32_t tokens) -> shared::CommandResult<std::uint32_t> { return tokens; };
    auto reply = run("update_core_budget", json::parse(c.args_json), echo, Arg<std::uint32_t>{"tokens"});
    // Stops the test on a wrong outcome, since error() on a numeric answer would throw instead of
    // reporting the row.
    ASSERT_EQ(reply->ok(), c.accepted);
    if (c.accepted) {
      // Compares the text, because as JSON values 0 and 0.0 are equal and a float answer would go
      // unnoticed.
      EXPECT_EQ(reply->value().dump(), c.expected);
    } else {
      EXPECT_EQ(reply->error(), std::string("invalid args `tokens` for command `update_core_budget`: ") + c.expected);
    }
  }
}

TEST_F(CommandArgumentsTest, I64ArgumentsAcceptTheSignedRangeAndRefuseStringsAndFractions) {
  // Both ends of the signed 64-bit range pass. 9223372036854775808 is one above the maximum; the
  // JSON parser keeps it as an unsigned number, and it has to be refused rather than wrap to a
  // negative id. 1.0 is refused although it is a whole number, because the parser reads it as
  // floating point.
  const ValueCase cases[] = {
      {R"({"threadId": 42})", true, "42"},
      {R"({"threadId": -9223372036854775808})", true, "-9223372036854775808"},
      {R"({"threadId": 9223372036854775807})", true, "9223372036854775807"},
      {R"({"threadId": 9223372036854775808})", false,
       "invalid value: integer `9223372036854775808`, expected an integer"},
      {R"({"threadId": "42"})", false, "invalid type: string \"42\", expected an integer"},
      {R"({"threadId": 1.0})", false, "invalid type: floating point `1.0`, expected an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args_json);
    auto echo = [](std::int64_t id) -> shared::CommandResult<std::int64_t> { return id; };
    auto reply = run("fetch_revision_request_thread", json::parse(c.args_json), echo, Arg<std::int64_t>{"threadId"});
    ASSERT_EQ(reply->ok(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(reply->value().dump(), c.expected);
    } else {
      EXPECT_EQ(reply->error(),
                std::string("invalid args `threadId` for command `fetch_revision_request_thread`: ") + c.expected);
    }
  }
}

TEST_F(CommandArgumentsTest, StringListsRefuseOtherElements) {
  auto echo = [](const std::vector<std::string>& ids) -> shared::CommandResult<std::vector<std::string>> {
    return ids;
  };
  auto good =
      run("resolve_concept_aliases", json::parse(R"({"ids": ["a", "b"]})"), echo, Arg<std::vector<std::string>>{"ids"});
  EXPECT_EQ(good->value(), json::parse(R"(["a", "b"])"));

  // The message describes the failing element, integer `1`, under the key of the whole list; it
  // does not give the position.
  auto bad =
      run("resolve_concept_aliases", json::parse(R"({"ids": ["a", 1]})"), echo, Arg<std::vector<std::string>>{"ids"});
  EXPECT_EQ(bad->error(),
            "invalid args `ids` for command `resolve_concept_aliases`: invalid type: integer `1`, "
            "expected a string");
  // A lone string is not taken as a list of one, and the expected type in the message is then the
  // sequence, not the element.
  auto not_a_list =
      run("resolve_concept_aliases", json::parse(R"({"ids": "a"})"), echo, Arg<std::vector<std::string>>{"ids"});
  EXPECT_EQ(not_a_list->error(),
            "invalid args `ids` for command `resolve_concept_aliases`: invalid type: string "
            "\"a\", expected a sequence of strings");
}

TEST_F(CommandArgumentsTest, OptionalArgumentIsAbsentWhenMissingOrNullAndTypedOtherwise) {
  auto describe = [](const std::optional<std::string>& title) -> shared::CommandResult<std::string> {
    return title ? "title " + *title : std::string("no title");
  };
  // A missing key and an explicit null both reach the handler as nullopt. A value of another type,
  // such as 5 below, is a failure and is not treated as absent.
  EXPECT_EQ(run("create_session", json::object(), describe, OptionalArg<std::string>{"title"})->value(), "no title");
  EXPECT_EQ(run("create_session", json{{"title", nullptr}}, describe, OptionalArg<std::string>{"title"})->value(),
            "no title");
  EXPECT_EQ(run("create_session", json{{"title", "Ideas"}}, describe, OptionalArg<std::string>{"title"})->value(),
            "title Ideas");
  EXPECT_EQ(run("create_session", json{{"title", 5}}, describe, OptionalArg<std::string>{"title"})->error(),
            "invalid args `title` for command `create_session`: invalid type: integer `5`, expected a string");
}

TEST_F(CommandArgumentsTest, BytesPayloadFailsAtTheFirstJsonArgumentEvenAnOptionalOne) {
  auto handler = [](const std::optional<std::string>&) -> shared::CommandResult<void> { return {}; };
  // With a JSON object a missing sortBy would simply be nullopt. A bytes payload has no keys to
  // look in, so even the optional parameter fails.
  auto reply = run("list_concepts", std::nullopt, handler, OptionalArg<std::string>{"sortBy"});
  EXPECT_EQ(reply->error(),
            "invalid args `sortBy` for command `list_concepts`: command list_concepts expected a value for key sortBy "
            "but the IPC call used a bytes payload");

  // App takes its value from the shell and not from the payload, so a command with no JSON
  // parameters still runs on a bytes payload.
  auto no_json_arguments = [](platform::AppHandle&) -> shared::CommandResult<std::string> { return "ran"; };
  EXPECT_EQ(run("list_sessions", std::nullopt, no_json_arguments, App{})->value(), "ran");
}

TEST_F(CommandArgumentsTest, ExtraKeysAreIgnored) {
  auto echo = [](const std::string& id) -> shared::CommandResult<std::string> { return id; };
  // tag holds a number and would fail as a string argument, but no descriptor asks for it, so it
  // is never converted.
  auto reply =
      run("unwatch", json{{"sourceId", "s1"}, {"searchQuery", "x"}, {"tag", 3}}, echo, Arg<std::string>{"sourceId"});
  EXPECT_EQ(reply->value(), "s1");
}

struct Counter {
  int value = 0;
};

TEST_F(CommandArgumentsTest, StateObjectsArePassedByReferenceAndAMissingOneNamesArgumentAndCommand) {
  // Changes the object through the reference, so the increment must be visible in the instance
  // that the shell holds.
  auto bump = [](Counter& counter) -> shared::CommandResult<int> { return ++counter.value; };
  // Nothing is registered yet. The text lacks the "invalid args" prefix of the payload failures,
  // since the arguments are not at fault.
  auto missing = run("dream_status", json::object(), bump, State<Counter>{"executionState"});
  EXPECT_EQ(missing->error(), "state object `executionState` needed by command `dream_status` is not registered");

  auto counter = std::make_shared<Counter>();
  // Registration takes no name, so `executionState` in the descriptor can serve only the message,
  // not the lookup.
  shell.state().manage(counter);
  EXPECT_EQ(run("dream_status", json::object(), bump, State<Counter>{"executionState"})->value(), 1);
  // The test's own object was raised from 0 to 1; had the handler received a copy, this would
  // still be 0.
  EXPECT_EQ(counter->value, 1);
}

// Copies each message into a string, because the view given to send may point into a temporary, as
// it does in the stream handler below.
class ListChannel final : public platform::IpcChannel {
 public:
  shared::Result<void> send(std::string_view message) override {
    messages.emplace_back(message);
    return {};
  }
  std::vector<std::string> messages;
};

TEST_F(CommandArgumentsTest, ChannelReferenceOpensAChannelAndABadOneIsAnArgumentFailure) {
  auto channel = std::make_shared<ListChannel>();
  // Accepts exactly one reference and refuses everything else with a message that the test expects
  // at the end of the answer. It captures the local channel by reference, so it may be called only
  // while this test body runs.
  open_channel = [&](const json& reference) -> shared::Result<std::shared_ptr<platform::IpcChannel>> {
    if (reference == json{{"$channel", "c1"}}) return channel;
    return std::unexpected(shared::DomainError::validation("not a channel"));
  };
  auto stream = [](const std::string& prompt,
                   std::shared_ptr<platform::IpcChannel>& on_event) -> shared::CommandResult<void> {
    // A failed send becomes the command's own error text.
    if (auto sent = on_event->send(json(prompt).dump()); !sent) return std::unexpected(sent.error().message());
    return {};
  };

  auto ok = run("llm_streaming_foundation", json{{"prompt", "hi"}, {"onEvent", {{"$channel", "c1"}}}}, stream,
                Arg<std::string>{"prompt"}, ChannelArg{"onEvent"});
  EXPECT_TRUE(ok->ok());
  // The prompt went through dump(), so the message is JSON text with its quotes and not the bare
  // word.
  EXPECT_THAT(channel->messages, ::testing::ElementsAre("\"hi\""));

  // The key is present, so the value 7 goes to the opener and the opener's error is reported. In
  // the next call the key is absent and the usual missing key text appears instead.
  auto bad = run("llm_streaming_foundation", json{{"prompt", "hi"}, {"onEvent", 7}}, stream, Arg<std::string>{"prompt"},
                 ChannelArg{"onEvent"});
  EXPECT_EQ(bad->error(), "invalid args `onEvent` for command `llm_streaming_foundation`: not a channel");
  auto missing = run("llm_streaming_foundation", json{{"prompt", "hi"}}, stream, Arg<std::string>{"prompt"},
                     ChannelArg{"onEvent"});
  EXPECT_EQ(missing->error(),
            "invalid args `onEvent` for command `llm_streaming_foundation`: command llm_streaming_foundation missing "
            "required key onEvent");
}

struct SampleDto {
  std::string concept_id;
  int score = 0;
};

// Found by argument-dependent lookup, so it must stay in the namespace of SampleDto. It writes
// score before conceptId because plain nlohmann::json sorts its keys and would put conceptId
// first, which makes a lost key order visible in the reply's text.
void to_json(nlohmann::ordered_json& out, const SampleDto& dto) {
  out = nlohmann::ordered_json{{"score", dto.score}, {"conceptId", dto.concept_id}};
}

TEST_F(CommandArgumentsTest, RepliesSerialiseRecordsListsNothingAndPassErrorTextsUnchanged) {
  auto record = []() -> shared::CommandResult<SampleDto> { return SampleDto{"rust", 3}; };
  auto reply = run("fetch_concept", json::object(), record);
  // The record's own key order is kept.
  EXPECT_EQ(reply->text(), R"({"score":3,"conceptId":"rust"})");
  // value() parses into plain json, which sorts keys, so this checks the content of the list and
  // not the key order.
  EXPECT_EQ(run("fetch_concept", json::object(),
                []() -> shared::CommandResult<std::vector<SampleDto>> { return std::vector<SampleDto>{{"a", 1}}; })
                ->value(),
            json::parse(R"([{"score":1,"conceptId":"a"}])"));

  // A handler without a result is still answered, with JSON null.
  auto nothing = run("unwatch", json::object(), []() -> shared::CommandResult<void> { return {}; });
  EXPECT_TRUE(nothing->ok());
  EXPECT_TRUE(nothing->value().is_null());

  // The handler's own error goes out as it is; the argument wrapper is added only when reading a
  // parameter fails.
  auto failed = run("unwatch", json::object(),
                    []() -> shared::CommandResult<void> { return std::unexpected("validation.concept.not_found"); });
  EXPECT_FALSE(failed->ok());
  EXPECT_EQ(failed->error(), "validation.concept.not_found");
}

}  // namespace
}  // namespace qv::test
