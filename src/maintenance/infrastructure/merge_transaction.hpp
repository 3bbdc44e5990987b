#pragma once

#include <string>

#include "maintenance/domain/merge_plan.hpp"
#include "shared/domain/result.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::maintenance {

// Applies a merge on the caller's open transaction: the canonical row takes the
// merged metadata, the scores, use history, annotations, revision threads and
// handoffs, relationships and aliases of the merged concept move to it, the
// merged concept becomes a deleted alias, and a pending history row keeps its
// snapshot. The caller commits or rolls back.
shared::Result<void> apply_merge_transaction_in_transaction(shared::sqlite::Connection& connection,
                                                            const MergePlan& plan);

// The compact JSON snapshot of the merged concept kept in its history row.
std::string archived_snapshot_json(const MergePlan& plan);

}  // namespace qv::maintenance
