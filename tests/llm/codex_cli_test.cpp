#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llm/infrastructure/claude_code_cli_provider.hpp"
#include "llm/infrastructure/codex_cli_payloads.hpp"
#include "llm/infrastructure/codex_cli_provider.hpp"
#include "llm/infrastructure/codex_cli_runner.hpp"
#include "llm/llm_test_support.hpp"
#include "shared/domain/domain_error.hpp"
#include "support/cli_standin.hpp"
#include "support/temp_dir.hpp"

namespace qv::llm {
namespace {

using nlohmann::json;
namespace cx = codex_cli_provider;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A missing path gives false, so the checks after a run also fail if the base directory itself was
// removed.
bool is_empty_directory(const fs::path& path) {
  return fs::is_directory(path) && fs::is_empty(path);
}

bool no_children_left() {
  // WNOWAIT looks without reaping, so a child nobody waited for stays visible.
  siginfo_t info{};
  // waitid fails with ECHILD when the process has no children at all. With WNOHANG a child that is
  // still running gives 0 instead, so true rules out both running and unreaped children.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

const json kSchema{{"type", "object"}};

// Member order matters: the runner's initializer asks codex for its path, so codex must be
// constructed before it.
struct CodexFixture {
  test::CliStandIn codex{"codex"};
  test::TempDir work;
  CodexCliRunner runner{codex.executable().string()};
  // Points the runner at the temporary directory, which makes leftover work files visible to the
  // tests. The other options keep their defaults.
  CodexCliRunOptions options() const {
    CodexCliRunOptions options;
    options.working_directory = work.path();
    return options;
  }
};

TEST(CodexCliRunner, AStructuredRunUsesPrivateWorkFilesAndLeavesNothingBehind) {
  CodexFixture f;
  // A script name without a number serves both runs of this test; a name such as "run.2.answer" is
  // meant for one run.
  f.codex.script("run.answer", "{\"ok\":true}");
  f.codex.script("run.stdout", "progress");
  auto run = f.runner.run_with_schema("the prompt", kSchema, f.options());
  ASSERT_TRUE(run) << run.error().debug();
  // The result comes from the answer file, while standard output is kept apart as progress text.
  EXPECT_EQ(run->output, "{\"ok\":true}");
  EXPECT_EQ(run->stdout_text, "progress");

  const auto args = f.codex.args("run");
  // Twelve leading arguments, two for the schema, two for the answer file, the "--" and the prompt
  // make 18.
  ASSERT_EQ(args.size(), 18u);
  const auto work_directory = f.codex.recorded("run", 1, "workdir");
  EXPECT_EQ((Strings(args.begin(), args.begin() + 12)),
            (Strings{"exec", "-C", work_directory, "--ephemeral", "--ignore-user-config", "--skip-git-repo-check",
                     "--sandbox", "read-only", "--color", "never", "--model", "gpt-5.4"}));
  EXPECT_EQ(fs::path(work_directory).parent_path(), f.work.path());
  EXPECT_EQ(args[12], "--output-schema");
  EXPECT_EQ(fs::path(args[13]).parent_path(), work_directory);
  EXPECT_TRUE(fs::path(args[13]).filename().string().starts_with("schema-"));
  EXPECT_EQ(args[14], "-o");
  EXPECT_TRUE(fs::path(args[15]).filename().string().starts_with("output-"));
  // By convention "--" ends the options, so a prompt that starts with a dash is still taken as
  // text.
  EXPECT_EQ(args[16], "--");
  EXPECT_EQ(args[17], "the prompt");
  EXPECT_EQ(f.codex.recorded("run", 1, "schema"), kSchema.dump(2));
  // The prompt already went out as an argument, so nothing is written to standard input.
  EXPECT_EQ(f.codex.recorded("run", 1, "stdin"), "");
  EXPECT_TRUE(is_empty_directory(f.work.path()));

  auto options = f.options();
  options.web_search = true;
  options.reasoning_effort = "high";
  ASSERT_TRUE(f.runner.run_with_schema("p", kSchema, options));
  const auto overridden = f.codex.args("run", 2);
  // Two "-c" pairs add four arguments to the 18. They sit between the model and the schema, so
  // later positions shift while the first twelve stay.
  ASSERT_EQ(overridden.size(), 22u);
  EXPECT_EQ((Strings(overridden.begin() + 12, overridden.begin() + 17)),
            (Strings{"-c", "web_search=\"live\"", "-c", "model_reasoning_effort=\"high\"", "--output-schema"}));
}

TEST(CodexCliRunner, WorkFilesAreRemovedOnEveryFailure) {
  CodexFixture f;
  // No answer file at all.
  auto missing = f.runner.run_with_schema("p", kSchema, f.options());
  ASSERT_FALSE(missing);
  // The tool itself succeeded here; without an answer file the run still counts as an invalid
  // response.
  EXPECT_EQ(missing.error().kind(), CodexCliError::Kind::InvalidResponse);
  EXPECT_TRUE(missing.error().text().starts_with("failed to read Codex CLI output file: ")) << missing.error().text();
  EXPECT_TRUE(is_empty_directory(f.work.path()));

  // An answer file that is a link to somewhere else is not followed.
  f.codex.script("run.2.sh", "ln -s /etc/hostname \"$answer_path\"; answer_path=\"\"");
  auto linked = f.runner.run_with_schema("p", kSchema, f.options());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), CodexCliError::Kind::InvalidResponse);
  EXPECT_TRUE(is_empty_directory(f.work.path()));

  // A failing tool, and an empty answer, which is an empty text.
  f.codex.script("run.3.exit", "2");
  // With nothing on either stream to quote, the error falls back to a fixed sentence.
  EXPECT_EQ(f.runner.run_with_schema("p", kSchema, f.options()).error(),
            CodexCliError::execution_failed("Codex CLI execution failed."));
  // An answer file that exists but is empty is a success with empty text, unlike the missing file
  // of the first run.
  f.codex.script("run.4.answer", "");
  EXPECT_EQ(f.runner.run_with_schema("p", kSchema, f.options())->output, "");
  EXPECT_TRUE(is_empty_directory(f.work.path()));

  // A work base that is a file: the run fails before the tool starts.
  const auto file = f.work / "not-a-directory";
  test::write_file(file, "x");
  auto options = f.options();
  options.working_directory = file;
  EXPECT_EQ(f.runner.run_with_schema("p", kSchema, options).error().kind(), CodexCliError::Kind::ExecutionFailed);
  // Five runs were requested but the count stays at four, which shows that the last one did not
  // reach the tool.
  EXPECT_EQ(f.codex.calls("run"), 4);
  EXPECT_TRUE(no_children_left());
}

TEST(CodexCliRunner, APromptTooLongForOneArgumentGoesToStandardInput) {
  CodexFixture f;
  f.codex.script("run.answer", "{}");
  // 200 * 1024 is 204800 bytes. Linux limits a single argument to 128 KiB with the usual page
  // size, so starting the tool with this prompt as an argument would fail.
  const std::string prompt(200 * 1024, 'p');
  ASSERT_TRUE(f.runner.run_with_schema(prompt, kSchema, f.options()));
  // The "-" stands in the prompt's place; the text itself arrives whole through standard input.
  EXPECT_EQ(f.codex.args("run").back(), "-");
  EXPECT_EQ(f.codex.recorded("run", 1, "stdin"), prompt);
}

TEST(CodexCliRunner, FailuresVersionAndLogin) {
  CodexFixture f;
  // The login phrase is recognised in capitals too, and the detail keeps the tool's spelling
  // without the final line feed.
  f.codex.script("run.1.stderr", "Error: You are NOT LOGGED IN.\n");
  f.codex.script("run.1.exit", "1");
  EXPECT_EQ(f.runner.run_with_schema("p", kSchema, f.options()).error(),
            CodexCliError::authentication_required("Error: You are NOT LOGGED IN."));
  // Standard error is empty, so the detail comes from standard output. The trailing line feed is
  // trimmed first and the inner one is then written as a backslash and an n.
  f.codex.script("run.2.stdout", "line one\nline two\n");
  f.codex.script("run.2.exit", "3");
  EXPECT_EQ(f.runner.run_with_schema("p", kSchema, f.options()).error(),
            CodexCliError::execution_failed("line one\\nline two"));
  // The shell kills itself, so the process ends by a signal and has no exit status to report.
  f.codex.script("run.3.sh", "kill -9 $$");
  EXPECT_EQ(f.runner.run_with_schema("p", kSchema, f.options()).error().kind(), CodexCliError::Kind::ExecutionFailed);

  // Surrounding blanks and line feeds are trimmed from the version text.
  f.codex.script("version.stdout", "\n codex-cli 0.42.0 \n");
  EXPECT_EQ(*f.runner.detect(), (CodexCliAvailability{f.codex.executable().string(), "codex-cli 0.42.0"}));
  // A version on standard error does not count; detection reads standard output.
  f.codex.script("version.stdout", "");
  f.codex.script("version.stderr", "codex-cli 0.42.0");
  EXPECT_EQ(f.runner.detect().error(), CodexCliError::invalid_response("missing version output"));

  struct Login {
    const char* stdout_text;
    const char* stderr_text;
    CodexCliAuthStatus expected;
  };
  // The text decides, since the exit status is 1 in each row, even the logged-in one. "Not logged
  // in" contains "logged in", so the negative form must win. The message may come from either
  // stream, and silence gives a fixed sentence.
  const Login logins[] = {
      {"Logged in using ChatGPT\n", "", {"Logged in using ChatGPT", true}},
      {"", "Not logged in\n", {"Not logged in", false}},
      {"You are LOGGED OUT", "", {"You are LOGGED OUT", false}},
      {"", "", {"Codex CLI login status is unavailable.", false}},
  };
  // Both streams are rewritten on each pass, so text from the previous row cannot leak into the
  // next.
  for (const auto& login : logins) {
    f.codex.script("login.stdout", login.stdout_text);
    f.codex.script("login.stderr", login.stderr_text);
    f.codex.script("login.exit", "1");
    EXPECT_EQ(*f.runner.auth_status(), login.expected) << login.stdout_text << login.stderr_text;
  }
  EXPECT_EQ(f.codex.args("login"), (Strings{"login", "status"}));

  EXPECT_EQ(CodexCliRunner("/nonexistent/codex").detect().error(), CodexCliError::not_installed("/nonexistent/codex"));
  // The debug text quotes the detail, so inner quotes and line feeds appear escaped.
  EXPECT_EQ(CodexCliError::execution_failed("a \"b\"\n").debug(), "ExecutionFailed { detail: \"a \\\"b\\\"\\n\" }");
}

TEST(CodexCliPayloads, ObjectAndPositionalFormsWithTheirDefaults) {
  // Leaves out the level to show its default, spells surprise in lower case, and has one unknown
  // key that must be ignored.
  const json concept_item{{"conceptId", "c"},
                          {"name", "N"},
                          {"definition", "D"},
                          {"contextDescription", "X"},
                          {"citations", json::array({{{"sourceId", "s"}, {"quote", "q"}}})},
                          {"tags", json::array()},
                          {"surprise", "high"},
                          {"extra", 1}};
  // foldedExamples, relationships and duplicateCandidates are absent; the decoder accepts that,
  // although the schema sent to the tool requires them.
  const json base{{"concepts", json::array({concept_item})},
                  {"updatedConcepts",
                   json::array({{{"conceptId", "u"}, {"historyDescription", "h"}, {"newCitations", json::array()}}})},
                  {"links", json::array()},
                  {"resolvedAnnotationIds", json::array({1, -2})}};
  auto decoded = cx::decode_extract_payload(base);
  ASSERT_TRUE(decoded) << decoded.error();
  auto response = std::move(*decoded).into_domain();
  EXPECT_EQ(response.concepts[0].level, "Idea");
  EXPECT_EQ(response.concepts[0].surprise, SurpriseLevel::High);  // "High" and "Low" in any case; Medium otherwise
  EXPECT_EQ(response.concepts[0].citations, (std::vector<LlmCitation>{{"s", "q"}}));
  // An update without a level stays without one, whereas a new concept falls back to "Idea".
  EXPECT_EQ(response.updated_concepts[0].level, std::nullopt);
  EXPECT_EQ(response.resolved_annotation_ids, (std::vector<std::int64_t>{1, -2}));

  // Decodes a copy of the base answer with one value set, so a refusal can be traced to that value
  // alone.
  const auto with = [&](const char* pointer, json value) {
    json answer = base;
    // The pointer form of operator[] creates a missing key, which is how fields absent from the
    // base get a value here.
    answer[json::json_pointer(pointer)] = std::move(value);
    return cx::decode_extract_payload(answer).has_value();
  };
  // A field that may be left out need not accept null: level and customSections refuse it,
  // standaloneReason takes it as no value.
  EXPECT_FALSE(with("/concepts/0/level", nullptr));
  EXPECT_TRUE(with("/concepts/0/standaloneReason", nullptr));
  EXPECT_FALSE(with("/concepts/0/customSections", nullptr));
  // A whole number written as a float is refused; the ids must be JSON integers.
  EXPECT_FALSE(with("/resolvedAnnotationIds", json::array({1.0})));
  // This is 2^63, one more than the largest std::int64_t, so it is refused instead of wrapping to
  // a negative id.
  EXPECT_FALSE(with("/resolvedAnnotationIds", json::array({9223372036854775808ULL})));
  EXPECT_FALSE(with("/resolvedAnnotationIds", json::array({"1"})));
  // Positional order is from, to, relation type, confidence, evidence. Confidence may be null, but
  // its place must be there: the four-element form below is refused.
  EXPECT_TRUE(with("/relationships", json::array({json::array({"a", "b", "related_to", nullptr, "e"})})));
  EXPECT_FALSE(with("/relationships", json::array({json::array({"a", "b", "related_to", 0.5})})));
  EXPECT_FALSE(with("/relationships", json::array({{{"fromConceptId", "a"},
                                                    {"toConceptId", "b"},
                                                    {"relationType", "x"},
                                                    {"confidence", "0.5"},
                                                    {"sourceEvidence", "e"}}})));
  EXPECT_FALSE(
      with("/duplicateCandidates", json::array({{{"conceptIdA", "a"}, {"conceptIdB", "b"}, {"confidence", nullptr}}})));
  // The base has an empty links array, and that differs from having none: links has no default.
  json no_links = base;
  no_links.erase("links");
  EXPECT_EQ(cx::decode_extract_payload(no_links).error(), "missing field `links`");

  // Seven elements in the order of the schema's required list, so the last one holds the
  // annotation ids.
  const json positional = json::array(
      {json::array(), json::array(), json::array(), json::array(), json::array(), json::array(), json::array({7})});
  EXPECT_TRUE(cx::decode_extract_payload(positional));
  json too_long = positional;
  too_long.push_back(json::array());
  EXPECT_NE(cx::decode_extract_payload(too_long).error().find("invalid length 8"), std::string::npos);

  // The object form may leave the title out, but the array form must fill its place, with null if
  // there is no title.
  EXPECT_EQ(cx::decode_summarize_payload(json{{"summary", "S"}})->title, std::nullopt);
  EXPECT_FALSE(cx::decode_summarize_payload(json::array({"S"})));
  EXPECT_TRUE(cx::decode_summarize_payload(json::array({"S", nullptr})));
  // argumentsJson is expected as a string that contains JSON text, so a real object is refused.
  EXPECT_FALSE(cx::decode_respond_payload(
      json{{"answerText", "a"},
           {"referencedConceptIds", json::array()},
           {"requestedTools", json::array({{{"toolName", "t"}, {"argumentsJson", json::object()}}})}}));
  // isDuplicate is missing and has no default, so the judgement is refused.
  EXPECT_FALSE(cx::decode_duplicate_judgements(json{
      {"judgements", json::array({{{"conceptIdA", "a"}, {"conceptIdB", "b"}, {"confidence", 1}, {"reason", "r"}}})}}));
}

TEST(CodexCliSchemas, StrictObjectsWithCapitalisedSurprise) {
  const auto schema = cx::extract_schema();
  EXPECT_EQ(schema, cx::extract_schema());
  // The required list keeps the declared field order, which the positional answer form follows
  // too.
  EXPECT_EQ(schema["required"], json::array({"concepts", "updatedConcepts", "foldedExamples", "links", "relationships",
                                             "duplicateCandidates", "resolvedAnnotationIds"}));
  const auto concept_schema = cx::concept_schema();
  EXPECT_EQ(concept_schema["properties"]["surprise"]["enum"], json::array({"High", "Medium", "Low"}));
  EXPECT_EQ(concept_schema["required"].size(), 10u);
  // Property keys are dumped alphabetically because nlohmann::json sorts object keys, while the
  // required array keeps sourceId before quote.
  EXPECT_EQ(cx::citation_schema().dump(),
            R"({"additionalProperties":false,"properties":{"quote":{"type":"string"},"sourceId":{"type":"string"}},)"
            R"("required":["sourceId","quote"],"type":"object"})");
  EXPECT_EQ(schema["properties"]["resolvedAnnotationIds"]["items"]["type"], "integer");
}

// Like CodexFixture, but with an explicit model and effort, so their arrival in the arguments can
// be told from the runner's defaults. The work base is set after construction.
struct ProviderFixture {
  test::CliStandIn codex{"codex"};
  test::TempDir work;
  CodexCliProvider provider{CodexCliRunner(codex.executable().string()), std::string("gpt-5.5"), std::string("low")};
  ProviderFixture() { provider.set_work_base_directory(work.path()); }
};

TEST(CodexCliProvider, EveryOperationRunsTheToolOnceAndReadsItsAnswerFile) {
  ProviderFixture f;
  // Blank space around the answer does not disturb the parsing.
  f.codex.script("run.1.answer", "\n {\"summary\":\"S\",\"title\":null} \n");
  SummarizeTextRequest summarize;
  summarize.source = {"s1", "web_snapshot", std::nullopt, "Body text"};
  summarize.locale = LlmLocale::Ja;
  EXPECT_EQ(*f.provider.summarize(summarize), (SummarizeTextResponse{"S", std::nullopt}));
  const auto summary_args = f.codex.args("run", 1);
  // Position 11 is the value after "--model". No web search was asked for, so the effort override
  // takes position 13.
  EXPECT_EQ(summary_args[11], "gpt-5.5");
  EXPECT_EQ(summary_args[13], "model_reasoning_effort=\"low\"");
  EXPECT_EQ(summary_args.back(),
            "You are quorvellin's structured LLM adapter. Follow the schema exactly.\n\nTask: summarize the source "
            "below.\nRules:\n- Write human-facing summary/title text in Japanese.\nSource ID: s1\nTitle: "
            "(untitled)\nSource Type: web_snapshot\n\nContent:\nBody text");

  f.codex.script("run.2.answer", R"({"concepts":[],"updatedConcepts":[],"links":[],"resolvedAnnotationIds":[3]})");
  ExtractConceptsRequest extract;
  extract.source = {"s1", "imported_file", std::nullopt, "Body"};
  // A blank workspace prompt counts as none: further down, the input JSON follows directly after
  // the last rule.
  extract.workspace_schema_prompt = "  \n ";
  auto extracted = f.provider.extract(extract);
  ASSERT_TRUE(extracted) << extracted.error().display();
  EXPECT_EQ(extracted->resolved_annotation_ids, (std::vector<std::int64_t>{3}));
  const auto extract_prompt = f.codex.args("run", 2).back();
  EXPECT_TRUE(
      extract_prompt.starts_with("You are quorvellin's structured LLM adapter. Follow the schema exactly.\n\n"
                                 "Task: extract concepts for the knowledge pipeline.\n"));
  EXPECT_NE(extract_prompt.find("- Keep citations short and verbatim.\n\nInput JSON:\n"), std::string::npos);
  // The JSON prompt writes a missing title as null, where the summary prompt says "(untitled)".
  EXPECT_NE(extract_prompt.find("\"title\": null"), std::string::npos);
  // The schema file is indented, so the comparison parses it instead of matching text.
  EXPECT_EQ(json::parse(f.codex.recorded("run", 2, "schema")), cx::extract_schema());

  RespondRequest respond;
  respond.query = "q?";
  respond.allow_web_research = true;
  f.codex.script(
      "run.3.answer",
      R"({"answerText":"A","referencedConceptIds":["c"],"requestedTools":[{"toolName":"wiki_search","argumentsJson":"{}"}]})");
  testing::RecordingStreamSink sink;
  // The tool reports no token usage, so success carries an empty optional.
  EXPECT_EQ(*f.provider.stream_respond(respond, sink), std::nullopt);
  // The answer arrives in one delta between start and finish. It is written anew from the decoded
  // response, so argumentsJson now precedes toolName.
  const std::vector<LlmStreamEvent> expected{
      LlmStreamStarted{LlmProviderKind::CodexCli, LlmTask::Respond},
      LlmStreamTextDelta{
          R"({"answerText":"A","referencedConceptIds":["c"],"requestedTools":[{"argumentsJson":"{}","toolName":"wiki_search"}]})"},
      LlmStreamFinished{LlmFinishReason::Completed, std::nullopt}};
  EXPECT_EQ(sink.events, expected);
  const auto respond_args = f.codex.args("run", 3);
  // The web search override comes ahead of the effort, which therefore moves from position 13 to
  // 15.
  EXPECT_EQ(respond_args[13], "web_search=\"live\"");
  EXPECT_NE(respond_args.back().find("- Codex built-in web search is available in this dialogue."), std::string::npos);

  f.codex.script("run.4.answer", R"({"judgements":[]})");
  EXPECT_TRUE(f.provider.judge_duplicates({})->judgements.empty());
  EXPECT_TRUE(is_empty_directory(f.work.path()));
}

TEST(CodexCliProvider, FailuresMapOntoThePortsErrors) {
  ProviderFixture f;
  RespondRequest blank;
  blank.query = "  ";
  EXPECT_EQ(f.provider.respond(blank).error(), LlmProviderError::validation("query must not be empty"));
  SummarizeTextRequest empty;
  empty.source.content = " \n";
  EXPECT_EQ(f.provider.summarize(empty).error(), LlmProviderError::validation("source content must not be empty"));
  // Blank requests are refused before a process is started.
  EXPECT_EQ(f.codex.calls("run"), 0);

  SummarizeTextRequest request;
  request.source = {"s1", "imported_file", std::string("T"), "Body"};
  // The runner accepts a blank answer as text; it is the provider's JSON parsing that turns it
  // into an error.
  f.codex.script("run.1.answer", "   ");
  EXPECT_TRUE(f.provider.summarize(request).error().message().starts_with("Codex CLI returned invalid JSON: "));
  // Valid JSON without the summary gets a different message, which separates a broken answer from
  // one of the wrong shape.
  f.codex.script("run.2.answer", R"({"title":"T"})");
  EXPECT_TRUE(f.provider.summarize(request).error().message().starts_with("Codex CLI summarize payload mismatch: "));
  // nlohmann::json by default keeps the last of two equal keys without complaint, so this message
  // needs a check of its own during parsing.
  f.codex.script("run.3.answer", R"({"summary":"S","summary":"T","title":null})");
  EXPECT_EQ(f.provider.summarize(request).error().message(),
            "Codex CLI returned invalid JSON: duplicate key 'summary'");
  f.codex.script("run.4.stderr", "please authenticate");
  f.codex.script("run.4.exit", "1");
  EXPECT_EQ(f.provider.summarize(request).error(),
            LlmProviderError::authentication_required(LlmProviderKind::CodexCli, "please authenticate"));

  CodexCliProvider missing(CodexCliRunner("/nonexistent/codex"), std::nullopt, std::nullopt);
  RespondRequest respond;
  respond.query = "q";
  testing::RecordingStreamSink sink;
  EXPECT_EQ(missing.stream_respond(respond, sink).error(),
            LlmProviderError::unavailable(LlmProviderKind::CodexCli, "/nonexistent/codex is not installed"));
  // The started event must not be sent when the tool cannot run; the caller sees the returned
  // error and an untouched sink.
  EXPECT_TRUE(sink.events.empty());
  EXPECT_TRUE(is_empty_directory(f.work.path()));
}

}  // namespace
}  // namespace qv::llm

namespace qv::llm {
namespace {

// The cx alias from the first part of the file still applies, since both blocks share the same
// unnamed namespace.
TEST(CommandLineProviderErrors, EveryRunnerErrorBecomesThePortErrorOfItsKind) {
  using Kind = LlmProviderError::Kind;
  const std::pair<ClaudeCodeCliError, std::string> claude[] = {
      {ClaudeCodeCliError::not_installed("claude"), "provider `ClaudeCodeCli` is unavailable: claude is not installed"},
      {ClaudeCodeCliError::authentication_required("log in"),
       "provider `ClaudeCodeCli` requires authentication: log in"},
      {ClaudeCodeCliError::execution_failed("boom"), "provider `ClaudeCodeCli` execution failed: boom"},
      {ClaudeCodeCliError::invalid_response("bad"), "provider `ClaudeCodeCli` returned an invalid response: bad"},
  };
  for (const auto& [error, display] : claude) {
    EXPECT_EQ(claude_code_cli_provider::to_provider_error(error).display(), display);
  }
  const std::pair<CodexCliError, Kind> codex[] = {
      {CodexCliError::not_installed("codex"), Kind::Unavailable},
      {CodexCliError::authentication_required("d"), Kind::AuthenticationRequired},
      {CodexCliError::execution_failed("d"), Kind::ExecutionFailed},
      {CodexCliError::invalid_response("d"), Kind::InvalidResponse},
  };
  for (const auto& [error, kind] : codex) {
    const auto mapped = cx::to_provider_error(error);
    EXPECT_EQ(mapped.kind(), kind);
    EXPECT_EQ(mapped.provider(), LlmProviderKind::CodexCli);
  }
  // The runner's error holds just the tool name; the mapping adds the rest of the sentence.
  EXPECT_EQ(cx::to_provider_error(CodexCliError::not_installed("codex")).message(), "codex is not installed");
}

TEST(CommandLineProviderErrors, AMissingToolOfEitherKindIsProviderUnavailableNamingTheTool) {
  const std::pair<LlmProviderError, std::string> missing[] = {
      {claude_code_cli_provider::to_provider_error(ClaudeCodeCliError::not_installed("claude")), "claude"},
      {cx::to_provider_error(CodexCliError::not_installed("/opt/bin/codex")), "/opt/bin/codex"},
  };
  for (const auto& [error, tool] : missing) {
    // Adds the tool name to a failure report, since both rows run the same checks.
    SCOPED_TRACE(tool);
    EXPECT_EQ(error.kind(), LlmProviderError::Kind::Unavailable);
    EXPECT_NE(error.message().find(tool), std::string::npos);
    // The code every command and event answers with.
    EXPECT_EQ(shared::sanitize_domain_error(shared::DomainError::infrastructure(error.display())),
              "provider.unavailable");
  }
}

}  // namespace
}  // namespace qv::llm
