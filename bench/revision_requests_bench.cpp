// Cost of the revision-request reads the interface and the workers make:
// "list_revision_request_threads" over 20 and over 200 threads of 20 messages
// each (goal: 200 threads cost at most 12x 20), and a worker's start (its own
// database handle) to its first read of a thread on a database with 500k
// reference logs beside a fresh one (goal: at most 2x).
//
// QV_BENCH_SCALE (default 1) multiplies the number of logs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "lib/revision_wiring.hpp"
#include "revision/commands/revision_request_commands.hpp"
#include "revision/infrastructure/sqlite_revision_request_repository.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace {

using qv::shared::AppDatabase;
namespace sqlite = qv::shared::sqlite;

// The message is built before the call, even when ok is true. Callers that pass an error's message
// therefore test the result first and hand over an empty string on success.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Returns the handle behind a pointer, so that g_lists can own it while the benchmarks run.
std::unique_ptr<AppDatabase> open(const std::filesystem::path& path) {
  auto database = AppDatabase::initialize(path);
  check(database.has_value(), database ? "" : database.error().message());
  return std::make_unique<AppDatabase>(std::move(*database));
}

// One concept with `threads` threads of 20 messages each, and `logs` reference logs.
std::filesystem::path generate(const std::filesystem::path& root, int threads, int logs) {
  // Returns the path and not the handle, which closes at the end of this function. Callers open
  // the finished database themselves, or leave the opening to be timed.
  const auto path = root / ".system/quorvellin.db";
  auto database = open(path);
  // One commit covers all rows, which matters with 500,000 logs. Failures inside are thrown by
  // check and do not come back as a Result.
  auto done = database->with_transaction([&](sqlite::Connection& connection) -> qv::shared::Result<void> {
    check(connection
              .execute("INSERT INTO concepts (concept_id, name, level, description, tags, surprise, created_at, "
                       "updated_at) VALUES ('spaced-repetition', 'Spaced Repetition', 'Idea', NULL, '[]', 'Medium', "
                       "'2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00+00:00')")
              .has_value(),
          "insert concept");
    check(connection
              .execute("INSERT INTO concept_scores (concept_id, storage_strength, cached_importance, cached_at, "
                       "token_count, updated_at) VALUES ('spaced-repetition', 1.0, 0.5, '2024-05-01T10:00:00+00:00', "
                       "10, '2024-05-01T10:00:00+00:00')")
              .has_value(),
          "insert score");
    auto thread = *connection.prepare(
        "INSERT INTO revision_request_threads (concept_id, status, created_at, updated_at) VALUES "
        "('spaced-repetition', 'awaiting_user', ?1, ?1)");
    auto message = *connection.prepare(
        "INSERT INTO revision_request_messages (thread_id, author_role, body, created_at) VALUES (?1, ?2, ?3, ?4)");
    for (int t = 0; t < threads; ++t) {
      // Derives a valid time from the index: thread 30 gets 2024-05-03T06:30. The pattern repeats
      // only after 840 steps, so 200 threads all have different times.
      const auto time = fmt::format("2024-05-{:02}T{:02}:{:02}:00+00:00", 1 + t % 28, t % 24, t % 60);
      check(thread.bind_all(time).has_value() && thread.execute().has_value(), "insert thread");
      thread.reset();
      // Must be read before the messages go in, because each of their inserts changes the last row
      // id.
      const auto id = connection.last_insert_rowid();
      // Roles alternate, starting with the user. All messages of a thread share its time, so time
      // alone cannot put them in order.
      for (int m = 0; m < 20; ++m) {
        check(message.bind_all(id, m % 2 == 0 ? "user" : "assistant",
                               fmt::format("Message {} of thread {}: please keep the Evidence section and tighten "
                                           "the definition so it names the forgetting curve.",
                                           m, t),
                               time)
                      .has_value() &&
                  message.execute().has_value(),
              "insert message");
        message.reset();
      }
    }
    auto log = *connection.prepare(
        "INSERT INTO reference_logs (concept_id, event_type, referenced_at, retrieval_weight) VALUES "
        "('spaced-repetition', 'Viewed', ?1, 0.04)");
    // With 0 logs the loop adds nothing, which makes the fresh database. Large counts reuse the
    // same 840 times.
    for (int i = 0; i < logs; ++i) {
      check(log.bind_all(fmt::format("2024-05-{:02}T{:02}:{:02}:00+00:00", 1 + i % 28, i % 24, i % 60)).has_value() &&
                log.execute().has_value(),
            "insert log");
      log.reset();
    }
    return {};
  });
  check(done.has_value(), done ? "" : done.error().message());
  auto connection = database->connection();
  // Folds the write-ahead log into the database file and gathers planner statistics, so the first
  // timed open does not carry the cost of the bulk insert.
  check(connection.has_value() && (*connection)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE); ANALYZE;").has_value(),
        "checkpoint");
  return path;
}

std::map<int, std::unique_ptr<AppDatabase>> g_lists;      // by thread count
// Holds paths and not handles, since opening the database is part of what
// BM_WorkerStartToFirstRead measures.
std::map<int, std::filesystem::path> g_worker_databases;  // 0 fresh, 1 with the logs

void BM_ListRevisionRequestThreads(benchmark::State& state) {
  const auto& database = *g_lists.at(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto listed = qv::lib::revision_wiring::list_revision_request_threads("spaced-repetition", database);
    // Comparing the size keeps a short or empty listing from being timed as a success.
    // SkipWithError only marks the case as failed, so the return is needed to leave the loop.
    if (!listed || listed->size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("list failed");
      return;
    }
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListRevisionRequestThreads)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_WorkerStartToFirstRead(benchmark::State& state) {
  const auto& path = g_worker_databases.at(static_cast<int>(state.range(0)));
  // The program's own handle on the workspace database stays open while its
  // workers open theirs, as it does from start-up to exit.
  const auto registered = open(path);
  // The handle and the connection live inside the loop body, so each iteration opens them anew and
  // its time also includes closing them.
  for (auto _ : state) {
    auto database = AppDatabase::initialize(path);
    if (!database) {
      state.SkipWithError(database.error().message().c_str());
      return;
    }
    auto connection = database->connection();
    // Thread 1 is the single thread that generate wrote to each of the two databases, so both
    // cases read the same row and differ only in the number of logs.
    auto thread = qv::revision::find_thread_in_connection(**connection, 1);
    if (!thread || !*thread) {
      state.SkipWithError("no thread");
      return;
    }
    benchmark::DoNotOptimize(thread);
  }
}
BENCHMARK(BM_WorkerStartToFirstRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Initialize takes out the flags the library knows, and whatever remains is reported as an
  // error. Both come before the directory is made, so a mistyped flag leaves nothing behind.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto made = qv::bench::make_bench_dir();
  if (!made) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = *made;
  int status = 0;
  try {
    const int logs = static_cast<int>(500'000 * qv::bench::bench_scale());
    // All databases are generated before the first benchmark runs, so no generation falls into a
    // timed case. The map keys must equal the registered arguments, because the benchmarks look
    // them up with at().
    for (int threads : {20, 200})
      g_lists.emplace(threads, open(generate(dir / fmt::format("list{}", threads), threads, 0)));
    std::fprintf(stderr, "generating %d reference logs in %s\n", logs, dir.c_str());
    g_worker_databases.emplace(0, generate(dir / "fresh", 1, 0));
    g_worker_databases.emplace(1, generate(dir / "logs", 1, logs));
    qv::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Ten times the threads gives a ratio of 10 if growth is linear, so the limit of 12 leaves a
    // fifth on top.
    qv::bench::report_ratio(reporter, "list_revision_request_threads, 200 threads to 20",
                            "BM_ListRevisionRequestThreads/200", "BM_ListRevisionRequestThreads/20", 12.0);
    qv::bench::report_ratio(reporter, "worker start to first read, 500k logs to fresh", "BM_WorkerStartToFirstRead/1",
                            "BM_WorkerStartToFirstRead/0", 2.0);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    status = 1;
  }
  // The list databases are closed before their files are removed. This point is reached after a
  // caught exception too, so a failed run also cleans up and then returns status 1.
  g_lists.clear();
  std::filesystem::remove_all(dir);
  return status;
}
