#pragma once

// The JSON object form of a `concepts` row, kept in the start-up reconciliation
// state: snake_case keys in field order, times in RFC 3339 with "Z".

#include <string_view>

#include <nlohmann/json.hpp>

#include "knowledge/domain/concept_metadata.hpp"

namespace qv::sync {

nlohmann::ordered_json concept_metadata_record_to_json(const knowledge::ConceptMetadataRecord& record);

// Reads one object. Unknown keys are skipped; a missing required key, a value of
// the wrong type, a level other than the three words, a time that is not RFC 3339
// or an id that is not a valid concept id makes the record unreadable. Repeated
// keys never reach this reader: the enclosing state file is parsed with the
// strict parser, which refuses them.
shared::Result<knowledge::ConceptMetadataRecord> concept_metadata_record_from_json(const nlohmann::ordered_json& value);
shared::Result<knowledge::ConceptMetadataRecord> concept_metadata_record_from_json(const nlohmann::json& value);

}  // namespace qv::sync
