#include "knowledge/commands/display_importance.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include "scoring/infrastructure/sqlite_concept_score_repository.hpp"

namespace qv::knowledge::commands {

namespace {

namespace sqlite = shared::sqlite;
using shared::DomainError;
using shared::Result;

constexpr std::int64_t kMillisPerDay = 86'400'000;

DomainError no_local_midnight() {
  return DomainError::infrastructure("local midnight does not exist in the system timezone");
}

// The zone's whole offset from UTC (standard plus daylight) at a UTC instant, in milliseconds.
Result<std::int64_t> offset_at(const icu::TimeZone& zone, std::int64_t utc_millis) {
  int32_t raw = 0;
  int32_t dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  zone.getOffset(static_cast<UDate>(utc_millis), false, raw, dst, status);
  if (U_FAILURE(status)) return std::unexpected(no_local_midnight());
  return static_cast<std::int64_t>(raw) + dst;
}

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

}  // namespace

Result<shared::Timestamp> local_day_start(shared::Timestamp now, std::optional<std::string_view> zone_id) {
  std::unique_ptr<icu::TimeZone> zone;
  if (zone_id) {
    zone.reset(icu::TimeZone::createTimeZone(
        icu::UnicodeString::fromUTF8(icu::StringPiece(zone_id->data(), static_cast<int32_t>(zone_id->size())))));
  } else {
    zone.reset(icu::TimeZone::createDefault());
  }
  if (!zone) return std::unexpected(no_local_midnight());

  const std::int64_t now_millis = floor_div(now.unix_nanos(), 1'000'000);
  const std::int64_t now_offset = QV_TRY(offset_at(*zone, now_millis));
  // Local wall-clock time counted in milliseconds as if it were UTC.
  const std::int64_t midnight_wall = floor_div(now_millis + now_offset, kMillisPerDay) * kMillisPerDay;

  // The offsets in force around that midnight; an instant t is a local midnight
  // when t plus the offset in force at t gives the wall time.
  const std::int64_t offset_before = QV_TRY(offset_at(*zone, midnight_wall - kMillisPerDay));
  const std::int64_t offset_after = QV_TRY(offset_at(*zone, midnight_wall + kMillisPerDay));
  std::optional<std::int64_t> latest;
  for (const std::int64_t offset : {offset_before, offset_after, now_offset}) {
    const std::int64_t candidate = midnight_wall - offset;
    if (QV_TRY(offset_at(*zone, candidate)) == offset) latest = std::max(latest.value_or(candidate), candidate);
  }
  if (!latest) {
    // The clock skips midnight: the day begins at the first instant whose wall
    // time lies on it, the instant of the change. Local time only moves forward
    // across a skip, so a search between the two candidates finds it.
    std::int64_t low = midnight_wall - std::max(offset_before, offset_after);
    std::int64_t high = midnight_wall - std::min(offset_before, offset_after);
    if (low >= high) return std::unexpected(no_local_midnight());
    while (low + 1 < high) {
      const std::int64_t middle = low + (high - low) / 2;
      if (middle + QV_TRY(offset_at(*zone, middle)) >= midnight_wall) {
        high = middle;
      } else {
        low = middle;
      }
    }
    latest = high;
  }
  // Whole seconds: every offset ICU knows of today is, and the stored form of
  // the reference carries none.
  return shared::Timestamp::from_unix_seconds(floor_div(*latest, 1000));
}

namespace {

// Every use of the listed concepts, newest first; the last column tells the
// uses before the day began (which the retrieval strength reads) from those of
// the day (whose storage increments are taken off).
constexpr const char* kUses =
    "SELECT concept_id, julianday(?1) - julianday(referenced_at), retrieval_weight, referenced_at < ?1, event_type "
    "FROM reference_logs WHERE concept_id IN (SELECT value FROM json_each(?2)) "
    "ORDER BY concept_id, referenced_at DESC, id DESC";

// What the logs of one concept give its display importance, each part the
// failure its rows met first: the retrieval strength from the uses before the
// day began and what the day's uses added to storage strength.
struct DayLogs {
  Result<std::optional<double>> retrieval = std::optional<double>{};
  Result<double> increments = 0.0;
};

using DayLogsById = std::unordered_map<std::string, DayLogs>;

// The logs of every concept in `ids` (a JSON array), from one statement.
Result<DayLogsById> read_day_logs(const shared::AppDatabase& database, const std::string& ids,
                                  const std::string& reference_text, double decay) {
  struct Run {
    explicit Run(double decay) : accumulator(decay) {}
    scoring::RetrievalStrengthAccumulator accumulator;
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
    Run& run = runs.try_emplace(statement.column_text(0), decay).first->second;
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
    if (statement.column_is_null(4)) {
      if (!run.missing_type) {
        run.missing_type = DomainError::infrastructure("failed to decode display storage row: unexpected null value");
      }
      continue;
    }
    if (run.unknown_type) continue;
    if (auto type = scoring::ReferenceEventType::try_from_str(statement.column_text(4)); type) {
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
    if (auto& failure = run.missing_type ? run.missing_type : run.unknown_type) {
      day.increments = std::unexpected(std::move(*failure));
    } else {
      day.increments = run.increments;
    }
  }
  return logs;
}

}  // namespace

Result<std::vector<std::optional<double>>> calculate_display_importances(
    const shared::AppDatabase& database, std::span<const DisplayImportanceSubject> subjects,
    const scoring::ScoringParameters& parameters, shared::Timestamp now) {
  std::vector<std::optional<double>> values;
  if (subjects.empty()) return values;
  const auto normalized = shared::Timestamp::parse_rfc3339(now.to_string());
  if (!normalized) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to parse display importance timestamp: {}", normalized.error().message())));
  }
  const shared::Timestamp reference = QV_TRY(local_day_start(*normalized));
  const std::string reference_text = reference.to_string();

  std::vector<std::string> ids;
  ids.reserve(subjects.size());
  auto ids_json = nlohmann::json::array();
  for (const auto& subject : subjects) {
    ids.push_back(subject.concept_id.as_str());
    ids_json.push_back(subject.concept_id.as_str());
  }
  const scoring::SqliteConceptScoreRepository scores(database);
  auto records = QV_TRY(scores.find_by_concept_ids(ids));
  const DayLogsById logs = QV_TRY(read_day_logs(database, ids_json.dump(), reference_text, parameters.act_r_decay));

  // Each concept in the order given, so the first failure is that of the first
  // concept that has one, as when each is computed alone.
  values.reserve(subjects.size());
  static const DayLogs kNoLogs;
  for (const auto& subject : subjects) {
    const auto found = records.find(subject.concept_id.as_str());
    if (found == records.end()) {
      values.emplace_back();
      continue;
    }
    scoring::ConceptScoreRecord record = QV_TRY(Result<scoring::ConceptScoreRecord>(found->second));
    const auto day = logs.find(subject.concept_id.as_str());
    const DayLogs& of_concept = day == logs.end() ? kNoLogs : day->second;
    const std::optional<double> retrieval = QV_TRY(Result<std::optional<double>>(of_concept.retrieval));
    // What the day's uses added to storage strength is taken off again.
    const double increments = QV_TRY(Result<double>(of_concept.increments));
    record.storage_strength = std::max(record.storage_strength - increments, 0.0);

    const scoring::SurpriseLevel level = QV_TRY(scoring::SurpriseLevel::try_from_str(subject.surprise));
    const scoring::ConceptScore score = QV_TRY(scoring::ConceptScore::from_record(std::move(record), level));
    const scoring::ImportanceBreakdown breakdown =
        QV_TRY(scoring::importance_breakdown(score, retrieval, parameters.weights));
    values.emplace_back(breakdown.total);
  }
  return values;
}

Result<std::optional<double>> calculate_display_importance(const shared::AppDatabase& database,
                                                           const shared::ConceptId& concept_id,
                                                           std::string_view surprise,
                                                           const scoring::ScoringParameters& parameters,
                                                           shared::Timestamp now) {
  const DisplayImportanceSubject subject{concept_id, surprise};
  auto values = QV_TRY(calculate_display_importances(database, std::span(&subject, 1), parameters, now));
  return values.front();
}

}  // namespace qv::knowledge::commands
