#pragma once

// The rows the alias-aware reads decide on: whether a concept id is an active,
// deleted, alias or merged row, and the merge notice of an alias.

#include <optional>
#include <string>
#include <string_view>

#include "shared/domain/result.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::knowledge {

// One row of the lifecycle query: deleted_at, is_alias, is_merged.
struct LifecycleRow {
  std::optional<std::string> deleted_at;
  bool is_alias = false;
  bool is_merged = false;
};

// The alias row of an id with its merge history, when there is one.
struct MergeNoticeRow {
  std::string canonical_id;
  std::string merged_at;
  std::optional<std::string> rationale;
  std::optional<std::string> applied_at;
  std::optional<std::string> archive_status;
  std::optional<std::string> archived_snapshot;
};

// The lifecycle row of the id; none when there is no concepts row. A failure carries the context.
shared::Result<std::optional<LifecycleRow>> read_lifecycle_row(const shared::AppDatabase& database, std::string_view id,
                                                               std::string_view context);
// The alias row of the id with its merge history; none when the id is no alias.
shared::Result<std::optional<MergeNoticeRow>> read_merge_notice_row(const shared::AppDatabase& database,
                                                                    std::string_view id);

}  // namespace qv::knowledge
