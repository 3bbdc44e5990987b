// Costs of the capture screens' two heavy paths, each beside the floor it is
// measured against, with the ratios printed at the end:
//   - a 24,000,000-byte recording as the page sends it (the bytes as a JSON
//     list of numbers in one call message) read by the bridge into the bytes
//     the command takes, beside the same bytes as one base64 text; the peak
//     memory of each, measured in a process of its own, is printed beside them;
//   - the watched-source listing behind the watched files table at 10,000
//     sources beside 50.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "capture/commands/transcribe_recorded_audio_dto.hpp"
#include "ingest/application/manage_watched_sources.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "platform/ipc/bridge_protocol.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace {

namespace fs = std::filesystem;
using qv::shared::AppDatabase;
namespace ingest = qv::ingest;

constexpr std::size_t kRecordingBytes = 24'000'000;

fs::path g_dir;

template <class T>
T value_or_throw(qv::shared::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

std::vector<std::uint8_t> recording() {
  std::vector<std::uint8_t> bytes(kRecordingBytes);
  std::uint32_t state = 2463534242u;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  return bytes;
}

// The call the page posts: the bytes as a list of numbers.
const std::string& list_message() {
  static const std::string text = [] {
    const auto bytes = recording();
    std::string out = R"({"command":"transcribe_recorded_audio","args":{"input":{"audioBytes":[)";
    out.reserve(bytes.size() * 4 + 200);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) out += ',';
      out += std::to_string(bytes[i]);
    }
    out += R"(],"fileName":"recording-voice.mp4","mimeType":"audio/mp4"}}})";
    return out;
  }();
  return text;
}

// The same bytes as one base64 text.
const std::string& base64_message() {
  static const std::string text = [] {
    const auto bytes = recording();
    std::string encoded(4 * ((bytes.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes.data(), static_cast<int>(bytes.size()));
    encoded.resize(static_cast<std::size_t>(written));
    return R"({"command":"transcribe_recorded_audio","args":{"input":{"audioBase64":")" + encoded +
           R"(","fileName":"recording-voice.mp4","mimeType":"audio/mp4"}}})";
  }();
  return text;
}

std::vector<std::uint8_t> read_list(const std::string& text) {
  const auto call = value_or_throw(qv::platform::parse_call_message(text));
  // As the command table reads it: the value under its key, through the record's reader.
  const auto dto = call.args->at("input").get<qv::capture::TranscribeRecordedAudioRequestDto>();
  return std::vector<std::uint8_t>(dto.audio_bytes.begin(), dto.audio_bytes.end());
}

std::vector<std::uint8_t> read_base64(const std::string& text) {
  const auto call = value_or_throw(qv::platform::parse_call_message(text));
  const auto& encoded = call.args->at("input").at("audioBase64").get_ref<const std::string&>();
  std::vector<std::uint8_t> bytes(3 * (encoded.size() / 4));
  const int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                                      static_cast<int>(encoded.size()));
  if (written < 0) throw std::runtime_error("not base64");
  std::size_t size = static_cast<std::size_t>(written);
  for (auto it = encoded.rbegin(); it != encoded.rend() && *it == '='; ++it) --size;
  bytes.resize(size);
  return bytes;
}

void BM_RecordingAsByteList(benchmark::State& state) {
  const auto& text = list_message();
  for (auto _ : state) benchmark::DoNotOptimize(read_list(text));
}
BENCHMARK(BM_RecordingAsByteList)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RecordingAsBase64(benchmark::State& state) {
  const auto& text = base64_message();
  for (auto _ : state) benchmark::DoNotOptimize(read_base64(text));
}
BENCHMARK(BM_RecordingAsBase64)->Unit(benchmark::kMillisecond)->Iterations(3);

// The peak resident size, in MB, of a process of its own that builds the
// message the page sends and reads it as the bridge does.
double peak_megabytes(std::vector<std::uint8_t> (*read)(const std::string&), const std::string& (*message)()) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const auto bytes = read(message());
    _exit(bytes.size() == kRecordingBytes ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// N watched files, each of a few lines, registered one by one.
const AppDatabase& watched_database(int sources) {
  static std::map<int, AppDatabase> databases;
  if (const auto found = databases.find(sources); found != databases.end()) return found->second;
  const fs::path root = g_dir / fmt::format("watched-{}", sources);
  fs::create_directories(root / "files");
  auto database = value_or_throw(AppDatabase::initialize(root / "quorvellin.db"));
  const ingest::SqliteDataSourceRepository data_sources(database);
  for (int index = 0; index < sources; ++index) {
    const fs::path file = root / "files" / fmt::format("watched-{:05}.md", index);
    std::ofstream(file) << fmt::format("# Watched {}\n\nA line of text to watch.\n", index);
    value_or_throw(ingest::register_watched_file(file.string(), data_sources));
  }
  return databases.emplace(sources, std::move(database)).first->second;
}

void BM_ListWatchedSources(benchmark::State& state) {
  const auto& database = watched_database(static_cast<int>(state.range(0)));
  const ingest::SqliteDataSourceRepository data_sources(database);
  for (auto _ : state) benchmark::DoNotOptimize(value_or_throw(ingest::list_watched_sources(data_sources)));
}
BENCHMARK(BM_ListWatchedSources)->Arg(50)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::run_in_bench_dir(argc, argv, g_dir, [](const qv::bench::RatioReporter& reporter) {
    qv::bench::report_ratio(reporter, "24,000,000-byte recording as a list of numbers beside one base64 text",
                            "BM_RecordingAsByteList/iterations:3", "BM_RecordingAsBase64/iterations:3", 4.0);
    std::printf("peak memory, list of numbers: %.0f MB; base64 text: %.0f MB\n",
                peak_megabytes(&read_list, &list_message), peak_megabytes(&read_base64, &base64_message));
    // 200 times the sources: a listing that stays linear keeps the ratio near 200.
    qv::bench::report_ratio(reporter, "watched listing at 10,000 sources beside 50", "BM_ListWatchedSources/10000",
                            "BM_ListWatchedSources/50", 400.0);
  });
}
