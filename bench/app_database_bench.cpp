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
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace_generator.hpp"

namespace {

using qv::bench::generate_workspace;
using qv::shared::AppDatabase;

std::filesystem::path g_database;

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
