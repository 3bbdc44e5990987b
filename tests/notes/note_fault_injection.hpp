/*
 * Wraps the stores and the directory organizer that note operations use, so that a test can make a
 * chosen call fail. Each wrapper passes a call through guarded, which asks a shared FaultPlan
 * first and reaches the wrapped object only if the plan lets the call go. Because one plan serves
 * several wrappers, its count runs across file, row and transaction calls in the order in which
 * the operation makes them. The wrappers hold references, so the plan and the wrapped objects must
 * outlive them.
 */
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/domain/note_record_store.hpp"
#include "ingest/domain/port.hpp"
#include "notes/domain/note_directory_organizer.hpp"

namespace qv::test {

// Counts the calls that reach any of the decorators below and fails the ones
// planned, the way a disk or a database fails in the middle of an operation.
// Every other call succeeds, so a compensation runs against a working store
// unless a second failure is planned for it.
class FaultPlan {
 public:
  // The n-th call of a named operation (1 for its first call).
  struct NamedCall {
    // Must equal the text a wrapper passes to guarded, which is the method's own name. A name that
    // matches no call makes nothing fail, and hits() then stays 0.
    std::string name;
    int occurrence = 1;
  };

  // Takes positions in the overall sequence of calls, starting at 1. With no argument nothing
  // fails, which gives a plan that merely counts.
  explicit FaultPlan(std::vector<int> failing_calls = {}) : failing_(std::move(failing_calls)) {}
  explicit FaultPlan(std::vector<NamedCall> failing_named) : failing_named_(std::move(failing_named)) {}

  // Called once before each guarded call. Both counters move before the check, so a failing call
  // uses up its position too: with positions 2 and 3 planned, the call right after the first
  // failure, often the start of the undo, fails as well.
  shared::Result<void> next(std::string_view what) {
    ++calls_;
    // A name seen for the first time starts at 0 in the map, so its first call becomes occurrence
    // 1.
    const int occurrence = ++per_name_[std::string(what)];
    bool fails = false;
    for (const int failing : failing_) fails = fails || failing == calls_;
    // Name and occurrence must both match: {"commit", 1} fails the first commit wherever it falls
    // in the overall sequence, and lets a second one through.
    for (const auto& named : failing_named_) fails = fails || (named.name == what && named.occurrence == occurrence);
    if (!fails) return {};
    // Counted once per failed call, even if several entries match it.
    ++hits_;
    return std::unexpected(shared::DomainError::infrastructure("injected failure in " + std::string(what)));
  }
  // Includes the calls that were failed.
  int calls() const { return calls_; }
  // Zero after a run means that the operation ended before it reached a planned failure. A loop
  // over the positions uses this to know that it has tried them all.
  int hits() const { return hits_; }

 private:
  std::vector<int> failing_;
  std::vector<NamedCall> failing_named_;
  std::map<std::string, int> per_name_;
  int calls_ = 0;
  int hits_ = 0;
};

// Runs the call unless the plan fails it.
template <class Call>
auto guarded(FaultPlan& plan, std::string_view what, Call&& call) -> decltype(call()) {
  // On a planned failure the wrapped call does not run at all, so the failure has no side effect
  // of its own and what remains to be undone comes from earlier calls. The call's return type must
  // be a result that can be built from a DomainError.
  if (auto fault = plan.next(what); !fault) return std::unexpected(fault.error());
  // An error from the wrapped object itself passes through unchanged and does not count as a hit.
  return call();
}

// Guards reads as well as writes, so an operation is also tested against a lookup that fails
// halfway. The methods are const, yet they can advance the plan because it is held by a non-const
// reference.
class FaultInjectingDataSourceRepository final : public ingest::DataSourceRepository {
 public:
  FaultInjectingDataSourceRepository(const ingest::DataSourceRepository& inner, FaultPlan& plan)
      : inner_(inner), plan_(plan) {}

  shared::Result<void> save(const ingest::DataSourceRecord& record) const override {
    return guarded(plan_, "save", [&] { return inner_.save(record); });
  }
  shared::Result<std::optional<ingest::DataSourceRecord>> find_by_id(const shared::SourceId& id) const override {
    return guarded(plan_, "find_by_id", [&] { return inner_.find_by_id(id); });
  }
  shared::Result<std::vector<ingest::DataSourceSummary>> find_summaries_by_ids(
      const std::vector<shared::SourceId>& ids) const override {
    return guarded(plan_, "find_summaries_by_ids", [&] { return inner_.find_summaries_by_ids(ids); });
  }
  // Kept apart by name from the writer's mark_deleted, so a named failure can aim at the delete
  // outside or inside a transaction.
  shared::Result<void> mark_deleted_by_id(const shared::SourceId& id, shared::Timestamp at) const override {
    return guarded(plan_, "mark_deleted_by_id", [&] { return inner_.mark_deleted_by_id(id, at); });
  }
  shared::Result<std::vector<ingest::DataSourceRecord>> list_note_backed() const override {
    return guarded(plan_, "list_note_backed", [&] { return inner_.list_note_backed(); });
  }
  shared::Result<std::vector<ingest::NoteBackedDataSourceListItem>> list_note_backed_summaries(
      const ingest::NoteBackedDataSourceQuery& query) const override {
    return guarded(plan_, "list_note_backed_summaries", [&] { return inner_.list_note_backed_summaries(query); });
  }
  shared::Result<std::optional<ingest::DataSourceRecord>> find_by_file_path(std::string_view path) const override {
    return guarded(plan_, "find_by_file_path", [&] { return inner_.find_by_file_path(path); });
  }
  shared::Result<std::vector<ingest::DataSourceRecord>> find_unprocessed() const override {
    return guarded(plan_, "find_unprocessed", [&] { return inner_.find_unprocessed(); });
  }
  shared::Result<std::optional<ingest::DataSourceRecord>> find_by_original_path(ingest::DataSourceType type,
                                                                                std::string_view path) const override {
    return guarded(plan_, "find_by_original_path", [&] { return inner_.find_by_original_path(type, path); });
  }
  shared::Result<std::optional<ingest::DataSourceRecord>> find_by_url(ingest::DataSourceType type,
                                                                      std::string_view url) const override {
    return guarded(plan_, "find_by_url", [&] { return inner_.find_by_url(type, url); });
  }
  shared::Result<std::optional<ingest::DataSourceRecord>> find_by_original_path_including_deleted(
      ingest::DataSourceType type, std::string_view path) const override {
    return guarded(plan_, "find_by_original_path_including_deleted",
                   [&] { return inner_.find_by_original_path_including_deleted(type, path); });
  }
  shared::Result<std::vector<ingest::DataSourceRecord>> list_by_type(ingest::DataSourceType type) const override {
    return guarded(plan_, "list_by_type", [&] { return inner_.list_by_type(type); });
  }
  shared::Result<void> mark_processed(const shared::SourceId& id, std::string_view hash,
                                      shared::Timestamp at) const override {
    return guarded(plan_, "mark_processed", [&] { return inner_.mark_processed(id, hash, at); });
  }

 private:
  const ingest::DataSourceRepository& inner_;
  FaultPlan& plan_;
};

// Stands in front of the writer that a transaction hands to its work. Its calls share the plan's
// numbering with those made outside the transaction.
class FaultInjectingNoteRecordWriter final : public ingest::NoteRecordWriter {
 public:
  FaultInjectingNoteRecordWriter(ingest::NoteRecordWriter& inner, FaultPlan& plan) : inner_(inner), plan_(plan) {}

  shared::Result<void> update_file_path(const shared::SourceId& id, std::string_view old_path,
                                        std::string_view new_path, shared::Timestamp at) override {
    return guarded(plan_, "update_file_path", [&] { return inner_.update_file_path(id, old_path, new_path, at); });
  }
  // A planned failure arrives as an error and not as false, so the caller can tell it from an
  // update that was answered with false.
  shared::Result<bool> update_inherited_policy(const shared::SourceId& id, ingest::PipelinePolicy expected,
                                               ingest::PipelinePolicy policy) override {
    return guarded(plan_, "update_inherited_policy",
                   [&] { return inner_.update_inherited_policy(id, expected, policy); });
  }
  shared::Result<void> mark_deleted(const shared::SourceId& id, shared::Timestamp at) override {
    return guarded(plan_, "mark_deleted", [&] { return inner_.mark_deleted(id, at); });
  }
  shared::Result<void> save_record(const ingest::DataSourceRecord& record) override {
    return guarded(plan_, "save_record", [&] { return inner_.save_record(record); });
  }
  shared::Result<void> save_policy(const ingest::NoteFolderPolicyRecord& record) override {
    return guarded(plan_, "save_policy", [&] { return inner_.save_policy(record); });
  }
  shared::Result<void> remove_policy(std::string_view folder_path) override {
    return guarded(plan_, "remove_policy", [&] { return inner_.remove_policy(folder_path); });
  }
  shared::Result<std::vector<ingest::NoteFolderPolicyRecord>> list_policies() override {
    return guarded(plan_, "list_policies", [&] { return inner_.list_policies(); });
  }
  shared::Result<std::vector<ingest::InheritingNoteRow>> list_note_policies() override {
    return guarded(plan_, "list_note_policies", [&] { return inner_.list_note_policies(); });
  }
  // Fails before the wrapped commit runs, so the rows are still uncommitted at that point. It
  // takes effect when the work itself calls commit on the writer it was given.
  shared::Result<void> commit() override {
    return guarded(plan_, "commit", [&] { return inner_.commit(); });
  }

 private:
  ingest::NoteRecordWriter& inner_;
  FaultPlan& plan_;
};

// Adds failure points both to the opening of a transaction and to each call made inside it.
class FaultInjectingNoteRecordStore final : public ingest::NoteRecordStore {
 public:
  FaultInjectingNoteRecordStore(const ingest::NoteRecordStore& inner, FaultPlan& plan) : inner_(inner), plan_(plan) {}

  shared::Result<void> with_transaction(
      const std::function<shared::Result<void>(ingest::NoteRecordWriter&)>& work) const override {
    // A failure here means that the work never starts. For a transaction that calls save_record
    // and commit, the plan counts three positions: with_transaction, save_record, commit.
    return guarded(plan_, "with_transaction", [&] {
      return inner_.with_transaction([&](ingest::NoteRecordWriter& writer) {
        // The real store passes its own writer, which has to be wrapped anew for each transaction
        // or the calls inside would bypass the plan. The wrapper lives on the stack, so the work
        // must not keep a reference to it after it returns.
        FaultInjectingNoteRecordWriter faulty(writer, plan_);
        return work(faulty);
      });
    });
  }

 private:
  const ingest::NoteRecordStore& inner_;
  FaultPlan& plan_;
};

// Makes the file side of an operation fail: folders and notes that are created, renamed, moved or
// set aside.
class FaultInjectingOrganizer final : public notes::NoteDirectoryOrganizer {
 public:
  FaultInjectingOrganizer(const notes::NoteDirectoryOrganizer& inner, FaultPlan& plan) : inner_(inner), plan_(plan) {}

  shared::Result<std::string> create_folder(std::string_view folder) const override {
    return guarded(plan_, "create_folder", [&] { return inner_.create_folder(folder); });
  }
  shared::Result<std::vector<notes::NotePathChange>> rename_folder(std::string_view folder,
                                                                   std::string_view name) const override {
    return guarded(plan_, "rename_folder", [&] { return inner_.rename_folder(folder, name); });
  }
  shared::Result<std::vector<notes::NotePathChange>> move_folder(std::string_view folder,
                                                                 std::string_view parent) const override {
    return guarded(plan_, "move_folder", [&] { return inner_.move_folder(folder, parent); });
  }
  shared::Result<std::string> set_folder_aside(std::string_view folder) const override {
    return guarded(plan_, "set_folder_aside", [&] { return inner_.set_folder_aside(folder); });
  }
  // An undo step with a failure point of its own. To test a failing undo, plan it together with
  // the failure that triggers the undo, such as commit.
  shared::Result<void> put_back(std::string_view current, std::string_view recorded) const override {
    return guarded(plan_, "put_back", [&] { return inner_.put_back(current, recorded); });
  }
  // After the delete committed, where a failure only leaves the trash for the next start: no failure point.
  shared::Result<void> remove_set_aside(std::string_view aside) const override {
    // Goes straight to the wrapped organizer, so it takes no position in the plan and does not
    // shift the numbers of later calls.
    return inner_.remove_set_aside(aside);
  }
  shared::Result<notes::NotePathChange> move_note(std::string_view note, std::string_view folder) const override {
    return guarded(plan_, "move_note", [&] { return inner_.move_note(note, folder); });
  }
  shared::Result<notes::NotePathChange> rename_note(std::string_view note, std::string_view name) const override {
    return guarded(plan_, "rename_note", [&] { return inner_.rename_note(note, name); });
  }

 private:
  const notes::NoteDirectoryOrganizer& inner_;
  FaultPlan& plan_;
};

}  // namespace qv::test
