#include "dream/application/run_dream.hpp"

#include <cstdio>

namespace qv::dream {

shared::Result<DreamRunOutcome> run_dream(shared::Timestamp run_at, const DreamPorts& ports) {
  DreamRunOutcome outcome;
  outcome.core = QV_TRY(ports.core.reevaluate_core(run_at));
  outcome.conversations = QV_TRY(ports.conversations.run_incremental_ingest(run_at));
  outcome.watched_files = QV_TRY(ports.watched_files.reconcile_watched_files(run_at));
  outcome.pending_sources = QV_TRY(ports.pending_sources.process_pending_sources(run_at));
  auto maintenance = ports.maintenance.run_knowledge_maintenance(run_at);
  if (maintenance) {
    outcome.maintenance = std::move(*maintenance);
  } else {
    std::fputs("[dream] knowledge maintenance failed after pending source processing\n", stderr);
  }
  return outcome;
}

}  // namespace qv::dream
