#pragma once

#include <functional>
#include <string>
#include <vector>

#include "scoring/domain/concept_score.hpp"
#include "scoring/domain/core_registry.hpp"
#include "scoring/domain/scoring_store.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::scoring {

// Called with the caller's connection, the scores and the registry row just
// before they are written; a failure stops the write. Every caller passes a
// hook that does nothing.
using CoreSnapshotHook = std::function<shared::Result<void>(
    shared::sqlite::Connection&, const std::vector<ConceptScore>&, const CoreRegistryRecord&)>;

// The hook that does nothing and succeeds.
CoreSnapshotHook no_core_snapshot_hook();

// Inside the caller's transaction: runs the hook, writes every score in list
// order, demotes core rows of concepts that are no longer active and stores the
// registry row. Returns the records written, in list order.
shared::Result<std::vector<ConceptScoreRecord>> persist_core_snapshot(shared::sqlite::Connection& connection,
                                                                      std::vector<ConceptScore> scores,
                                                                      const CoreRegistryRecord& registry,
                                                                      const CoreSnapshotHook& hook);

struct ReevaluateCoreOutcome {
  // The ids of the rows written, by importance before the re-evaluation descending, then id.
  std::vector<std::string> reevaluated_concept_ids;
  std::vector<std::string> core_concept_ids;
  std::int64_t used_core_tokens = 0;
};

// How many logs of each scored concept a re-evaluation keeps; a fixed number.
inline constexpr std::int64_t kReferenceLogsKeptPerConcept = 1000;

// In a transaction of its own: prunes each scored concept's logs to the newest
// 1000, re-scores every active concept as of the time (storage strength stays)
// and rebuilds the core set.
shared::Result<ReevaluateCoreOutcome> reevaluate_core(shared::Timestamp evaluated_at,
                                                      const shared::AppDatabase& database,
                                                      const ScoringParameters& parameters);

// The rows of active concepts as scores, in the order given; rows of other
// concepts are left out. A surprise text that is none of the three levels is
// read as Medium with one line on standard error naming the concept, so one bad
// row does not stop the scoring of every other concept.
shared::Result<std::vector<ConceptScore>> scores_of_active_concepts(std::vector<ConceptScoreRecord> records,
                                                                    const ActiveConceptMap& active);

}  // namespace qv::scoring
