#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ingest/domain/data_source.hpp"

namespace qv::sync {

// The JSON form of a record: all 17 keys in field order, absent values as null,
// timestamps in RFC 3339 with "Z".
nlohmann::ordered_json data_source_record_to_json(const ingest::DataSourceRecord& record);

// Reads the JSON form: keys in any order, unknown keys ignored, the nine
// required keys present, optional ones missing or null for absent, enumerations
// in their stored texts, timestamps with any offset (converted to UTC),
// char_count an integer within i64, is_directory a boolean. Repeated keys are
// refused by the strict parser that produced the value. The error is the
// reader's description of the first problem.
std::expected<ingest::DataSourceRecord, std::string> data_source_record_from_json(const nlohmann::json& value);

}  // namespace qv::sync
