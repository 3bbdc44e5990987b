#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ingest/domain/data_source.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/temp_dir.hpp"

namespace qv::ingest::test_support {

inline shared::Timestamp at(std::int64_t seconds) { return shared::Timestamp::from_unix_seconds(seconds); }

// A live, never extracted record of the type.
inline DataSourceRecord record_of(std::string id, DataSourceType type, std::int64_t updated = 1'700'000'000) {
  DataSourceRecord record;
  record.source_id = shared::SourceId::from_string(id);
  record.source_type = type;
  record.pipeline_policy_state = PipelinePolicyState::Normal;
  record.pipeline_policy = PipelinePolicy::Normal;
  record.content_hash = "hash-" + id;
  if (type.is_note_backed()) record.file_path = "notes/" + id + ".md";
  record.title = "title " + id;
  record.char_count = 5;
  record.created_at = at(1'600'000'000);
  record.updated_at = at(updated);
  return record;
}

// A migrated database in a temporary directory.
class DatabaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = shared::AppDatabase::initialize(dir_ / ".system" / "quorvellin.db");
    ASSERT_TRUE(database.has_value()) << database.error().message();
    database_.emplace(std::move(*database));
  }

  // Runs SQL on a connection of the database.
  void exec(std::string_view sql) {
    auto connection = database_->connection();
    ASSERT_TRUE(connection.has_value());
    auto done = (*connection)->execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  test::TempDir dir_;
  std::optional<shared::AppDatabase> database_;
};

}  // namespace qv::ingest::test_support
