#include "scoring/infrastructure/scoring_statements.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>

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
// Every log in table order (see read_every_log).
constexpr const char* kElapsedDaysOfAll =
    "SELECT concept_id, julianday(?1) - julianday(referenced_at), retrieval_weight, referenced_at, id "
    "FROM reference_logs";
constexpr const char* kLogCount = "SELECT COUNT(*) FROM reference_logs";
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

Result<void> bind_score(Statement& statement, const ConceptScoreRecord& record) {
  return sqlite::with_context(statement.bind_all(record.concept_id, record.storage_strength, record.cached_importance,
                                                 record.cached_at.to_string(), record.is_core, record.token_count,
                                                 record.updated_at.to_string()),
                              "failed to save concept score record");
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
  auto statement =
      QV_TRY(sqlite::with_context(connection.prepare(kScoreUpsert), "failed to save concept score record"));
  for (const auto& record : records) {
    statement.reset();
    QV_TRY(bind_score(statement, record));
    QV_TRY(sqlite::with_context(statement.execute(), "failed to save concept score record"));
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

// One log read by the pass over every log: its concept (an index into the
// pass's concepts), its age and weight, and what puts it in newest-first order,
// its referenced_at text (a slice of the pass's text buffer) and its id. The
// texts share one buffer so that the pass allocates nothing per log.
struct LogAge {
  std::uint32_t concept_index;
  std::size_t text_offset;
  std::size_t text_size;
  double elapsed_days;
  double retrieval_weight;
  std::int64_t id;
};

// "2024-05-01T10:00:00+00:00": what a stored time text usually takes.
constexpr std::size_t kTypicalTimeTextSize = 25;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct LogPass {
  std::vector<std::string> concepts;     // in the order they first occur
  std::vector<std::int64_t> log_counts;  // per concept, every log counted
  std::vector<LogAge> logs;
  std::string texts;
  // The first row in table order that fails; later rows are only counted.
  std::optional<DomainError> failure;
};

// Every log in table order, once. The rows are grouped by concept and put
// newest first afterwards: SQLite would walk the concept index and fetch each
// row from a random table page, or sort every log, either of which costs
// several times the one sequential pass over the table.
Result<LogPass> read_every_log(Connection& connection, Timestamp at) {
  LogPass pass;
  // Sized once from the row count, so that the buffers do not grow (and copy) on the way.
  const auto counted =
      QV_TRY(find_row(connection, kLogCount, "failed to prepare reference log count", "failed to count reference logs",
                      [](const Statement& row) -> Result<std::int64_t> { return row.column_int64(0); }));
  if (const std::int64_t rows = counted.value_or(0); rows > 0) {
    pass.logs.reserve(static_cast<std::size_t>(rows));
    pass.texts.reserve(static_cast<std::size_t>(rows) * kTypicalTimeTextSize);
  }
  // Looked up by the column's own text: a key is made only for a concept not seen before.
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> index_of;
  QV_TRY(walk_rows(
      connection, kElapsedDaysOfAll, kElapsedDaysMessages,
      [&](const Statement& row) -> Result<void> {
        const std::string_view concept_text = row.column_text_view(0);
        auto found = index_of.find(concept_text);
        const bool created = found == index_of.end();
        if (created) {
          found = index_of.emplace(std::string(concept_text), static_cast<std::uint32_t>(pass.concepts.size())).first;
        }
        const std::uint32_t concept_index = found->second;
        if (created) {
          pass.concepts.push_back(found->first);
          pass.log_counts.push_back(0);
        }
        ++pass.log_counts[concept_index];
        if (pass.failure) return {};
        // Every row's id is checked; equal texts give equal answers, so once per concept suffices.
        Result<void> checked;
        if (created) {
          if (auto id = ConceptId::try_new(found->first); !id) checked = std::unexpected(std::move(id).error());
        }
        if (checked) checked = require_elapsed_days(row, found->first);
        if (!checked) {
          pass.failure = with_message(kElapsedDaysMessages.decode, checked.error());
          return {};
        }
        const std::string_view text = row.column_text_view(3);
        pass.logs.push_back({concept_index, pass.texts.size(), text.size(), row.column_double(1), row.column_double(2),
                             row.column_int64(4)});
        pass.texts += text;
        return {};
      },
      at.to_string()));
  return pass;
}

Result<RetrievalStrengthMap> strengths_of(LogPass& pass, double decay, DecayCheck check) {
  if (pass.failure) return std::unexpected(*pass.failure);
  // The logs of each concept side by side, by counting.
  std::vector<std::size_t> starts(pass.concepts.size() + 1, 0);
  for (std::size_t i = 0; i < pass.concepts.size(); ++i) {
    starts[i + 1] = starts[i] + static_cast<std::size_t>(pass.log_counts[i]);
  }
  std::vector<LogAge> grouped(pass.logs.size());
  {
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (const LogAge& log : pass.logs) grouped[next[log.concept_index]++] = log;
  }
  const auto text_of = [&](const LogAge& log) {
    return std::string_view(pass.texts).substr(log.text_offset, log.text_size);
  };

  // Concepts in ascending id order, so that the first failing concept is the same on every run.
  std::vector<std::uint32_t> ordered(pass.concepts.size());
  for (std::uint32_t i = 0; i < ordered.size(); ++i) ordered[i] = i;
  std::ranges::sort(ordered, {}, [&](std::uint32_t i) -> const std::string& { return pass.concepts[i]; });

  RetrievalStrengthMap strengths;
  strengths.reserve(pass.concepts.size());
  RetrievalStrengthAccumulator accumulator(decay);
  for (const std::uint32_t concept_index : ordered) {
    if (check == DecayCheck::PerConcept) QV_TRY(check_act_r_decay(decay));
    const auto logs =
        std::span(grouped).subspan(starts[concept_index], starts[concept_index + 1] - starts[concept_index]);
    // Newest first, by the stored text and then the row id, as SQLite would order them.
    std::ranges::sort(logs, [&](const LogAge& a, const LogAge& b) {
      const auto text_a = text_of(a);
      const auto text_b = text_of(b);
      if (text_a != text_b) return text_a > text_b;
      return a.id > b.id;
    });
    accumulator.reset();
    for (const auto& log : logs) QV_TRY(accumulator.add(log.elapsed_days, log.retrieval_weight));
    if (auto strength = accumulator.result()) strengths.emplace(pass.concepts[concept_index], *strength);
  }
  return strengths;
}

}  // namespace

Result<RetrievalStrengthMap> compute_all_retrieval_strengths(Connection& connection, Timestamp at, double decay,
                                                             DecayCheck check) {
  auto pass = QV_TRY(read_every_log(connection, at));
  return strengths_of(pass, decay, check);
}

Result<CountedRetrievalStrengths> compute_all_retrieval_strengths_and_count(Connection& connection, Timestamp at,
                                                                            double decay, std::int64_t keep) {
  auto pass = QV_TRY(read_every_log(connection, at));
  CountedRetrievalStrengths counted{strengths_of(pass, decay, DecayCheck::AlreadyChecked), {}};
  for (std::size_t i = 0; i < pass.concepts.size(); ++i) {
    if (pass.log_counts[i] > keep) counted.concepts_over_limit.insert(std::move(pass.concepts[i]));
  }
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
