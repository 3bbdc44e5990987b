#pragma once

#include <filesystem>

#include "dream/application/scheduler.hpp"

namespace qv::dream {

// The single-row record of scheduled attempts in the workspace database. Each
// call opens its own database handle (which also brings the schema up to date).
class SqliteDreamScheduledAttemptRepository final : public DreamScheduledAttemptRepository {
 public:
  explicit SqliteDreamScheduledAttemptRepository(std::filesystem::path database_file)
      : database_file_(std::move(database_file)) {}

  shared::Result<DreamScheduledAttemptState> load_or_initialize(shared::Timestamp now) const override;
  shared::Result<void> record_attempt(shared::Timestamp attempted_at, const DreamLastResult& result) const override;

 private:
  std::filesystem::path database_file_;
};

}  // namespace qv::dream
