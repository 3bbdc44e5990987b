// Cost of one merge (the canonical page save and the merge transaction) when
// the merged concept has 10, 100 and 1,000 relationships, each to a concept of
// its own. Every relationship is rewritten one by one, so the cost should grow
// about linearly (goal: 1,000 at most 12x 100). Each iteration merges in a
// fresh copy of a generated database, made while the timer is paused.
//
// QV_BENCH_SCALE does not apply: the sizes are the goal's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "maintenance/domain/merge_plan.hpp"
#include "maintenance/infrastructure/file_maintenance_records.hpp"
#include "maintenance/infrastructure/sqlite_merge_store.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace {

namespace maintenance = qv::maintenance;
namespace sqlite = qv::shared::sqlite;
using qv::shared::AppDatabase;
using qv::shared::ConceptId;
using qv::shared::Timestamp;

template <class T>
T value_or_throw(qv::shared::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}
// A non-template overload wins over the template for Result<void>, whose value could not be
// dereferenced and returned.
void value_or_throw(qv::shared::Result<void> result) {
  if (!result) throw std::runtime_error(result.error().message());
}

// fsync acts on the file and not on the descriptor's own writes, so a read-only descriptor opened
// afterwards is enough to flush what copy_file wrote.
void sync_file(const std::filesystem::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0 || ::fsync(descriptor) != 0) throw std::runtime_error("sync " + path.string());
  ::close(descriptor);
}

std::filesystem::path g_dir;
// main fills this before the benchmarks run. The template files are only copied from, so every
// iteration at a size starts with the same bytes.
std::map<int, std::filesystem::path> g_templates;  // by relationship count

const char* const kTypes[] = {"similar_to", "related_to", "contrasts_with", "narrower_than"};

// BM_MergeTransaction copies only the file returned here. All rows must therefore be in it, and
// not in a write-ahead log beside it, once this function has returned.
std::filesystem::path make_template(int relationships) {
  const auto path = g_dir / fmt::format("template-{}.db", relationships);
  auto database = value_or_throw(AppDatabase::initialize(path));
  value_or_throw(database.with_transaction([&](sqlite::Connection& connection) -> qv::shared::Result<void> {
    auto concept_row = *connection.prepare(
        "INSERT INTO concepts (concept_id, name, level, tags, surprise, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, '[\"t\"]', 'Medium', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
    // The id also serves as the name. The statement is reset after each row, so the lambda can be
    // called again at once.
    auto insert_concept = [&](const std::string& id, const char* level) {
      if (!concept_row.bind_all(id, id, level) || !concept_row.execute()) throw std::runtime_error("insert concept");
      concept_row.reset();
    };
    insert_concept("canonical", "Idea");
    insert_concept("merged", "Idea");
    auto relationship = *connection.prepare(
        "INSERT INTO concept_relationships (id, from_id, to_id, relation_type, source_evidence, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, 'generated', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
    for (int i = 0; i < relationships; ++i) {
      const std::string other = fmt::format("other-{:05}", i);
      // The four types take turns, so a count of 100 gives 25 of each. Every narrower_than row
      // needs a Theme at its far end, the rest an Idea.
      const char* type = kTypes[i % 4];
      insert_concept(other, std::string_view(type) == "narrower_than" ? "Theme" : "Idea");
      // narrower_than always starts at the merged concept; the other types put the smaller id
      // first. "merged" sorts before "other-", so with these names every row runs from it, as in
      // "merged--similar_to--other-00000".
      const bool merged_first = std::string_view(type) == "narrower_than" || std::string("merged") < other;
      const std::string from = merged_first ? "merged" : other;
      const std::string to = merged_first ? other : "merged";
      if (!relationship.bind_all(fmt::format("{}--{}--{}", from, type, to), from, to, type) ||
          !relationship.execute()) {
        throw std::runtime_error("insert relationship");
      }
      relationship.reset();
    }
    return {};
  }));
  return path;
}

// The level, tag, surprise and timestamps repeat what make_template inserts, so the plan describes
// both concepts as the database holds them. Change the two together.
maintenance::ConceptMetadataSnapshot snapshot(const char* id) {
  return maintenance::ConceptMetadataSnapshot{value_or_throw(ConceptId::try_new(id)),
                                              id,
                                              qv::knowledge::ConceptLevel::Idea,
                                              std::nullopt,
                                              {"t"},
                                              "Medium",
                                              false,
                                              value_or_throw(Timestamp::parse_rfc3339("2025-01-01T00:00:00Z")),
                                              "2025-01-01T00:00:00+00:00"};
}

// The creation time is fixed and equals that of the database rows; only the body and the update
// time differ between the pages of the plan.
qv::knowledge::StoredConceptWiki page(const char* id, const char* body, Timestamp updated_at) {
  return value_or_throw(qv::knowledge::StoredConceptWiki::try_new_with_level(
      value_or_throw(ConceptId::try_new(id)), id, qv::knowledge::ConceptLevel::Idea, std::nullopt, "Medium", {"t"},
      body, value_or_throw(Timestamp::parse_rfc3339("2025-01-01T00:00:00Z")), updated_at));
}

void BM_MergeTransaction(benchmark::State& state) {
  const int relationships = static_cast<int>(state.range(0));
  const auto workspace = g_dir / fmt::format("workspace-{}", relationships);
  std::filesystem::create_directories(workspace / "wiki");
  const qv::workspace::MarkdownConceptWikiRepository wiki(workspace);
  const qv::workspace::StdAtomicFileWriter writer;
  const maintenance::FileMaintenanceRecords records(workspace, writer);
  const Timestamp applied_at = value_or_throw(Timestamp::parse_rfc3339("2025-06-01T00:00:00Z"));
  const auto before =
      page("canonical", "## Definition\nbefore\n", value_or_throw(Timestamp::parse_rfc3339("2025-01-01T00:00:00Z")));
  const auto merged = page("merged", "## Definition\nmerged\n", applied_at);
  // The merge checks that both pages are still the ones it read.
  const std::string before_hash = value_or_throw(wiki.save(before)).content_hash;
  const std::string merged_hash = value_or_throw(wiki.save(merged)).content_hash;
  // One plan serves all iterations. It holds the canonical page before and after the merge, and
  // the hashes that save returned for the pages on disk, so each iteration has to put the disk
  // back into that state.
  const maintenance::MergePlan plan{value_or_throw(ConceptId::try_new("canonical")),
                                    value_or_throw(ConceptId::try_new("merged")),
                                    snapshot("canonical"),
                                    snapshot("merged"),
                                    before,
                                    page("canonical", "## Definition\nafter the merge\n", applied_at),
                                    merged,
                                    before_hash,
                                    merged_hash,
                                    maintenance::merge_rationale(0.9),
                                    applied_at,
                                    applied_at + std::chrono::seconds(maintenance::kArchiveRetentionSeconds)};
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = workspace / "quorvellin.db";
    // The log and shared-memory files belong to the previous copy. SQLite would take them for
    // those of the new file if they were left beside it. Removing a file that does not exist is
    // not an error.
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    std::filesystem::copy_file(g_templates.at(relationships), path, std::filesystem::copy_options::overwrite_existing);
    // The copy is written back before the timer runs again: otherwise the
    // merge's checkpoint, whose sync flushes the whole file, pays for writing
    // the copy, and only the larger databases reach a checkpoint.
    sync_file(path);
    // Held by pointer so that it can be destroyed further down while the timer is paused.
    auto database = std::make_unique<AppDatabase>(value_or_throw(AppDatabase::initialize(path)));
    const maintenance::SqliteMergeStore store(*database);
    // The previous iteration's merge saved a new canonical page. The old one is written back so
    // that its content matches before_hash again.
    value_or_throw(wiki.save(before));
    state.ResumeTiming();
    // A refused merge would do little work and give a time that means nothing, so anything but
    // Applied ends the run.
    if (value_or_throw(store.apply_merge_plan(plan, wiki, records)) != maintenance::MergeApplyResult::Applied) {
      throw std::runtime_error("merge refused");
    }
    state.PauseTiming();
    // Closing the database is kept out of the measured time. The store still refers to it, so
    // nothing may use the store after this line.
    database.reset();
    // The next iteration begins with PauseTiming, which expects a running timer.
    state.ResumeTiming();
  }
  state.counters["relationships"] = relationships;
}
// Iterations and repetitions both become part of the name, as in
// "BM_MergeTransaction/100/iterations:5/repeats:3". The look-ups in main spell them out and must
// change with them.
BENCHMARK(BM_MergeTransaction)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto made = qv::bench::make_bench_dir();
  if (!made) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = *made;
  int status = 0;
  try {
    // Inserting the rows is done once per size, before any benchmark starts; an iteration then
    // pays only for a file copy, with the timer paused.
    for (const int count : {10, 100, 1000}) g_templates.emplace(count, make_template(count));
    qv::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    qv::bench::report_ratio(reporter, "merge with 1,000 / 100 relationships",
                            "BM_MergeTransaction/1000/iterations:5/repeats:3",
                            "BM_MergeTransaction/100/iterations:5/repeats:3", 12.0);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    status = 1;
  }
  std::filesystem::remove_all(g_dir);
  return status;
}
