// Costs of the session-log import and of the watched-files listing:
//   - "import_session_log_directory" of 200 logs of about 60 lines each, the
//     logs rendered by the carried script in one interpreter run, beside the
//     same notes imported as plain files (no renderer): the difference is the
//     renderer's share;
//   - "list_watched_files" over 1 to 5 watched directories of 2,000 files
//     each, printing the time per file and how the listing grows.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "ingest/application/import_directory.hpp"
#include "ingest/application/import_session_log.hpp"
#include "ingest/application/manage_watched_sources.hpp"
#include "ingest/infrastructure/session_log_renderer.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"

namespace {

namespace fs = std::filesystem;
namespace ingest = qv::ingest;
using qv::shared::AppDatabase;

// Also the divisor for the per-log times in main, so the count of generated files and the printed
// figures change together.
constexpr int kLogs = 200;
constexpr int kWatchedFiles = 2'000;
constexpr int kWatchedDirectories = 5;

// Main hands this to run_in_bench_dir; the logs, workspaces and watched directories are all built
// below it.
fs::path g_dir;

// The void branch lets calls that return no value use the same helper: they are only checked for
// failure, with nothing to move out.
template <class T>
T value_or_throw(qv::shared::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Parent directories are created on demand, so callers can name nested paths directly. Binary mode
// writes the text byte for byte.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + path.string());
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

// One header line and 20 turns of three lines, a question, a tool call and an answer, make 61
// lines. Each is a complete JSON object ended by a newline.
std::string log_text(int index) {
  std::string text = R"({"type":"session_meta","payload":{"id":"s"}})"
                     "\n";
  for (int turn = 0; turn < 20; ++turn) {
    text +=
        fmt::format(R"({{"type":"event_msg","payload":{{"type":"user_message","message":"Question {} of log {}"}}}})"
                    "\n",
                    turn, index);
    // There is nothing to insert, but the call is still needed: format turns each doubled brace
    // into a single one, without which the line would not be valid JSON.
    text += fmt::format(
        R"({{"type":"response_item","payload":{{"type":"function_call","name":"shell","arguments":"{{}}"}}}})"
        "\n");
    text += fmt::format(
        R"({{"type":"response_item","payload":{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"Answer {} with a few more words to carry."}}]}}}})"
        "\n",
        turn);
  }
  return text;
}

// Both import benchmarks read this one tree, so they work on identical input. The first call
// writes it and later calls find the directory. Logs are spread 20 to a folder: 0 to 19 go into
// 2025/01 and 180 to 199 into 2025/10.
fs::path log_directory() {
  const fs::path directory = g_dir / "home/.codex/sessions";
  if (fs::exists(directory)) return directory;
  for (int index = 0; index < kLogs; ++index) {
    write(directory / fmt::format("2025/{:02}/rollout-{}.jsonl", index / 20 + 1, index), log_text(index));
  }
  return directory;
}

// The counter gives each call a directory of its own, so no import meets files or rows left by an
// earlier iteration.
fs::path fresh_workspace() {
  static int counter = 0;
  const fs::path path = g_dir / fmt::format("ws-{}", counter++);
  fs::create_directories(path / "notes");
  return path;
}

void BM_ImportSessionLogDirectory(benchmark::State& state) {
  const fs::path directory = log_directory();
  const ingest::PythonSessionLogRenderer renderer;
  for (auto _ : state) {
    // Creating the workspace and database is kept out of the timing. Their destructors run at the
    // end of the iteration with the clock on, which applies to the plain import below as well.
    state.PauseTiming();
    const fs::path workspace = fresh_workspace();
    auto database = value_or_throw(AppDatabase::initialize(workspace / ".system/quorvellin.db"));
    const qv::workspace::MarkdownImportedFileRepository files(workspace);
    const ingest::SqliteDataSourceRepository data_sources(database);
    state.ResumeTiming();
    const auto ids =
        value_or_throw(ingest::import_session_log_directory(directory.string(), {files, data_sources, renderer}));
    // A partial import would look faster than it is, so a missing log stops the run.
    if (ids.size() != kLogs) throw std::runtime_error("not every log was imported");
  }
}
// The fixed count bounds the work, as each iteration imports 200 files into a new workspace. It
// also becomes part of the reported name, as "/iterations:2", which main uses to look up the time.
BENCHMARK(BM_ImportSessionLogDirectory)->Unit(benchmark::kMillisecond)->Iterations(2);

// The setup mirrors the benchmark above step by step, so that the two times differ by the import
// path and not by the preparation.
void BM_ImportSameFilesWithoutRenderer(benchmark::State& state) {
  const fs::path directory = log_directory();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path workspace = fresh_workspace();
    auto database = value_or_throw(AppDatabase::initialize(workspace / ".system/quorvellin.db"));
    const qv::workspace::MarkdownImportedFileRepository files(workspace);
    const ingest::SqliteDataSourceRepository data_sources(database);
    state.ResumeTiming();
    value_or_throw(ingest::import_directory_to_folder_with_pipeline_policy(
        directory.string(), std::nullopt, files, data_sources, ingest::PipelinePolicy::Normal));
  }
}
BENCHMARK(BM_ImportSameFilesWithoutRenderer)->Unit(benchmark::kMillisecond)->Iterations(2);

// Five directories of 2,000 files, each registered in a database of its own
// per directory count, so the listing of N directories sees N × 2,000 rows.
const AppDatabase& watched_database(int directories) {
  // The library may call a benchmark function several times while it settles on an iteration
  // count; the cache spares rebuilding the database each time. References into a std::map stay
  // valid when other entries are added, so returning one is sound.
  static std::map<int, AppDatabase> databases;
  if (auto found = databases.find(directories); found != databases.end()) return found->second;
  for (int d = 0; d < kWatchedDirectories; ++d) {
    const fs::path root = g_dir / fmt::format("watched/d{}", d);
    // The first call writes all five directories whatever count it was asked for, so finding the
    // first one means the rest are there too.
    if (fs::exists(root)) break;
    for (int index = 0; index < kWatchedFiles; ++index) {
      // Files are split 200 to a subfolder, giving f0 to f9 in each directory.
      write(root / fmt::format("f{}/n{}.md", index / 200, index), fmt::format("# File {}\n\nbody of {}\n", index, d));
    }
  }
  auto database = value_or_throw(AppDatabase::initialize(fresh_workspace() / "quorvellin.db"));
  const ingest::SqliteDataSourceRepository data_sources(database);
  // Only the first N directories are registered, although all five exist on disk.
  for (int d = 0; d < directories; ++d) {
    value_or_throw(ingest::register_watched_directory((g_dir / fmt::format("watched/d{}", d)).string(), data_sources));
  }
  return databases.emplace(directories, std::move(database)).first->second;
}

void BM_ListWatchedFiles(benchmark::State& state) {
  const auto& database = watched_database(static_cast<int>(state.range(0)));
  const ingest::SqliteDataSourceRepository data_sources(database);
  for (auto _ : state) {
    const auto entries = value_or_throw(ingest::list_watched_sources(data_sources));
    // The listing has one entry per watched directory, so the size is compared with the directory
    // count and not with the number of files.
    if (entries.size() != static_cast<std::size_t>(state.range(0))) throw std::runtime_error("unexpected listing");
  }
}
// The arguments 1 to 5 become the name suffixes that main reads back.
BENCHMARK(BM_ListWatchedFiles)->DenseRange(1, kWatchedDirectories)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::run_in_bench_dir(argc, argv, g_dir, [](qv::bench::RatioReporter& reporter) {
    // These names must match the registered ones including the iteration suffix. The time covers a
    // whole import, so 400 ms over 200 logs prints as 2.00 ms per log.
    const double import_ms = reporter.time("BM_ImportSessionLogDirectory/iterations:2");
    const double plain_ms = reporter.time("BM_ImportSameFilesWithoutRenderer/iterations:2");
    std::printf("import_session_log_directory: %.2f ms per log; without the renderer %.2f ms per file\n",
                import_ms / kLogs, plain_ms / kLogs);
    // Both imports handle the same number of files, so the ratio of the whole times equals the
    // ratio per file.
    qv::bench::report_ratio(reporter, "session-log import per log / plain-file import per file",
                            "BM_ImportSessionLogDirectory/iterations:2",
                            "BM_ImportSameFilesWithoutRenderer/iterations:2", 3.0);
    const double one = reporter.time("BM_ListWatchedFiles/1");
    for (int d = 1; d <= kWatchedDirectories; ++d) {
      const double ms = reporter.time(fmt::format("BM_ListWatchedFiles/{}", d));
      // Milliseconds become microseconds before the division: 8 ms for 2 directories is 8000 /
      // 4000 = 2.0 us per file. A steady per-file time, with the last figure close to the
      // directory count, means linear growth.
      std::printf("list_watched_files, %d x %d files: %.1f ms, %.1f us per file, %.2fx of one directory\n", d,
                  kWatchedFiles, ms, ms * 1000.0 / (d * kWatchedFiles), ms / one);
    }
  });
}
