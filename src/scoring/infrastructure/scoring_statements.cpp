#include "scoring/infrastructure/scoring_statements.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/domain/diagnostics.hpp"
#include "shared/infrastructure/column_conversions.hpp"

namespace qv::scoring {

namespace {

using shared::ConceptId;
using shared::DomainError;
using shared::Result;
using shared::Timestamp;
using shared::sqlite::Connection;
using shared::sqlite::Statement;
namespace sqlite = shared::sqlite;

constexpr const char* kScoreById =
    "SELECT concept_id, storage_strength, cached_importance, cached_at, is_core, token_count, updated_at "
    "FROM concept_scores WHERE concept_id = ?1";
// The ids come as one JSON array, so one statement serves a list of any length.
constexpr const char* kScoresByIds =
    "SELECT concept_id, storage_strength, cached_importance, cached_at, is_core, token_count, updated_at "
    "FROM concept_scores WHERE concept_id IN (SELECT value FROM json_each(?1))";
constexpr const char* kAllScores =
    "SELECT concept_id, storage_strength, cached_importance, cached_at, is_core, token_count, updated_at "
    "FROM concept_scores ORDER BY cached_importance DESC, concept_id ASC";
constexpr const char* kCoreScores =
    "SELECT concept_scores.concept_id, concept_scores.storage_strength, concept_scores.cached_importance, "
    "concept_scores.cached_at, concept_scores.is_core, concept_scores.token_count, concept_scores.updated_at "
    "FROM concept_scores INNER JOIN concepts ON concepts.concept_id = concept_scores.concept_id "
    "WHERE concept_scores.is_core = 1 AND concepts.deleted_at IS NULL "
    "AND NOT EXISTS ( SELECT 1 FROM concept_aliases WHERE concept_aliases.alias_id = concept_scores.concept_id ) "
    "AND NOT EXISTS ( SELECT 1 FROM concept_merge_history WHERE concept_merge_history.merged_id = "
    "concept_scores.concept_id ) "
    "ORDER BY concept_scores.cached_importance DESC, concept_scores.concept_id ASC";
constexpr const char* kScoreUpsert =
    "INSERT INTO concept_scores ( concept_id, storage_strength, cached_importance, cached_at, is_core, token_count, "
    "updated_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(concept_id) DO UPDATE SET "
    "storage_strength = excluded.storage_strength, cached_importance = excluded.cached_importance, "
    "cached_at = excluded.cached_at, is_core = excluded.is_core, token_count = excluded.token_count, "
    "updated_at = excluded.updated_at";
constexpr const char* kLogAppend =
    "INSERT INTO reference_logs (concept_id, event_type, retrieval_weight, referenced_at) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kLogsOfConcept =
    "SELECT id, concept_id, event_type, retrieval_weight, referenced_at FROM reference_logs WHERE concept_id = ?1 "
    "ORDER BY referenced_at DESC, id DESC";
constexpr const char* kViewedLogs =
    "SELECT id, concept_id, event_type, retrieval_weight, referenced_at FROM reference_logs "
    "WHERE event_type = 'Viewed'";
constexpr const char* kElapsedDaysOfConcept =
    "SELECT concept_id, julianday(?1) - julianday(referenced_at), retrieval_weight FROM reference_logs "
    "WHERE concept_id = ?2 ORDER BY referenced_at DESC, id DESC";
// Every log, newest first within each concept and the concepts in ascending
// id order, the order in which each concept's terms are summed. The concept
// index holds every column read here, so SQLite walks the index alone and never
// the table; logs of one concept and time come in no defined order (see
// sum_retrieval_strengths).
constexpr const char* kElapsedDaysByConcept =
    "SELECT concept_id, referenced_at, id, julianday(?1) - julianday(referenced_at) FROM reference_logs "
    "ORDER BY concept_id, referenced_at DESC";
// The one column the concept index lacks, in table order.
constexpr const char* kWeightsById = "SELECT id, retrieval_weight FROM reference_logs ORDER BY id";
constexpr const char* kPrune =
    "DELETE FROM reference_logs WHERE id IN ( SELECT id FROM reference_logs WHERE concept_id = ?1 "
    "ORDER BY referenced_at DESC, id DESC LIMIT -1 OFFSET ?2 )";
constexpr const char* kCountOnDate =
    "SELECT COUNT(*) FROM reference_logs WHERE concept_id = ?1 AND event_type = ?2 "
    "AND substr(referenced_at, 1, 10) = ?3";
constexpr const char* kRegistryFetch =
    "SELECT id, budget_tokens, used_tokens, updated_at FROM core_registry WHERE id = 1";
constexpr const char* kRegistryUpsert =
    "INSERT INTO core_registry (id, budget_tokens, used_tokens, updated_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(id) DO UPDATE SET budget_tokens = excluded.budget_tokens, used_tokens = excluded.used_tokens, "
    "updated_at = excluded.updated_at";
constexpr const char* kDemoteStaleCore =
    "UPDATE concept_scores SET is_core = 0, updated_at = ?1 WHERE is_core = 1 AND NOT EXISTS ( SELECT 1 FROM concepts "
    "WHERE concepts.concept_id = concept_scores.concept_id AND concepts.deleted_at IS NULL "
    "AND NOT EXISTS ( SELECT 1 FROM concept_aliases WHERE concept_aliases.alias_id = concepts.concept_id ) "
    "AND NOT EXISTS ( SELECT 1 FROM concept_merge_history WHERE concept_merge_history.merged_id = "
    "concepts.concept_id ) )";
constexpr const char* kActiveConcepts =
    "SELECT concept_id, name, description, tags, surprise, surprise_overridden, created_at, updated_at, deleted_at "
    "FROM concepts WHERE deleted_at IS NULL "
    "AND NOT EXISTS ( SELECT 1 FROM concept_aliases WHERE concept_aliases.alias_id = concepts.concept_id ) "
    "AND NOT EXISTS ( SELECT 1 FROM concept_merge_history WHERE concept_merge_history.merged_id = concepts.concept_id "
    ")";
constexpr const char* kActiveConceptById =
    "SELECT concept_id, name, description, tags, surprise, surprise_overridden, created_at, updated_at, deleted_at "
    "FROM concepts WHERE concept_id = ?1 AND deleted_at IS NULL "
    "AND NOT EXISTS ( SELECT 1 FROM concept_aliases WHERE concept_aliases.alias_id = concepts.concept_id ) "
    "AND NOT EXISTS ( SELECT 1 FROM concept_merge_history WHERE concept_merge_history.merged_id = concepts.concept_id "
    ")";

// Messages of the list queries: one when the statement cannot be prepared, one
// when its parameters cannot be bound, one for every failure while walking the rows.
struct ListMessages {
  const char* prepare;
  const char* execute;
  const char* decode;
};
constexpr ListMessages kScoreListMessages{"failed to prepare concept score list query",
                                          "failed to execute concept score list query",
                                          "failed to decode concept score row"};
constexpr ListMessages kLogListMessages{"failed to prepare reference log list query",
                                        "failed to execute reference log list query",
                                        "failed to decode reference log row"};
constexpr ListMessages kElapsedDaysMessages{"failed to prepare reference log elapsed-days query",
                                            "failed to execute reference log elapsed-days query",
                                            "failed to decode reference log elapsed-days row"};
constexpr ListMessages kActiveConceptMessages{"failed to prepare active concept metadata list query",
                                              "failed to execute active concept metadata list query",
                                              "failed to decode active concept metadata row"};

// A row that cannot be decoded fails as a conversion failure of that row, whose
// text carries the underlying error.
DomainError with_message(std::string_view context, const DomainError& cause) {
  return DomainError::infrastructure(fmt::format("{}: {}", context, cause.display()));
}

template <class T>
Result<T> in_context(Result<T>&& result, std::string_view context) {
  if (result) return std::move(result);
  return std::unexpected(with_message(context, result.error()));
}

Result<Timestamp> read_time(const Statement& row, int column) {
  return shared::parse_timestamp(row.column_text(column));
}

Result<ConceptId> read_concept_id(const Statement& row, int column) {
  return ConceptId::try_new(row.column_text(column));
}

Result<ConceptScoreRecord> row_to_concept_score_record(const Statement& row) {
  ConceptScoreRecord record;
  record.concept_id = QV_TRY(read_concept_id(row, 0)).as_str();
  record.storage_strength = row.column_double(1);
  record.cached_importance = row.column_double(2);
  record.cached_at = QV_TRY(read_time(row, 3));
  record.is_core = row.column_bool(4);
  record.token_count = row.column_int64(5);
  record.updated_at = QV_TRY(read_time(row, 6));
  return record;
}

Result<CoreRegistryRecord> row_to_core_registry_record(const Statement& row) {
  return CoreRegistryRecord{row.column_int64(0), row.column_int64(1), row.column_int64(2), QV_TRY(read_time(row, 3))};
}

Result<ReferenceLogRecord> row_to_reference_log_record(const Statement& row) {
  auto concept_id = QV_TRY(read_concept_id(row, 1));
  auto event_type = QV_TRY(ReferenceEventType::try_from_str(row.column_text(2)));
  return ReferenceLogRecord{row.column_int64(0), std::move(concept_id), event_type, row.column_double(3),
                            QV_TRY(read_time(row, 4))};
}

Result<ConceptMetadataRecord> row_to_concept_metadata_record(const Statement& row) {
  auto concept_id = QV_TRY(read_concept_id(row, 0));
  auto tags = QV_TRY(shared::deserialize_string_list(row.column_optional_text(3), "concept tags"));
  std::optional<Timestamp> deleted_at;
  if (!row.column_is_null(8)) deleted_at = QV_TRY(read_time(row, 8));
  return ConceptMetadataRecord{std::move(concept_id),     row.column_text(1),        row.column_optional_text(2),
                               std::move(tags),           row.column_text(4),        row.column_bool(5),
                               QV_TRY(read_time(row, 6)), QV_TRY(read_time(row, 7)), deleted_at};
}

// Prepares and binds a list query, then hands every row to the visitor.
template <class Visitor, class... Values>
Result<void> walk_rows(Connection& connection, const char* sql, const ListMessages& messages, Visitor&& visit,
                       const Values&... values) {
  auto statement = QV_TRY(sqlite::with_context(connection.prepare(sql), "{}", messages.prepare));
  QV_TRY(sqlite::with_context(statement.bind_all(values...), "{}", messages.execute));
  while (QV_TRY(sqlite::with_context(statement.step(), "{}", messages.decode))) {
    QV_TRY(in_context(visit(statement), messages.decode));
  }
  return {};
}

template <class Decoder, class... Values>
auto list_rows(Connection& connection, const char* sql, const ListMessages& messages, Decoder decode,
               const Values&... values)
    -> Result<std::vector<typename decltype(decode(std::declval<Statement&>()))::value_type>> {
  std::vector<typename decltype(decode(std::declval<Statement&>()))::value_type> rows;
  QV_TRY(walk_rows(
      connection, sql, messages,
      [&](const Statement& row) -> Result<void> {
        rows.push_back(QV_TRY(decode(row)));
        return {};
      },
      values...));
  return rows;
}

// A single-row read: after the statement has been prepared, one message covers
// binding, running, a missing row where one is required and a row that does not decode.
template <class Decoder, class... Values>
auto find_row(Connection& connection, const char* sql, const char* prepare_message, const char* query_message,
              Decoder decode, const Values&... values)
    -> Result<std::optional<typename decltype(decode(std::declval<Statement&>()))::value_type>> {
  auto statement = QV_TRY(sqlite::with_context(connection.prepare(sql), "{}", prepare_message));
  QV_TRY(sqlite::with_context(statement.bind_all(values...), "{}", query_message));
  if (!QV_TRY(sqlite::with_context(statement.step(), "{}", query_message))) return std::nullopt;
  return QV_TRY(in_context(decode(statement), query_message));
}

// A write: one message covers every failure, preparing included.
template <class... Values>
Result<std::int64_t> write(Connection& connection, const char* sql, const char* message, const Values&... values) {
  return sqlite::with_context(connection.execute(sql, values...), "{}", message);
}

}  // namespace

Result<std::optional<ConceptScoreRecord>> find_score_record(Connection& connection, const ConceptId& concept_id) {
  return find_row(connection, kScoreById, "failed to prepare concept score lookup by id",
                  "failed to query concept score by id", row_to_concept_score_record, concept_id.as_str());
}

Result<ScoreRecordsById> find_score_records(Connection& connection, std::span<const std::string> concept_ids) {
  constexpr const char* kQueryMessage = "failed to query concept score by id";
  ScoreRecordsById found;
  if (concept_ids.empty()) return found;
  auto statement =
      QV_TRY(sqlite::with_context(connection.prepare(kScoresByIds), "failed to prepare concept score lookup by id"));
  auto ids = nlohmann::json::array();
  for (const std::string& id : concept_ids) ids.push_back(id);
  QV_TRY(sqlite::with_context(statement.bind(1, ids.dump()), "{}", kQueryMessage));
  while (QV_TRY(sqlite::with_context(statement.step(), "{}", kQueryMessage))) {
    found.insert_or_assign(statement.column_text(0), in_context(row_to_concept_score_record(statement), kQueryMessage));
  }
  return found;
}

Result<void> save_score_record(Connection& connection, const ConceptScoreRecord& record) {
  QV_TRY(write(connection, kScoreUpsert, "failed to save concept score record", record.concept_id,
               record.storage_strength, record.cached_importance, record.cached_at.to_string(), record.is_core,
               record.token_count, record.updated_at.to_string()));
  return {};
}

Result<void> save_score_records(Connection& connection, std::span<const ConceptScoreRecord> records) {
  constexpr const char* kMessage = "failed to save concept score record";
  auto statement = QV_TRY(sqlite::with_context(connection.prepare(kScoreUpsert), "{}", kMessage));
  // A snapshot stamps its rows with one time or a few, so each time column
  // formats its text again only when the time changes.
  struct TimeText {
    std::optional<Timestamp> time;
    std::string text;
    const std::string& of(Timestamp value) {
      if (time != value) {
        text = value.to_string();
        time = value;
      }
      return text;
    }
  };
  TimeText cached_at;
  TimeText updated_at;
  for (const auto& record : records) {
    statement.reset();
    QV_TRY(sqlite::with_context(statement.bind_all(record.concept_id, record.storage_strength, record.cached_importance,
                                                   cached_at.of(record.cached_at), record.is_core, record.token_count,
                                                   updated_at.of(record.updated_at)),
                                "{}", kMessage));
    QV_TRY(sqlite::with_context(statement.execute(), "{}", kMessage));
  }
  return {};
}

Result<std::vector<ConceptScoreRecord>> list_score_records(Connection& connection) {
  return list_rows(connection, kAllScores, kScoreListMessages, row_to_concept_score_record);
}

Result<std::vector<ConceptScoreRecord>> list_core_score_records(Connection& connection) {
  return list_rows(connection, kCoreScores, kScoreListMessages, row_to_concept_score_record);
}

Result<CoreRegistryRecord> fetch_core_registry(Connection& connection) {
  auto found = QV_TRY(find_row(connection, kRegistryFetch, "failed to prepare core registry fetch",
                               "failed to fetch core registry row", row_to_core_registry_record));
  if (!found) {
    return std::unexpected(DomainError::infrastructure("failed to fetch core registry row: query returned no rows"));
  }
  return *found;
}

Result<void> save_core_registry(Connection& connection, const CoreRegistryRecord& record) {
  QV_TRY(write(connection, kRegistryUpsert, "failed to save core registry record", record.id, record.budget_tokens,
               record.used_tokens, record.updated_at.to_string()));
  return {};
}

Result<void> demote_stale_core_rows(Connection& connection, Timestamp at) {
  QV_TRY(write(connection, kDemoteStaleCore, "failed to demote stale core rows", at.to_string()));
  return {};
}

Result<ReferenceLogRecord> append_reference_log(Connection& connection, ReferenceLogRecord record) {
  QV_TRY(write(connection, kLogAppend, "failed to append reference log record", record.concept_id.as_str(),
               record.event_type.as_str(), record.retrieval_weight, record.referenced_at.to_string()));
  record.id = connection.last_insert_rowid();
  return record;
}

Result<std::vector<ReferenceLogRecord>> list_reference_logs(Connection& connection, const ConceptId& concept_id) {
  return list_rows(connection, kLogsOfConcept, kLogListMessages, row_to_reference_log_record, concept_id.as_str());
}

Result<std::vector<ReferenceLogRecord>> list_viewed_reference_logs(Connection& connection) {
  return list_rows(connection, kViewedLogs, kLogListMessages, row_to_reference_log_record);
}

Result<void> prune_reference_logs_for_concept(Connection& connection, std::string_view concept_id, std::int64_t keep) {
  QV_TRY(write(connection, kPrune, "failed to prune reference log records", concept_id, keep));
  return {};
}

Result<std::int64_t> count_reference_logs_for_concept_event_on_utc_date(Connection& connection,
                                                                        const ConceptId& concept_id,
                                                                        ReferenceEventType event_type, Timestamp at) {
  // The stored text is UTC, so its first ten characters are the UTC date.
  const std::string text = at.to_string();
  if (text.size() < 10) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to derive reference log date from timestamp '{}'", text)));
  }
  constexpr const char* kMessage = "failed to count reference logs for concept/date";
  auto counted = QV_TRY(find_row(
      connection, kCountOnDate, kMessage, kMessage,
      [](const Statement& row) -> Result<std::int64_t> { return row.column_int64(0); }, concept_id.as_str(),
      event_type.as_str(), std::string_view(text).substr(0, 10)));
  return counted.value_or(0);
}

namespace {

// julianday gives NULL for a time text it cannot read; such a row has no age.
Result<void> require_elapsed_days(const Statement& row, std::string_view concept_id) {
  if (row.column_is_null(1) || row.column_is_null(2)) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("invalid column type Null for the elapsed days of concept '{}'", concept_id)));
  }
  return {};
}

}  // namespace

namespace {

// The retrieval weight of every log by id, read in one pass over the table.
class LogWeights {
 public:
  // Ids ascending; a NULL weight is kept as none.
  void add(std::int64_t id, std::optional<double> weight) {
    ids_.push_back(id);
    weights_.push_back(weight.value_or(kNone));
  }

  // After the last add: where the ids lie close together, as they do unless
  // prunes left wide gaps, a lookup is one index into an array by id.
  void finish() {
    if (ids_.empty()) return;
    const auto span = static_cast<std::uint64_t>(ids_.back() - ids_.front()) + 1;
    if (span > 2 * static_cast<std::uint64_t>(ids_.size()) + 1024) return;
    by_offset_.assign(span, kNone);
    for (std::size_t i = 0; i < ids_.size(); ++i) by_offset_[ids_[i] - ids_.front()] = weights_[i];
  }

  // None for a log whose weight is NULL or that the pass did not see.
  std::optional<double> find(std::int64_t id) const {
    double weight = kNone;
    if (!by_offset_.empty()) {
      if (id >= ids_.front() && id - ids_.front() < static_cast<std::int64_t>(by_offset_.size())) {
        weight = by_offset_[id - ids_.front()];
      }
    } else if (const auto found = std::ranges::lower_bound(ids_, id); found != ids_.end() && *found == id) {
      weight = weights_[found - ids_.begin()];
    }
    if (std::isnan(weight)) return std::nullopt;
    return weight;
  }

 private:
  // SQLite stores no NaN (it reads back as NULL), so NaN is free to mean none.
  static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::int64_t> ids_;
  std::vector<double> weights_;
  std::vector<double> by_offset_;
};

// The failure of the log that comes first in table order, the lowest id; of two
// failures of one log, the unreadable concept id before the missing age.
class FirstFailure {
 public:
  enum class Kind { ConceptId, MissingAge };

  void offer(std::int64_t log_id, Kind kind, const DomainError& cause) {
    if (error_ && std::pair(log_id_, kind_) <= std::pair(log_id, kind)) return;
    log_id_ = log_id;
    kind_ = kind;
    error_ = with_message(kElapsedDaysMessages.decode, cause);
  }
  const std::optional<DomainError>& error() const noexcept { return error_; }

 private:
  std::int64_t log_id_ = 0;
  Kind kind_ = Kind::ConceptId;
  std::optional<DomainError> error_;
};

// What one pass over every log gives: each concept's strength and the concepts over the limit.
struct StrengthSums {
  RetrievalStrengthMap strengths;
  // The first log in table order that does not read; it decides the outcome.
  FirstFailure failure;
  // The first term the accumulator refused, in summing order.
  std::optional<DomainError> refused;
  bool any_concept = false;
  std::unordered_set<std::string> concepts_over_limit;
};

// One log of a run of logs of one concept and time.
struct RunLog {
  std::int64_t id;
  std::optional<double> elapsed_days;
};

// Sums every concept's terms newest first, by referenced_at and then id, as the
// one-concept query orders them, so that each sum comes out bit for bit the
// same. The order comes from the concept index and the weights from one pass
// over the table: fetching each log's row from the table while walking the
// index would cost several times both passes, and so would sorting the logs
// here. Concepts with more than `keep` logs, where given, are collected too;
// the count covers every log, even after a failure.
Result<StrengthSums> sum_retrieval_strengths(Connection& connection, Timestamp at, double decay,
                                             std::optional<std::int64_t> keep) {
  const auto& messages = kElapsedDaysMessages;
  StrengthSums sums;
  auto by_concept = QV_TRY(sqlite::with_context(connection.prepare(kElapsedDaysByConcept), "{}", messages.prepare));
  QV_TRY(sqlite::with_context(by_concept.bind_all(at.to_string()), "{}", messages.execute));
  // The statement stays open from its first row on, so the weights are read
  // from the same snapshot of the table even outside a transaction.
  bool more = QV_TRY(sqlite::with_context(by_concept.step(), "{}", messages.decode));
  if (!more) return sums;

  LogWeights weights;
  {
    auto by_id = QV_TRY(sqlite::with_context(connection.prepare(kWeightsById), "{}", messages.prepare));
    while (QV_TRY(sqlite::with_context(by_id.step(), "{}", messages.decode))) {
      weights.add(by_id.column_int64(0), by_id.column_optional_double(1));
    }
    weights.finish();
  }

  RetrievalStrengthAccumulator accumulator(decay);
  std::string concept_text;
  std::optional<DomainError> concept_unreadable;
  std::int64_t concept_first_log = 0;
  std::int64_t concept_logs = 0;
  std::string run_time;
  std::vector<RunLog> run;

  const auto sum_run = [&] {
    if (run.size() > 1) std::ranges::sort(run, std::ranges::greater{}, &RunLog::id);
    for (const RunLog& log : run) {
      const auto weight = weights.find(log.id);
      if (!log.elapsed_days || !weight) {
        sums.failure.offer(log.id, FirstFailure::Kind::MissingAge,
                           DomainError::infrastructure(fmt::format(
                               "invalid column type Null for the elapsed days of concept '{}'", concept_text)));
        continue;
      }
      if (sums.refused) continue;
      if (auto added = accumulator.add(*log.elapsed_days, *weight); !added) sums.refused = std::move(added).error();
    }
    run.clear();
  };
  const auto finish_concept = [&] {
    sum_run();
    if (concept_unreadable) sums.failure.offer(concept_first_log, FirstFailure::Kind::ConceptId, *concept_unreadable);
    if (auto strength = accumulator.result()) sums.strengths.emplace(concept_text, *strength);
    if (keep && concept_logs > *keep) sums.concepts_over_limit.insert(concept_text);
  };

  bool first = true;
  while (more) {
    const std::string_view concept_view = by_concept.column_text_view(0);
    if (first || concept_view != concept_text) {
      if (!first) finish_concept();
      first = false;
      sums.any_concept = true;
      concept_text.assign(concept_view);
      concept_unreadable.reset();
      if (auto id = ConceptId::try_new(concept_text); !id) concept_unreadable = std::move(id).error();
      concept_first_log = std::numeric_limits<std::int64_t>::max();
      concept_logs = 0;
      accumulator.reset();
    }
    const std::string_view time_view = by_concept.column_text_view(1);
    if (!run.empty() && time_view != run_time) sum_run();
    if (run.empty()) run_time.assign(time_view);
    const std::int64_t id = by_concept.column_int64(2);
    run.push_back({id, by_concept.column_optional_double(3)});
    concept_first_log = std::min(concept_first_log, id);
    ++concept_logs;
    more = QV_TRY(sqlite::with_context(by_concept.step(), "{}", messages.decode));
  }
  finish_concept();
  return sums;
}

Result<RetrievalStrengthMap> strengths_of(StrengthSums& sums, double decay, DecayCheck check) {
  if (sums.failure.error()) return std::unexpected(*sums.failure.error());
  // The decay is checked before the first concept's terms are summed.
  if (check == DecayCheck::PerConcept && sums.any_concept) QV_TRY(check_act_r_decay(decay));
  if (sums.refused) return std::unexpected(std::move(*sums.refused));
  return std::move(sums.strengths);
}

}  // namespace

Result<RetrievalStrengthMap> compute_all_retrieval_strengths(Connection& connection, Timestamp at, double decay,
                                                             DecayCheck check) {
  auto sums = QV_TRY(sum_retrieval_strengths(connection, at, decay, std::nullopt));
  return strengths_of(sums, decay, check);
}

Result<CountedRetrievalStrengths> compute_all_retrieval_strengths_and_count(Connection& connection, Timestamp at,
                                                                            double decay, std::int64_t keep) {
  auto sums = QV_TRY(sum_retrieval_strengths(connection, at, decay, keep));
  CountedRetrievalStrengths counted{strengths_of(sums, decay, DecayCheck::AlreadyChecked), {}};
  counted.concepts_over_limit = std::move(sums.concepts_over_limit);
  return counted;
}

Result<std::optional<double>> compute_retrieval_strength(Connection& connection, const ConceptId& concept_id,
                                                         Timestamp at, double decay) {
  std::vector<ElapsedWeight> pairs;
  QV_TRY(walk_rows(
      connection, kElapsedDaysOfConcept, kElapsedDaysMessages,
      [&](const Statement& row) -> Result<void> {
        const auto concept_id = QV_TRY(read_concept_id(row, 0));
        QV_TRY(require_elapsed_days(row, concept_id.as_str()));
        pairs.push_back({row.column_double(1), row.column_double(2)});
        return {};
      },
      at.to_string(), concept_id.as_str()));
  QV_TRY(check_act_r_decay(decay));
  return derive_retrieval_strength(std::move(pairs), decay);
}

Result<ActiveConceptMap> list_active_metadata(Connection& connection) {
  ActiveConceptMap concepts;
  QV_TRY(walk_rows(connection, kActiveConcepts, kActiveConceptMessages, [&](const Statement& row) -> Result<void> {
    auto record = QV_TRY(row_to_concept_metadata_record(row));
    std::string key = record.concept_id.as_str();
    concepts.emplace(std::move(key), std::move(record));
    return {};
  }));
  return concepts;
}

Result<std::optional<ConceptMetadataRecord>> find_active_metadata_by_id(Connection& connection,
                                                                        const ConceptId& concept_id) {
  return find_row(connection, kActiveConceptById, "failed to prepare active concept metadata lookup",
                  "failed to query active concept metadata by id", row_to_concept_metadata_record, concept_id.as_str());
}

}  // namespace qv::scoring
