#pragma once

#include <string>
#include <vector>

#include "maintenance/domain/maintenance_run_steps.hpp"
#include "shared/domain/result.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::maintenance {

// The relationship ids the cleanup deletes, in byte order, each once: the
// weakest edge (lowest confidence, a missing one counting as 1.0; then smallest
// id) of every narrower_than cycle of at most 33 edges between active concepts,
// and every narrower_than or example_of edge between active concepts whose
// direction breaks the level rules (narrower_than only from an Idea to a Theme
// or an Idea; example_of only from an Example to a concept that is no Example).
//
// Cycles are looked for only inside the strongly connected components of the
// active narrower_than graph, each cycle once from its first concept: the same
// edges a walk of every path from every concept finds, at the cost of one scan
// of the edges when the hierarchy has no cycle.
shared::Result<std::vector<std::string>> find_inconsistent_relationships(const shared::AppDatabase& database);

// Deletes those relationships in one transaction, all or none. It never retypes.
shared::Result<RelationshipCleanupOutcome> cleanup_relationships(const shared::AppDatabase& database);

}  // namespace qv::maintenance
