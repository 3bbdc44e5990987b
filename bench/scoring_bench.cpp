// Cost of scoring on a large workspace: one recorded use of a concept
// (update_concept_score) and a core re-evaluation, each beside the floor they
// cannot beat, one SQL query on a connection of the same database that reads
// every reference log once and sums, per concept, weight * age^(-decay).
// Runs at 50k and 500k logs over 5k concepts and prints each ratio to the
// floor and how each grows from the smaller workspace to the larger.
//
// QV_BENCH_SCALE (default 1) multiplies both workspaces.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "scoring/application/calculate_score.hpp"
#include "scoring/application/evaluate_core.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace {

using qv::shared::AppDatabase;
using qv::shared::Timestamp;
namespace scoring = qv::scoring;
namespace sqlite = qv::shared::sqlite;

// A failed result becomes an exception, which ends the run through the catch in main. On success
// the value is moved out of the by-value parameter rather than copied. A void result has nothing
// to dereference, so those go through check instead.
template <class T>
T value_or_throw(qv::shared::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

// Failures have to be thrown here because the generator's calls return results that would
// otherwise be dropped, leaving a workspace with fewer rows than its size says.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The concepts count also bounds the ids: rows run from concept-000000 to concepts - 1, and the
// update benchmark takes its ids modulo this number.
struct Workspace {
  std::unique_ptr<AppDatabase> database;
  int concepts = 0;
  int logs = 0;
};

// Main fills the map before the benchmarks run and clears it before the directory is deleted, so
// the database objects are gone before their files are. A benchmark argument without an entry
// makes at() throw.
std::map<int, Workspace> g_workspaces;  // by the benchmark argument: 0 small, 1 large
// A fixed moment keeps the ages equal between runs. The generated logs end on 2024-05-28, so each
// of them is at least three days old at this time.
const Timestamp kNow = Timestamp::parse_rfc3339("2024-06-01T00:00:00Z").value();

// The rows go in through one transaction, which costs one commit instead of one per row.
Workspace generate_workspace(const std::filesystem::path& path, int concepts, int logs) {
  auto database = std::make_unique<AppDatabase>(value_or_throw(AppDatabase::initialize(path)));
  auto done = database->with_transaction([&](sqlite::Connection& connection) -> qv::shared::Result<void> {
    // Both sizes start from the same seed, and concepts and scores are drawn before the logs. With
    // equal concept counts the smaller workspace's logs are therefore a prefix of the larger
    // one's, and only the number of logs differs.
    std::mt19937_64 random(42);
    auto concept_row = *connection.prepare(
        "INSERT INTO concepts (concept_id, name, level, description, tags, surprise, created_at, updated_at) "
        "VALUES (?1, ?2, 'Idea', 'A generated concept.', '[]', ?3, '2024-05-01T10:00:00+00:00', "
        "'2024-05-01T10:00:00+00:00')");
    auto score = *connection.prepare(
        "INSERT INTO concept_scores (concept_id, storage_strength, cached_importance, cached_at, token_count, "
        "updated_at) VALUES (?1, ?2, ?3, '2024-05-01T10:00:00+00:00', ?4, '2024-05-01T10:00:00+00:00')");
    static const char* const kSurprise[] = {"Low", "Medium", "High"};
    for (int i = 0; i < concepts; ++i) {
      const std::string id = fmt::format("concept-{:06}", i);
      check(concept_row.bind_all(id, fmt::format("Concept {}", i), kSurprise[i % 3]).has_value(), "bind");
      check(concept_row.execute().has_value(), "insert concept");
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
      // row ends with a reset.
      concept_row.reset();
      // Dividing by a double keeps the fraction: strengths run from 0 to 9.99, importances from 0
      // to 0.999, and token counts from 5 to 24.
      check(score.bind_all(id, (random() % 1000) / 100.0, (random() % 1000) / 1000.0, 5 + i % 20).has_value(), "bind");
      check(score.execute().has_value(), "insert score");
      score.reset();
    }
    auto log = *connection.prepare(
        "INSERT INTO reference_logs (concept_id, event_type, referenced_at, retrieval_weight) VALUES (?1, ?2, ?3, ?4)");
    // Events and weights are paired by position through i % 8, so a change to one array needs the
    // same change in the other and in both moduli.
    static const char* const kEvents[] = {"Viewed",  "Mentioned", "CrossSourceMentioned", "Linked",
                                          "Queried", "Annotated", "RevisionRequested",    "RevisionApplied"};
    static const double kWeights[] = {0.04, 0.05, 0.15, 0.1, 0.15, 0.25, 0.25, 0.15};
    for (int i = 0; i < logs; ++i) {
      // Log 100, for example, becomes a Queried event of weight 0.15 at 2024-05-17T04:40: 100 % 8
      // is 4, 1 + 100 % 28 is 17, 100 % 24 is 4 and 100 % 60 is 40. The concept is random, which
      // gives about 10 logs per concept in the small workspace and 100 in the large one.
      check(log.bind_all(fmt::format("concept-{:06}", random() % concepts), kEvents[i % 8],
                         fmt::format("2024-05-{:02}T{:02}:{:02}:00+00:00", 1 + i % 28, i % 24, i % 60), kWeights[i % 8])
                .has_value(),
            "bind");
      check(log.execute().has_value(), "insert log");
      log.reset();
    }
    return {};
  });
  check(done.has_value(), done ? "" : done.error().message());
  auto connection = value_or_throw(database->connection());
  // This waits until the transaction is over because SQLite cannot checkpoint inside an open write
  // transaction on the same connection. It keeps leftover write-ahead log from the generation out
  // of the timings, and ANALYZE gives the query planner statistics on the finished tables.
  check(connection->execute_batch("PRAGMA wal_checkpoint(TRUNCATE); ANALYZE;").has_value(), "checkpoint failed");
  return Workspace{std::move(database), concepts, logs};
}

// Built on the first call and then shared, so the floor query uses the same decay as the scoring
// it is compared with.
const scoring::ScoringParameters& parameters() {
  static const auto value = value_or_throw(scoring::ScoringParameters::from_settings(0.5, 0.6, 0.3));
  return value;
}

// Each use comes a second after the last, as in use, so every score row of
// the snapshot changes and is written.
void BM_UpdateConceptScore(benchmark::State& state) {
  auto& workspace = g_workspaces.at(static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    // The stride of 7919 is prime, so with 5,000 concepts each one is visited once before any
    // repeats: 0, 2919, 838 and so on. The increment happens here, so the timestamp below already
    // sees the next value and the first use falls at kNow plus one second.
    auto id =
        value_or_throw(qv::shared::ConceptId::try_new(fmt::format("concept-{:06}", (i++ * 7919) % workspace.concepts)));
    auto outcome =
        scoring::update_concept_score(*workspace.database,
                                      scoring::ScoreUpdateRequest{std::move(id), kNow + std::chrono::seconds(i),
                                                                  scoring::ReferenceEventType::Mentioned},
                                      parameters());
    if (!outcome) {
      // SkipWithError only marks the run as failed; a range-based benchmark loop has to be left by
      // an explicit break.
      state.SkipWithError(outcome.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["logs"] = workspace.logs;
}

void BM_ReevaluateCoreScores(benchmark::State& state) {
  auto& workspace = g_workspaces.at(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Each pass uses the same kNow, unlike the updates, whose time advances.
    auto outcome = scoring::reevaluate_core(kNow, *workspace.database, parameters());
    if (!outcome) {
      state.SkipWithError(outcome.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["logs"] = workspace.logs;
}

// The least any score computation has to do: read every log once and sum per concept.
void BM_RetrievalAggregateFloor(benchmark::State& state) {
  auto& workspace = g_workspaces.at(static_cast<int>(state.range(0)));
  auto connection = value_or_throw(workspace.database->connection());
  // Ages are in days. The lower bound of 0.001 days, about 86 seconds, keeps the negative power
  // finite for a log at or after the given time. A weight of 0.15 at 4 days with a decay of 0.5
  // adds 0.15 * 4^-0.5 = 0.075. Preparing outside the loop leaves only execution in the timing.
  auto statement = *connection->prepare(
      "SELECT concept_id, SUM(retrieval_weight * pow(max(julianday(?1) - julianday(referenced_at), 0.001), -?2)) "
      "FROM reference_logs GROUP BY concept_id");
  for (auto _ : state) {
    statement.reset();
    check(statement.bind_all(kNow.to_string(), parameters().act_r_decay).has_value(), "bind");
    double total = 0.0;
    int groups = 0;
    // Rows must be stepped through to the end for the whole aggregate to be paid for. The sums are
    // positive because the weights are, so the logarithm is defined.
    while (*statement.step()) {
      total += std::log(statement.column_double(1));
      ++groups;
    }
    // An empty table would give a tiny time and make the ratios to it meaningless.
    if (groups == 0) state.SkipWithError("no groups");
    benchmark::DoNotOptimize(total);
  }
  state.counters["logs"] = workspace.logs;
}

// Benchmarks run in the order of registration and share the workspaces, so the floor is measured
// before the updates change the data.
BENCHMARK(BM_RetrievalAggregateFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateConceptScore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReevaluateCoreScores)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
  int status = 0;
  try {
    // Concepts scale together with the logs, so the logs per concept stay the same: a scale of 0.1
    // gives 500 concepts with 5,000 and 50,000 logs.
    const int concepts = static_cast<int>(5'000 * scale);
    const int sizes[] = {static_cast<int>(50'000 * scale), static_cast<int>(500'000 * scale)};
    for (int i = 0; i < 2; ++i) {
      std::fprintf(stderr, "generating %d concepts and %d logs in %s\n", concepts, sizes[i], dir.c_str());
      // The key has to equal the value passed to Arg, since the benchmarks look their workspace up
      // by it.
      g_workspaces.emplace(
          i, generate_workspace(dir / fmt::format("w{}", i) / ".system/quorvellin.db", concepts, sizes[i]));
    }
    qv::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* name : {"BM_UpdateConceptScore", "BM_ReevaluateCoreScores"}) {
      for (int i = 0; i < 2; ++i) {
        // The library names a run after its function and argument, such as
        // BM_UpdateConceptScore/0, so renaming a benchmark or changing its arguments must be
        // followed here. Each size is compared with the floor of the same size.
        const double ratio = reporter.time(fmt::format("{}/{}", name, i)) /
                             reporter.time(fmt::format("BM_RetrievalAggregateFloor/{}", i));
        std::printf("%s with %d logs: %.2fx the floor (goal <= 2x)\n", name, sizes[i], ratio);
      }
      // With ten times the logs, a growth below 10x means the cost rises more slowly than the log
      // count.
      const double growth = reporter.time(fmt::format("{}/1", name)) / reporter.time(fmt::format("{}/0", name));
      std::printf("%s from %d to %d logs: %.2fx the time for %.0fx the logs (goal: no faster than linear)\n", name,
                  sizes[0], sizes[1], growth, static_cast<double>(sizes[1]) / sizes[0]);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    status = 1;
  }
  // Reached after a failure too, since the catch only sets the status.
  g_workspaces.clear();
  std::filesystem::remove_all(dir);
  return status;
}
