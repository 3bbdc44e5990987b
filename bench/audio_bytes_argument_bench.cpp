// Reading the "audioBytes" argument of "transcribe_recorded_audio": the page
// sends a recording as a JSON array of byte values, which the bridge parses
// strictly (a long list of byte values held as bytes) and the command's reader
// turns into bytes. The read beside the
// strict parse alone of the same text, for uploads of 1, 10 and 25 MB (goal:
// parse and read at most 1.5 times the parse), with the process's peak
// resident memory after each size. Before those, the whole window path once:
// a call body of 25 MB as WebKit hands it to the bridge (a stream over its
// own copy), read and parsed by the bridge and read by the command's reader,
// with the peak memory that path adds as a multiple of the body's size
// (goal: at most 4).
#include <gio/gio.h>
#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench_support.hpp"
#include "capture/commands/transcribe_recorded_audio_dto.hpp"
#include "platform/gtk/web_view_bridge.hpp"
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

// The body of the call the page posts for a recording of about this many bytes of text.
std::string call_body(std::size_t body_size) {
  std::string body;
  body.reserve(body_size + 100);
  body = R"({"command":"transcribe_recorded_audio","args":{"input":{"fileName":"memo.wav","mimeType":"audio/wav",)"
         R"("audioBytes":[)";
  std::uint32_t state = 12345;
  for (bool first = true; body.size() < body_size; first = false) {
    state = state * 1103515245u + 12345u;
    if (!first) body += ',';
    body += std::to_string((state >> 16) & 0xFF);
  }
  body += "]}}}";
  return body;
}

// The window path's peak cost of a 25 MB body, as a multiple of its size.
void report_window_path() {
  const std::string body = call_body(std::size_t{25} << 20);
  const long before = peak_rss_kib();
  GBytes* held = g_bytes_new_static(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(held);
  std::size_t audio = 0;
  {
    auto call = qv::platform::gtk::read_call_body(stream);
    if (call) {
      auto dto = (*call->args)["input"].get<qv::capture::TranscribeRecordedAudioRequestDto>();
      audio = dto.audio_bytes.size();
    }
  }
  g_object_unref(stream);
  g_bytes_unref(held);
  const double added = static_cast<double>(peak_rss_kib() - before) * 1024.0;
  if (audio == 0) {
    std::printf("window path of a 25 MB call body: not measured (the body did not parse)\n");
    return;
  }
  const double ratio = added / static_cast<double>(body.size());
  std::printf("window path peak of a 25 MB call body (%zu audio bytes, +%.1f MiB) / body: %.2f (goal <= 4.0)%s\n",
              audio, added / 1048576.0, ratio, ratio <= 4.0 ? "" : "  MISSED");
}

BENCHMARK(BM_StrictParse)->Arg(1)->Arg(10)->Arg(25)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndReadAudioBytes)->Arg(1)->Arg(10)->Arg(25)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // First, while nothing else has raised the process's peak.
  report_window_path();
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
