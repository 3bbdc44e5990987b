#include "knowledge/commands/display_importance.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace qv::knowledge::commands {

namespace {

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

Result<std::vector<std::optional<double>>> calculate_display_importances(
    const scoring::DayScoreReader& scores, std::span<const DisplayImportanceSubject> subjects,
    const scoring::ScoringParameters& parameters, shared::Timestamp now) {
  std::vector<std::optional<double>> values;
  if (subjects.empty()) return values;
  const auto normalized = shared::Timestamp::parse_rfc3339(now.to_string());
  if (!normalized) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to parse display importance timestamp: {}", normalized.error().message())));
  }
  const shared::Timestamp reference = QV_TRY(local_day_start(*normalized));

  std::vector<std::string> ids;
  ids.reserve(subjects.size());
  for (const auto& subject : subjects) ids.push_back(subject.concept_id.as_str());
  auto records = QV_TRY(scores.find_scores(ids));
  const scoring::DayLogsById logs = QV_TRY(scores.read_day_logs(ids, reference, parameters.act_r_decay));

  // Each concept in the order given, so the first failure is that of the first
  // concept that has one, as when each is computed alone.
  values.reserve(subjects.size());
  static const scoring::DayLogs kNoLogs;
  for (const auto& subject : subjects) {
    const auto found = records.find(subject.concept_id.as_str());
    if (found == records.end()) {
      values.emplace_back();
      continue;
    }
    scoring::ConceptScoreRecord record = QV_TRY(Result<scoring::ConceptScoreRecord>(found->second));
    const auto day = logs.find(subject.concept_id.as_str());
    const scoring::DayLogs& of_concept = day == logs.end() ? kNoLogs : day->second;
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

Result<std::optional<double>> calculate_display_importance(const scoring::DayScoreReader& scores,
                                                           const shared::ConceptId& concept_id,
                                                           std::string_view surprise,
                                                           const scoring::ScoringParameters& parameters,
                                                           shared::Timestamp now) {
  const DisplayImportanceSubject subject{concept_id, surprise};
  auto values = QV_TRY(calculate_display_importances(scores, std::span(&subject, 1), parameters, now));
  return values.front();
}

}  // namespace qv::knowledge::commands
