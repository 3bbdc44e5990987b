/*
 * Gives application code abstract stores for the revision-request tables, so that it need not call
 * the SQLite functions itself. The factory hands out two kinds: a repository whose operations each
 * open their own connection, and a transaction store that forwards each call to a free function on
 * the connection its caller already holds. Writes through the second thus join the caller's
 * transaction. Both borrow what they are built on, so the database or connection must outlive the
 * store.
 */
#include "revision/infrastructure/sqlite_revision_request_store.hpp"

#include "revision/infrastructure/sqlite_revision_failure_codes.hpp"
#include "revision/infrastructure/sqlite_revision_request_repository.hpp"

namespace qv::revision {

namespace {

using shared::Result;

class SqliteRevisionRequestTransactionStore final : public RevisionRequestTransactionStore {
 public:
  explicit SqliteRevisionRequestTransactionStore(Connection& connection) : connection_(connection) {}

  Result<std::optional<RevisionRequestThread>> find_thread(std::int64_t thread_id) const override {
    return find_thread_in_connection(connection_, thread_id);
  }
  Result<std::optional<RevisionRequestHandoff>> find_handoff(std::int64_t handoff_id) const override {
    return find_handoff_in_connection(connection_, handoff_id);
  }
  // The expected values are those the thread had when it was read, while `thread` carries the new
  // ones. To clear pending handoff 7, for example, pass a thread without one and 7 as the expected
  // handoff.
  Result<void> update_thread(const RevisionRequestThread& thread, RevisionRequestStatus expected_status,
                             shared::Timestamp expected_updated_at,
                             std::optional<RevisionHandoffId> expected_pending_handoff) const override {
    return update_thread_in_transaction(connection_, thread, expected_status, expected_updated_at,
                                        expected_pending_handoff);
  }
  Result<std::optional<RevisionRequestHandoff>> claim_pending_handoff(std::int64_t thread_id,
                                                                      std::int64_t handoff_id) const override {
    return claim_pending_handoff_in_transaction(connection_, thread_id, handoff_id);
  }
  Result<bool> release_handoff_claim(std::int64_t thread_id, std::int64_t handoff_id) const override {
    return release_handoff_claim_in_transaction(connection_, thread_id, handoff_id);
  }
  Result<void> finalize_applied_handoff(const RevisionRequestThread& thread, const RevisionRequestHandoff& handoff,
                                        RevisionRequestStatus expected_status, shared::Timestamp expected_updated_at,
                                        shared::Timestamp applied_at) const override {
    return finalize_applied_handoff_in_transaction(connection_, thread, handoff, expected_status, expected_updated_at,
                                                   applied_at);
  }
  // update_thread does not write the failure code, so a status change that carries one takes two
  // calls, both before the commit if they are to land together.
  Result<void> set_failure_code(std::int64_t thread_id, const std::optional<std::string>& code) const override {
    return set_thread_failure_code_in_connection(connection_, thread_id, code);
  }

 private:
  // Being a reference, it lets the const methods write through it.
  Connection& connection_;
};

}  // namespace

std::unique_ptr<const RevisionRequestRepository> SqliteRevisionRequestStoreFactory::repository(
    const shared::AppDatabase& database) const {
  return std::make_unique<const SqliteRevisionRequestRepository>(database);
}

std::unique_ptr<const RevisionRequestTransactionStore> SqliteRevisionRequestStoreFactory::in_transaction(
    shared::sqlite::Connection& connection) const {
  return std::make_unique<const SqliteRevisionRequestTransactionStore>(connection);
}

}  // namespace qv::revision
