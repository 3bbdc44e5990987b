#include "ingest/infrastructure/sqlite_note_record_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "ingest/infrastructure/sqlite_data_source_repository.hpp"

namespace qv::ingest {

namespace {

namespace sqlite = shared::sqlite;
using shared::DomainError;
using shared::Result;

class SqliteNoteRecordWriter final : public NoteRecordWriter {
 public:
  explicit SqliteNoteRecordWriter(sqlite::Connection& connection) : connection_(connection) {}

  // A folder operation runs the same update once per note: each statement is
  // prepared once per transaction.
  template <class... Values>
  Result<std::int64_t> run(std::optional<sqlite::Statement>& slot, std::string_view sql, std::string_view context,
                           const Values&... values) {
    if (!slot) slot.emplace(QV_TRY(sqlite::with_context(connection_.prepare(sql), "{}", context)));
    slot->reset();
    QV_TRY(sqlite::with_context(slot->bind_all(values...), "{}", context));
    return sqlite::with_context(slot->execute(), "{}", context);
  }

  Result<void> update_file_path(const shared::SourceId& id, std::string_view old_path, std::string_view new_path,
                                shared::Timestamp at) override {
    QV_TRY(require_open());
    const auto changed =
        QV_TRY(run(update_path_,
                   "UPDATE data_sources SET file_path = ?1, updated_at = ?2 "
                   "WHERE source_id = ?3 AND file_path = ?4 AND deleted_at IS NULL",
                   "failed to update data source file path", new_path, at.to_string(), id.as_str(), old_path));
    if (changed == 0) {
      return std::unexpected(DomainError::infrastructure(
          fmt::format("data source '{}' changed while its note path was being updated", id.as_str())));
    }
    return {};
  }

  Result<bool> update_inherited_policy(const shared::SourceId& id, PipelinePolicy expected,
                                       PipelinePolicy policy) override {
    QV_TRY(require_open());
    const auto changed =
        QV_TRY(run(update_policy_,
                   "UPDATE data_sources SET pipeline_policy = ?1 WHERE source_id = ?2 AND "
                   "pipeline_policy = ?3 AND pipeline_policy_state = 'Inherit' AND deleted_at IS NULL",
                   "failed to update data source pipeline policy", policy.as_str(), id.as_str(), expected.as_str()));
    return changed > 0;
  }

  // A run of rows next to each other in table order that all go from the same
  // policy to the same other one is written by one statement over their rowid
  // range: one pass along the table's pages in place of a lookup through the id
  // index per row. The range takes the listing's own conditions and the
  // update's, so a row between them that the listing left out (deleted, not a
  // note) or that the run does not change (another state or policy) is not
  // written; a listed row that the run would wrongly change ends the run.
  Result<void> update_inherited_policies(const std::vector<InheritingNoteRow>& rows,
                                         const std::vector<std::optional<PipelinePolicy>>& policies) override {
    QV_TRY(require_open());
    const std::size_t count = std::min(rows.size(), policies.size());
    std::size_t index = 0;
    while (index < count) {
      if (!policies[index]) {
        ++index;
        continue;
      }
      const InheritingNoteRow& first = rows[index];
      const PipelinePolicy from = first.pipeline_policy;
      const PipelinePolicy to = *policies[index];
      if (first.store_position <= 0) {
        QV_TRY(update_inherited_policy(first.source_id, from, to));
        ++index;
        continue;
      }
      std::size_t last = index;
      for (std::size_t next = index + 1; next < count; ++next) {
        const InheritingNoteRow& row = rows[next];
        if (row.store_position <= rows[next - 1].store_position) break;
        const bool same_change = policies[next] && row.pipeline_policy == from && *policies[next] == to;
        const bool left_alone = !policies[next] && (row.pipeline_policy_state != PipelinePolicyState::Inherit ||
                                                    row.pipeline_policy != from);
        if (!same_change && !left_alone) break;
        if (same_change) last = next;
      }
      QV_TRY(run(update_policy_range_,
                 "UPDATE data_sources SET pipeline_policy = ?1 WHERE rowid BETWEEN ?2 AND ?3 AND "
                 "pipeline_policy = ?4 AND pipeline_policy_state = 'Inherit' AND deleted_at IS NULL AND "
                 "source_type IN ('JournalEntry', 'ImportedFile', 'WebSnapshot')",
                 "failed to update data source pipeline policy", to.as_str(), first.store_position,
                 rows[last].store_position, from.as_str()));
      index = last + 1;
    }
    return {};
  }

  Result<void> mark_deleted(const shared::SourceId& id, shared::Timestamp at) override {
    QV_TRY(require_open());
    QV_TRY(run(mark_deleted_,
               "UPDATE data_sources SET deleted_at = ?1, updated_at = ?1 WHERE source_id = ?2 AND deleted_at IS NULL",
               "failed to mark data source deleted by id", at.to_string(), id.as_str()));
    return {};
  }

  Result<void> save_record(const DataSourceRecord& record) override {
    QV_TRY(require_open());
    return save_with_connection(connection_, record);
  }

  Result<void> save_policy(const NoteFolderPolicyRecord& record) override {
    QV_TRY(require_open());
    QV_TRY(sqlite::with_context(
        connection_.execute("INSERT INTO note_folder_policies (folder_path, policy, updated_at) VALUES (?1, ?2, ?3) "
                            "ON CONFLICT(folder_path) DO UPDATE SET policy = excluded.policy, "
                            "updated_at = excluded.updated_at",
                            record.folder_path, record.policy.as_str(), record.updated_at.to_string()),
        "failed to save note folder policy"));
    return {};
  }

  Result<void> remove_policy(std::string_view folder_path) override {
    QV_TRY(require_open());
    QV_TRY(sqlite::with_context(
        connection_.execute("DELETE FROM note_folder_policies WHERE folder_path = ?1", folder_path),
        "failed to delete note folder policy"));
    return {};
  }

  Result<std::vector<NoteFolderPolicyRecord>> list_policies() override {
    QV_TRY(require_open());
    auto statement = QV_TRY(sqlite::with_context(
        connection_.prepare("SELECT folder_path, policy, updated_at FROM note_folder_policies ORDER BY folder_path"),
        "failed to prepare note folder policy list query"));
    std::vector<NoteFolderPolicyRecord> records;
    while (QV_TRY(sqlite::with_context(statement.step(), "failed to query note folder policies"))) {
      NoteFolderPolicyRecord record;
      record.folder_path = statement.column_text(0);
      record.policy = QV_TRY(PipelinePolicy::try_from_str(statement.column_text(1)));
      record.updated_at = QV_TRY(shared::parse_timestamp(statement.column_text(2)));
      records.push_back(std::move(record));
    }
    return records;
  }

  Result<std::vector<InheritingNoteRow>> list_note_policies() override {
    QV_TRY(require_open());
    // In table order: one pass over the table's pages, where the order of the
    // ids would visit them at random (and through the id index).
    auto statement = QV_TRY(sqlite::with_context(
        connection_.prepare(
            "SELECT source_id, file_path, pipeline_policy_state, pipeline_policy, rowid FROM data_sources "
            "WHERE deleted_at IS NULL AND source_type IN ('JournalEntry', 'ImportedFile', "
            "'WebSnapshot') ORDER BY rowid"),
        "failed to prepare note-backed data source list query"));
    std::vector<InheritingNoteRow> rows;
    // Room for every row up front (the count reads the narrowest index): a
    // vector grown by doubling would copy thousands of rows into new memory.
    auto count = QV_TRY(sqlite::with_context(connection_.prepare("SELECT count(*) FROM data_sources"),
                                             "failed to prepare data source count query"));
    if (QV_TRY(sqlite::with_context(count.step(), "failed to count data sources"))) {
      rows.reserve(static_cast<std::size_t>(count.column_int64(0)));
    }
    while (QV_TRY(sqlite::with_context(statement.step(), "failed to query note-backed data sources"))) {
      InheritingNoteRow row;
      row.source_id = shared::SourceId::from_string(statement.column_text_view(0));
      if (!statement.column_is_null(1)) row.file_path = statement.column_text(1);
      row.pipeline_policy_state = QV_TRY(PipelinePolicyState::try_from_str(statement.column_text_view(2)));
      row.pipeline_policy = QV_TRY(PipelinePolicy::try_from_str(statement.column_text_view(3)));
      row.store_position = statement.column_int64(4);
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Result<void> commit() override {
    QV_TRY(require_open());
    committed_ = true;
    return shared::detail::commit_app_transaction(connection_);
  }

  bool committed() const { return committed_; }

 private:
  Result<void> require_open() const {
    if (committed_) {
      return std::unexpected(DomainError::infrastructure("note record transaction was already committed"));
    }
    return {};
  }

  sqlite::Connection& connection_;
  bool committed_ = false;
  // Declared after the connection reference; finalized when the writer goes, before the transaction ends.
  std::optional<sqlite::Statement> update_path_;
  std::optional<sqlite::Statement> update_policy_;
  std::optional<sqlite::Statement> update_policy_range_;
  std::optional<sqlite::Statement> mark_deleted_;
};

// A note-record transaction may touch every note row (a policy on "notes", a
// folder of thousands of notes), so every page of data_sources and of its
// indexes. Past the connection's page cache (16 MiB, about 30,000 notes) each
// page would be read again for every few rows and dirty pages spilled before
// the commit, and the cost would grow faster than the rows. For the
// transaction the cache may grow to this size; afterwards it goes back, and
// the memory with it, once the pages are written.
constexpr std::int64_t kNoteTransactionCacheKib = 64 * 1024;

class TransactionPageCache {
 public:
  static Result<TransactionPageCache> raise(sqlite::Connection& connection) {
    auto statement = QV_TRY(
        sqlite::with_context(connection.prepare("PRAGMA cache_size"), "failed to read the sqlite page cache size"));
    if (!QV_TRY(sqlite::with_context(statement.step(), "failed to read the sqlite page cache size"))) {
      return std::unexpected(DomainError::infrastructure("failed to read the sqlite page cache size"));
    }
    const std::int64_t previous = statement.column_int64(0);
    const std::string raise_sql = fmt::format("PRAGMA cache_size = -{}", kNoteTransactionCacheKib);
    QV_TRY(sqlite::with_context(connection.execute_batch(raise_sql), "failed to set the sqlite page cache size"));
    return TransactionPageCache(connection, previous);
  }

  TransactionPageCache(TransactionPageCache&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)), previous_(other.previous_) {}
  TransactionPageCache& operator=(TransactionPageCache&&) = delete;
  TransactionPageCache(const TransactionPageCache&) = delete;
  TransactionPageCache& operator=(const TransactionPageCache&) = delete;
  ~TransactionPageCache() {
    // A restore that fails leaves only a larger cache on a pooled connection.
    if (connection_) (void)connection_->execute_batch(fmt::format("PRAGMA cache_size = {}", previous_));
  }

 private:
  TransactionPageCache(sqlite::Connection& connection, std::int64_t previous)
      : connection_(&connection), previous_(previous) {}

  sqlite::Connection* connection_;
  std::int64_t previous_;
};

}  // namespace

Result<void> SqliteNoteRecordStore::with_transaction(const std::function<Result<void>(NoteRecordWriter&)>& work) const {
  // with_transaction commits only what is still open, so an early commit of the
  // work is not repeated.
  return database_.with_transaction([&](sqlite::Connection& connection) -> Result<void> {
    const auto cache = QV_TRY(TransactionPageCache::raise(connection));
    SqliteNoteRecordWriter writer(connection);
    return work(writer);
  });
}

}  // namespace qv::ingest
