#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local_whisper_model_fixture.hpp"
#include "settings/application/local_whisper_model_download.hpp"
#include "settings/application/local_whisper_models.hpp"
#include "settings/commands/local_whisper_model_commands.hpp"
#include "settings/infrastructure/local_whisper_model_downloader.hpp"
#include "settings/infrastructure/yaml_settings_config_repository.hpp"
#include "shared/domain/content_hash.hpp"
#include "support/loopback_http_server.hpp"
#include "support/recording_event_sink.hpp"
#include "support/stepped_clock.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = LocalWhisperModelDownloadPhase;

// Large enough for several 64 KiB chunks; small enough to serve from memory.
std::string fake_model_content() {
  std::string content(300'000, '\0');
  std::uint32_t state = 12345;
  for (auto& byte : content) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return content;
}

const std::string& served_content() {
  static const std::string content = fake_model_content();
  return content;
}
const std::string& served_checksum() {
  static const std::string checksum = shared::sha1_hex(served_content()).value();
  return checksum;
}

// What the test catalogue gives as the size of every model: "293 KiB", which
// the 300,000 served bytes lie within one KiB of, as real models lie near their labels.
constexpr std::uint64_t kCatalogueSize = 293 * 1024;

// The test catalogue: "fake" matches what the server sends, "corrupt" is served
// bytes that do not match its checksum, "missing" is not served at all and
// "chunked" is served without a declared length.
const std::array<LocalWhisperModelSpec, 4>& test_catalog() {
  static const std::array<LocalWhisperModelSpec, 4> catalog{{
      {"fake", "Fake", "ggml-fake.bin", "293 KiB", served_checksum(), kCatalogueSize, true},
      {"corrupt", "Corrupt", "ggml-corrupt.bin", "293 KiB", served_checksum(), kCatalogueSize, false},
      {"missing", "Missing", "ggml-missing.bin", "293 KiB", served_checksum(), kCatalogueSize, false},
      {"chunked", "Chunked", "ggml-chunked.bin", "293 KiB", served_checksum(), kCatalogueSize, false},
  }};
  return catalog;
}

struct Report {
  std::string phase;
  std::uint64_t received;
  std::optional<std::uint64_t> total;
  friend bool operator==(const Report&, const Report&) = default;
};

std::vector<Report> reports_of(const qv::test::RecordingEventSink& events) {
  std::vector<Report> reports;
  for (const auto& event : events.events()) {
    EXPECT_EQ(event.name, "local_whisper_model_download_progress");
    const auto& payload = event.payload;
    std::optional<std::uint64_t> total;
    if (!payload["totalBytes"].is_null()) total = payload["totalBytes"].get<std::uint64_t>();
    reports.push_back({payload["phase"].get<std::string>(), payload["receivedBytes"].get<std::uint64_t>(), total});
  }
  return reports;
}

class LocalWhisperModelDownloadTest : public test::LocalWhisperModelFixture {
 protected:
  void SetUp() override {
    fs::create_directories(workspace_.system_dir());
    auto& server = loopback_.server();
    const auto count = [this] { requests_.fetch_add(1); };
    server.Get("/models/ggml-fake.bin", [count](const httplib::Request&, httplib::Response& response) {
      count();
      response.set_content(served_content(), "application/octet-stream");
    });
    server.Get("/models/ggml-corrupt.bin", [count](const httplib::Request&, httplib::Response& response) {
      count();
      response.set_content(served_content().substr(0, 200'000), "application/octet-stream");
    });
    server.Get("/models/ggml-chunked.bin", [count](const httplib::Request&, httplib::Response& response) {
      count();
      response.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        const std::string& content = served_content();
        if (offset >= content.size()) {
          sink.done();
          return true;
        }
        const size_t chunk = std::min<size_t>(50'000, content.size() - offset);
        sink.write(content.data() + offset, chunk);
        return true;
      });
    });
    server.Get("/moved/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
      response.set_redirect(loopback_.url("/models/" + std::string(request.matches[1])), 302);
    });
    loopback_.start();
  }

  LocalWhisperModelSource source(const std::string& path = "/models") const {
    return LocalWhisperModelSource(loopback_.url(path), test_catalog());
  }
  fs::path target(std::string_view file_name) const { return models_dir() / std::string(file_name); }

  shared::CommandResult<commands::LocalWhisperModelDto> download(const std::string& model_id,
                                                                 const std::string& path = "/models") {
    HttpLocalWhisperModelDownloader downloader;
    return commands::download_local_whisper_model_from(source(path), downloader, model_id, config_repository_, home_,
                                                       workspace_, settings_, events_);
  }

  qv::test::LoopbackHttpServer loopback_;
  std::atomic<int> requests_{0};
  workspace::StdAtomicFileWriter writer_;
  YamlSettingsConfigRepository config_repository_{workspace_, writer_};
  SettingsRuntimeState settings_{PersistedSettingsConfig::default_for(workspace_root_text(workspace_.root()))};

  // The local model the settings file and the runtime copy name, when both agree.
  std::optional<std::string> selected_model() const {
    const auto stored = config_repository_.load();
    const auto current = settings_.load();
    EXPECT_TRUE(stored.has_value() && current.has_value());
    if (!stored || !current || *stored != *current) return std::nullopt;
    if (stored->transcription_provider != SettingsTranscriptionProvider::LocalWhisper) return std::nullopt;
    return stored->local_whisper_model_path;
  }
  qv::test::RecordingEventSink events_;
};

TEST_F(LocalWhisperModelDownloadTest, DownloadReportsProgressVerifiesRecordsAndSelectsTheModel) {
  const auto reply = download("fake");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const std::uint64_t length = served_content().size();

  const auto reports = reports_of(events_);
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front(), (Report{"downloading", 0, length}));
  std::uint64_t previous = 0;
  size_t downloading = 0;
  while (downloading < reports.size() && reports[downloading].phase == "downloading") {
    EXPECT_GE(reports[downloading].received, previous);
    EXPECT_EQ(reports[downloading].total, length);
    previous = reports[downloading].received;
    ++downloading;
  }
  EXPECT_EQ(previous, length) << "the last downloading report carries the whole length";
  ASSERT_EQ(reports.size(), downloading + 2);
  EXPECT_EQ(reports[downloading], (Report{"verifying", length, kCatalogueSize}));
  EXPECT_EQ(reports[downloading + 1], (Report{"complete", length, kCatalogueSize}));

  EXPECT_EQ(names_in(models_dir()), (std::vector<std::string>{"ggml-fake.bin", "manifest.json"}));
  EXPECT_EQ(qv::test::read_file(target("ggml-fake.bin")), served_content());
  const auto manifest = load_verified_manifest(home_);
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0].model_id, "fake");
  EXPECT_EQ(manifest[0].checksum_sha1, served_checksum());
  EXPECT_EQ(manifest[0].size_bytes, length);

  EXPECT_TRUE(reply->downloaded);
  EXPECT_EQ(reply->file_path, target("ggml-fake.bin").string());
  EXPECT_EQ(reply->source_url, loopback_.url("/models/ggml-fake.bin"));
  EXPECT_EQ(selected_model(), target("ggml-fake.bin").string());
  const std::string file = qv::test::read_file(workspace_.settings_file());
  EXPECT_NE(file.find("provider: local-whisper"), std::string::npos) << file;
  EXPECT_NE(file.find("local_whisper_model_path: " + target("ggml-fake.bin").string()), std::string::npos) << file;
  const auto payload = events_.events().back().payload.dump();
  EXPECT_EQ(payload, R"({"modelId":"fake","phase":"complete","receivedBytes":300000,"totalBytes":300032})");
}

TEST_F(LocalWhisperModelDownloadTest, ChecksumMismatchLeavesNothingBehind) {
  const auto reply = download("corrupt");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "local_whisper.model_download.checksum_mismatch");
  EXPECT_TRUE(names_in(models_dir()).empty());
  EXPECT_FALSE(fs::exists(workspace_.settings_file())) << "a failed download leaves the settings alone";
  const auto reports = reports_of(events_);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (Report{"verifying", 200'000, kCatalogueSize}));
}

TEST_F(LocalWhisperModelDownloadTest, UnknownIdsAndFailedRequestsAnswerTheirCodes) {
  for (const std::string id : {"huge", "Fake", ""}) {
    const auto reply = download(id);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "local_whisper.model_download.invalid_model") << id;
  }
  EXPECT_FALSE(fs::exists(models_dir())) << "an unknown id touches nothing";
  EXPECT_EQ(requests_.load(), 0);

  const auto missing = download("missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "local_whisper.model_download.failed");
  EXPECT_TRUE(names_in(models_dir()).empty());
  EXPECT_TRUE(events_.events().empty()) << "a refused status sends no report";

  HttpLocalWhisperModelDownloader downloader;
  const auto status = downloader.download_to(loopback_.url("/models/ggml-missing.bin"), dir_ / "out.bin", {});
  EXPECT_EQ(status.error().message(), "local whisper model download failed: http status 404");
  EXPECT_FALSE(fs::exists(dir_ / "out.bin"));
  const auto refused = downloader.download_to("http://127.0.0.1:1/x", dir_ / "out.bin", {});
  EXPECT_TRUE(refused.error().message().starts_with("local whisper model download failed: request failed: "))
      << refused.error().message();
}

TEST_F(LocalWhisperModelDownloadTest, UndeclaredLengthReportsNoTotalWhileDownloading) {
  const auto reply = download("chunked");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const auto reports = reports_of(events_);
  ASSERT_GE(reports.size(), 3u);
  for (size_t i = 0; i + 2 < reports.size(); ++i) {
    EXPECT_EQ(reports[i].phase, "downloading");
    EXPECT_EQ(reports[i].total, std::nullopt);
  }
  EXPECT_EQ(reports[reports.size() - 2], (Report{"verifying", served_content().size(), kCatalogueSize}));
  EXPECT_EQ(reports.back(), (Report{"complete", served_content().size(), kCatalogueSize}));
}

TEST_F(LocalWhisperModelDownloadTest, RedirectsAreFollowed) {
  const auto reply = download("fake", "/moved");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(qv::test::read_file(target("ggml-fake.bin")), served_content());
}

TEST_F(LocalWhisperModelDownloadTest, PresentVerifiedModelIsNotFetchedAgain) {
  ASSERT_TRUE(download("fake").has_value());
  const int fetched = requests_.load();
  qv::test::RecordingEventSink second_events;
  HttpLocalWhisperModelDownloader downloader;
  const auto reply = commands::download_local_whisper_model_from(source(), downloader, "fake", config_repository_,
                                                                 home_, workspace_, settings_, second_events);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(requests_.load(), fetched);
  EXPECT_EQ(reports_of(second_events), (std::vector<Report>{{"complete", served_content().size(), kCatalogueSize}}));
  EXPECT_EQ(selected_model(), target("ggml-fake.bin").string());
}

TEST_F(LocalWhisperModelDownloadTest, PresentFileThatFailsVerificationIsMovedAsideAndFetchedAnew) {
  fs::create_directories(models_dir());
  qv::test::write_file(target("ggml-fake.bin"), "not the model");
  const auto reply = download("fake");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(qv::test::read_file(target("ggml-fake.bin")), served_content());
  const auto reports = reports_of(events_);
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front(), (Report{"verifying", 13, kCatalogueSize}));
  EXPECT_EQ(reports[1].phase, "downloading");
  EXPECT_EQ(reports.back().phase, "complete");
  // The fresh download verified, so the file put aside is gone.
  EXPECT_EQ(names_in(models_dir()), (std::vector<std::string>{"ggml-fake.bin", "manifest.json"}));
}

TEST_F(LocalWhisperModelDownloadTest, OnlyTheLatestRejectedFileOfAModelIsKept) {
  fs::create_directories(models_dir());
  // Files that merely look alike, or belong to another model, are left alone.
  const std::string others[] = {"ggml-missing.bin.mine.rejected",
                                "ggml-fake.bin.5f0c2a4e-8d9b-4c1a-9e2f-0a1b2c3d4e5f.rejected"};
  for (const auto& name : others) qv::test::write_file(models_dir() / name, "kept");
  for (const char* content : {"first bad file", "second bad file", "third bad file"}) {
    qv::test::write_file(target("ggml-missing.bin"), content);
    // The model is not served, so each attempt ends after moving the bad file aside.
    EXPECT_FALSE(download("missing").has_value());
    std::vector<std::string> rejected;
    for (const auto& name : names_in(models_dir())) {
      if (name.starts_with("ggml-missing.bin.") && name.ends_with(".rejected") && name != others[0]) {
        rejected.push_back(name);
      }
    }
    ASSERT_EQ(rejected.size(), 1u) << content;
    EXPECT_EQ(qv::test::read_file(models_dir() / rejected[0]), content);
  }
  for (const auto& name : others) EXPECT_EQ(qv::test::read_file(models_dir() / name), "kept") << name;
}

TEST_F(LocalWhisperModelDownloadTest, LegacyModelIsAdoptedWithoutATransfer) {
  fs::create_directories(workspace_.legacy_local_whisper_models_dir());
  qv::test::write_file(workspace_.legacy_local_whisper_models_dir() / "ggml-fake.bin", served_content());
  const auto reply = download("fake");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(requests_.load(), 0);
  EXPECT_EQ(reports_of(events_), (std::vector<Report>{{"complete", served_content().size(), kCatalogueSize}}));
  EXPECT_EQ(reply->file_path, target("ggml-fake.bin").string());
}

TEST_F(LocalWhisperModelDownloadTest, FailedSelectionAnswersTheSharedCodeAndKeepsTheModel) {
  // Settings whose data root is not this workspace's cannot be saved here.
  ASSERT_TRUE(settings_.replace(PersistedSettingsConfig::default_for("/somewhere/else")).has_value());
  const auto reply = download("fake");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "validation.request.invalid");
  EXPECT_TRUE(is_model_manifest_verified(home_, test_catalog()[0], target("ggml-fake.bin")));
  EXPECT_FALSE(fs::exists(workspace_.settings_file())) << "nothing is saved when validation fails";
  EXPECT_EQ(settings_.load()->transcription_provider, SettingsTranscriptionProvider::OpenAiWhisperApi);
}

TEST_F(LocalWhisperModelDownloadTest, ConcurrentDownloadsOfOneModelBothSucceed) {
  std::vector<std::thread> threads;
  std::vector<shared::CommandResult<commands::LocalWhisperModelDto>> replies(2);
  std::vector<qv::test::RecordingEventSink> sinks(2);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      HttpLocalWhisperModelDownloader downloader;
      replies[i] = commands::download_local_whisper_model_from(source(), downloader, "fake", config_repository_, home_,
                                                               workspace_, settings_, sinks[i]);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& reply : replies) ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(names_in(models_dir()), (std::vector<std::string>{"ggml-fake.bin", "manifest.json"}));
  EXPECT_EQ(qv::test::read_file(target("ggml-fake.bin")), served_content());
  for (const auto& sink : sinks) EXPECT_EQ(reports_of(sink).back().phase, "complete");
}

TEST_F(LocalWhisperModelDownloadTest, FailedEventSendsDoNotStopTheDownload) {
  events_.fail_every_emit();
  const auto reply = download("fake");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(selected_model(), target("ggml-fake.bin").string());
}

TEST(CoalescingProgressSinkTest, KeepsFirstAndLastOfEachPhaseAndThinsTheRest) {
  qv::test::SteppedClock clock;
  clock.advance(1h);
  std::vector<LocalWhisperModelDownloadProgress> sent;
  CoalescingProgressSink sink([&](const LocalWhisperModelDownloadProgress& p) { sent.push_back(p); }, 100ms, clock);
  const auto downloading = [](std::uint64_t n) { return LocalWhisperModelDownloadProgress{Phase::Downloading, n, 50}; };
  sink.report(downloading(0));
  for (std::uint64_t n = 1; n <= 10; ++n) {
    clock.advance(30ms);
    sink.report(downloading(n));
  }
  sink.report(LocalWhisperModelDownloadProgress{Phase::Verifying, 10, 20});
  sink.report(LocalWhisperModelDownloadProgress{Phase::Complete, 10, 20});
  sink.flush();
  std::vector<std::uint64_t> received;
  for (const auto& p : sent) received.push_back(p.received_bytes);
  // 0 first; then one report per 100 ms (at 120, 240 ms); then 10, held back
  // until the phase changed; then one report for each later phase.
  EXPECT_EQ(received, (std::vector<std::uint64_t>{0, 4, 8, 10, 10, 10}));
  EXPECT_EQ(sent[4].phase, Phase::Verifying);
  EXPECT_EQ(sent[5].phase, Phase::Complete);

  sent.clear();
  sink.report(LocalWhisperModelDownloadProgress{Phase::Complete, 11, 20});
  sink.flush();
  EXPECT_EQ(sent.size(), 1u) << "a held report is sent by flush";
}

TEST(LocalWhisperModelDownloadErrorTest, ErrorsMapToTheirCodes) {
  using shared::DomainError;
  const std::vector<std::pair<DomainError, std::string>> cases = {
      {DomainError::validation("local whisper model id is unsupported"), "local_whisper.model_download.invalid_model"},
      {DomainError::validation("Local whisper model id is unsupported"), "validation.request.invalid"},
      {DomainError::validation("dialogue query must not be empty"), "validation.dialogue_query.empty"},
      {DomainError::infrastructure("local whisper model checksum mismatch"),
       "local_whisper.model_download.checksum_mismatch"},
      {DomainError::infrastructure("local whisper model download failed: http status 500"),
       "local_whisper.model_download.failed"},
      {DomainError::infrastructure("local whisper model download failed: failed to read model file: x"),
       "local_whisper.model_download.failed"},
      {DomainError::infrastructure("failed to read settings"), "filesystem.access_failed"},
      {DomainError::infrastructure("local whisper model checksum mismatch!"), "infrastructure.unexpected"},
  };
  for (const auto& [error, code] : cases) {
    EXPECT_EQ(commands::sanitize_local_whisper_model_download_error(error), code) << error.message();
  }
}

}  // namespace
}  // namespace qv::settings
