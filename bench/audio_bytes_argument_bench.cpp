// Reading the "audioBytes" argument of "transcribe_recorded_audio": the page
// sends a recording as a JSON array of byte values, which the bridge parses
// strictly (a long list of byte values held as bytes) and the command's reader
// turns into bytes. The read beside the
// strict parse alone of the same text, for uploads of 1, 10 and 25 MB (goal:
// parse and read at most 1.5 times the parse), with the process's peak
// resident memory after each size.
#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench_support.hpp"
#include "capture/commands/transcribe_recorded_audio_dto.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace {

// The argument text of an upload of this many bytes.
const std::string& upload_text(std::size_t megabytes) {
  static std::map<std::size_t, std::string> texts;
  auto& text = texts[megabytes];
  if (text.empty()) {
    const std::size_t size = megabytes << 20;
    text.reserve(size * 4 + 100);
    text = R"({"input":{"fileName":"memo.wav","mimeType":"audio/wav","audioBytes":[)";
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < size; ++i) {
      state = state * 1103515245u + 12345u;
      if (i > 0) text += ',';
      text += std::to_string((state >> 16) & 0xFF);
    }
    text += "]}}";
  }
  return text;
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_StrictParse(benchmark::State& state) {
  const auto& text = upload_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = qv::shared::parse_json_strict_with_byte_lists(text);
    if (!parsed) state.SkipWithError(parsed.error().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseAndReadAudioBytes(benchmark::State& state) {
  const auto& text = upload_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = qv::shared::parse_json_strict_with_byte_lists(text);
    if (!parsed) state.SkipWithError(parsed.error().c_str());
    // As the dispatcher reads it: the value under its key, through the record's reader.
    auto dto = (*parsed)["input"].get<qv::capture::TranscribeRecordedAudioRequestDto>();
    if (dto.audio_bytes.size() != static_cast<std::size_t>(state.range(0)) << 20) state.SkipWithError("short read");
    benchmark::DoNotOptimize(dto);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}

BENCHMARK(BM_StrictParse)->Arg(1)->Arg(10)->Arg(25)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndReadAudioBytes)->Arg(1)->Arg(10)->Arg(25)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  return qv::bench::run_in_bench_dir(argc, argv, dir, [](const qv::bench::RatioReporter& reporter) {
    for (const char* size : {"1", "10", "25"}) {
      const std::string label = std::string("audioBytes read of ") + size + " MB / strict parse";
      qv::bench::report_ratio(reporter, label.c_str(), std::string("BM_ParseAndReadAudioBytes/") + size,
                              std::string("BM_StrictParse/") + size, 1.5);
    }
    std::printf("peak resident memory: %.1f MiB\n", static_cast<double>(peak_rss_kib()) / 1024.0);
  });
}
