// The start-up reconciliation of a workspace of 5,000 notes in 50 folders and
// 500 wiki pages (times QV_BENCH_SCALE), beside the floor of listing and
// reading every one of those files, with the ratios printed at the end:
//   - "unchanged": every fingerprint matches the snapshot, so no file is opened;
//   - "without state file": the snapshot lost, so every file is parsed again
//     (the rows are already there and are not rewritten);
//   - the parts of an unchanged start: reading the state file, each step alone.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "sync/application/startup_reconciliation.hpp"
#include "sync/infrastructure/startup_snapshot_file.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"
#include "workspace/infrastructure/markdown_frontmatter_codec.hpp"
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace {

namespace fs = std::filesystem;
using qv::shared::Timestamp;

// Handed to run_in_bench_dir in main and read by the BenchWorkspace constructor. A workspace built
// as a global object would run before main and see an empty path.
fs::path g_dir;

// Unwraps a Result or throws its message, so a failed set-up step stops the run instead of leaving
// a half-made workspace to be measured. The Result is taken by value and its content moved out.
// For Result<void> the constexpr branch is dropped and the call is just a check.
template <class T>
T value_or_throw(qv::shared::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Rounds to the nearest whole number and never goes below 1, so that a tiny scale still leaves
// something to reconcile. Scale 0.1 turns 5,000 into 500; scale 0.0005 turns 500 into 0.25, which
// rounds to 0 and is raised to 1.
int scaled(int count) {
  return std::max(1, static_cast<int>(std::lround(count * qv::bench::bench_scale())));
}

// The generated workspace with the repositories the reconciliation works on. Members are
// initialised in the order they are declared, and the later ones are built from the earlier:
// layout from root, database from layout, data_sources and concepts from database. Keep that order
// when adding or moving a member.
struct BenchWorkspace {
  BenchWorkspace()
      : root(g_dir / "workspace"),
        layout(value_or_throw(qv::workspace::WorkspaceLayout::create(root))),
        database(value_or_throw(qv::shared::AppDatabase::initialize(layout.database_file()))),
        journal(root),
        imported(root),
        snapshots(root),
        wiki(root),
        data_sources(database),
        concepts(database) {
    const Timestamp at = Timestamp::now();
    const std::string body(600, 'x');
    // The remainder picks the folder and the full index names the file, so no two notes share a
    // path: index 73 becomes notes/f23/n73.md. With fewer than 50 notes there are as many folders
    // as notes.
    for (int index = 0; index < scaled(5'000); ++index) {
      auto entry = value_or_throw(qv::ingest::StoredJournalEntry::try_new_with_policy_state(
          qv::shared::SourceId::new_random(), fmt::format("Note {}", index), body + "\n",
          qv::ingest::PipelinePolicyState::Inherit, qv::ingest::PipelinePolicy::Normal, at, at));
      value_or_throw(journal.save_at(entry, fmt::format("notes/f{}/n{}.md", index % 50, index)));
    }
    for (int index = 0; index < scaled(500); ++index) {
      auto page = value_or_throw(qv::knowledge::StoredConceptWiki::try_new_with_level(
          value_or_throw(qv::shared::ConceptId::try_new(fmt::format("concept-{}", index))),
          fmt::format("Concept {}", index), qv::knowledge::ConceptLevel::Idea, std::nullopt, "medium", {"tag"},
          body + "\n", at, at));
      value_or_throw(wiki.save(page));
    }
    // The first run makes the rows and the snapshot.
    value_or_throw(reconcile());
  }

  // The order follows the fields of StartupReconciliationPorts. data_sources appears twice because
  // the one SQLite repository fills two neighbouring ports.
  qv::sync::StartupReconciliationPorts ports() const {
    return qv::sync::StartupReconciliationPorts{codec,        journal,      imported, snapshots, wiki,
                                                data_sources, data_sources, concepts, writer};
  }
  // Runs the whole reconciliation with a new snapshot store over the same layout and writer, so
  // what one call passes on to the next lies in the files and the database. Being const, it can be
  // called through the const reference the benchmarks hold.
  qv::shared::Result<qv::sync::StartupReconciliationReport> reconcile() const {
    return qv::sync::reconcile_workspace_startup(layout, ports(), qv::sync::FileStartupSnapshotStore(layout, writer));
  }

  fs::path root;
  qv::workspace::WorkspaceLayout layout;
  qv::shared::AppDatabase database;
  qv::workspace::MarkdownFrontmatterCodec codec;
  qv::workspace::MarkdownJournalEntryRepository journal;
  qv::workspace::MarkdownImportedFileRepository imported;
  qv::workspace::MarkdownWebSnapshotRepository snapshots;
  qv::workspace::MarkdownConceptWikiRepository wiki;
  qv::ingest::SqliteDataSourceRepository data_sources;
  qv::knowledge::SqliteConceptMetadataRepository concepts;
  qv::workspace::StdAtomicFileWriter writer;
};

// Built on the first call and then shared by all the benchmarks here. They call it before their
// timing loop, so generating the files and the first reconciliation are not measured. As the state
// is shared, a benchmark must leave the notes and pages as it found them, or the later ones
// measure something else.
BenchWorkspace& workspace() {
  static BenchWorkspace instance;
  return instance;
}

// The floor: list both folders and read every Markdown file once.
void BM_ReadEveryFileFloor(benchmark::State& state) {
  const BenchWorkspace& bench = workspace();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const fs::path& folder : {bench.layout.notes_dir(), bench.layout.wiki_dir()}) {
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Folders and files of other types are skipped, so the byte count covers Markdown alone.
        if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
        const auto content = qv::shared::read_file_bytes(entry.path());
        if (!content) throw std::runtime_error(content.error().message());
        bytes += content->size();
      }
    }
    // Using the sum keeps the compiler from dropping the work that leads to it.
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadEveryFileFloor)->Unit(benchmark::kMillisecond);

// Relies on the constructor's first reconciliation having stored the rows and the snapshot.
void BM_StartupReconciliationUnchanged(benchmark::State& state) {
  const BenchWorkspace& bench = workspace();
  for (auto _ : state) {
    auto report = value_or_throw(bench.reconcile());
    // A note reported as updated or added means the run did more than compare fingerprints. Its
    // time would then not be that of an unchanged start, so the benchmark stops.
    if (!report.updated_notes.empty() || !report.added_notes.empty()) throw std::runtime_error("rows changed");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_StartupReconciliationUnchanged)->Unit(benchmark::kMillisecond);

// The parts of an unchanged start: reading the snapshot, and each step with the snapshot already read.
void BM_SnapshotRead(benchmark::State& state) {
  const BenchWorkspace& bench = workspace();
  for (auto _ : state) benchmark::DoNotOptimize(qv::sync::read_startup_reconciliation_snapshot(bench.layout));
}
BENCHMARK(BM_SnapshotRead)->Unit(benchmark::kMillisecond);

void BM_NoteStepUnchanged(benchmark::State& state) {
  const BenchWorkspace& bench = workspace();
  // Read once, ahead of the loop, so that the cost of loading the state file stays out of this
  // figure; BM_SnapshotRead measures it by itself.
  const auto previous = qv::sync::read_startup_reconciliation_snapshot(bench.layout);
  for (auto _ : state) {
    // A new report for each iteration keeps entries from piling up across iterations.
    qv::sync::StartupReconciliationReport report;
    benchmark::DoNotOptimize(
        value_or_throw(qv::sync::reconcile_note_sources(bench.layout, previous, bench.ports(), report)));
  }
}
BENCHMARK(BM_NoteStepUnchanged)->Unit(benchmark::kMillisecond);

// The counterpart of BM_NoteStepUnchanged for the wiki pages, with the snapshot again loaded
// before timing starts.
void BM_ConceptStepUnchanged(benchmark::State& state) {
  const BenchWorkspace& bench = workspace();
  const auto previous = qv::sync::read_startup_reconciliation_snapshot(bench.layout);
  for (auto _ : state) {
    qv::sync::StartupReconciliationReport report;
    benchmark::DoNotOptimize(
        value_or_throw(qv::sync::reconcile_concept_sources(bench.layout, previous, bench.ports(), report)));
  }
}
BENCHMARK(BM_ConceptStepUnchanged)->Unit(benchmark::kMillisecond);

void BM_StartupReconciliationWithoutStateFile(benchmark::State& state) {
  const BenchWorkspace& bench = workspace();
  for (auto _ : state) {
    state.PauseTiming();
    // Removed before each timed run, because a reconciliation leaves a snapshot behind and the
    // next iteration would otherwise find it. The timer is paused so that the deletion does not
    // count.
    fs::remove(bench.layout.startup_reconciliation_state_file());
    state.ResumeTiming();
    benchmark::DoNotOptimize(value_or_throw(bench.reconcile()));
  }
}
// The fixed count becomes part of the benchmark's reported name, as "/iterations:3". The ratios in
// main look it up under that full name, so change both together.
BENCHMARK(BM_StartupReconciliationWithoutStateFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The callback finds its measurements by benchmark name, given as plain strings: the compiler does
// not notice when a renamed function no longer matches. The names stand in the order of the label,
// numerator first.
int main(int argc, char** argv) {
  return qv::bench::run_in_bench_dir(argc, argv, g_dir, [](qv::bench::RatioReporter& reporter) {
    // Trusting the fingerprints spares parsing every file; what remains of an
    // ordinary start is mostly reading the state file, whose JSON is larger
    // than the notes themselves.
    qv::bench::report_ratio(reporter, "start-up reconciliation, unchanged workspace / without its state file",
                            "BM_StartupReconciliationUnchanged",
                            "BM_StartupReconciliationWithoutStateFile/iterations:3", 0.75);
    qv::bench::report_ratio(reporter, "start-up reconciliation, unchanged workspace / reading every file",
                            "BM_StartupReconciliationUnchanged", "BM_ReadEveryFileFloor", 10.0);
    qv::bench::report_ratio(reporter, "note step of an unchanged workspace / reading every file",
                            "BM_NoteStepUnchanged", "BM_ReadEveryFileFloor", 3.0);
    qv::bench::report_ratio(reporter, "start-up reconciliation without its state file / reading every file",
                            "BM_StartupReconciliationWithoutStateFile/iterations:3", "BM_ReadEveryFileFloor", 20.0);
  });
}
