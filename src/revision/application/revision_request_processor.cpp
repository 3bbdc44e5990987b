/*
 * Runs the answer to one revision-request thread in the background and keeps runs from colliding.
 * Spawning claims the thread id, and the worker opens the database, clears the old failure code,
 * waits for its concept's turn, builds its runtime and hands over to the processing. A failure
 * there is recorded with the thread before the id is released, so a new run cannot start in the
 * middle of those writes. The dispatch state holds both claims, thread ids and concepts, behind
 * one mutex shared by its copies.
 */
#include "revision/application/revision_request_processor.hpp"

#include <exception>

#include <fmt/format.h>

#include "revision/application/process_revision_request_thread.hpp"
#include "revision/domain/revision_failure_reason.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/workspace_files.hpp"
#include "shared/infrastructure/background_thread.hpp"

namespace qv::revision {

namespace {

using shared::DomainError;
using shared::Result;
using shared::sqlite::Connection;

Result<RevisionProcessingOutcome> run_with_database(const shared::AppDatabase& database,
                                                    const std::filesystem::path& root, const RevisionWorkerSetup& setup,
                                                    const RevisionRequestRepository& repository,
                                                    const RevisionRequestStoreFactory& stores, std::int64_t thread_id) {
  auto runtime = setup(root, database);
  if (!runtime) return std::unexpected(std::move(runtime).error());
  // The pointers are dereferenced unchecked, so a set-up that succeeds must have filled them. The
  // runtime stays a local of this function so that its objects live until processing returns.
  const RevisionProcessorDependencies deps{database,         *runtime->metadata,  *runtime->wiki,      repository,
                                           stores,           *runtime->responder, *runtime->knowledge, *runtime->scores,
                                           runtime->scoring, runtime->locale};
  // The clock is read after the wait for the turn and the set-up, so time spent queued does not
  // make the run look older than it is.
  return process_revision_request_thread_with_responder(thread_id, deps, shared::system_clock().now());
}

// A run that fails keeps its reason with the thread, for the interface to
// tell the user; the next run starts without it.
Result<void> set_failure_code(const shared::AppDatabase& database, const RevisionRequestStoreFactory& stores,
                              std::int64_t thread_id, const std::optional<std::string>& code) {
  return database.with_transaction([&](Connection& connection) -> Result<void> {
    return stores.in_transaction(connection)->set_failure_code(thread_id, code);
  });
}

// The concept of a thread, when the thread exists.
Result<std::optional<shared::ConceptId>> thread_concept(const RevisionRequestRepository& repository,
                                                        std::int64_t thread_id) {
  auto thread = QV_TRY(repository.find_thread(thread_id));
  // A missing thread is not an error here: run_worker then takes no turn and leaves the outcome to
  // the processing.
  if (!thread) return std::optional<shared::ConceptId>();
  return std::optional<shared::ConceptId>(std::move(thread->concept_id));
}

Result<void> run_worker(const std::filesystem::path& root, const RevisionWorkerSetup& setup,
                        const RevisionRequestStoreFactory& stores, std::int64_t thread_id,
                        const RevisionRequestProcessorDispatchState& dispatch) {
  auto database = QV_TRY(shared::AppDatabase::initialize(shared::workspace_database_file(root)));
  QV_TRY(set_failure_code(database, stores, thread_id, std::nullopt));
  const auto repository = stores.repository(database);
  // The lambda catches early returns: a QV_TRY inside it ends up in processed and reaches the
  // failure handling below instead of leaving run_worker.
  auto processed = [&]() -> Result<RevisionProcessingOutcome> {
    // Declared outside the if so that the turn lasts through the processing. It ends when the
    // lambda returns, before the failure writes.
    std::optional<RevisionRequestProcessorDispatchState::ConceptTurn> turn;
    if (const auto concept_id = QV_TRY(thread_concept(*repository, thread_id))) {
      turn.emplace(QV_TRY(dispatch.wait_for_concept_turn(*concept_id)));
    }
    return run_with_database(database, root, setup, *repository, stores, thread_id);
  }();
  if (processed) return {};
  // An id that fails this check gets no failure writes, and the check's own error is returned.
  QV_TRY(require_positive_thread_id(thread_id));
  // The status is written before the code, in separate steps. If marking fails, no code is stored
  // and the marking error is returned in place of the processing error.
  QV_TRY(mark_revision_request_thread_failed(database, stores, thread_id, shared::system_clock().now()));
  QV_TRY(set_failure_code(database, stores, thread_id, revision_failure_code(processed.error())));
  return std::unexpected(std::move(processed).error());
}

}  // namespace

bool RevisionRequestProcessorDispatchState::try_enqueue(std::int64_t thread_id) const {
  const shared::MutexLock lock(shared_->mutex);
  // Test and insert happen under one lock, so of two callers with the same id just one gets true.
  return shared_->running.insert(thread_id).second;
}

void RevisionRequestProcessorDispatchState::release(std::int64_t thread_id) const {
  const shared::MutexLock lock(shared_->mutex);
  shared_->running.erase(thread_id);
}

bool RevisionRequestProcessorDispatchState::contains(std::int64_t thread_id) const {
  const shared::MutexLock lock(shared_->mutex);
  return shared_->running.contains(thread_id);
}

RevisionRequestProcessorDispatchState::ConceptTurn::~ConceptTurn() {
  // A moved-from turn has a null pointer and gives nothing back. Moving a turn out of the Result
  // into run_worker's optional therefore ends it once, not several times.
  if (!shared_) return;
  {
    const shared::MutexLock lock(shared_->mutex);
    shared_->busy_concepts.erase(concept_id_);
  }
  // Waiters for all concepts share one condition variable, so waking a single one might pick a
  // worker whose concept is still busy. The lock is dropped first so that woken workers can take
  // it.
  shared_->turn_ended.notify_all();
}

Result<RevisionRequestProcessorDispatchState::ConceptTurn> RevisionRequestProcessorDispatchState::wait_for_concept_turn(
    const shared::ConceptId& concept_id) const {
  shared::MutexLock lock(shared_->mutex);
  const std::string id(concept_id.as_str());
  ++shared_->waiting;
  // The wait returns the predicate's last value, so false means a stop was requested while the
  // concept was still busy. If the concept is free, the turn is granted even during a stop.
  const bool free = shared_->turn_ended.wait(lock, shared::background_stop_token(), [&]() REQUIRES(shared_->mutex) {
    return !shared_->busy_concepts.contains(id);
  });
  --shared_->waiting;
  if (!free) {
    return std::unexpected(DomainError::infrastructure("revision request stopped: the program is closing"));
  }
  // Still under the lock that saw the concept free, so two woken workers cannot both claim it.
  shared_->busy_concepts.insert(id);
  return ConceptTurn(shared_, id);
}

std::size_t RevisionRequestProcessorDispatchState::waiting_for_turn() const {
  const shared::MutexLock lock(shared_->mutex);
  return shared_->waiting;
}

void start_revision_worker_thread(std::function<void()> body) {
  shared::spawn_detached("revision-request", std::move(body));
}

void run_revision_request_worker(const std::filesystem::path& root, const RevisionWorkerSetup& setup,
                                 const RevisionRequestStoreFactory& stores, std::int64_t thread_id,
                                 const RevisionRequestProcessorDispatchState& dispatch) {
  std::optional<std::string> error_code;
  const bool finished = shared::run_guarded("revision-request", [&] {
    if (auto ran = run_worker(root, setup, stores, thread_id, dispatch); !ran)
      error_code = shared::sanitize_domain_error(ran.error());
  });
  // When the guarded call reports that the body did not finish, this general code replaces
  // whatever was recorded.
  if (!finished) error_code = "infrastructure.unexpected";
  // Runs after success and failure alike; an id left in the set would make later spawns for this
  // thread return false.
  dispatch.release(thread_id);
  if (error_code) {
    shared::report("revision request processor failed for thread {}: {}", static_cast<long long>(thread_id),
                   error_code->c_str());
  }
}

Result<bool> spawn_revision_request_processor(const std::filesystem::path& root,
                                              std::shared_ptr<const RevisionWorkerSetup> setup,
                                              std::shared_ptr<const RevisionRequestStoreFactory> stores,
                                              std::int64_t thread_id,
                                              const RevisionRequestProcessorDispatchState& dispatch,
                                              const RevisionWorkerThreadStarter& start) {
  if (!dispatch.try_enqueue(thread_id)) return false;
  try {
    // The body may outlive this call, so it captures copies and shared ownership rather than
    // references. The copied dispatch still points to the same state, which lets the worker
    // release the id claimed above.
    start([root, setup = std::move(setup), stores = std::move(stores), thread_id, dispatch] {
      run_revision_request_worker(root, *setup, *stores, thread_id, dispatch);
    });
  } catch (const std::exception& error) {
    // No worker will run to release the id, so the claim is undone here.
    dispatch.release(thread_id);
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to start revision request processor thread: {}", error.what())));
  }
  return true;
}

}  // namespace qv::revision
