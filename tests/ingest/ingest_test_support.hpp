/*
 * Shared set-up for ingest tests: sample records, a real database in a temporary directory, and a
 * repository that can be told to fail or to run a hook. The fixtures stack, so the import fixture
 * opens the database through its base and then builds repositories on it. Code under test can be
 * given the wrapping repository, which forwards to the SQLite one, while results are read back
 * from the SQLite one directly. The wrapper and the repository below it hence see the same rows.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "ingest/domain/data_source.hpp"
#include "ingest/domain/port.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"

namespace qv::ingest::test_support {

inline shared::Timestamp at(std::int64_t seconds) {
  return shared::Timestamp::from_unix_seconds(seconds);
}

// A live, never extracted record of the type.
inline DataSourceRecord record_of(std::string id, DataSourceType type, std::int64_t updated = 1'700'000'000) {
  // The id is the seed for the other texts: "a" gives the hash "hash-a" and the title "title a".
  // It is passed on by lvalue, so it is still whole for each later use.
  DataSourceRecord record;
  record.source_id = shared::SourceId::from_string(id);
  record.source_type = type;
  record.pipeline_policy_state = PipelinePolicyState::Normal;
  record.pipeline_policy = PipelinePolicy::Normal;
  record.content_hash = "hash-" + id;
  // Only a note-backed type gets a path, such as "notes/a.md" for "a"; other types keep the
  // default.
  if (type.is_note_backed()) record.file_path = "notes/" + id + ".md";
  record.title = "title " + id;
  record.char_count = 5;
  // Fixed and earlier than the default update time. A caller that passes a smaller updated value
  // gets a record updated before it was created.
  record.created_at = at(1'600'000'000);
  record.updated_at = at(updated);
  return record;
}

// The real repository, whose record saves can be made to fail.
class FailingSaveRepository final : public DataSourceRepository {
 public:
  // Keeps a reference and no copy, so the real repository must outlive this one.
  explicit FailingSaveRepository(const SqliteDataSourceRepository& real) : real_(real) {}
  // Affects save alone; marking a record deleted or processed still reaches the database.
  bool fail_saves = false;
  // Runs before each save; an error it gives is the save's.
  std::function<shared::Result<void>(const DataSourceRecord&)> before_save;
  // Runs before each look-up by note path (another writer at work meanwhile).
  std::function<void()> before_find_by_file_path;

  shared::Result<void> save(const DataSourceRecord& record) const override {
    // Checked before the hook, so a forced failure neither runs before_save nor writes.
    if (fail_saves) return std::unexpected(shared::DomainError::infrastructure("failed to save data source record: x"));
    // The hook runs ahead of the write and therefore sees the store as it was before this save. An
    // error from it returns here and nothing is written.
    if (before_save) QV_TRY(before_save(record));
    return real_.save(record);
  }
  shared::Result<std::optional<DataSourceRecord>> find_by_id(const shared::SourceId& id) const override {
    return real_.find_by_id(id);
  }
  shared::Result<std::vector<DataSourceSummary>> find_summaries_by_ids(
      const std::vector<shared::SourceId>& ids) const override {
    return real_.find_summaries_by_ids(ids);
  }
  shared::Result<void> mark_deleted_by_id(const shared::SourceId& id, shared::Timestamp at) const override {
    return real_.mark_deleted_by_id(id, at);
  }
  shared::Result<std::vector<DataSourceRecord>> list_note_backed() const override { return real_.list_note_backed(); }
  shared::Result<std::vector<NoteBackedDataSourceListItem>> list_note_backed_summaries(
      const NoteBackedDataSourceQuery& query) const override {
    return real_.list_note_backed_summaries(query);
  }
  shared::Result<std::optional<DataSourceRecord>> find_by_file_path(std::string_view path) const override {
    // Runs before the query, so rows the hook writes can be found by this same look-up. A hook
    // that calls this method on the wrapper would recurse; it has to use the real repository.
    if (before_find_by_file_path) before_find_by_file_path();
    return real_.find_by_file_path(path);
  }
  shared::Result<std::vector<DataSourceRecord>> find_unprocessed() const override { return real_.find_unprocessed(); }
  shared::Result<std::optional<DataSourceRecord>> find_by_original_path(DataSourceType type,
                                                                        std::string_view path) const override {
    return real_.find_by_original_path(type, path);
  }
  shared::Result<std::optional<DataSourceRecord>> find_by_url(DataSourceType type,
                                                              std::string_view url) const override {
    return real_.find_by_url(type, url);
  }
  shared::Result<std::optional<DataSourceRecord>> find_by_original_path_including_deleted(
      DataSourceType type, std::string_view path) const override {
    return real_.find_by_original_path_including_deleted(type, path);
  }
  shared::Result<std::vector<DataSourceRecord>> list_by_type(DataSourceType type) const override {
    return real_.list_by_type(type);
  }
  shared::Result<void> mark_processed(const shared::SourceId& id, std::string_view hash,
                                      shared::Timestamp at) const override {
    return real_.mark_processed(id, hash, at);
  }

 private:
  const SqliteDataSourceRepository& real_;
};

// A migrated database in a temporary directory.
class DatabaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = shared::AppDatabase::initialize(dir_ / ".system" / "quorvellin.db");
    // A fatal assertion returns from SetUp, so the move below is reached only with a database in
    // the result.
    ASSERT_TRUE(database.has_value()) << database.error().message();
    database_.emplace(std::move(*database));
  }

  // Runs SQL on a connection of the database.
  void exec(std::string_view sql) {
    // Fatal assertions need a function returning void, and they leave just this helper: the
    // calling test carries on after a failure here.
    auto connection = database_->connection();
    ASSERT_TRUE(connection.has_value());
    auto done = (*connection)->execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // Declared before the database so that it is destroyed after it; the directory outlives the open
  // database.
  test::TempDir dir_;
  std::optional<shared::AppDatabase> database_;
};

// A workspace with its notes folder over the database: the real Markdown
// repository and the real data-source repository behind one whose saves can fail.
class ImportFixture : public DatabaseFixture {
 protected:
  void SetUp() override {
    // Must come first, because the repositories below are built from database_.
    DatabaseFixture::SetUp();
    std::filesystem::create_directories(workspace() / "notes");
    sqlite_.emplace(*database_);
    data_sources_.emplace(*sqlite_);
    files_.emplace(workspace());
  }

  std::filesystem::path workspace() const { return dir_ / "ws"; }
  // Reads past the wrapper. The first value() unwraps the look-up and the second the optional, so
  // a missing record raises an exception instead of giving an empty one.
  DataSourceRecord record(const shared::SourceId& id) { return sqlite_->find_by_id(id).value().value(); }

  // The order of these members matters: data_sources_ refers to the object inside sqlite_, so
  // sqlite_ is built first and destroyed last.
  std::optional<SqliteDataSourceRepository> sqlite_;
  std::optional<FailingSaveRepository> data_sources_;
  std::optional<workspace::MarkdownImportedFileRepository> files_;
};

}  // namespace qv::ingest::test_support
