// Costs of the folder operations and of the notes tree, each beside its floor
// or its own smaller size, with the ratios printed at the end:
//   - "rename_folder" and "move_folder" of a folder of 1,000 notes beside the
//     floor: renaming the directory plus the same row updates in one
//     transaction on one connection (and the same at 100 notes, for growth);
//   - "set_note_folder_policy" on "notes" with 1k and 10k inheriting notes;
//   - "delete_folder" of 100 and 1,000 notes, with the growth of the peak
//     resident set;
//   - "list_notes_tree" with 100 folders and 5 policies, and 1,000 and 50.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "ingest/domain/data_source_merge.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "ingest/infrastructure/sqlite_note_record_store.hpp"
#include "notes/application/folder_deletion.hpp"
#include "notes/application/folder_operations.hpp"
#include "notes/application/folder_policies.hpp"
#include "notes/application/notes_tree_runtime_cache.hpp"
#include "notes/commands/note_commands.hpp"
#include "notes/infrastructure/std_note_directory_organizer.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"
#include "workspace/infrastructure/std_directory_tree_remover.hpp"

namespace {

namespace fs = std::filesystem;
namespace ingest = qv::ingest;
using qv::shared::AppDatabase;
using qv::shared::Timestamp;

// Parent of every workspace root. It is empty until main hands it to run_in_bench_dir, so
// workspaces are built inside the benchmark bodies and not as globals.
fs::path g_dir;

// Turns a failed Result into an exception, so a failed operation ends the run instead of being
// timed as a fast one. A Result of void has no value to move out, which is why the return sits
// behind if constexpr.
template <class T>
T value_or_throw(qv::shared::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// One workspace with its database, cache and the services of the operations.
struct BenchWorkspace {
  // Members are built in the order of their declaration, whatever the order written here: root and
  // layout first, then the database that the two stores take, then writer and remover for the
  // organizer, and the cache last.
  explicit BenchWorkspace(const std::string& name)
      : root(g_dir / name),
        layout(value_or_throw(qv::workspace::WorkspaceLayout::create(root))),
        database(value_or_throw(AppDatabase::initialize(root / ".system/quorvellin.db"))),
        sources(database),
        records(database),
        organizer(root, writer, remover),
        cache(value_or_throw(qv::notes::NotesTreeRuntimeCache::build(layout))) {
    // The cache is already built when this directory is made. Anything added to the tree
    // afterwards reaches the cache through add_notes or an explicit rebuild.
    fs::create_directories(root / "notes");
  }

  // Bundles the workspace's own members for one operation. The cache is not part of the bundle and
  // goes to each operation as a separate argument.
  qv::notes::NoteOperationServices services() const {
    return qv::notes::NoteOperationServices{layout, organizer, sources, records, writer};
  }

  // Notes with rows; with_files false writes only the rows.
  void add_notes(const std::string& folder, int count, bool with_files) {
    const Timestamp at = Timestamp::now();
    const qv::workspace::MarkdownJournalEntryRepository journal(root);
    // All rows go into one transaction, so filling a large folder pays for one commit. A failing
    // QV_TRY leaves the lambda with the error, which value_or_throw then raises; files already
    // written are outside the transaction.
    value_or_throw(
        database.with_transaction([&](qv::shared::sqlite::Connection& connection) -> qv::shared::Result<void> {
          for (int index = 0; index < count; ++index) {
            // Names run from n0.md to n(count - 1).md. BM_FolderRenameFloor builds the same names
            // again to find its rows, so the two patterns must stay alike.
            const std::string path = fmt::format("{}/n{}.md", folder, index);
            // The Inherit state is what makes these rows subject to the folder policy in
            // BM_SetNoteFolderPolicy. The random id makes each call add new notes, even when the
            // same folder is filled again.
            auto entry = QV_TRY(ingest::StoredJournalEntry::try_new_with_policy_state(
                qv::shared::SourceId::new_random(), fmt::format("Note {}", index), "Some body text.\n",
                ingest::PipelinePolicyState::Inherit, ingest::PipelinePolicy::Normal, at, at));
            if (with_files) QV_TRY(journal.save_at(entry, path));
            QV_TRY(ingest::save_with_connection(
                connection, QV_TRY(ingest::merge_journal_entry_data_source_record(std::nullopt, entry, path))));
          }
          return {};
        }));
    value_or_throw(cache.rebuild(layout));
  }

  fs::path root;
  qv::workspace::WorkspaceLayout layout;
  AppDatabase database;
  ingest::SqliteDataSourceRepository sources;
  ingest::SqliteNoteRecordStore records;
  // Before the organizer, which holds them.
  qv::workspace::StdAtomicFileWriter writer;
  qv::workspace::StdDirectoryTreeRemover remover;
  qv::notes::StdNoteDirectoryOrganizer organizer;
  qv::notes::NotesTreeRuntimeCache cache;
};

// The library may call a benchmark function several times while it looks for an iteration count,
// and each call needs a fresh directory. The counter is shared by all bases: after rename-0 and
// rename-1 comes move-2.
std::string unique_name(std::string_view base) {
  static int counter = 0;
  return fmt::format("{}-{}", base, counter++);
}

void BM_RenameFolder(benchmark::State& state) {
  BenchWorkspace workspace(unique_name("rename"));
  workspace.add_notes("notes/big0", static_cast<int>(state.range(0)), true);
  // The folder goes back and forth, so each iteration finds it where the last one left it: at flip
  // 0 notes/big0 becomes big1, at flip 1 notes/big1 becomes big0. The operation takes a full path
  // but a bare new name.
  int flip = 0;
  for (auto _ : state) {
    const auto services = workspace.services();
    value_or_throw(qv::notes::rename_note_folder_at_path(services, workspace.cache, fmt::format("notes/big{}", flip),
                                                         fmt::format("big{}", 1 - flip)));
    flip = 1 - flip;
  }
}
BENCHMARK(BM_RenameFolder)->Arg(100)->Arg(1'000)->Unit(benchmark::kMillisecond);

void BM_MoveFolder(benchmark::State& state) {
  BenchWorkspace workspace(unique_name("move"));
  // Both parents exist from the start, because the folder moves between them. They are made before
  // add_notes, whose rebuild then takes them into the cache.
  fs::create_directories(workspace.root / "notes/p0");
  fs::create_directories(workspace.root / "notes/p1");
  workspace.add_notes("notes/p0/big", static_cast<int>(state.range(0)), true);
  int flip = 0;
  for (auto _ : state) {
    const auto services = workspace.services();
    // The last argument is the new parent, not the new path: at flip 0 notes/p0/big goes to
    // notes/p1, and the next iteration looks for it at notes/p1/big.
    value_or_throw(qv::notes::move_note_folder(services, workspace.cache, fmt::format("notes/p{}/big", flip),
                                               fmt::format("notes/p{}", 1 - flip)));
    flip = 1 - flip;
  }
}
BENCHMARK(BM_MoveFolder)->Arg(100)->Arg(1'000)->Unit(benchmark::kMillisecond);

// The least a folder rename can cost: the directory rename and one UPDATE per
// note row in one transaction on one connection.
void BM_FolderRenameFloor(benchmark::State& state) {
  BenchWorkspace workspace(unique_name("floor"));
  const int count = static_cast<int>(state.range(0));
  workspace.add_notes("notes/big0", count, true);
  int flip = 0;
  for (auto _ : state) {
    const std::string from = fmt::format("notes/big{}", flip);
    const std::string to = fmt::format("notes/big{}", 1 - flip);
    // Renames the directory entry once, however many notes it holds; the row updates below are the
    // part that grows with count.
    fs::rename(workspace.root / from, workspace.root / to);
    value_or_throw(workspace.database.with_transaction(
        [&](qv::shared::sqlite::Connection& connection) -> qv::shared::Result<void> {
          auto statement = QV_TRY(qv::shared::sqlite::with_context(
              connection.prepare("UPDATE data_sources SET file_path = ?1, updated_at = ?2 WHERE file_path = ?3"),
              "prepare"));
          const std::string now = Timestamp::now().to_string();
          for (int index = 0; index < count; ++index) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset comes before each bind.
            statement.reset();
            // The new path is bound first and the old one last. At flip 0 and index 7 the row of
            // notes/big0/n7.md gets notes/big1/n7.md.
            QV_TRY(qv::shared::sqlite::with_context(
                statement.bind_all(fmt::format("{}/n{}.md", to, index), now, fmt::format("{}/n{}.md", from, index)),
                "bind"));
            QV_TRY(qv::shared::sqlite::with_context(statement.execute(), "update"));
          }
          return {};
        }));
    flip = 1 - flip;
  }
}
BENCHMARK(BM_FolderRenameFloor)->Arg(100)->Arg(1'000)->Unit(benchmark::kMillisecond);

void BM_SetNoteFolderPolicy(benchmark::State& state) {
  BenchWorkspace workspace(unique_name("policy"));
  // Only rows are written, since the policy call is given the record store and no directory.
  workspace.add_notes("notes/rows", static_cast<int>(state.range(0)), false);
  // Starts at true because the notes are created with the Normal policy, so even the first call is
  // a change.
  bool memo = true;
  for (auto _ : state) {
    // Every call flips the policy, so every inheriting row is rewritten.
    value_or_throw(qv::notes::set_note_folder_policy(
        workspace.records, "notes", memo ? ingest::PipelinePolicy::MemoOnly : ingest::PipelinePolicy::Normal));
    memo = !memo;
  }
}
BENCHMARK(BM_SetNoteFolderPolicy)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The peak belongs to the whole process and never falls. Linux gives it in kilobytes.
long peak_resident_kilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_DeleteFolder(benchmark::State& state) {
  BenchWorkspace workspace(unique_name("delete"));
  // Growth is counted from here, so it includes filling the folder while the timer is paused. A
  // case that stays below an earlier peak shows 0.
  const long peak_before = peak_resident_kilobytes();
  for (auto _ : state) {
    state.PauseTiming();
    workspace.add_notes("notes/doomed", static_cast<int>(state.range(0)), true);
    state.ResumeTiming();
    value_or_throw(qv::notes::delete_note_folder(workspace.services(), workspace.cache, "notes/doomed"));
  }
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak_resident_kilobytes() - peak_before);
}
// The count is fixed because each iteration needs an untimed refill, which a search by timed
// duration would repeat many times. It also adds "/iterations:5" to the run name, which main must
// spell out.
BENCHMARK(BM_DeleteFolder)->Arg(100)->Arg(1'000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListNotesTree(benchmark::State& state) {
  BenchWorkspace workspace(unique_name("tree"));
  const int folders = static_cast<int>(state.range(0));
  for (int index = 0; index < folders; ++index) {
    // Spreads the folders under ten parents: index 23 becomes notes/f3/g23.
    fs::create_directories(workspace.root / fmt::format("notes/f{}/g{}", index % 10, index));
  }
  // One folder in twenty gets a policy, 5 of 100 or 50 of 1,000. The path formula must match the
  // loop above, so that each policy names an existing folder.
  for (int index = 0; index < folders / 20; ++index) {
    value_or_throw(workspace.sources.save(ingest::NoteFolderPolicyRecord{
        fmt::format("notes/f{}/g{}", index % 10, index), ingest::PipelinePolicy::MemoOnly, Timestamp::now()}));
  }
  // The folders were made directly on disk after the cache was built, so without this rebuild the
  // listing would work from an outdated cache.
  value_or_throw(workspace.cache.rebuild(workspace.layout));
  for (auto _ : state) {
    auto tree = qv::notes::commands::list_notes_tree(workspace.layout, workspace.sources, workspace.cache);
    if (!tree) throw std::runtime_error(tree.error());
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_ListNotesTree)->Arg(100)->Arg(1'000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::run_in_bench_dir(argc, argv, g_dir, [](qv::bench::RatioReporter& reporter) {
    using qv::bench::report_ratio;
    report_ratio(reporter, "rename_folder of 1,000 notes / floor", "BM_RenameFolder/1000", "BM_FolderRenameFloor/1000",
                 3.0);
    report_ratio(reporter, "move_folder of 1,000 notes / floor", "BM_MoveFolder/1000", "BM_FolderRenameFloor/1000",
                 3.0);
    // Ten times the notes costs 10 times as much if growth is linear, so a limit of 12 leaves a
    // fifth on top. The names must equal the registered ones, argument included.
    report_ratio(reporter, "rename_folder, 1,000 / 100 notes", "BM_RenameFolder/1000", "BM_RenameFolder/100", 12.0);
    report_ratio(reporter, "move_folder, 1,000 / 100 notes", "BM_MoveFolder/1000", "BM_MoveFolder/100", 12.0);
    report_ratio(reporter, "set_note_folder_policy, 10k / 1k inheriting notes", "BM_SetNoteFolderPolicy/10000",
                 "BM_SetNoteFolderPolicy/1000", 12.0);
    report_ratio(reporter, "delete_folder, 1,000 / 100 notes", "BM_DeleteFolder/1000/iterations:5",
                 "BM_DeleteFolder/100/iterations:5", 12.0);
    report_ratio(reporter, "list_notes_tree, 1,000 folders and 50 policies / 100 and 5", "BM_ListNotesTree/1000",
                 "BM_ListNotesTree/100", 12.0);
  });
}
