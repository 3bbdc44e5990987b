#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/driver/driver_process.hpp"
#include "support/loopback_http_server.hpp"
#include "support/shell_command.hpp"

namespace qv::capture {
namespace {

using nlohmann::json;

// Black-box, through the driver executable (its API keys in memory): an
// upload with no whisper key, then with a key the loopback service first
// refuses and then accepts.
TEST(RemoteVoiceThroughTheDriver, MissingKeyRejectedKeyAndTranscript) {
  qv::test::LoopbackHttpServer service;
  std::atomic<int> calls{0};
  service.server().Post(
      "/v1/audio/transcriptions", [&calls](const httplib::Request& request, httplib::Response& response) {
        const bool keyed = request.get_header_value("Authorization") == "Bearer sk-voice";
        if (calls++ == 0 || !keyed) {
          response.status = 401;
          response.set_content(R"({"error":{"message":"Incorrect API key provided"}})", "application/json");
          return;
        }
        response.set_content(R"({"text":"remote words"})", "application/json");
      });
  service.start();

  const qv::test::DriverHome sandbox;
  const json settings = {{"llmMode", "direct-api"},
                         {"locale", "en"},
                         {"coreBudgetTokens", 4000},
                         {"actrDecay", 0.5},
                         {"retrievalWeight", 0.6},
                         {"storageWeight", 0.3},
                         {"dreamSchedule", "0 3 * * *"},
                         {"incrementalIngestThreshold", 10},
                         {"transcriptionProvider", "openai-whisper-api"},
                         {"dataRoot", (sandbox.home() / "Documents" / "quorvellin").string()},
                         {"whisperApiKey", "sk-voice"}};
  const json upload = {{"input", {{"audioBytes", {79, 103, 103, 83}}, {"fileName", "memo.ogg"}}}};
  const std::vector<json> input = {
      {{"id", 1}, {"cmd", "transcribe_recorded_audio"}, {"args", upload}},
      {{"id", 2}, {"cmd", "save_settings"}, {"args", {{"settings", settings}}}},
      {{"id", 3}, {"cmd", "transcribe_recorded_audio"}, {"args", upload}},
      {{"id", 4}, {"cmd", "transcribe_recorded_audio"}, {"args", upload}},
  };
  std::vector<std::string> lines;
  for (const auto& line : input) lines.push_back(line.dump());
  const auto& work = sandbox.work();
  const std::string driver = qv::test::redirected_driver(QV_DRIVER_EXECUTABLE, work.path());
  const auto run = qv::test::run_driver_once(
      work.path(), lines,
      sandbox.command(driver, {{"QV_WHISPER_API_BASE_URL", service.base_url()}}, 120) + " >/dev/null 2>&1");
  ASSERT_EQ(run.exit_status, 0) << run.error_output;
  EXPECT_EQ(run.answer(1)["error"], "auth.whisper.missing_credentials") << run.answer(1).dump() << run.error_output;
  ASSERT_EQ(run.answer(2)["ok"], true) << run.answer(2).dump() << run.error_output;
  EXPECT_EQ(run.answer(3)["error"], "auth.whisper.failed") << run.answer(3).dump();
  EXPECT_EQ(run.answer(4)["result"], "remote words") << run.answer(4).dump();
  // The key is never written to the log.
  EXPECT_EQ(run.error_output.find("sk-voice"), std::string::npos);
}

}  // namespace
}  // namespace qv::capture
