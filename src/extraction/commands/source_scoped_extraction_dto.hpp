/*
 * Translates between the JSON of the command and the ingest types. nlohmann::json finds from_json
 * and to_json by argument-dependent lookup, so callers convert without naming them. A reply can
 * wrap a finished response or be made from a dispatch decision, and both are written by the same
 * to_json.
 */
#pragma once

// The argument and the reply of "trigger_source_scoped_concept_extraction".

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/domain/concept_extraction_port.hpp"
#include "shared/commands/argument_fields.hpp"

namespace qv::extraction {

// {"sourceId": text, "trigger": "explicit" | "idle" | "dream"}; other keys are ignored.
struct RunConceptExtractionForSourceRequestDto {
  std::string source_id;
  // This default lasts until from_json assigns the parsed choice.
  ingest::DataSourceUpdateTrigger trigger = ingest::DataSourceUpdateTrigger::Explicit;
};

inline void from_json(const nlohmann::json& json, RunConceptExtractionForSourceRequestDto& request) {
  const shared::ArgumentFields fields(json, "struct RunConceptExtractionForSourceRequestDto");
  // Held in a local so that request.source_id changes only after the trigger has been read too.
  auto source_id = fields.text("sourceId");
  request.trigger = fields.choice<ingest::DataSourceUpdateTrigger>(
      "trigger", {{"explicit", ingest::DataSourceUpdateTrigger::Explicit},
                  {"idle", ingest::DataSourceUpdateTrigger::Idle},
                  {"dream", ingest::DataSourceUpdateTrigger::Dream}});
  request.source_id = std::move(source_id);
}

// The four lists in their order; an empty list is left out.
struct RunConceptExtractionForSourceResponseDto {
  ingest::RunConceptExtractionForSourceResponse response;

  // Puts the id in exactly one list: "s1" with already_running true is written as
  // {"alreadyRunningSourceIds": ["s1"]}, with false as {"enqueuedSourceIds": ["s1"]}.
  static RunConceptExtractionForSourceResponseDto from_dispatch_decision(const std::string& source_id,
                                                                         bool already_running) {
    RunConceptExtractionForSourceResponseDto dto;
    (already_running ? dto.response.already_running_source_ids : dto.response.enqueued_source_ids).push_back(source_id);
    return dto;
  }
};

inline void to_json(nlohmann::ordered_json& json, const RunConceptExtractionForSourceResponseDto& dto) {
  // Start from an object, so that four empty lists give {} and not null; ordered_json then keeps
  // the keys in the order of the put calls.
  json = nlohmann::ordered_json::object();
  const auto put = [&](const char* key, const std::vector<std::string>& ids) {
    if (!ids.empty()) json[key] = ids;
  };
  put("processedSourceIds", dto.response.processed_source_ids);
  put("cooldownSkippedSourceIds", dto.response.cooldown_skipped_source_ids);
  put("enqueuedSourceIds", dto.response.enqueued_source_ids);
  put("alreadyRunningSourceIds", dto.response.already_running_source_ids);
}

}  // namespace qv::extraction
