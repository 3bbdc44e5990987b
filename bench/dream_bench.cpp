// Costs of the dream's own work, each beside the floor it is measured against,
// with the ratios printed at the end:
//   - the watched-file step over 5 watched folders of 2,000 unchanged files
//     beside reading and hashing the same files and making the same row
//     updates in one transaction;
//   - the catch-up test over a 365-day gap with a schedule that never matches
//     beside the same test over a 1-day gap.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "dream/application/reconcile_watched_files.hpp"
#include "dream/domain/schedule.hpp"
#include "ingest/application/manage_watched_sources.hpp"
#include "ingest/infrastructure/os_watched_source_files.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "shared/domain/content_hash.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace {

namespace fs = std::filesystem;
using qv::shared::AppDatabase;
using qv::shared::Timestamp;
namespace ingest = qv::ingest;

// Times the watched-file step and a schedule search, and compares each with a baseline. The step
// and its floor share one generated workspace, built on first use, so they work on the same files
// and rows. The catch-up benchmark needs no workspace, only a fixed end time and a gap in days.
// main then divides the times, which it finds by benchmark name.
constexpr int kFolders = 5;
constexpr int kFilesPerFolder = 2'000;

fs::path g_dir;

template <class T>
T value_or_throw(qv::shared::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Separate from value_or_throw because the error of an SqlResult has its message as a data member,
// not a function.
template <class T>
T sql(qv::shared::sqlite::SqlResult<T> result) {
  if (!result) throw std::runtime_error(result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The watched folders, registered once in a database of their own.
struct WatchedWorkspace {
  AppDatabase database;
  // Canonical paths: BM_WatchedFileFloor finds each row by comparing this text with original_path,
  // and the folders are registered by canonical path too.
  std::vector<std::string> files;
};

// The static optional is filled only at the very end, so a setup that throws leaves it empty, and
// later calls return the finished workspace without writing the files again.
WatchedWorkspace& watched_workspace() {
  static std::optional<WatchedWorkspace> workspace;
  if (workspace) return *workspace;
  auto database = value_or_throw(AppDatabase::initialize(g_dir / "workspace" / ".system" / "quorvellin.db"));
  std::vector<std::string> files;
  const ingest::SqliteDataSourceRepository data_sources(database);
  for (int folder = 0; folder < kFolders; ++folder) {
    const fs::path directory = g_dir / "watched" / fmt::format("folder{}", folder);
    for (int index = 0; index < kFilesPerFolder; ++index) {
      // 200 files go in each subfolder, so index 0 to 1,999 fills sub0 to sub9; note1999.md lands
      // in sub9.
      const fs::path path = directory / fmt::format("sub{}", index / 200) / fmt::format("note{}.md", index);
      fs::create_directories(path.parent_path());
      // The heading differs for each file, so no two have the same content. With lines of 49 bytes
      // the text ends between 1,000 and 1,048 bytes.
      std::string text = fmt::format("# Note {} of folder {}\n\n", index, folder);
      while (text.size() < 1'000) text += "A line of a watched note with a few words in it.\n";
      std::FILE* file = std::fopen(path.c_str(), "wb");
      std::fwrite(text.data(), 1, text.size(), file);
      std::fclose(file);
      files.push_back(fs::canonical(path).string());
    }
    value_or_throw(ingest::register_watched_directory(fs::canonical(directory).string(), data_sources));
  }
  // data_sources was made from the local database, so it must not be used once the database has
  // been moved here.
  workspace.emplace(WatchedWorkspace{std::move(database), std::move(files)});
  return *workspace;
}

void BM_WatchedFileStep(benchmark::State& state) {
  auto& workspace = watched_workspace();
  const ingest::SqliteDataSourceRepository data_sources(workspace.database);
  const qv::ingest::OsWatchedSourceFiles files;
  const qv::dream::WatchedFileDiagnostics quiet = [](std::string_view) {};
  for (auto _ : state) {
    auto outcome = value_or_throw(qv::dream::reconcile_watched_files(Timestamp::now(), data_sources, files, quiet));
    // Each folder counts for its 2,000 files and one row of its own: 5 * 2,001 = 10,005. Any other
    // number would mean the time covers different work.
    if (outcome.checked_source_ids.size() != static_cast<std::size_t>(kFolders * (kFilesPerFolder + 1))) {
      throw std::runtime_error("the step did not check every watched row");
    }
    benchmark::DoNotOptimize(outcome);
  }
}
// The fixed count becomes part of the name, so main must ask for BM_WatchedFileStep/iterations:3.
BENCHMARK(BM_WatchedFileStep)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reads and hashes every file and sets each row's check time, hash and count in one transaction.
void BM_WatchedFileFloor(benchmark::State& state) {
  auto& workspace = watched_workspace();
  for (auto _ : state) {
    value_or_throw(workspace.database.with_transaction(
        [&](qv::shared::sqlite::Connection& connection) -> qv::shared::Result<void> {
          auto update =
              sql(connection.prepare("UPDATE data_sources SET content_hash = ?1, char_count = ?2, last_checked_at = ?3 "
                                     "WHERE original_path = ?4 AND source_type = 'WatchedFile'"));
          const std::string now = Timestamp::now().to_string();
          for (const auto& path : workspace.files) {
            const auto text = qv::shared::read_file_bytes(path);
            if (!text) throw std::runtime_error(text.error().message());
            if (!qv::shared::is_valid_utf8(*text)) throw std::runtime_error("not text");
            const auto hash = value_or_throw(qv::shared::sha256_hex(*text));
            // SQLite refuses new bindings on a statement that has been stepped and not reset; on
            // the first file the reset has no effect.
            update.reset();
            // The values follow ?1 to ?4. The count is in Unicode scalar values, not bytes: an é
            // written as one scalar adds one, though it takes two bytes in UTF-8.
            sql(update.bind_all(hash, qv::shared::count_scalar_values(*text), now, path));
            sql(update.execute());
          }
          return {};
        }));
  }
}
BENCHMARK(BM_WatchedFileFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

// February 30th never comes.
void BM_CatchUpNeverMatching(benchmark::State& state) {
  const auto schedule = value_or_throw(qv::dream::DreamSchedule::try_from_config("0 3 30 2 *"));
  const Timestamp until = value_or_throw(Timestamp::parse_rfc3339("2026-06-01T12:00:00Z"));
  // A range of 365 gives 365 * 86,400 = 31,536,000 seconds, so the gap starts at
  // 2025-06-01T12:00:00Z and spans a whole February; a range of 1 starts on 31 May 2026. The fixed
  // end keeps the gap equal between runs.
  const Timestamp after = Timestamp::from_unix_seconds(until.unix_seconds() - state.range(0) * 86'400);
  for (auto _ : state) {
    const bool matched = value_or_throw(schedule.has_match_after_until_system_timezone(after, until));
    if (matched) throw std::runtime_error("the schedule matched");
  }
}
BENCHMARK(BM_CatchUpNeverMatching)->Arg(1)->Arg(365)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::run_in_bench_dir(argc, argv, g_dir, [](const qv::bench::RatioReporter& reporter) {
    qv::bench::report_ratio(reporter, "watched-file step / read, hash and update in one transaction",
                            "BM_WatchedFileStep/iterations:3", "BM_WatchedFileFloor/iterations:3", 3.0);
    // Cost that grows in step with the days would give 365; 400 leaves about 10% above that.
    qv::bench::report_ratio(reporter, "catch-up over 365 days / over 1 day", "BM_CatchUpNeverMatching/365",
                            "BM_CatchUpNeverMatching/1", 400.0);
  });
}
