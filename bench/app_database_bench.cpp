// Start-up cost of the workspace database on a large workspace: a full
// AppDatabase::initialize (migration check, foreign-key check, start-up
// repairs) beside the floor it cannot beat, a bare sqlite3 open plus
// "PRAGMA foreign_key_check" of the same file. Prints the ratio of the two.
//
// QV_BENCH_SCALE (default 1) multiplies the workspace size: 10k data sources,
// 5k concepts with scores, 500k reference logs.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace {

using qv::shared::AppDatabase;
namespace sqlite = qv::shared::sqlite;

std::filesystem::path g_database;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

template <class T>
T value_or_throw(qv::shared::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

void execute(sqlite::Statement& statement) {
  auto done = statement.execute();
  check(done.has_value(), done ? "" : done.error().message);
  statement.reset();
}

// Writes the workspace once; every measured run opens this same file.
void generate_workspace(const std::filesystem::path& path, double scale) {
  const int sources = static_cast<int>(10'000 * scale);
  const int concepts = static_cast<int>(5'000 * scale);
  const int logs = static_cast<int>(500'000 * scale);
  auto database = value_or_throw(AppDatabase::initialize(path));
  auto done = database.with_transaction([&](sqlite::Connection& connection) -> qv::shared::Result<void> {
    std::mt19937_64 random(42);
    auto source = *connection.prepare(
        "INSERT INTO data_sources (source_id, source_type, content_hash, last_processed_hash, file_path, title, "
        "char_count, created_at, updated_at, pipeline_policy, pipeline_policy_state) "
        "VALUES (?1, 'JournalEntry', ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9)");
    for (int i = 0; i < sources; ++i) {
      const bool memo = i % 10 == 0;
      (void)source.bind_all(fmt::format("source-{:08}", i), fmt::format("{:064x}", random()),
                            i % 3 == 0 ? std::optional<std::string>() : fmt::format("{:064x}", random()),
                            fmt::format("notes/journal/{:08}.md", i), fmt::format("Note {}", i), 1000 + i % 5000,
                            "2024-05-01T10:00:00+00:00", memo ? "MemoOnly" : "Normal", memo ? "MemoOnly" : "Inherit");
      execute(source);
    }
    auto concept_row = *connection.prepare(
        "INSERT INTO concepts (concept_id, name, level, description, tags, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, '[]', '2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00+00:00')");
    auto score = *connection.prepare(
        "INSERT INTO concept_scores (concept_id, storage_strength, cached_importance, cached_at, token_count, "
        "updated_at) VALUES (?1, ?2, ?3, '2024-05-01T10:00:00+00:00', ?4, '2024-05-01T10:00:00+00:00')");
    static const char* const kLevels[] = {"Theme", "Idea", "Example"};
    for (int i = 0; i < concepts; ++i) {
      const std::string id = fmt::format("concept-{:06}", i);
      (void)concept_row.bind_all(id, fmt::format("Concept {}", i), kLevels[i % 3], "A generated concept.");
      execute(concept_row);
      (void)score.bind_all(id, (random() % 1000) / 100.0, (random() % 1000) / 1000.0, 50 + i % 400);
      execute(score);
    }
    auto log = *connection.prepare(
        "INSERT INTO reference_logs (concept_id, event_type, referenced_at, retrieval_weight) VALUES (?1, ?2, ?3, ?4)");
    static const char* const kEvents[] = {"Viewed", "Mentioned", "CrossSourceMentioned", "Linked",
                                          "Queried", "Annotated", "RevisionRequested", "RevisionApplied"};
    for (int i = 0; i < logs; ++i) {
      (void)log.bind_all(fmt::format("concept-{:06}", random() % concepts), kEvents[i % 8],
                         fmt::format("2024-05-{:02}T{:02}:00:00+00:00", 1 + i % 28, i % 24), 0.15);
      execute(log);
    }
    return {};
  });
  check(done.has_value(), done ? "" : done.error().message());
  auto connection = value_or_throw(AppDatabase::open_connection(path));
  check(connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE); ANALYZE;").has_value(), "checkpoint failed");
}

void BM_AppDatabaseInitialize(benchmark::State& state) {
  for (auto _ : state) {
    auto database = AppDatabase::initialize(g_database);
    if (!database) {
      state.SkipWithError(database.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(database);
  }
}

void BM_BareOpenForeignKeyCheck(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(g_database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      state.SkipWithError("open failed");
      sqlite3_close_v2(db);
      break;
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA foreign_key_check", -1, &statement, nullptr);
    int rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) ++rows;
    sqlite3_finalize(statement);
    sqlite3_close_v2(db);
    if (rows != 0) state.SkipWithError("the generated workspace breaks a foreign key");
    benchmark::DoNotOptimize(rows);
  }
}

BENCHMARK(BM_AppDatabaseInitialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpenForeignKeyCheck)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const double scale = qv::bench::bench_scale();
  const auto made = qv::bench::make_bench_dir();
  if (!made) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = *made;
  g_database = dir / ".system" / "quorvellin.db";
  int status = 0;
  try {
    std::fprintf(stderr, "generating workspace (scale %.3g) in %s\n", scale, dir.c_str());
    generate_workspace(g_database, scale);
    qv::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double full = reporter.time("BM_AppDatabaseInitialize");
    const double bare = reporter.time("BM_BareOpenForeignKeyCheck");
    if (bare > 0) std::printf("AppDatabase::initialize / bare open + foreign_key_check: %.2f\n", full / bare);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  benchmark::Shutdown();
  return status;
}
