#include "dream/application/run_dream.hpp"

#include "shared/domain/diagnostics.hpp"
#include "shared/infrastructure/background_thread.hpp"

namespace qv::dream {

namespace {

// Between two steps: the program is closing, so the pass ends here, as a
// failed run, and the exit does not cut a step off in the middle.
shared::Result<void> unless_stopping() {
  if (!shared::background_stop_token().stop_requested()) return {};
  return std::unexpected(shared::DomainError::infrastructure("dream stopped: the program is closing"));
}

}  // namespace

shared::Result<DreamRunOutcome> run_dream(shared::Timestamp run_at, const DreamPorts& ports) {
  DreamRunOutcome outcome;
  outcome.core = QV_TRY(ports.core.reevaluate_core(run_at));
  QV_TRY(unless_stopping());
  outcome.conversations = QV_TRY(ports.conversations.run_incremental_ingest(run_at));
  QV_TRY(unless_stopping());
  outcome.watched_files = QV_TRY(ports.watched_files.reconcile_watched_files(run_at));
  QV_TRY(unless_stopping());
  outcome.pending_sources = QV_TRY(ports.pending_sources.process_pending_sources(run_at));
  QV_TRY(unless_stopping());
  auto maintenance = ports.maintenance.run_knowledge_maintenance(run_at);
  if (!maintenance) {
    shared::report("[dream] knowledge maintenance failed after pending source processing");
    return std::unexpected(std::move(maintenance).error());
  }
  outcome.maintenance = std::move(*maintenance);
  return outcome;
}

}  // namespace qv::dream
