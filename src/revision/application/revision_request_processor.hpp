#pragma once

// The background worker that answers a revision-request thread, and the set of
// thread ids whose worker runs: at most one worker per thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "knowledge/domain/concept_wiki_repository.hpp"
#include "llm/domain/port/llm_port.hpp"
#include "revision/application/revision_intent_guard.hpp"
#include "scoring/domain/concept_score.hpp"
#include "shared/domain/result.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::revision {

// A shared handle on the ids whose worker was started and has not finished;
// copies share one set.
class RevisionRequestProcessorDispatchState {
 public:
  RevisionRequestProcessorDispatchState() : shared_(std::make_shared<Shared>()) {}

  // True when the id was not there yet: the caller must start its worker.
  bool try_enqueue(std::int64_t thread_id) const;
  void release(std::int64_t thread_id) const;
  bool contains(std::int64_t thread_id) const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::set<std::int64_t> running;
  };
  std::shared_ptr<Shared> shared_;
};

// What a worker builds from the current settings and the workspace once it has
// its database: the responder over the chosen provider, the wiki pages, the
// scoring values and the reply locale.
struct RevisionWorkerRuntime {
  std::unique_ptr<RevisionRequestResponder> responder;
  std::unique_ptr<const knowledge::ConceptWikiRepository> wiki;
  scoring::ScoringParameters scoring;
  llm::LlmLocale locale = llm::LlmLocale::En;
};
using RevisionWorkerSetup = std::function<shared::Result<RevisionWorkerRuntime>(const std::filesystem::path& root)>;

// Starts a thread running the body; throws std::system_error when it cannot.
using RevisionWorkerThreadStarter = std::function<void(std::function<void()>)>;
void start_revision_worker_thread(std::function<void()> body);

// One worker run on the calling thread: its own database handle, the set-up,
// the processing, the fail transaction after any failure once the database is
// open (so no thread is left "awaiting_llm" with nobody on it), then the id is
// released and a failure written to standard error as its code.
void run_revision_request_worker(const std::filesystem::path& root, const RevisionWorkerSetup& setup,
                                 std::int64_t thread_id, const RevisionRequestProcessorDispatchState& dispatch);

// False when a worker already runs for the thread. A thread that cannot start
// leaves the set again and its error is returned.
shared::Result<bool> spawn_revision_request_processor(const std::filesystem::path& root,
                                                      std::shared_ptr<const RevisionWorkerSetup> setup,
                                                      std::int64_t thread_id,
                                                      const RevisionRequestProcessorDispatchState& dispatch,
                                                      const RevisionWorkerThreadStarter& start = start_revision_worker_thread);

}  // namespace qv::revision
