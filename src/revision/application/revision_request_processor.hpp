#pragma once

// The background worker that answers a revision-request thread, and the set of
// thread ids whose worker runs: at most one worker per thread.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "knowledge/domain/knowledge_revision_port.hpp"
#include "llm/domain/port/llm_port.hpp"
#include "revision/application/revision_intent_guard.hpp"
#include "revision/application/revision_request_store.hpp"
#include "scoring/domain/concept_score.hpp"
#include "scoring/domain/port.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/mutex.hpp"
#include "shared/domain/result.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::revision {

// A shared handle on the ids whose worker was started and has not finished,
// and on the concepts a worker is working on; copies share one state.
class RevisionRequestProcessorDispatchState {
  struct Shared {
    mutable shared::Mutex mutex;
    // Waits with a shared::MutexLock and the background stop token.
    std::condition_variable_any turn_ended;
    std::set<std::int64_t> running GUARDED_BY(mutex);
    std::set<std::string> busy_concepts GUARDED_BY(mutex);
    std::size_t waiting GUARDED_BY(mutex) = 0;
  };

 public:
  RevisionRequestProcessorDispatchState() : shared_(std::make_shared<Shared>()) {}

  // True when the id was not there yet: the caller must start its worker.
  bool try_enqueue(std::int64_t thread_id) const;
  void release(std::int64_t thread_id) const;
  bool contains(std::int64_t thread_id) const;

  // A concept's turn: while one is held, no other worker works on the concept.
  class ConceptTurn {
   public:
    ConceptTurn(ConceptTurn&& other) noexcept = default;
    ConceptTurn& operator=(ConceptTurn&&) = delete;
    ~ConceptTurn();

   private:
    friend class RevisionRequestProcessorDispatchState;
    ConceptTurn(std::shared_ptr<Shared> shared, std::string concept_id)
        : shared_(std::move(shared)), concept_id_(std::move(concept_id)) {}
    std::shared_ptr<Shared> shared_;
    std::string concept_id_;
  };
  // Waits until no other worker holds the concept's turn (threads of one
  // concept run one at a time, each on the page the one before left); fails
  // when the program is closing meanwhile.
  shared::Result<ConceptTurn> wait_for_concept_turn(const shared::ConceptId& concept_id) const;
  // How many workers wait for a concept's turn.
  std::size_t waiting_for_turn() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// What a worker builds from the current settings and the workspace once it has
// its database: the responder over the chosen provider, the wiki pages, the
// scoring values, the reply locale, the concept rows on that database, the
// knowledge model's apply of a handoff over those pages and rows (it takes the
// workspace lock), and the score update of an applied handoff.
struct RevisionWorkerRuntime {
  std::unique_ptr<RevisionRequestResponder> responder;
  std::unique_ptr<const knowledge::ConceptWikiRepository> wiki;
  scoring::ScoringParameters scoring;
  llm::LlmLocale locale = llm::LlmLocale::En;
  std::unique_ptr<const knowledge::ConceptMetadataRepository> metadata;
  // Declared after the pages and rows it works on, so that it goes first.
  std::unique_ptr<const knowledge::KnowledgeRevisionPort> knowledge;
  std::unique_ptr<const scoring::ScoreUpdater> scores;
};
// Given the workspace root and the worker's own database handle, which outlives the runtime.
using RevisionWorkerSetup = std::function<shared::Result<RevisionWorkerRuntime>(const std::filesystem::path& root,
                                                                                const shared::AppDatabase& database)>;

// Starts a thread running the body; throws std::system_error when it cannot.
using RevisionWorkerThreadStarter = std::function<void(std::function<void()>)>;
void start_revision_worker_thread(std::function<void()> body);

// One worker run on the calling thread: its own database handle, the set-up,
// the processing, the fail transaction after any failure once the database is
// open (so no thread is left "awaiting_llm" with nobody on it), then the id is
// released and a failure written to standard error as its code. The stores
// make the thread rows' repository and transactions on that handle.
void run_revision_request_worker(const std::filesystem::path& root, const RevisionWorkerSetup& setup,
                                 const RevisionRequestStoreFactory& stores, std::int64_t thread_id,
                                 const RevisionRequestProcessorDispatchState& dispatch);

// False when a worker already runs for the thread. A thread that cannot start
// leaves the set again and its error is returned.
shared::Result<bool> spawn_revision_request_processor(
    const std::filesystem::path& root, std::shared_ptr<const RevisionWorkerSetup> setup,
    std::shared_ptr<const RevisionRequestStoreFactory> stores, std::int64_t thread_id,
    const RevisionRequestProcessorDispatchState& dispatch,
    const RevisionWorkerThreadStarter& start = start_revision_worker_thread);

}  // namespace qv::revision
