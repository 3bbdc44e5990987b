/*
 * Writes a data source record as JSON and reads it back. Small helpers each look up one member,
 * check its type and return either the value or a text naming the problem;
 * data_source_record_from_json chains them and stops at the first failure, so a partly filled
 * record never reaches the caller. Absent optional values are written as null, and the readers
 * take null and a missing key alike.
 */
#include "sync/infrastructure/data_source_record_json.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace qv::sync {

namespace {

using ingest::DataSourceRecord;
using ingest::DataSourceType;
using ingest::PipelinePolicy;
using ingest::PipelinePolicyState;
using nlohmann::json;
using shared::Timestamp;
using Reading = std::expected<void, std::string>;

json optional_text_json(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}
json optional_time_json(const std::optional<Timestamp>& time) {
  return time ? json(time->to_json_string()) : json(nullptr);
}

// Treats null as missing, so a required field holding null is reported as a missing field. The
// pointer leads into the object and is valid only as long as that object is.
const json* given_member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

std::expected<std::string, std::string> text_value(const json& value, const char* key) {
  if (!value.is_string()) return std::unexpected(fmt::format("invalid type: expected a string for `{}`", key));
  return value.get<std::string>();
}

std::expected<std::string, std::string> required_text(const json& object, const char* key) {
  const json* value = given_member(object, key);
  if (value == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  return text_value(*value, key);
}

// Only a missing key or null counts as absent. A value of another type, such as a number, is an
// error and is not dropped.
std::expected<std::optional<std::string>, std::string> optional_text(const json& object, const char* key) {
  const json* value = given_member(object, key);
  if (value == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(QV_TRY(text_value(*value, key)));
}

std::expected<Timestamp, std::string> time_value(const std::string& text, const char* key) {
  auto time = Timestamp::parse_rfc3339(text);
  if (!time) return std::unexpected(fmt::format("invalid timestamp for `{}`: {}", key, time.error().message()));
  return *time;
}

// A text that is present but cannot be parsed fails the read; it does not turn into an absent
// time.
std::expected<std::optional<Timestamp>, std::string> optional_time(const json& object, const char* key) {
  auto text = QV_TRY(optional_text(object, key));
  if (!text) return std::optional<Timestamp>();
  return std::optional<Timestamp>(QV_TRY(time_value(*text, key)));
}

// Reads a required text and lets the type's own parser decide whether it is a known value. The
// parser's message is passed on as it is, without the key added.
template <class T>
std::expected<T, std::string> stored(const json& object, const char* key,
                                     shared::Result<T> (*parse)(std::string_view)) {
  const std::string text = QV_TRY(required_text(object, key));
  auto value = parse(text);
  if (!value) return std::unexpected(value.error().message());
  return *value;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json data_source_record_to_json(const DataSourceRecord& record) {
  nlohmann::ordered_json out;
  out["source_id"] = record.source_id.as_str();
  out["source_type"] = std::string(record.source_type.as_str());
  out["pipeline_policy_state"] = std::string(record.pipeline_policy_state.as_str());
  out["pipeline_policy"] = std::string(record.pipeline_policy.as_str());
  out["content_hash"] = record.content_hash;
  out["last_processed_hash"] = optional_text_json(record.last_processed_hash);
  out["last_processed_at"] = optional_time_json(record.last_processed_at);
  out["file_path"] = optional_text_json(record.file_path);
  out["original_path"] = optional_text_json(record.original_path);
  out["url"] = optional_text_json(record.url);
  out["title"] = optional_text_json(record.title);
  out["char_count"] = record.char_count;
  out["last_checked_at"] = optional_time_json(record.last_checked_at);
  out["is_directory"] = record.is_directory;
  out["created_at"] = record.created_at.to_json_string();
  out["updated_at"] = record.updated_at.to_json_string();
  out["deleted_at"] = optional_time_json(record.deleted_at);
  return out;
}

std::expected<DataSourceRecord, std::string> data_source_record_from_json(const json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a data source record object"));
  DataSourceRecord record;
  record.source_id = shared::SourceId::from_string(QV_TRY(required_text(value, "source_id")));
  // The template argument is spelled out and the parser is passed as a plain function pointer, so
  // it must have exactly the signature that stored declares.
  record.source_type = QV_TRY(stored<DataSourceType>(value, "source_type", &DataSourceType::try_from_str));
  record.pipeline_policy_state =
      QV_TRY(stored<PipelinePolicyState>(value, "pipeline_policy_state", &PipelinePolicyState::try_from_str));
  record.pipeline_policy = QV_TRY(stored<PipelinePolicy>(value, "pipeline_policy", &PipelinePolicy::try_from_str));
  record.content_hash = QV_TRY(required_text(value, "content_hash"));
  record.last_processed_hash = QV_TRY(optional_text(value, "last_processed_hash"));
  record.last_processed_at = QV_TRY(optional_time(value, "last_processed_at"));
  record.file_path = QV_TRY(optional_text(value, "file_path"));
  record.original_path = QV_TRY(optional_text(value, "original_path"));
  record.url = QV_TRY(optional_text(value, "url"));
  record.title = QV_TRY(optional_text(value, "title"));
  const json* count = given_member(value, "char_count");
  if (count == nullptr) return std::unexpected(std::string("missing field `char_count`"));
  // is_number_integer is also true for unsigned numbers, hence the second test. Parsed JSON holds
  // negative integers as signed and others as unsigned, so -5 is taken here and 42 goes to the
  // next branch.
  if (count->is_number_integer() && !count->is_number_unsigned()) {
    record.char_count = count->get<std::int64_t>();
  } else if (count->is_number_unsigned() &&
             count->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // The bound was checked first, so the cast keeps the value: 9223372036854775807 still fits,
    // while 9223372036854775808 falls through to the error.
    record.char_count = static_cast<std::int64_t>(count->get<std::uint64_t>());
  } else {
    // Also reached by strings, booleans and floating-point numbers, so 12.0 is refused although
    // its value is whole.
    return std::unexpected(std::string("invalid type: expected i64 for `char_count`"));
  }
  record.last_checked_at = QV_TRY(optional_time(value, "last_checked_at"));
  const json* directory = given_member(value, "is_directory");
  if (directory == nullptr) return std::unexpected(std::string("missing field `is_directory`"));
  if (!directory->is_boolean())
    return std::unexpected(std::string("invalid type: expected a boolean for `is_directory`"));
  // The type was checked above because get<bool> throws on any other type, while this reader
  // reports problems through its return value.
  record.is_directory = directory->get<bool>();
  // Two steps that can each fail: the inner one reports a missing or non-text value, the outer one
  // a text that is not a valid time.
  record.created_at = QV_TRY(time_value(QV_TRY(required_text(value, "created_at")), "created_at"));
  record.updated_at = QV_TRY(time_value(QV_TRY(required_text(value, "updated_at")), "updated_at"));
  record.deleted_at = QV_TRY(optional_time(value, "deleted_at"));
  return record;
}

}  // namespace qv::sync
