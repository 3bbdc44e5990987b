// Costs of the imports and of the data-source look-ups, each beside the floor
// it is measured against, with the ratios printed at the end:
//   - importing a directory of 1,000 Markdown files of about 4 KB (notes,
//     records and the notes-tree rescan) beside writing the same 1,000 files
//     with the atomic writer alone;
//   - the note listing (limit 50) at 5k and 50k sources, unfiltered and with a
//     query text;
//   - 10k find_by_file_path calls through the repository (one pooled
//     connection per call) beside the same prepared statement on one connection.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "ingest/application/import_directory.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "notes/application/notes_tree_runtime_cache.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace {

namespace fs = std::filesystem;
using qv::shared::AppDatabase;
namespace ingest = qv::ingest;
namespace sqlite = qv::shared::sqlite;

constexpr int kImportFiles = 1'000;
constexpr int kLookups = 10'000;

// main sets this once the temporary directory exists, so nothing may build a path from it at
// static initialisation. Everything the benchmarks write goes below it, and a single remove_all at
// the end clears it.
fs::path g_dir;

// The constexpr branch drops the return statement for Result<void>, so the same helper unwraps
// results with and without a value. The exception ends the whole run through the handler in main.
template <class T>
T value_or_throw(qv::shared::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

std::string file_text(int index) {
  std::string text = fmt::format("# Note {}\n\n", index);
  while (text.size() < 4'000) text += fmt::format("Line {} of note {} with some words to read.\n", text.size(), index);
  return text;
}

// 1,000 files in 10 folders of 100.
fs::path import_source() {
  const fs::path source = g_dir / "source" / "Docs";
  // The tree is written once per process and then reused. Importing must therefore leave the
  // source as it was, or later iterations would read something else.
  if (fs::exists(source)) return source;
  for (int index = 0; index < kImportFiles; ++index) {
    // Integer division picks the folder: note 0 to note 99 go to folder0, and note 742 goes to
    // folder7.
    const fs::path path = source / fmt::format("folder{}", index / 100) / fmt::format("note{}.md", index);
    fs::create_directories(path.parent_path());
    std::FILE* file = std::fopen(path.c_str(), "wb");
    const std::string text = file_text(index);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  return source;
}

// One counter serves every prefix, so a number is not repeated even between names, as in
// "workspace-2" followed by "floor-3". The directories stay until main removes g_dir, so earlier
// iterations' files remain on disk during later ones.
fs::path fresh_directory(std::string_view name) {
  static int counter = 0;
  const fs::path path = g_dir / fmt::format("{}-{}", name, counter++);
  fs::create_directories(path);
  return path;
}

void BM_ImportDirectory(benchmark::State& state) {
  // Built before the loop, so writing the source files is not part of the measured time.
  const fs::path source = import_source();
  for (auto _ : state) {
    // Each iteration gets an empty workspace and a new database, made while the timer is paused.
    // Importing into the workspace of the previous iteration would measure a database and a notes
    // tree that already hold these files.
    state.PauseTiming();
    const fs::path workspace = fresh_directory("workspace");
    fs::create_directories(workspace / "notes");
    auto database = value_or_throw(AppDatabase::initialize(workspace / ".system" / "quorvellin.db"));
    const auto layout = value_or_throw(qv::workspace::WorkspaceLayout::create(workspace));
    // The cache is built over the still empty notes folder. The timed rebuild below is then the
    // scan that meets the 1,000 imported notes.
    auto cache = value_or_throw(qv::notes::NotesTreeRuntimeCache::build(layout));
    state.ResumeTiming();
    const qv::workspace::MarkdownImportedFileRepository files(workspace);
    const ingest::SqliteDataSourceRepository data_sources(database);
    auto ids = value_or_throw(ingest::import_directory_to_folder_with_pipeline_policy(
        source.string(), std::nullopt, files, data_sources, ingest::PipelinePolicy::Normal));
    value_or_throw(cache.rebuild(layout));
    benchmark::DoNotOptimize(ids);
  }
}
// The fixed count becomes part of the benchmark's name, "BM_ImportDirectory/iterations:3", which
// main uses to look up the time. Change both together.
BENCHMARK(BM_ImportDirectory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AtomicWriterFloor(benchmark::State& state) {
  std::vector<std::string> texts;
  // The texts are made up front, so the timed loop holds only directory creation and the writes.
  // They come from the same file_text as the import's source, which keeps the byte counts equal on
  // both sides of the ratio.
  for (int index = 0; index < kImportFiles; ++index) texts.push_back(file_text(index));
  const qv::workspace::StdAtomicFileWriter writer;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path target = fresh_directory("floor");
    state.ResumeTiming();
    for (int index = 0; index < kImportFiles; ++index) {
      const fs::path path =
          target / "notes" / "Docs" / fmt::format("folder{}", index / 100) / fmt::format("note{}.md", index);
      // Called for every file although only every hundredth needs a new folder; the repeated
      // checks count towards the floor.
      fs::create_directories(path.parent_path());
      value_or_throw(writer.write_bytes(path, texts[static_cast<std::size_t>(index)]));
    }
  }
}
BENCHMARK(BM_AtomicWriterFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

// One database per size, filled once: journal entries in 100 folders.
const AppDatabase& listing_database(int sources) {
  // The library calls a benchmark function several times while it settles on an iteration count,
  // and several benchmarks share a size, so the filled databases are kept here. References handed
  // out stay valid when another size is added, because std::map does not move its elements.
  static std::map<int, AppDatabase> databases;
  auto found = databases.find(sources);
  if (found != databases.end()) return found->second;
  auto database = value_or_throw(AppDatabase::initialize(fresh_directory("listing") / "quorvellin.db"));
  // All rows go in under one transaction. Committing each of the 50,000 inserts on its own would
  // make the preparation far slower. The records are saved through the connection passed in, which
  // keeps them inside that transaction.
  value_or_throw(database.with_transaction([&](sqlite::Connection& connection) -> qv::shared::Result<void> {
    for (int index = 0; index < sources; ++index) {
      ingest::DataSourceRecord record;
      record.source_id = qv::shared::SourceId::new_random();
      record.source_type = ingest::DataSourceType::JournalEntry;
      record.content_hash = "hash";
      // The folder follows from the index, so entry 2342 is "notes/folder42/note2342.md". The
      // look-up benchmarks rebuild paths by the same rule and miss rows if the two drift apart.
      record.file_path = fmt::format("notes/folder{}/note{}.md", index % 100, index);
      record.title = fmt::format("Entry number {} about topic {}", index, index % 977);
      record.char_count = 4000;
      // Each entry is one second newer than the one before, so no two share a timestamp and the
      // newest entries are those with the highest index.
      record.created_at = qv::shared::Timestamp::from_unix_seconds(1'700'000'000 + index);
      record.updated_at = record.created_at;
      QV_TRY(ingest::save_with_connection(connection, record));
    }
    return {};
  }));
  return databases.emplace(sources, std::move(database)).first->second;
}

// The query is taken by value because the limit is set here, the same for every listing. The
// database is fetched before the loop, so filling it on first use is not timed.
void run_listing(benchmark::State& state, ingest::NoteBackedDataSourceQuery query) {
  const auto& database = listing_database(static_cast<int>(state.range(0)));
  const ingest::SqliteDataSourceRepository repository(database);
  query.limit = 50;
  for (auto _ : state) {
    auto items = value_or_throw(repository.list_note_backed_summaries(query));
    benchmark::DoNotOptimize(items);
  }
}

void BM_ListNotes(benchmark::State& state) {
  run_listing(state, {});
}
BENCHMARK(BM_ListNotes)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMicrosecond);

void BM_ListNotesInFolder(benchmark::State& state) {
  ingest::NoteBackedDataSourceQuery query;
  // Entries 7, 107, 207 and so on lie in this folder: 50 of 5,000 or 500 of 50,000. The smaller
  // size thus has just enough of them to fill the limit.
  query.folder_path = "notes/folder7";
  run_listing(state, std::move(query));
}
BENCHMARK(BM_ListNotesInFolder)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMicrosecond);

// The first rows of the sidebar: the newest notes below the notes root.
void BM_ListNotesBelowRoot(benchmark::State& state) {
  ingest::NoteBackedDataSourceQuery query;
  query.folder_path = "notes";
  run_listing(state, std::move(query));
}
BENCHMARK(BM_ListNotesBelowRoot)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMicrosecond);

void BM_ListNotesWithQuery(benchmark::State& state) {
  ingest::NoteBackedDataSourceQuery query;
  // The titles spell it "topic 42", so the query differs from them in case. Topics repeat every
  // 977 entries: 42, 1019 and 1996 are the first three with exactly that number.
  query.query = "TOPIC 42";
  run_listing(state, std::move(query));
}
BENCHMARK(BM_ListNotesWithQuery)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMicrosecond);

void BM_FindByFilePathRepository(benchmark::State& state) {
  const auto& database = listing_database(5'000);
  const ingest::SqliteDataSourceRepository repository(database);
  for (auto _ : state) {
    for (int index = 0; index < kLookups; ++index) {
      // 100 divides 5,000, so folder and note always agree with a stored entry: look-up 7,342 asks
      // for folder42 and note2342, which exists. The 10,000 look-ups go through the 5,000 paths
      // twice.
      auto found = value_or_throw(
          repository.find_by_file_path(fmt::format("notes/folder{}/note{}.md", index % 100, index % 5'000)));
      benchmark::DoNotOptimize(found);
    }
  }
}
BENCHMARK(BM_FindByFilePathRepository)->Unit(benchmark::kMillisecond);

void BM_FindByFilePathOneConnection(benchmark::State& state) {
  const auto& database = listing_database(5'000);
  auto connection = value_or_throw(AppDatabase::open_connection(database.path()));
  // Prepared once, outside the timed loop. What remains per look-up is the reset, the bind, the
  // step and the reading of columns, which is the floor for the repository's look-up.
  auto statement = connection
                       .prepare(
                           "SELECT source_id, source_type, pipeline_policy_state, content_hash, "
                           "last_processed_hash, pipeline_policy, last_processed_at, file_path, original_path, "
                           "url, title, char_count, last_checked_at, is_directory, created_at, updated_at, "
                           "deleted_at FROM data_sources WHERE file_path = ?1 AND deleted_at IS NULL")
                       .value();
  for (auto _ : state) {
    for (int index = 0; index < kLookups; ++index) {
      // SQLite refuses to bind to a statement that has been stepped and not reset, so this comes
      // before the bind in every round.
      statement.reset();
      const std::string path = fmt::format("notes/folder{}/note{}.md", index % 100, index % 5'000);
      if (!statement.bind(1, path)) throw std::runtime_error("bind failed");
      auto row = statement.step();
      // Two failures are caught here: an error from the step, and a step that finds no row. A miss
      // would be cheaper than a hit and make the floor look too low.
      if (!row || !*row) throw std::runtime_error("row missing");
      std::string id = statement.column_text(0);
      std::string title = statement.column_text(10);
      benchmark::DoNotOptimize(id);
      benchmark::DoNotOptimize(title);
    }
  }
}
BENCHMARK(BM_FindByFilePathOneConnection)->Unit(benchmark::kMillisecond);

using qv::bench::RatioReporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string pattern = (fs::temp_directory_path() / "qv-imports-bench-XXXXXX").string();
  // mkdtemp replaces the six X characters in the string's own buffer, so the pattern must be
  // writable and holds the real path only after the call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = pattern;
  int status = 0;
  try {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    qv::bench::report_ratio(reporter, "import_directory of 1,000 files / atomic writer alone",
                            "BM_ImportDirectory/iterations:3", "BM_AtomicWriterFloor/iterations:3", 2.0);
    // The limit is the same at both sizes, so the unfiltered listing is held to 2x. The folder and
    // query listings are given 12x, which leaves room for linear growth over ten times the rows.
    qv::bench::report_ratio(reporter, "list_notes unfiltered, 50k / 5k", "BM_ListNotes/50000", "BM_ListNotes/5000",
                            2.0);
    qv::bench::report_ratio(reporter, "list_notes in a folder, 50k / 5k", "BM_ListNotesInFolder/50000",
                            "BM_ListNotesInFolder/5000", 12.0);
    qv::bench::report_ratio(reporter, "list_notes with a query, 50k / 5k", "BM_ListNotesWithQuery/50000",
                            "BM_ListNotesWithQuery/5000", 12.0);
    qv::bench::report_ratio(reporter, "10k find_by_file_path, repository / one prepared statement",
                            "BM_FindByFilePathRepository", "BM_FindByFilePathOneConnection", 1.5);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    status = 1;
  }
  std::error_code ignored;
  // The error_code overload keeps a failed clean-up from throwing, and the exit status still tells
  // only how the benchmarks went.
  fs::remove_all(g_dir, ignored);
  benchmark::Shutdown();
  return status;
}
