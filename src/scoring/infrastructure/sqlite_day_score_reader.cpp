/*
 * Reads stored scores and, for a given day, what the reference logs say about each concept. One
 * query feeds two results per concept: uses before the day start go into a retrieval accumulator,
 * later ones into a sum of storage increments. A bad row spoils only its own concept's half of the
 * answer, while a connection, prepare, bind or step error fails the whole call.
 */
#include "scoring/infrastructure/sqlite_day_score_reader.hpp"

#include <nlohmann/json.hpp>

#include "scoring/domain/activation.hpp"
#include "scoring/infrastructure/scoring_statements.hpp"

namespace qv::scoring {

namespace {

namespace sqlite = shared::sqlite;
using shared::DomainError;
using shared::Result;

// Every use of the listed concepts, newest first; the last column tells the
// uses before the day began (which the retrieval strength reads) from those of
// the day (whose storage increments are taken off).
constexpr const char* kUses =
    "SELECT concept_id, julianday(?1) - julianday(referenced_at), retrieval_weight, referenced_at < ?1, event_type "
    "FROM reference_logs WHERE concept_id IN (SELECT value FROM json_each(?2)) "
    "ORDER BY concept_id, referenced_at DESC, id DESC";

// The logs of every concept in `ids` (a JSON array), from one statement.
Result<DayLogsById> read_day_logs(const shared::AppDatabase& database, const std::string& ids,
                                  const std::string& reference_text, double decay) {
  struct Run {
    explicit Run(double decay) : accumulator(decay) {}
    RetrievalStrengthAccumulator accumulator;
    std::optional<DomainError> retrieval_failure;
    double increments = 0.0;
    std::optional<DomainError> missing_type;
    std::optional<DomainError> unknown_type;
  };
  std::unordered_map<std::string, Run> runs;
  auto connection = QV_TRY(database.connection());
  auto statement =
      QV_TRY(sqlite::with_context(connection->prepare(kUses), "failed to prepare display retrieval query"));
  QV_TRY(sqlite::with_context(statement.bind_all(reference_text, ids), "failed to execute display retrieval query"));
  while (QV_TRY(sqlite::with_context(statement.step(), "failed to decode display retrieval row"))) {
    // The first row of a concept creates its Run with the decay; later rows find the same one. A
    // concept without logs therefore never enters the map.
    Run& run = runs.try_emplace(statement.column_text(0), decay).first->second;
    // A use two days before the day start arrives with age 2.0 and goes to the accumulator; one
    // exactly at the start is not earlier, so it counts as the day's.
    if (statement.column_bool(3)) {
      if (run.retrieval_failure) continue;
      if (statement.column_is_null(1) || statement.column_is_null(2)) {
        run.retrieval_failure =
            DomainError::infrastructure("failed to decode display retrieval row: unexpected null value");
      } else if (auto added = run.accumulator.add(statement.column_double(1), statement.column_double(2)); !added) {
        run.retrieval_failure = added.error();
      }
      continue;
    }
    // Checked before the unknown_type skip, so a null type is still noticed after an unknown one
    // and wins below, whatever the row order.
    if (statement.column_is_null(4)) {
      if (!run.missing_type) {
        run.missing_type = DomainError::infrastructure("failed to decode display storage row: unexpected null value");
      }
      continue;
    }
    if (run.unknown_type) continue;
    if (auto type = ReferenceEventType::try_from_str(statement.column_text(4)); type) {
      run.increments += type->storage_increment();
    } else {
      run.unknown_type = type.error();
    }
  }
  DayLogsById logs;
  for (auto& [id, run] : runs) {
    DayLogs& day = logs[id];
    if (run.retrieval_failure) {
      day.retrieval = std::unexpected(std::move(*run.retrieval_failure));
    } else {
      day.retrieval = run.accumulator.result();
    }
    // The conditional yields a reference to one of the two optionals, so the move takes the error
    // out of the Run itself.
    if (auto& failure = run.missing_type ? run.missing_type : run.unknown_type) {
      day.increments = std::unexpected(std::move(*failure));
    } else {
      day.increments = run.increments;
    }
  }
  return logs;
}

}  // namespace

Result<ScoreRecordsById> SqliteDayScoreReader::find_scores(std::span<const std::string> concept_ids) const {
  auto connection = QV_TRY(database_.connection());
  return find_score_records(connection.get(), concept_ids);
}

Result<DayLogsById> SqliteDayScoreReader::read_day_logs(std::span<const std::string> concept_ids,
                                                        shared::Timestamp day_start, double decay) const {
  // Starting from an explicit array makes an empty list "[]", which matches no rows and gives an
  // empty map.
  auto ids_json = nlohmann::json::array();
  for (const auto& id : concept_ids) ids_json.push_back(id);
  // The namespace is needed: inside this method the plain name finds the member, not the free
  // function.
  return scoring::read_day_logs(database_, ids_json.dump(), day_start.to_string(), decay);
}

}  // namespace qv::scoring
