#include "sync/application/external_change_watcher.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>
#include <thread>

#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "sync/domain/watched_paths.hpp"

namespace qv::sync {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

namespace {

constexpr std::chrono::milliseconds kReconcilerWait{250};

// The file itself, not followed through a link: a link is never a note or page.
bool is_existing_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error)) && !error;
}

// "wiki/{stem}.md" with no further folder: the only pages that stand for a concept.
std::optional<std::string> flat_page_stem(std::string_view path) {
  constexpr std::string_view prefix = "wiki/";
  constexpr std::string_view suffix = ".md";
  if (path.size() < prefix.size() + suffix.size() + 1 || !path.starts_with(prefix) || !path.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string stem(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
  if (stem.find('/') != std::string::npos) return std::nullopt;
  return stem;
}

void print_line(const std::string& line) {
  shared::report(line);
}

// Every Markdown file below a tree (or, for the wiki, directly in it), as
// workspace-relative paths. Links are neither followed nor taken, and names
// that are not UTF-8 are left out, as the watcher leaves them.
void collect_markdown_paths(const fs::path& workspace_root, const fs::path& tree, bool flat,
                            std::set<std::string>& out) {
  std::error_code error;
  fs::recursive_directory_iterator entries(tree, fs::directory_options::skip_permission_denied, error);
  if (error) return;
  for (const fs::recursive_directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return;
    std::error_code status_error;
    const fs::file_status status = entries->symlink_status(status_error);
    if (status_error) continue;
    if (!shared::is_valid_utf8(entries->path().filename().native())) {
      if (fs::is_directory(status)) entries.disable_recursion_pending();
      continue;
    }
    if (fs::is_directory(status) && flat) entries.disable_recursion_pending();
    if (!fs::is_regular_file(status) || !has_markdown_extension(entries->path())) continue;
    if (auto relative = relative_comparison_path(workspace_root, entries->path())) out.insert(std::move(*relative));
  }
}

// A rescan: every Markdown file on disk is an upsert, and every live row whose
// file is gone is a removal, as at start-up.
Result<void> collect_rescan_paths(const workspace::WorkspaceLayout& layout, const StartupReconciliationPorts& ports,
                                  WorkspaceChangePathSets& sets) {
  collect_markdown_paths(layout.root(), layout.notes_dir(), /*flat=*/false, sets.note_upserts);
  collect_markdown_paths(layout.root(), layout.wiki_dir(), /*flat=*/true, sets.wiki_upserts);
  for (const auto& row : QV_TRY(ports.data_sources.list_note_backed())) {
    if (row.file_path && !is_existing_regular_file(layout.root() / *row.file_path))
      sets.note_removals.insert(*row.file_path);
  }
  for (const auto& row : QV_TRY(ports.concept_metadata.list_all())) {
    if (row.deleted_at) continue;
    const std::string page = "wiki/" + row.concept_id.as_str() + ".md";
    if (!is_existing_regular_file(layout.root() / page)) sets.wiki_removals.insert(page);
  }
  return {};
}

// A path both changed and removed within one call (a note moved away and
// back, a save that replaced the file, a move whose rollback put it back) is
// decided by the disk, the truth either way: a file there is an upsert, none
// a removal. Taking the removal alone would delete the row of a file that
// exists, and nothing would bring it back before its next change.
void settle_changed_and_removed(const fs::path& workspace_root, std::set<std::string>& upserts,
                                std::set<std::string>& removals) {
  for (auto path = removals.begin(); path != removals.end();) {
    if (!upserts.contains(*path)) {
      ++path;
    } else if (is_existing_regular_file(workspace_root / *path)) {
      path = removals.erase(path);
    } else {
      upserts.erase(*path);
      ++path;
    }
  }
}

Result<void> reconcile_note_upsert(const workspace::WorkspaceLayout& layout, const std::string& path,
                                   const StartupReconciliationPorts& ports, workspace::RecentWrites& recent_writes,
                                   StartupReconciliationReport& report) {
  const fs::path absolute = layout.root() / path;
  // The file and its row are read and the row written back within the lock
  // the program's own note changes hold from the file to the row: a move,
  // rename or save of the note falls wholly before or after, so the file is
  // never read at a place its row has not reached yet, and no path read here
  // is written back after the program moved the note on.
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  // The program's own write, still as it wrote it: its row is already saved.
  if (recent_writes.matches_recent_write(absolute, workspace::RecentWrites::Clock::now())) return {};
  // Gone again, or a folder with a Markdown name: nothing to reconcile.
  if (!is_existing_regular_file(absolute)) return {};
  auto parsed =
      parse_note_source(layout, ports.codec, ports.journal_entries, ports.imported_files, ports.web_snapshots, path);
  if (!parsed) {
    report.invalid_notes.push_back(fmt::format("{}: {}", path, parsed.error().display()));
    report.unreadable_note_paths.push_back(path);
    return {};
  }
  // A copy of a note (same id, or the outside file or address of an imported
  // note or snapshot that another note still there holds) gets an id of its
  // own: the row stays with the file it names while that file is there.
  const auto row = QV_TRY(ports.data_sources.find_by_id(parsed->source_id()));
  if ((row && row->is_live() && row->file_path && *row->file_path != path &&
       is_existing_regular_file(layout.root() / *row->file_path)) ||
      QV_TRY(copies_another_note_source(layout, *parsed, ports.data_sources, path))) {
    parsed = give_copied_note_a_new_id(layout, ports, path);
    if (!parsed) {
      report.invalid_notes.push_back(fmt::format("{}: {}", path, parsed.error().display()));
      return {};
    }
  }
  const shared::SourceId parsed_id = parsed->source_id();
  const std::optional<ingest::DataSourceRecord> parsed_row = QV_TRY(ports.data_sources.find_by_id(parsed_id));
  DataSourceRecordsById records;
  if (parsed_row) records.emplace(parsed_id, &*parsed_row);
  auto existing = parsed->existing_data_source_record(records, ports.data_sources);
  if (!existing) {
    report.invalid_notes.push_back(fmt::format("{}: {}", path, existing.error().display()));
    return {};
  }
  auto takeover = QV_TRY(std::move(*parsed).with_existing_source_identity(*existing));
  auto record = QV_TRY(takeover.note.merge_data_source_record(*existing, path));
  record = QV_TRY(resolve_effective_note_policy(std::move(record), ports.folder_policies));
  if (auto holder = QV_TRY(ports.data_sources.find_by_file_path(path));
      holder && holder->source_id != takeover.note.source_id()) {
    report.invalid_notes.push_back(
        fmt::format("{}: collides with existing source '{}'", path, holder->source_id.as_str()));
    return {};
  }
  classify_note_change(existing->has_value() ? &**existing : nullptr, record, report);
  if (takeover.rewritten || takeover.note.source_id() != parsed_id) {
    QV_TRY(takeover.note.save_at(ports.imported_files, path));
  }
  // The program goes on while the file is reconciled: an extraction may have
  // marked the row processed, or a delete removed it, since it was read. The
  // save compares and writes only what the file changed.
  std::optional<ingest::DataSourceRecord> read;
  if (*existing && (*existing)->source_id == record.source_id) read = **existing;
  return ports.data_sources.save_edit(read, record);
}

Result<void> reconcile_wiki_upsert(const workspace::WorkspaceLayout& layout, const std::string& path,
                                   const StartupReconciliationPorts& ports, workspace::RecentWrites& recent_writes,
                                   std::set<std::string>& saved_ids, StartupReconciliationReport& report) {
  // Only a page directly in "wiki" is a concept, as at start-up; one below
  // it (in the archive, say) is none, and its old path's removal deletes the
  // concept.
  if (!flat_page_stem(path)) return {};
  const fs::path absolute = layout.root() / path;
  if (!is_existing_regular_file(absolute)) return {};
  // The page and its row are read and the row written back within the lock
  // the program's own page writes hold from the file to the row (and to the
  // record of the write), so the check below never sees a write half done
  // and no row saved here falls between another writer's read and its save.
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  // The program's own write (an extraction, a tag or surprise edit): reading
  // it back would overwrite a row changed since.
  if (recent_writes.matches_recent_write(absolute, workspace::RecentWrites::Clock::now())) return {};
  auto found = ports.concept_wiki.find_by_file_path(path);
  std::optional<knowledge::StoredConceptWiki> page;
  if (found) {
    if (!*found) return {};
    page = std::move(**found);
  } else {
    report.invalid_concepts.push_back(fmt::format("{}: {}", path, found.error().display()));
    return {};
  }
  const auto existing = QV_TRY(ports.concept_metadata.find_by_id(page->id()));
  const bool level_present = QV_TRY(concept_wiki_level_frontmatter_present(layout, ports.codec, path));
  const auto record =
      merge_concept_metadata_record_with_level_presence(existing, page->to_metadata_record(), level_present);
  classify_concept_change(existing, record, report);
  QV_TRY(ports.concept_metadata.save(record));
  saved_ids.insert(page->id().as_str());
  return {};
}

Result<void> reconcile_note_removal(const fs::path& workspace_root, const std::string& path,
                                    const StartupReconciliationPorts& ports, StartupReconciliationReport& report) {
  // Under the lock, as an upsert: a note the program moved back to the path
  // since the batch was taken is there again, and its row stays.
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  if (is_existing_regular_file(workspace_root / path)) return {};
  const auto row = QV_TRY(ports.data_sources.find_by_file_path(path));
  if (!row) return {};
  QV_TRY(ports.data_sources.mark_deleted_by_id(row->source_id, shared::system_clock().now()));
  report.removed_notes.push_back(path);
  return {};
}

Result<void> reconcile_wiki_removal(const std::string& path, const StartupReconciliationPorts& ports,
                                    const std::set<std::string>& saved_ids, StartupReconciliationReport& report) {
  // Only a page lying flat in "wiki" stands for a concept.
  const auto stem_text = flat_page_stem(path);
  if (!stem_text) return {};
  const std::string& stem = *stem_text;
  const auto id = shared::ConceptId::try_new(stem);
  if (!id || saved_ids.contains(stem)) return {};
  const auto row = QV_TRY(ports.concept_metadata.find_by_id(*id));
  // A concept already deleted keeps the time it was deleted at.
  if (!row || row->deleted_at) return {};
  QV_TRY(ports.concept_metadata.mark_deleted_by_id(*id, shared::system_clock().now()));
  report.removed_concepts.push_back(id->as_str());
  return {};
}

// The reconciler thread's body: its own database, the ports on it, then
// batches until the inbox fails or a stop is asked for.
void tell_page_of_changed_notes(shared::EventSink* events, const StartupReconciliationReport& report) {
  if (events == nullptr) return;
  if (const auto payload = workspace_notes_changed_payload(report)) {
    if (auto sent = events->emit(kWorkspaceNotesChangedEvent, *payload); !sent) {
      print_line(fmt::format("workspace change reconciler could not tell the page: {}", sent.error().display()));
    }
  }
}

// The start-up reconciliation, under the workspace mutation lock so that no
// command writes a note or page (or its row) while the trees are compared
// with the rows. A failure ends neither the thread nor the program: the rows
// stay as they were, and the next start compares again.
void run_startup_reconciliation(const StartupReconciliationRun& startup, const StartupReconciliationPorts& ports,
                                shared::EventSink* events) {
  auto guard = shared::workspace_mutation_lock();
  if (!guard) {
    print_line(fmt::format("startup reconciliation not run: {}", guard.error().display()));
    return;
  }
  auto report = startup(ports);
  if (!report) {
    print_line(fmt::format("startup reconciliation failed: {}", report.error().display()));
    return;
  }
  for (const auto* skipped : {&report->invalid_notes, &report->invalid_concepts}) {
    for (const std::string& message : *skipped) print_line("startup reconciliation skipped " + message);
  }
  tell_page_of_changed_notes(events, *report);
}

void run_workspace_change_reconciler(const workspace::WorkspaceLayout& layout, const WorkspaceChangeInbox& inbox,
                                     const notes::NotesFolderTree& notes_tree,
                                     const ReconciliationStoresFactory& make_stores,
                                     workspace::RecentWrites& recent_writes, const std::atomic<bool>& stop_requested,
                                     shared::EventSink* events, const StartupReconciliationRun& startup,
                                     const shared::StartupHold* startup_hold,
                                     StartupReconciliationProgress& startup_progress) {
  // Whatever ends the start-up part, those waiting for it go on.
  struct FinishStartup {
    StartupReconciliationProgress& progress;
    ~FinishStartup() { progress.finish(); }
  } finish_startup{startup_progress};
  if (startup) {
    // The comparison may still run while the window draws (when its hold ends
    // first), and on a machine of few cores it would take the processor from
    // it: the thread yields to the rest of the program from here on, its
    // opening of the database included. Nothing it does is waited for by
    // someone in a hurry, so this is never undone (and an unprivileged thread
    // could not undo it anyway).
    if (const auto refused = shared::lower_this_thread_priority()) {
      print_line(fmt::format("workspace change reconciler keeps its priority: {}", *refused));
    }
  }
  // Held for the window's first screen; a stop meanwhile leaves the
  // comparison to the next start.
  bool stopped_while_held = false;
  if (startup && startup_hold != nullptr) {
    startup_hold->wait();
    stopped_while_held = stop_requested.load();
  }
  auto database = shared::AppDatabase::initialize(layout.database_file());
  if (!database) {
    print_line(fmt::format("workspace change reconciler failed to initialize sqlite: {}", database.error().display()));
    return;
  }
  const auto stores = make_stores(layout, *database);
  const StartupReconciliationPorts& ports = stores->ports();
  if (startup && !stopped_while_held) run_startup_reconciliation(startup, ports, events);
  startup_progress.finish();

  while (!stop_requested.load()) {
    auto received = inbox.recv_timeout(kReconcilerWait);
    if (!received) {
      print_line(fmt::format("workspace change reconciler stopped: {}", received.error().display()));
      return;
    }
    if (!*received) continue;
    std::vector<workspace::DebouncedWorkspaceChanges> batches;
    batches.push_back(std::move(**received));
    auto pending = inbox.drain_pending();
    if (!pending) {
      print_line(
          fmt::format("workspace change reconciler stopped while draining inbox: {}", pending.error().display()));
      return;
    }
    std::move(pending->begin(), pending->end(), std::back_inserter(batches));
    if (auto updated = notes_tree.apply_workspace_change_batches(layout.root(), batches); !updated) {
      print_line(
          fmt::format("workspace change reconciler failed to update notes tree cache: {}", updated.error().display()));
    }
    // The report is for tests; a file left out is handled at its next change
    // or by the next start.
    auto reconciled = reconcile_workspace_change_batches(layout, batches, ports, recent_writes);
    if (!reconciled) {
      print_line(
          fmt::format("workspace change reconciler failed to apply runtime diff: {}", reconciled.error().display()));
      continue;
    }
    for (const auto* skipped : {&reconciled->invalid_notes, &reconciled->invalid_concepts}) {
      for (const std::string& message : *skipped) print_line("workspace change reconciler skipped " + message);
    }
    tell_page_of_changed_notes(events, *reconciled);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The program's own writes.

Result<void> register_recent_app_written_note_path(workspace::RecentWrites& recent_writes,
                                                   const fs::path& absolute_path) {
  recent_writes.register_current(absolute_path, workspace::RecentWrites::Clock::now());
  return {};
}

// ---------------------------------------------------------------------------
// The reconciler.

WorkspaceChangePathSets collect_workspace_change_paths(
    const std::vector<workspace::DebouncedWorkspaceChanges>& batches) {
  WorkspaceChangePathSets sets;
  for (const auto& batch : batches) {
    for (const auto& change : batch.changes) {
      const bool notes = change.tree == workspace::WorkspaceChangeTree::Notes;
      auto& upserts = notes ? sets.note_upserts : sets.wiki_upserts;
      auto& removals = notes ? sets.note_removals : sets.wiki_removals;
      switch (change.kind) {
        case workspace::WorkspaceFileChange::Kind::Created:
        case workspace::WorkspaceFileChange::Kind::Modified:
          upserts.insert(change.path);
          break;
        case workspace::WorkspaceFileChange::Kind::Removed:
          removals.insert(change.path);
          break;
        case workspace::WorkspaceFileChange::Kind::Renamed:
          removals.insert(change.path);
          upserts.insert(change.to);
          break;
      }
    }
  }
  return sets;
}

bool is_database_busy(const DomainError& error) {
  // SQLite's own texts for SQLITE_BUSY and SQLITE_LOCKED, which the wrapper
  // carries after its context.
  const std::string& message = error.message();
  return message.find("database is locked") != std::string::npos ||
         message.find("database table is locked") != std::string::npos;
}

namespace {

void append_report(StartupReconciliationReport& report, StartupReconciliationReport&& part) {
  const auto append = [](std::vector<std::string>& to, std::vector<std::string>& from) {
    std::move(from.begin(), from.end(), std::back_inserter(to));
  };
  append(report.added_notes, part.added_notes);
  append(report.updated_notes, part.updated_notes);
  append(report.removed_notes, part.removed_notes);
  append(report.invalid_notes, part.invalid_notes);
  append(report.unreadable_note_paths, part.unreadable_note_paths);
  append(report.added_concepts, part.added_concepts);
  append(report.updated_concepts, part.updated_concepts);
  append(report.removed_concepts, part.removed_concepts);
  append(report.invalid_concepts, part.invalid_concepts);
}

// One path's work, tried again after each delay while the database is busy.
// A failure that stays is the path's alone: it is listed and the call goes on.
template <class Work>
void reconcile_one_path(const std::string& path, const ReconcileRetryPolicy& retry, std::vector<std::string>& failures,
                        Work&& work) {
  Result<void> done = work();
  for (std::size_t attempt = 0; !done && is_database_busy(done.error()) && attempt < retry.delays.size(); ++attempt) {
    std::this_thread::sleep_for(retry.delays[attempt]);
    done = work();
  }
  if (!done) failures.push_back(fmt::format("{}: {}", path, done.error().display()));
}

}  // namespace

Result<StartupReconciliationReport> reconcile_workspace_change_batches(
    const workspace::WorkspaceLayout& layout, const std::vector<workspace::DebouncedWorkspaceChanges>& batches,
    const StartupReconciliationPorts& ports, workspace::RecentWrites& recent_writes,
    const ReconcileRetryPolicy& retry) {
  StartupReconciliationReport report;
  if (batches.empty()) return report;
  WorkspaceChangePathSets sets = collect_workspace_change_paths(batches);
  if (std::any_of(batches.begin(), batches.end(), [](const auto& batch) { return batch.rescan_requested; })) {
    QV_TRY(collect_rescan_paths(layout, ports, sets));
  }
  settle_changed_and_removed(layout.root(), sets.note_upserts, sets.note_removals);
  settle_changed_and_removed(layout.root(), sets.wiki_upserts, sets.wiki_removals);

  // A retried path starts again from its own report entries, so that a try
  // cut short by a busy database lists nothing twice.
  const auto each = [&](const std::set<std::string>& paths, std::vector<std::string>& failures, auto&& work) {
    for (const auto& path : paths) {
      reconcile_one_path(path, retry, failures, [&]() -> Result<void> {
        StartupReconciliationReport attempt;
        QV_TRY(work(path, attempt));
        append_report(report, std::move(attempt));
        return {};
      });
    }
  };
  each(sets.note_upserts, report.invalid_notes, [&](const std::string& path, StartupReconciliationReport& attempt) {
    return reconcile_note_upsert(layout, path, ports, recent_writes, attempt);
  });
  std::set<std::string> saved_ids;
  each(sets.wiki_upserts, report.invalid_concepts, [&](const std::string& path, StartupReconciliationReport& attempt) {
    return reconcile_wiki_upsert(layout, path, ports, recent_writes, saved_ids, attempt);
  });
  // Upserts first: a note moved within "notes" is found by its id at the new
  // path, so the old path no longer has a live row when its removal comes.
  each(sets.note_removals, report.invalid_notes, [&](const std::string& path, StartupReconciliationReport& attempt) {
    return reconcile_note_removal(layout.root(), path, ports, attempt);
  });
  each(sets.wiki_removals, report.invalid_concepts, [&](const std::string& path, StartupReconciliationReport& attempt) {
    return reconcile_wiki_removal(path, ports, saved_ids, attempt);
  });
  report.sort();
  return report;
}

std::optional<std::string> workspace_notes_changed_payload(const StartupReconciliationReport& report) {
  if (report.added_notes.empty() && report.updated_notes.empty() && report.removed_notes.empty() &&
      report.unreadable_note_paths.empty()) {
    return std::nullopt;
  }
  nlohmann::json changed = nlohmann::json::array();
  for (const auto* list : {&report.added_notes, &report.updated_notes, &report.unreadable_note_paths}) {
    for (const std::string& path : *list) changed.push_back(path);
  }
  nlohmann::json payload = {{"changedPaths", std::move(changed)}, {"removedPaths", report.removed_notes}};
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void StartupReconciliationProgress::finish() {
  {
    const shared::MutexLock lock(mutex_);
    finished_ = true;
  }
  finished_changed_.notify_all();
}

void StartupReconciliationProgress::wait() const {
  shared::MutexLock lock(mutex_);
  finished_changed_.wait(lock, [this]() REQUIRES(mutex_) { return finished_; });
}

void WorkspaceChangeReconcilerState::wait_for_startup_reconciliation() const {
  if (shared_ && shared_->startup) shared_->startup->wait();
}

void WorkspaceChangeReconcilerState::stop() const {
  if (!shared_) return;
  // A thread still holding its start-up reconciliation goes on to its end.
  if (shared_->hold) shared_->hold->release();
  const shared::MutexLock lock(shared_->mutex);
  shared_->stop_requested->store(true);
  if (shared_->thread.joinable()) shared_->thread.join();
}

Result<WorkspaceChangeReconcilerState> start_workspace_change_reconciler(
    const workspace::WorkspaceLayout& layout, WorkspaceChangeInbox inbox,
    std::shared_ptr<const notes::NotesFolderTree> notes_tree, ReconciliationStoresFactory make_stores,
    workspace::RecentWrites& recent_writes, shared::EventSink* events, StartupReconciliationRun startup,
    std::shared_ptr<shared::StartupHold> startup_hold) {
  // Opened once only to prove it can be; the thread keeps a handle of its own.
  QV_TRY(shared::AppDatabase::initialize(layout.database_file()));
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  auto shared_inbox = std::make_shared<WorkspaceChangeInbox>(std::move(inbox));
  auto startup_progress = std::make_shared<StartupReconciliationProgress>();
  std::thread thread = shared::spawn_joinable(
      "qv-reconciler", [layout, shared_inbox, notes_tree = std::move(notes_tree), make_stores = std::move(make_stores),
                        recent_writes = &recent_writes, stop_requested, events, startup = std::move(startup),
                        startup_hold, startup_progress] {
        run_workspace_change_reconciler(layout, *shared_inbox, *notes_tree, make_stores, *recent_writes,
                                        *stop_requested, events, startup, startup_hold.get(), *startup_progress);
      });
  return WorkspaceChangeReconcilerState(std::move(stop_requested), std::move(thread), std::move(startup_progress),
                                        std::move(startup_hold));
}

}  // namespace qv::sync
