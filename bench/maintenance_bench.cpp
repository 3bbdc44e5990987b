// Costs of the relationship cleanup beside its floor, one scan of the active
// narrower_than edges, with the ratios printed at the end (goal: at most 3x):
//   - a tree of 10k concepts (100 Themes, Ideas under a Theme or an earlier
//     Idea, every twentieth Idea with a second parent);
//   - a layered graph of 5 layers of 20 Ideas with every edge between
//     neighbouring layers (1,600 edges, 160,000 paths from the first layer).
// Each run reports the peak of the program's heap and of SQLite's memory while
// it ran. The program also prints the size of the level-judgement prompt at
// 1k, 5k and 20k concepts, as one prompt and as the largest batch sent.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "maintenance/application/level_cleanup.hpp"
#include "maintenance/infrastructure/level_judgement_provider.hpp"
#include "maintenance/infrastructure/relationship_cleanup.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace {

// Bytes currently held through operator new, and the highest value since PeakMemory last reset it.
// They are atomic because any thread may allocate. SQLite allocates through its own C allocator,
// so its memory is measured separately.
std::atomic<std::size_t> g_heap_now{0};
std::atomic<std::size_t> g_heap_peak{0};

// Counts the block's real size, which can exceed the request; operator delete asks for the same
// figure, so the two cancel out. fetch_add returns the old total, hence the second addition. This
// runs inside operator new and must not allocate through it.
void note_allocation(void* pointer) {
  if (pointer == nullptr) return;
  const std::size_t now = g_heap_now.fetch_add(malloc_usable_size(pointer)) + malloc_usable_size(pointer);
  std::size_t peak = g_heap_peak.load();
  // A failed exchange loads the current peak into the local variable. The loop therefore ends once
  // this total is stored or another thread has stored one at least as high.
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  // malloc(0) may return null, which would look like running out of memory, so a request for
  // nothing takes one byte.
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  note_allocation(pointer);
  return pointer;
}
void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  // The size has to be read before the block is freed; afterwards the pointer may no longer be
  // passed to malloc_usable_size.
  g_heap_now.fetch_sub(malloc_usable_size(pointer));
  std::free(pointer);
}
// The size given is what the caller asked for, not what was counted, so it is ignored and the
// other overload looks up the real one.
void operator delete(void* pointer, std::size_t) noexcept {
  operator delete(pointer);
}

namespace {

namespace fs = std::filesystem;
using qv::shared::AppDatabase;

// Empty until run_in_bench_dir has been given it. The databases below are function-local statics
// for that reason: they are built on first use, when the path is known.
fs::path g_dir;

template <class T>
T value_or_throw(qv::shared::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

void execute(const AppDatabase& database, const std::string& sql) {
  auto connection = value_or_throw(database.connection());
  if (auto done = connection->execute_batch(sql); !done) throw std::runtime_error(done.error().message);
}

// The id doubles as the name and goes into the SQL between single quotes without escaping, so it
// must not contain one. The ids generated below are letters, digits and hyphens.
std::string concept_row(const std::string& id, const char* level) {
  return fmt::format(
      "INSERT INTO concepts (concept_id, name, level, created_at, updated_at) VALUES ('{0}', '{0}', "
      "'{1}', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');",
      id, level);
}
std::string narrower_row(const std::string& from, const std::string& to) {
  return fmt::format(
      "INSERT INTO concept_relationships (id, from_id, to_id, relation_type, created_at, updated_at) "
      "VALUES ('{0}--narrower_than--{1}', '{0}', '{1}', 'narrower_than', "
      "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');",
      from, to);
}

// Built on the first call and then shared, so the scan and the cleanup read the same rows and
// their ratio compares like with like.
const AppDatabase& tree_database() {
  static const AppDatabase database = [] {
    auto db = value_or_throw(AppDatabase::initialize(g_dir / "tree/quorvellin.db"));
    std::string sql = "BEGIN;";
    const int size = static_cast<int>(10'000 * qv::bench::bench_scale());
    // Themes are inserted first, and each Idea before its own edges, so both ends of an edge exist
    // when its row goes in.
    for (int t = 0; t < 100; ++t) sql += concept_row(fmt::format("theme-{}", t), "Theme");
    for (int i = 0; i < size - 100; ++i) {
      const std::string id = fmt::format("idea-{}", i);
      sql += concept_row(id, "Idea");
      sql += narrower_row(id, i < 400 ? fmt::format("theme-{}", i % 100) : fmt::format("idea-{}", (i * 7919) % i));
      // From Idea 400 on, every twentieth also goes under a Theme: 420 gets theme-20. The cleanup
      // therefore meets concepts with more than one parent.
      if (i >= 400 && i % 20 == 0) sql += narrower_row(id, fmt::format("theme-{}", i % 100));
    }
    // The whole graph is one batch inside one transaction, so SQLite commits once instead of after
    // each insert.
    execute(db, sql + "COMMIT;");
    return db;
  }();
  return database;
}

// Few edges but very many paths: four steps with 20 choices each give 20 x 20 x 20 x 20 = 160,000
// paths from a single concept of layer 0. Work that grows with paths instead of edges shows up
// here and not in the tree. Edges run only to the next layer, so there is no cycle.
const AppDatabase& layered_database() {
  static const AppDatabase database = [] {
    auto db = value_or_throw(AppDatabase::initialize(g_dir / "layered/quorvellin.db"));
    std::string sql = "BEGIN;";
    for (int layer = 0; layer < 5; ++layer) {
      for (int n = 0; n < 20; ++n) sql += concept_row(fmt::format("l{}-{}", layer, n), "Idea");
    }
    for (int layer = 0; layer < 4; ++layer) {
      for (int from = 0; from < 20; ++from) {
        for (int to = 0; to < 20; ++to) {
          sql += narrower_row(fmt::format("l{}-{}", layer, from), fmt::format("l{}-{}", layer + 1, to));
        }
      }
    }
    execute(db, sql + "COMMIT;");
    return db;
  }();
  return database;
}

const AppDatabase& graph(std::int64_t which) {
  return which == 0 ? tree_database() : layered_database();
}

// Resets both peaks when it is made and writes the counters when it goes out of scope. Create it
// after graph(), or building the database would count towards the peak. The marks are global, so
// two of these must not be alive at once.
struct PeakMemory {
  explicit PeakMemory(benchmark::State& state) : state_(state), heap_base_(g_heap_now.load()) {
    g_heap_peak.store(heap_base_);
    // The argument 1 sets SQLite's mark back to the memory in use now; the 0 in the destructor
    // reads it without a reset.
    sqlite3_memory_highwater(1);
  }
  ~PeakMemory() {
    // The heap figure is the growth over the starting level. The peak starts at that level and is
    // only raised, so the unsigned subtraction cannot wrap. The SQLite figure is absolute and
    // includes what was already in use.
    state_.counters["peak_heap_kb"] = static_cast<double>(g_heap_peak.load() - heap_base_) / 1024.0;
    state_.counters["peak_sqlite_kb"] = static_cast<double>(sqlite3_memory_highwater(0)) / 1024.0;
  }
  benchmark::State& state_;
  std::size_t heap_base_;
};

// The floor: one read of every active narrower_than edge with both its ends.
void BM_ActiveEdgeScan(benchmark::State& state) {
  const AppDatabase& database = graph(state.range(0));
  PeakMemory peak(state);
  for (auto _ : state) {
    auto connection = value_or_throw(database.connection());
    // Rows drop out when either end is deleted, is an alias or has been merged away. The printf
    // column pads the confidence with zeros so that text order follows numeric order: a missing
    // confidence counts as 1.0 and gives "00001.000000:" and the edge's id.
    auto statement = connection->prepare(
        "SELECT r.id, r.from_id, r.to_id, printf('%012.6f:%s', COALESCE(r.confidence, 1.0), r.id) "
        "FROM concept_relationships r "
        "JOIN concepts f ON f.concept_id = r.from_id AND f.deleted_at IS NULL "
        "JOIN concepts t ON t.concept_id = r.to_id AND t.deleted_at IS NULL "
        "WHERE r.relation_type = 'narrower_than' "
        "AND NOT EXISTS (SELECT 1 FROM concept_aliases a WHERE a.alias_id = r.from_id OR a.alias_id = r.to_id) "
        "AND NOT EXISTS (SELECT 1 FROM concept_merge_history h WHERE h.merged_id = r.from_id OR h.merged_id = "
        "r.to_id)");
    if (!statement) throw std::runtime_error(statement.error().message);
    std::size_t bytes = 0;
    while (statement->step().value()) {
      // Adding up the lengths makes the loop fetch all four columns of every row, and
      // DoNotOptimize keeps the sum from being dropped.
      bytes += statement->column_text_view(0).size() + statement->column_text_view(1).size() +
               statement->column_text_view(2).size() + statement->column_text_view(3).size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ActiveEdgeScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RelationshipCleanup(benchmark::State& state) {
  const AppDatabase& database = graph(state.range(0));
  PeakMemory peak(state);
  for (auto _ : state) {
    auto outcome = value_or_throw(qv::maintenance::cleanup_relationships(database));
    // All iterations share one database. A cleanup that deleted edges would leave the next
    // iteration, and the edge scan, a different graph, so that ends the run.
    if (outcome.relationships_removed != 0) throw std::runtime_error("the benchmark graphs have nothing to delete");
  }
}
BENCHMARK(BM_RelationshipCleanup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void print_prompt_sizes() {
  for (const std::size_t count : {1'000, 5'000, 20'000}) {
    qv::maintenance::LevelJudgementRequest request{"## Level Judgment Policy\nThemes are broad shelves.", {}};
    for (std::size_t i = 0; i < count; ++i) {
      request.concepts.push_back(qv::maintenance::LevelJudgementConcept{
          qv::shared::ConceptId::try_new(fmt::format("concept-{}", i)).value(),
          qv::knowledge::ConceptLevel::Idea,
          "A description of about eighty characters, as concept extraction usually writes.",
          {"topic", "area"}});
    }
    // Measured before the erase below, because the same request is then cut down to one batch.
    const std::size_t whole = qv::maintenance::level_judgement_prompt(request, qv::llm::LlmLocale::En).size();
    // The minimum keeps the iterator inside the vector when there are fewer concepts than a batch
    // holds; nothing is erased then.
    request.concepts.erase(request.concepts.begin() +
                               static_cast<std::ptrdiff_t>(std::min(count, qv::maintenance::kLevelJudgementBatchSize)),
                           request.concepts.end());
    const std::size_t batch = qv::maintenance::level_judgement_prompt(request, qv::llm::LlmLocale::En).size();
    std::printf("level judgement prompt, %zu concepts: %zu bytes as one prompt, %zu bytes per batch of %zu\n", count,
                whole, batch, request.concepts.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::run_in_bench_dir(argc, argv, g_dir, [](qv::bench::RatioReporter& reporter) {
    using qv::bench::report_ratio;
    // The suffix is the benchmark argument that graph() takes, 0 for the tree and 1 for the
    // layers, so each cleanup is divided by the scan of its own graph.
    report_ratio(reporter, "relationship cleanup, 10k-concept tree / edge scan", "BM_RelationshipCleanup/0",
                 "BM_ActiveEdgeScan/0", 3.0);
    report_ratio(reporter, "relationship cleanup, 5x20 layered graph / edge scan", "BM_RelationshipCleanup/1",
                 "BM_ActiveEdgeScan/1", 3.0);
    print_prompt_sizes();
  });
}
