/*
 * Stores revision request threads, their messages and their handoffs in SQLite and reads them back
 * as checked domain records. The free functions work on a connection the caller holds, and those
 * that write several rows rely on the caller's transaction to undo a partial write; the class
 * methods open the connection or transaction for them. Saving a thread compares the status,
 * updated_at and pending handoff the caller last saw, so a stale writer is refused. A handoff
 * moves from 'pending' to 'applying' by a claim, then to 'applied' by finalizing or back to
 * 'pending' by release or recovery.
 */
#include "revision/infrastructure/sqlite_revision_request_repository.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qv::revision {

namespace {

using shared::DomainError;
using shared::Result;
using shared::sqlite::Statement;
using shared::sqlite::with_context;

// The three messages of one read: preparing, binding or running, and a row
// that fails to step or decode.
struct ReadMessages {
  std::string_view prepare;
  std::string_view run;
  std::string_view row;
};

// For a lookup by id the run and row texts are equal, so the message alone does not tell a failed
// bind from a row that did not decode.
constexpr ReadMessages kThreadById{"failed to prepare revision request thread lookup by id",
                                   "failed to query revision request thread by id",
                                   "failed to query revision request thread by id"};
constexpr ReadMessages kHandoffById{"failed to prepare revision request handoff lookup by id",
                                    "failed to query revision request handoff by id",
                                    "failed to query revision request handoff by id"};
constexpr ReadMessages kThreadList{"failed to prepare revision request thread list query",
                                   "failed to execute revision request thread list query",
                                   "failed to decode revision request thread row"};
constexpr ReadMessages kMessageList{"failed to prepare revision request message list query",
                                    "failed to execute revision request message list query",
                                    "failed to decode revision request message row"};
constexpr ReadMessages kHandoffList{"failed to prepare revision request handoff list query",
                                    "failed to execute revision request handoff list query",
                                    "failed to decode revision request handoff row"};

// The decoder reads these columns by position, from id at 0 to closed_at at 6, so a column added
// or moved here must be matched in row_to_thread. The text ends after the table name so that each
// query can append its own WHERE clause.
constexpr std::string_view kThreadColumns =
    "SELECT id, concept_id, status, pending_handoff_id, created_at, updated_at, closed_at FROM "
    "revision_request_threads";
// Positions matter here as well: row_to_handoff expects applied_at at 9 and the three base columns
// at 10 to 12.
constexpr std::string_view kHandoffColumns =
    "SELECT id, thread_id, concept_id, applied_summary, rationale_summary, updated_body, proposed_by, status, "
    "created_at, applied_at, base_body, base_page_hash, base_updated_at FROM revision_request_handoffs";

// A stored value that does not decode, reported under the read's row message.
DomainError decode_failure(std::string_view context, const DomainError& error) {
  // The kind of the original error is dropped on purpose of the read: a Validation error raised
  // while decoding becomes Infrastructure, because the bad value came from the database and not
  // from the caller's input.
  return DomainError::infrastructure(fmt::format("{}: {}", context, error.display()));
}

Result<void> require_positive(std::int64_t value, std::string_view message) {
  if (value <= 0) return std::unexpected(DomainError::validation(std::string(message)));
  return {};
}

// Builds a thread from the columns of kThreadColumns and stops at the first value that breaks a
// domain rule. It checks each column by itself; whether the status and the pending handoff fit
// together is not tested here.
Result<RevisionRequestThread> row_to_thread(const Statement& row) {
  const std::int64_t id = row.column_int64(0);
  QV_TRY(require_positive(id, "revision request thread id must be positive"));
  RevisionRequestThread thread{.id = id, .concept_id = QV_TRY(shared::ConceptId::try_new(row.column_text_view(1)))};
  thread.status = QV_TRY(revision_request_status_from_str(row.column_text_view(2)));
  // NULL leaves the thread without a pending handoff, while a stored 0 or negative number fails
  // the read instead of being taken for none.
  if (const auto pending = row.column_optional_int64(3)) {
    thread.pending_handoff_id = QV_TRY(RevisionHandoffId::try_new(*pending));
  }
  thread.created_at = QV_TRY(shared::parse_timestamp(row.column_text_view(4)));
  thread.updated_at = QV_TRY(shared::parse_timestamp(row.column_text_view(5)));
  if (!row.column_is_null(6)) thread.closed_at = QV_TRY(shared::parse_timestamp(row.column_text_view(6)));
  return thread;
}

Result<RevisionRequestHandoff> row_to_handoff(const Statement& row) {
  const std::int64_t id = row.column_int64(0);
  QV_TRY(require_positive(id, "revision handoff id must be positive"));
  const std::int64_t thread_id = row.column_int64(1);
  QV_TRY(require_positive(thread_id, "revision request thread id must be positive"));
  RevisionRequestHandoff handoff{.id = id,
                                 .thread_id = thread_id,
                                 .concept_id = QV_TRY(shared::ConceptId::try_new(row.column_text_view(2))),
                                 .applied_summary = row.column_text(3),
                                 .rationale_summary = row.column_text(4),
                                 .updated_body = row.column_text(5)};
  handoff.proposed_by = QV_TRY(revision_handoff_proposed_by_from_str(row.column_text_view(6)));
  handoff.status = QV_TRY(revision_handoff_status_from_str(row.column_text_view(7)));
  handoff.created_at = QV_TRY(shared::parse_timestamp(row.column_text_view(8)));
  if (!row.column_is_null(9)) handoff.applied_at = QV_TRY(shared::parse_timestamp(row.column_text_view(9)));
  // The base counts as present only when its three columns are all set. A row that has base_body
  // and base_page_hash but NULL in base_updated_at is read as a handoff without a base.
  if (!row.column_is_null(10) && !row.column_is_null(11) && !row.column_is_null(12)) {
    handoff.base = RevisionHandoffBase{row.column_text(10), row.column_text(11),
                                       QV_TRY(shared::parse_timestamp(row.column_text_view(12)))};
  }
  // The stored texts go through the same normalization as new ones, so a blank summary or body in
  // the table makes the read fail.
  return restore_handoff(std::move(handoff));
}

// The order of the checks decides which fault is reported when a row has several: an unknown
// author role is named before an empty body, for example.
Result<StoredRevisionRequestMessage> row_to_message(const Statement& row) {
  StoredRevisionRequestMessage message;
  message.thread_id = row.column_int64(1);
  QV_TRY(require_positive(message.thread_id, "revision request thread id must be positive"));
  message.author_role = QV_TRY(revision_request_author_role_from_str(row.column_text_view(2)));
  message.created_at = QV_TRY(shared::parse_timestamp(row.column_text_view(4)));
  message.id = row.column_int64(0);
  if (message.id <= 0) {
    return std::unexpected(DomainError::infrastructure("revision request message id must be positive"));
  }
  message.body = QV_TRY(normalize_message_body(row.column_text_view(3)));
  return message;
}

// Runs a read with one bound value and decodes every row; the first failure
// fails the whole read.
template <class Decode, class Value>
auto read_rows(Connection& connection, std::string_view sql, const Value& value, const ReadMessages& messages,
               Decode decode)
    -> Result<std::vector<typename std::invoke_result_t<Decode, const Statement&>::value_type>> {
  using Record = typename std::invoke_result_t<Decode, const Statement&>::value_type;
  auto statement = QV_TRY(with_context(connection.prepare(sql), "{}", messages.prepare));
  QV_TRY(with_context(statement.bind_all(value), "{}", messages.run));
  std::vector<Record> records;
  // A step has three outcomes: an error, false once the rows are used up, or true with a row to
  // decode. The record must be decoded before the next step, because the statement then moves on
  // to another row.
  while (true) {
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(shared::sqlite::to_domain_error(messages.row, stepped.error()));
    if (!*stepped) break;
    auto record = decode(statement);
    if (!record) return std::unexpected(decode_failure(messages.row, record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

// Decodes each matching row and keeps the first, giving an empty optional when there is none. It
// suits queries that match at most one row, such as a lookup by id; with more matches, a later row
// that does not decode would fail the call too.
template <class Decode, class Value>
auto read_one(Connection& connection, std::string_view sql, const Value& value, const ReadMessages& messages,
              Decode decode)
    -> Result<std::optional<typename std::invoke_result_t<Decode, const Statement&>::value_type>> {
  auto rows = QV_TRY(read_rows(connection, sql, value, messages, decode));
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// An empty optional is bound as NULL, which is how a thread without a pending handoff is stored
// and compared.
std::optional<std::int64_t> pending_value(const std::optional<RevisionHandoffId>& id) {
  if (!id) return std::nullopt;
  return id->value();
}

// The member pointer selects which text of the base to store. Without a base each call gives an
// empty optional, so the base columns become NULL together, as the decoder expects.
std::optional<std::string> base_text(const RevisionRequestHandoff& handoff, std::string RevisionHandoffBase::* field) {
  if (!handoff.base) return std::nullopt;
  return (*handoff.base).*field;
}

std::optional<std::string> optional_time(const std::optional<shared::Timestamp>& time) {
  if (!time) return std::nullopt;
  return time->to_string();
}

// Stands for each way a guarded thread update can miss: another status, another updated_at,
// another pending handoff, or a row that no longer exists. The caller cannot tell these apart
// without reading the thread again.
DomainError concurrent_update(std::int64_t thread_id) {
  return DomainError::validation(fmt::format("revision request thread '{}' was updated concurrently", thread_id));
}

// The claim is returned only while the thread still waits on this very handoff. If the thread has
// failed or moved to another handoff, the row keeps its status, so a handoff the thread has let go
// does not become claimable again.
constexpr std::string_view kReturnClaimToPending =
    "UPDATE revision_request_handoffs SET status = 'pending' WHERE id = ?1 AND thread_id = ?2 AND status = 'applying' "
    "AND EXISTS (SELECT 1 FROM revision_request_threads WHERE id = ?2 AND status = 'awaiting_llm' "
    "AND pending_handoff_id = ?1)";

// The statement numbers the handoff as ?1 and the thread as ?2, the reverse of this function's
// parameters; both are plain integers, so swapping them would compile and match the wrong rows.
// False means nothing was changed, either because the handoff was not 'applying' or because the
// thread no longer points to it.
Result<bool> return_claim_to_pending(Connection& connection, std::int64_t thread_id, std::int64_t handoff_id,
                                     std::string_view context) {
  const auto changed =
      QV_TRY(with_context(connection.execute(kReturnClaimToPending, handoff_id, thread_id), "{}", context));
  return changed > 0;
}

// Reads on a plain connection inside one deferred transaction, so that a
// snapshot sees one state without taking the handle's write lock.
template <class Read>
auto read_consistently(const shared::AppDatabase& database, Read read) -> std::invoke_result_t<Read&, Connection&> {
  auto connection = QV_TRY(database.connection());
  auto transaction = QV_TRY(
      with_context(shared::sqlite::Transaction::begin(*connection, shared::sqlite::TransactionBehavior::Deferred),
                   "failed to start sqlite transaction"));
  // SQLite starts the read view of a deferred transaction at its first SELECT, so the queries made
  // inside this call see one state even if another connection commits between them.
  auto result = read(*connection);
  // A failed read returns before the commit, and its own error is the one reported.
  if (!result) return result;
  QV_TRY(with_context(transaction.commit(), "failed to commit sqlite transaction"));
  return result;
}

}  // namespace

// An unknown id is a success with an empty optional; errors are kept for a failing query or a row
// that does not decode.
Result<std::optional<RevisionRequestThread>> find_thread_in_connection(Connection& connection, std::int64_t thread_id) {
  return read_one(connection, fmt::format("{} WHERE id = ?1", kThreadColumns), thread_id, kThreadById, row_to_thread);
}

Result<std::optional<RevisionRequestHandoff>> find_handoff_in_connection(Connection& connection,
                                                                         std::int64_t handoff_id) {
  return read_one(connection, fmt::format("{} WHERE id = ?1", kHandoffColumns), handoff_id, kHandoffById,
                  row_to_handoff);
}

Result<std::vector<StoredRevisionRequestMessage>> list_messages_in_connection(Connection& connection,
                                                                              std::int64_t thread_id) {
  // Messages come oldest first. Two with the same created_at are ordered by id, which keeps the
  // transcript in a fixed order from one read to the next.
  return read_rows(connection,
                   "SELECT id, thread_id, author_role, body, created_at FROM revision_request_messages "
                   "WHERE thread_id = ?1 ORDER BY created_at ASC, id ASC",
                   thread_id, kMessageList, row_to_message);
}

Result<std::vector<RevisionRequestHandoff>> list_handoffs_in_connection(Connection& connection,
                                                                        std::int64_t thread_id) {
  return read_rows(connection, fmt::format("{} WHERE thread_id = ?1 ORDER BY created_at ASC, id ASC", kHandoffColumns),
                   thread_id, kHandoffList, row_to_handoff);
}

Result<std::vector<RevisionRequestThread>> list_threads_by_concept_in_connection(Connection& connection,
                                                                                 const shared::ConceptId& concept_id) {
  // Threads come with the most recently updated first, and the higher id first when two share the
  // same updated_at.
  return read_rows(connection,
                   fmt::format("{} WHERE concept_id = ?1 ORDER BY updated_at DESC, id DESC", kThreadColumns),
                   concept_id.as_str(), kThreadList, row_to_thread);
}

// Takes the thread as already read and adds its messages and handoffs with two more queries. The
// three reads agree with one another only if the caller runs them in one transaction. A thread
// that was never stored has no id and is refused.
Result<RevisionRequestThreadSnapshot> hydrate_thread_snapshot_in_connection(Connection& connection,
                                                                            RevisionRequestThread thread) {
  const std::int64_t id = QV_TRY(thread.persisted_id());
  auto messages = QV_TRY(list_messages_in_connection(connection, id));
  auto handoffs = QV_TRY(list_handoffs_in_connection(connection, id));
  return RevisionRequestThreadSnapshot{std::move(thread), std::move(messages), std::move(handoffs)};
}

Result<std::vector<RevisionRequestThreadSnapshot>> list_thread_snapshots_by_concept_in_connection(
    Connection& connection, const shared::ConceptId& concept_id) {
  auto threads = QV_TRY(list_threads_by_concept_in_connection(connection, concept_id));
  std::vector<RevisionRequestThreadSnapshot> snapshots;
  snapshots.reserve(threads.size());
  // Each thread costs two further queries, so 10 threads take 21 in total with the list itself.
  // One thread that fails to load fails the whole list.
  for (auto& thread : threads) {
    snapshots.push_back(QV_TRY(hydrate_thread_snapshot_in_connection(connection, std::move(thread))));
  }
  return snapshots;
}

// Inserts the thread together with its first message and returns a copy that carries the new row
// id. An id already set on the given thread is not used. The two inserts need the caller's
// transaction, or a failure on the message would leave a thread without one.
Result<RevisionRequestThread> create_thread_in_transaction(Connection& connection, const RevisionRequestThread& thread,
                                                           const RevisionRequestMessage& first_message) {
  QV_TRY(with_context(
      connection.execute("INSERT INTO revision_request_threads (concept_id, status, "
                         "pending_handoff_id, created_at, updated_at, closed_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                         thread.concept_id.as_str(), as_str(thread.status), pending_value(thread.pending_handoff_id),
                         thread.created_at.to_string(), thread.updated_at.to_string(), optional_time(thread.closed_at)),
      "failed to insert revision request thread"));
  // The row id has to be read before the message is inserted, since that insert replaces the
  // connection's last row id with the message's own.
  const std::int64_t id = connection.last_insert_rowid();
  QV_TRY(require_positive(id, "revision request thread id must be positive"));
  QV_TRY(insert_message_in_transaction(connection, id, first_message));
  RevisionRequestThread stored = thread;
  stored.id = id;
  return stored;
}

// Saves a thread only if its row still looks as the caller last saw it. Say two writers both read
// 'failed' with updated_at T1: the first stores 'awaiting_llm' with T2, and the second, still
// expecting 'failed' and T1, matches no row and gets the concurrent update error. The concept and
// created_at are not written, so they keep their stored values.
Result<void> update_thread_in_transaction(Connection& connection, const RevisionRequestThread& thread,
                                          RevisionRequestStatus expected_status, shared::Timestamp expected_updated_at,
                                          std::optional<RevisionHandoffId> expected_pending_handoff) {
  const std::int64_t id = QV_TRY(thread.persisted_id());
  // Parameters 1 to 4 are the new values, 5 to 8 the row that is expected. The pending handoff is
  // compared with IS because in SQL a comparison of NULL with = is never true, and a thread
  // without a handoff would then not match.
  const auto changed = QV_TRY(
      with_context(connection.execute(
                       "UPDATE revision_request_threads SET status = ?1, pending_handoff_id = ?2, updated_at = ?3, "
                       "closed_at = ?4 WHERE id = ?5 AND status = ?6 AND updated_at = ?7 AND pending_handoff_id IS ?8",
                       as_str(thread.status), pending_value(thread.pending_handoff_id), thread.updated_at.to_string(),
                       optional_time(thread.closed_at), id, as_str(expected_status), expected_updated_at.to_string(),
                       pending_value(expected_pending_handoff)),
                   "failed to update revision request thread"));
  if (changed != 1) return std::unexpected(concurrent_update(id));
  return {};
}

// Adds the message row alone. The thread's status and updated_at stay as they are, so a caller
// that wants them to move must also update the thread in the same transaction.
Result<void> insert_message_in_transaction(Connection& connection, std::int64_t thread_id,
                                           const RevisionRequestMessage& message) {
  QV_TRY(with_context(
      connection.execute("INSERT INTO revision_request_messages (thread_id, author_role, body, "
                         "created_at) VALUES (?1, ?2, ?3, ?4)",
                         thread_id, as_str(message.author_role), message.body, message.created_at.to_string()),
      "failed to append revision request message"));
  return {};
}

Result<void> save_thread_and_append_message_in_transaction(Connection& connection, const RevisionRequestThread& thread,
                                                           RevisionRequestStatus expected_status,
                                                           shared::Timestamp expected_updated_at,
                                                           const RevisionRequestMessage& message) {
  const std::int64_t id = QV_TRY(thread.persisted_id());
  // The empty last argument demands that the stored thread has no pending handoff; one that has
  // gained a handoff is refused as updated concurrently. The guard runs before the insert, so a
  // stale caller does not get as far as adding its message.
  QV_TRY(update_thread_in_transaction(connection, thread, expected_status, expected_updated_at, std::nullopt));
  return insert_message_in_transaction(connection, id, message);
}

// Inserts the handoff first because the thread row needs its new id, then points the thread to it
// through the guarded update. If that update is refused, the handoff row already exists, so the
// caller must roll the transaction back.
Result<RevisionRequestHandoff> save_thread_and_create_handoff_in_transaction(Connection& connection,
                                                                             const RevisionRequestThread& thread,
                                                                             RevisionRequestStatus expected_status,
                                                                             shared::Timestamp expected_updated_at,
                                                                             const RevisionRequestHandoff& handoff) {
  QV_TRY(with_context(
      connection.execute("INSERT INTO revision_request_handoffs (thread_id, concept_id, applied_summary, "
                         "rationale_summary, updated_body, proposed_by, status, created_at, applied_at, base_body, "
                         "base_page_hash, base_updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                         handoff.thread_id, handoff.concept_id.as_str(), handoff.applied_summary,
                         handoff.rationale_summary, handoff.updated_body, as_str(handoff.proposed_by),
                         as_str(handoff.status), handoff.created_at.to_string(), optional_time(handoff.applied_at),
                         base_text(handoff, &RevisionHandoffBase::body),
                         base_text(handoff, &RevisionHandoffBase::page_hash),
                         handoff.base ? std::optional<std::string>(handoff.base->updated_at.to_string())
                                      : std::optional<std::string>()),
      "failed to insert revision request handoff"));
  // The id is taken straight after the insert, before another insert on this connection could
  // replace it.
  const std::int64_t id = connection.last_insert_rowid();
  const auto handoff_id = QV_TRY(RevisionHandoffId::try_new(id));
  RevisionRequestHandoff stored = handoff;
  stored.id = id;
  // The returned handoff passes the same normalization as one read from the table, so the caller
  // gets what a later read would give. A blank text fails here, after the insert, and again
  // depends on the rollback.
  stored = QV_TRY(restore_handoff(std::move(stored)));
  // The change is made on a copy, so the caller's thread does not carry the pending handoff after
  // this call and has to be read again. Attaching leaves updated_at alone; the value written is
  // the one already in the given thread.
  RevisionRequestThread attached = thread;
  QV_TRY(attached.attach_pending_handoff(handoff_id));
  QV_TRY(update_thread_in_transaction(connection, attached, expected_status, expected_updated_at, std::nullopt));
  return stored;
}

// Takes the handoff for applying, so that just one caller goes on to change the page. A returned
// handoff means the claim is held, an empty optional means there is nothing to claim any more, and
// an error means that a row which should exist is gone or could not be read.
Result<std::optional<RevisionRequestHandoff>> claim_pending_handoff_in_transaction(Connection& connection,
                                                                                   std::int64_t thread_id,
                                                                                   std::int64_t handoff_id) {
  const auto thread = QV_TRY(find_thread_in_connection(connection, thread_id));
  if (!thread) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("revision request thread '{}' disappeared before apply claim", thread_id)));
  }
  // The thread must still be waiting and must point to this handoff. A caller holding handoff 7
  // after the thread has moved on to handoff 8 gets an empty optional, not an error.
  if (thread->status != RevisionRequestStatus::AwaitingLlm || !thread->pending_handoff_id ||
      thread->pending_handoff_id->value() != handoff_id) {
    return std::nullopt;
  }
  auto handoff = QV_TRY(find_handoff_in_connection(connection, handoff_id));
  // The thread names this handoff as pending, so its absence is a contradiction in the stored data
  // and is reported as Infrastructure.
  if (!handoff) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("revision request handoff '{}' disappeared before apply claim", handoff_id)));
  }
  if (handoff->status != RevisionHandoffStatus::Pending) return std::nullopt;
  // The status is tested again inside the update, so the change itself decides who wins: of two
  // claims on the same row, the first turns 'pending' into 'applying' and the second changes 0
  // rows. The thread id in the condition also rules out a handoff that belongs to another thread.
  const auto changed = QV_TRY(with_context(
      connection.execute("UPDATE revision_request_handoffs SET status = 'applying' WHERE id = ?1 AND thread_id = ?2 "
                         "AND status = 'pending'",
                         handoff_id, thread_id),
      "failed to claim revision request handoff for apply"));
  if (changed == 0) return std::nullopt;
  // The record was read before the update and still says pending, so its status is set by hand to
  // match the row.
  handoff->status = RevisionHandoffStatus::Applying;
  return handoff;
}

// Gives back a claim whose apply did not go through, so that the handoff can be claimed again.
// False tells the caller that there was no such claim to give back.
Result<bool> release_handoff_claim_in_transaction(Connection& connection, std::int64_t thread_id,
                                                  std::int64_t handoff_id) {
  return return_claim_to_pending(connection, thread_id, handoff_id,
                                 "failed to release revision request handoff apply claim");
}

// Runs the same update as the release and differs in its error text alone. The age of the claim is
// not tested, so the caller must know that no apply is still at work; otherwise the claim is taken
// from it and its finalize step finds no 'applying' row.
Result<bool> recover_stale_handoff_claim_in_transaction(Connection& connection, std::int64_t thread_id,
                                                        std::int64_t handoff_id) {
  return return_claim_to_pending(connection, thread_id, handoff_id,
                                 "failed to recover stale revision request handoff claim");
}

// Does for the whole table what the single recovery does for one handoff, with the same condition
// on the owning thread, and returns how many handoffs went back to 'pending'. It also cannot tell
// a live claim from an abandoned one, so it belongs at a moment when no apply is running.
Result<std::int64_t> recover_all_stale_handoff_claims_in_transaction(Connection& connection) {
  return with_context(
      connection.execute(
          "UPDATE revision_request_handoffs SET status = 'pending' WHERE status = 'applying' "
          "AND EXISTS (SELECT 1 FROM revision_request_threads WHERE id = revision_request_handoffs.thread_id "
          "AND status = 'awaiting_llm' AND pending_handoff_id = revision_request_handoffs.id)"),
      "failed to recover stale revision request handoff claims");
}

// A thread that is 'awaiting_llm' with no pending handoff is waiting for an answer, and this
// treats that answer as lost. Threads that do have a handoff are left alone, since it can still be
// applied. A run still in progress would be failed too; the new updated_at normally makes its
// later guarded save miss. The result is the number of threads changed.
Result<std::int64_t> fail_orphaned_awaiting_threads_in_transaction(Connection& connection, shared::Timestamp now) {
  return with_context(connection.execute("UPDATE revision_request_threads SET status = 'failed', updated_at = ?1 "
                                         "WHERE status = 'awaiting_llm' AND pending_handoff_id IS NULL",
                                         now.to_string()),
                      "failed to mark interrupted revision request threads failed");
}

// Closes the claim: the handoff becomes 'applied' and the thread is moved on with it. Both updates
// must share a transaction, because a thread refused as stale after the first one would otherwise
// leave an applied handoff that the thread still lists as pending.
Result<void> finalize_applied_handoff_in_transaction(Connection& connection, const RevisionRequestThread& thread,
                                                     const RevisionRequestHandoff& handoff,
                                                     RevisionRequestStatus expected_status,
                                                     shared::Timestamp expected_updated_at,
                                                     shared::Timestamp applied_at) {
  const std::int64_t thread_id = QV_TRY(thread.persisted_id());
  const std::int64_t handoff_id = QV_TRY(handoff.persisted_id());
  const auto changed = QV_TRY(with_context(
      connection.execute("UPDATE revision_request_handoffs SET status = 'applied', applied_at = ?1 WHERE id = ?2 "
                         "AND thread_id = ?3 AND status = 'applying'",
                         applied_at.to_string(), handoff_id, thread_id),
      "failed to update revision request handoff as applied"));
  // Only a row in 'applying' matches, so a handoff must be claimed first. Finalizing twice stops
  // here the second time, and applied_at keeps its first value.
  if (changed == 0) {
    return std::unexpected(
        DomainError::validation(fmt::format("revision request handoff '{}' was not pending", handoff_id)));
  }
  const auto pending = QV_TRY(RevisionHandoffId::try_new(handoff_id));
  RevisionRequestThread applied = thread;
  QV_TRY(applied.mark_handoff_applied(pending, applied_at));
  // Unlike the other saves, this one expects the stored thread to still point to the handoff being
  // applied. The domain transition runs on a copy, so the caller's thread keeps its earlier state.
  return update_thread_in_transaction(connection, applied, expected_status, expected_updated_at, pending);
}

// One transaction covers the thread and its first message, so neither is stored without the other.
Result<RevisionRequestThread> SqliteRevisionRequestRepository::create_thread(
    const RevisionRequestThread& thread, const RevisionRequestMessage& first_message) const {
  return database_.with_transaction(
      [&](Connection& connection) { return create_thread_in_transaction(connection, thread, first_message); });
}

Result<void> SqliteRevisionRequestRepository::save_thread_and_append_message(
    const RevisionRequestThread& thread, RevisionRequestStatus expected_status, shared::Timestamp expected_updated_at,
    const RevisionRequestMessage& message) const {
  return database_.with_transaction([&](Connection& connection) {
    return save_thread_and_append_message_in_transaction(connection, thread, expected_status, expected_updated_at,
                                                         message);
  });
}

Result<RevisionRequestHandoff> SqliteRevisionRequestRepository::save_thread_and_create_handoff(
    const RevisionRequestThread& thread, RevisionRequestStatus expected_status, shared::Timestamp expected_updated_at,
    const RevisionRequestHandoff& handoff) const {
  // The insert of the handoff and the thread update that refers to it succeed or fail together
  // here, which the function below needs when its guard refuses a stale thread.
  return database_.with_transaction([&](Connection& connection) {
    return save_thread_and_create_handoff_in_transaction(connection, thread, expected_status, expected_updated_at,
                                                         handoff);
  });
}

Result<std::optional<RevisionRequestThread>> SqliteRevisionRequestRepository::find_thread(
    std::int64_t thread_id) const {
  // One SELECT already sees a single state of the database, so a plain connection is enough here,
  // unlike the snapshot reads that combine several queries.
  auto connection = QV_TRY(database_.connection());
  return find_thread_in_connection(*connection, thread_id);
}

Result<std::optional<RevisionRequestThreadSnapshot>> SqliteRevisionRequestRepository::find_thread_snapshot(
    std::int64_t thread_id) const {
  // The thread, its messages and its handoffs come from three queries; the shared transaction
  // keeps a handoff added in between from showing up beside a thread that does not yet point to
  // it.
  return read_consistently(database_,
                           [&](Connection& connection) -> Result<std::optional<RevisionRequestThreadSnapshot>> {
                             auto thread = QV_TRY(find_thread_in_connection(connection, thread_id));
                             if (!thread) return std::nullopt;
                             return QV_TRY(hydrate_thread_snapshot_in_connection(connection, std::move(*thread)));
                           });
}

Result<std::vector<RevisionRequestThread>> SqliteRevisionRequestRepository::list_threads_by_concept(
    const shared::ConceptId& concept_id) const {
  auto connection = QV_TRY(database_.connection());
  return list_threads_by_concept_in_connection(*connection, concept_id);
}

Result<std::vector<RevisionRequestThreadSnapshot>> SqliteRevisionRequestRepository::list_thread_snapshots_by_concept(
    const shared::ConceptId& concept_id) const {
  // The list and the queries for each thread run in one transaction, so a thread found by the
  // first query is still there when its messages are read.
  return read_consistently(database_, [&](Connection& connection) {
    return list_thread_snapshots_by_concept_in_connection(connection, concept_id);
  });
}

Result<std::vector<StoredRevisionRequestMessage>> SqliteRevisionRequestRepository::list_messages(
    std::int64_t thread_id) const {
  auto connection = QV_TRY(database_.connection());
  return list_messages_in_connection(*connection, thread_id);
}

Result<std::optional<RevisionRequestHandoff>> SqliteRevisionRequestRepository::find_handoff(
    std::int64_t handoff_id) const {
  auto connection = QV_TRY(database_.connection());
  return find_handoff_in_connection(*connection, handoff_id);
}

Result<std::vector<RevisionRequestHandoff>> SqliteRevisionRequestRepository::list_handoffs(
    std::int64_t thread_id) const {
  auto connection = QV_TRY(database_.connection());
  return list_handoffs_in_connection(*connection, thread_id);
}

// Confirms that a concept can carry a revision thread and fails with a Validation error otherwise.
// Run it in the same transaction as the write that depends on it, or the concept could be deleted
// or merged in between.
Result<void> ensure_active_concept_in_transaction(Connection& connection, const shared::ConceptId& concept_id) {
  const auto context = fmt::format("failed to verify revision request concept '{}'", concept_id.as_str());
  // Having a row is not enough: the concept must not be deleted, must not be listed as an alias
  // and must not appear as the merged side of a merge. An id that still has a live row but is also
  // an alias is therefore reported as not found.
  auto statement = QV_TRY(shared::sqlite::with_context(
      connection.prepare("SELECT 1 FROM concepts WHERE concept_id = ?1 AND deleted_at IS NULL "
                         "AND NOT EXISTS (SELECT 1 FROM concept_aliases WHERE alias_id = ?1) "
                         "AND NOT EXISTS (SELECT 1 FROM concept_merge_history WHERE merged_id = ?1)"),
      "{}", context));
  QV_TRY(shared::sqlite::with_context(statement.bind_all(concept_id.as_str()), "{}", context));
  const bool found = QV_TRY(shared::sqlite::with_context(statement.step(), "{}", context));
  if (!found) {
    return std::unexpected(DomainError::validation(fmt::format("concept '{}' was not found", concept_id.as_str())));
  }
  return {};
}

}  // namespace qv::revision
