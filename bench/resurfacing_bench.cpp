// Cost of one Recall evaluation (evaluate_resurface with a selector that
// answers at once) at 1k, 5k and 20k concepts with 100k reference logs,
// beside its floor: one pass over each table the evaluation reads (the active
// concepts, the score rows, the relationships) and the retrieval aggregate
// over every log. Prints p50 and p95 of each case and the ratios at the end
// (goals: at most 3x the floor at 20k; 20k at most 25x 1k).
//
// QV_BENCH_SCALE (default 1) multiplies the number of logs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_relationship_repository.hpp"
#include "resurfacing/application/evaluate_resurface.hpp"
#include "scoring/infrastructure/sqlite_concept_score_repository.hpp"
#include "scoring/infrastructure/sqlite_reference_log_repository.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace_generator.hpp"

namespace {

namespace fs = std::filesystem;
namespace resurfacing = qv::resurfacing;
using qv::shared::AppDatabase;
using qv::shared::Timestamp;
namespace sqlite = qv::shared::sqlite;

// A fixed clock for both the generated logs and the evaluation, so the age of every log is the
// same in each run.
const Timestamp kNow = Timestamp::parse_rfc3339("2026-03-31T12:00:00Z").value();
// Used by the evaluation and by the floor's aggregate alike, as the negative power of a log's age
// in days: at 0.5, a log 4 days old counts for half its weight.
constexpr double kDecay = 0.5;

fs::path g_dir;
// Each size is generated once and then shared by both benchmarks and by repeated calls of the same
// one.
std::map<int, std::unique_ptr<AppDatabase>> g_workspaces;  // by the number of concepts
// Every timed iteration of each case, for its percentiles.
std::map<std::string, std::vector<double>> g_samples;

using qv::bench::generator_detail::check;
using qv::bench::generator_detail::execute;
using qv::bench::generator_detail::value_or_throw;

// The total does not depend on the number of concepts, so at scale 1 there are about 100 logs per
// concept at 1,000 concepts but only 5 at 20,000.
int log_count() {
  return static_cast<int>(100'000 * qv::bench::bench_scale());
}

// Concepts with a score row each, two relationships per concept and logs
// spread over the last 90 days, most of them older than a week.
AppDatabase& workspace(int concepts) {
  // The slot is null on the first call for a size. References into a std::map stay valid when
  // other sizes are added, so callers may keep the returned database.
  auto& slot = g_workspaces[concepts];
  if (slot) return *slot;
  const auto path = g_dir / fmt::format("w{}", concepts) / ".system/quorvellin.db";
  std::fprintf(stderr, "generating %d concepts and %d logs\n", concepts, log_count());
  slot = std::make_unique<AppDatabase>(value_or_throw(AppDatabase::initialize(path)));
  auto done = slot->with_transaction([&](sqlite::Connection& connection) -> qv::shared::Result<void> {
    // The fixed seed gives the same scores and logs in each run, which keeps timings comparable.
    std::mt19937_64 random(7);
    auto concept_row = *connection.prepare(
        "INSERT INTO concepts (concept_id, name, level, description, tags, surprise, created_at, updated_at) "
        "VALUES (?1, ?2, 'Idea', ?3, '[\"study\",\"memory\"]', ?4, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    auto score = *connection.prepare(
        "INSERT INTO concept_scores (concept_id, storage_strength, cached_importance, cached_at, is_core, "
        "token_count, updated_at) VALUES (?1, ?2, 0.1, '2026-01-01T00:00:00Z', ?3, 12, '2026-01-01T00:00:00Z')");
    // The id is built from both ends and the type, as in
    // concept-000012--narrower_than--concept-000001. The same pair can come up from either side of
    // a related_to edge, and OR IGNORE then drops the repeat.
    auto relationship = *connection.prepare(
        "INSERT OR IGNORE INTO concept_relationships (id, from_id, to_id, relation_type, created_at, updated_at) "
        "VALUES (?1 || '--' || ?3 || '--' || ?2, ?1, ?2, ?3, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    static const char* const kSurprise[] = {"Low", "Medium", "High"};
    // Padding to six digits makes text order equal number order, so taking the smaller integer
    // below also gives the smaller id.
    const auto id_of = [](int i) { return fmt::format("concept-{:06}", i); };
    for (int i = 0; i < concepts; ++i) {
      check(concept_row
                .bind_all(id_of(i), fmt::format("Concept {}", i),
                          fmt::format("A generated concept about topic {} and its neighbours.", i), kSurprise[i % 3])
                .has_value(),
            "bind");
      execute(concept_row);
      // Strengths run from 0 to 0.999, and every fiftieth concept is core: 20 of 1,000, or 400 of
      // 20,000.
      check(score.bind_all(id_of(i), (random() % 1000) / 1000.0, i % 50 == 0).has_value(), "bind");
      execute(score);
    }
    // Runs after all concepts are inserted, so both ends of an edge exist. Concept 0 is the root
    // of the tree and has no edge upwards, hence the start at 1.
    for (int i = 1; i < concepts; ++i) {
      // A narrower_than edge up a tree, and a related_to edge (written with the smaller id first) across it.
      const int across = (i * 7919) % concepts;
      for (const auto& [from, to, type] : {std::tuple{i, i / 10, "narrower_than"},
                                           std::tuple{std::min(i, across), std::max(i, across), "related_to"}}) {
        // A concept can land on itself, as 500 does with 1,000 concepts, and such an edge is
        // skipped.
        if (from == to) continue;
        check(relationship.bind_all(id_of(from), id_of(to), type).has_value(), "bind");
        execute(relationship);
      }
    }
    auto log = *connection.prepare(
        "INSERT INTO reference_logs (concept_id, event_type, referenced_at, retrieval_weight) VALUES (?1, ?2, ?3, ?4)");
    // The two arrays are read with the same index, so their order must match: a Viewed log has
    // weight 0.04, a Mentioned one 0.05.
    static const char* const kEvents[] = {"Viewed", "Mentioned", "Linked", "Queried", "Annotated"};
    static const double kWeights[] = {0.04, 0.05, 0.1, 0.15, 0.25};
    for (int i = 0; i < log_count(); ++i) {
      // Gives 1 to 129,600 minutes before kNow. The added 1 keeps every log strictly in the past.
      const auto at = kNow - std::chrono::minutes(static_cast<long>(random() % (90 * 24 * 60)) + 1);
      check(log.bind_all(id_of(static_cast<int>(random() % concepts)), kEvents[i % 5], at.to_string(), kWeights[i % 5])
                .has_value(),
            "bind");
      execute(log);
    }
    return {};
  });
  check(done.has_value(), done ? "" : done.error().message());
  auto connection = value_or_throw(slot->connection());
  // Runs after the commit, since a checkpoint cannot run inside a write transaction. It empties
  // the write-ahead log into the database file, and ANALYZE gives the query planner its
  // statistics, so no timed read pays for leftovers of the generation.
  check(connection->execute_batch("PRAGMA wal_checkpoint(TRUNCATE); ANALYZE;").has_value(), "checkpoint failed");
  return *slot;
}

// Chooses the first three packed concepts at once.
class InstantSelector final : public resurfacing::ResurfaceRelevanceSelector {
 public:
  // Answers without waiting, so the timing holds the evaluation's own work. A pack of fewer than
  // three concepts gives fewer candidates, which the check in BM_EvaluateResurface rejects.
  resurfacing::SelectionResult<resurfacing::ResurfaceRelevanceResponse> select(
      const resurfacing::ResurfaceRelevanceRequest& request) override {
    resurfacing::ResurfaceRelevanceResponse response;
    for (std::size_t i = 0; i < request.metadata_pack.size() && i < 3; ++i) {
      response.candidates.push_back({request.metadata_pack[i].concept_id, "related", 0.8});
    }
    return response;
  }
};

// Times each iteration itself, because percentiles need the single values. Samples are appended
// under the name, so trial calls made by the library while it picks an iteration count are
// included.
template <class Body>
void timed(benchmark::State& state, const std::string& name, Body body) {
  auto& samples = g_samples[name];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_EvaluateResurface(benchmark::State& state) {
  const int concepts = static_cast<int>(state.range(0));
  const auto& database = workspace(concepts);
  const qv::knowledge::SqliteConceptMetadataRepository metadata(database);
  const qv::knowledge::SqliteConceptRelationshipRepository relationships(database);
  const qv::scoring::SqliteConceptScoreRepository scores(database);
  const qv::scoring::SqliteReferenceLogRepository logs(database);
  InstantSelector selector;
  const resurfacing::ResurfaceEvaluationRequest request{
      value_or_throw(resurfacing::ResurfaceContext::try_new("note", "Reviewing notes at growing intervals.",
                                                            resurfacing::ResurfaceContextKind::CurrentBlock)),
      value_or_throw(qv::scoring::ImportanceWeights::try_new(0.6, 0.3)), kDecay, resurfacing::kResurfaceTokenBudget,
      kNow};
  timed(state, fmt::format("BM_EvaluateResurface/{}", concepts), [&] {
    auto result = resurfacing::evaluate_resurface(request, metadata, relationships, scores, logs, selector);
    // All three candidates of InstantSelector must come through; an empty or shortened evaluation
    // would otherwise pass as a fast one.
    check(result.has_value() && result->candidates.size() == 3, "evaluation failed");
    benchmark::DoNotOptimize(result);
  });
}

// One pass over each table the evaluation reads, on one connection.
void BM_ReadFloor(benchmark::State& state) {
  const int concepts = static_cast<int>(state.range(0));
  const auto& database = workspace(concepts);
  auto connection = value_or_throw(database.connection());
  // The connection is opened and the statements are prepared ahead of the timed body, so the floor
  // holds only stepping and reading.
  auto active = *connection->prepare(
      "SELECT concept_id, name, description, tags, surprise, level FROM concepts WHERE deleted_at IS NULL "
      "AND NOT EXISTS (SELECT 1 FROM concept_aliases ca WHERE ca.alias_id = concepts.concept_id) "
      "AND NOT EXISTS (SELECT 1 FROM concept_merge_history cmh WHERE cmh.merged_id = concepts.concept_id)");
  auto score_rows = *connection->prepare("SELECT concept_id, storage_strength, is_core FROM concept_scores");
  auto relationship_rows = *connection->prepare("SELECT from_id, to_id, relation_type FROM concept_relationships");
  // Adds weight times age to the power of minus decay for each log: weight 0.1 at 4 days adds
  // 0.05. The lower bound of 0.001 days keeps an age of zero from being raised to a negative
  // power.
  auto aggregate = *connection->prepare(
      "SELECT concept_id, SUM(retrieval_weight * pow(max(julianday(?1) - julianday(referenced_at), 0.001), -?2)), "
      "MAX(CASE WHEN event_type = 'Viewed' THEN referenced_at END) FROM reference_logs GROUP BY concept_id");
  timed(state, fmt::format("BM_ReadFloor/{}", concepts), [&] {
    std::size_t bytes = 0;
    // The text of two columns is fetched and its length summed, so each row is really read and not
    // just stepped over.
    for (auto* statement : {&active, &score_rows, &relationship_rows}) {
      statement->reset();
      while (*statement->step()) bytes += statement->column_text(0).size() + statement->column_text(1).size();
    }
    aggregate.reset();
    check(aggregate.bind_all(kNow.to_string(), kDecay).has_value(), "bind");
    double total = 0.0;
    while (*aggregate.step()) total += aggregate.column_double(1);
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(total);
  });
}

// Registered ahead of the evaluation, so in a full run the floor generates the workspaces and the
// evaluation reuses them. Generation happens before the timed loop in either case.
BENCHMARK(BM_ReadFloor)->Arg(1'000)->Arg(5'000)->Arg(20'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateResurface)->Arg(1'000)->Arg(5'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

// Takes the nearest rank from a sorted copy: of 10 values, p 0.5 gives the 5th and p 0.95 the
// 10th. Empty input returns NaN before the size is reduced by one. p must be above 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::run_in_bench_dir(argc, argv, g_dir, [](const qv::bench::RatioReporter& reporter) {
    for (const auto& [name, samples] : g_samples) {
      std::printf("%s: p50 %.2f ms, p95 %.2f ms over %zu runs\n", name.c_str(), percentile(samples, 0.5),
                  percentile(samples, 0.95), samples.size());
    }
    // These sizes are printed for information, without a limit. A line is left out when the
    // reporter has no ratio for the pair.
    for (const int concepts : {1'000, 5'000}) {
      if (const auto ratio = reporter.ratio(fmt::format("BM_EvaluateResurface/{}", concepts),
                                            fmt::format("BM_ReadFloor/{}", concepts))) {
        std::printf("evaluation at %d concepts / floor: %.2f\n", concepts, *ratio);
      }
    }
    qv::bench::report_ratio(reporter, "evaluation at 20000 concepts / floor", "BM_EvaluateResurface/20000",
                            "BM_ReadFloor/20000", 3.0);
    // Twenty times the concepts costs 20 times as much if growth is linear, so 25 leaves a quarter
    // on top.
    qv::bench::report_ratio(reporter, "evaluation 20k / 1k", "BM_EvaluateResurface/20000", "BM_EvaluateResurface/1000",
                            25.0);
    // Closes the databases here and not during static destruction after main.
    g_workspaces.clear();
  });
}
