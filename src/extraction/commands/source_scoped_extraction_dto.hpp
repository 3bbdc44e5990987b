#pragma once

// The argument and the reply of "trigger_source_scoped_concept_extraction".

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/application/concept_extraction_port.hpp"

namespace qv::extraction {

// {"sourceId": text, "trigger": "explicit" | "idle" | "dream"}; other keys are ignored.
struct RunConceptExtractionForSourceRequestDto {
  std::string source_id;
  ingest::DataSourceUpdateTrigger trigger = ingest::DataSourceUpdateTrigger::Explicit;
};

template <class Json>
void from_json(const Json& json, RunConceptExtractionForSourceRequestDto& request) {
  if (!json.is_object()) throw std::invalid_argument("invalid type: expected struct RunConceptExtractionForSourceRequestDto");
  const auto source_id = json.find("sourceId");
  if (source_id == json.end()) throw std::invalid_argument("missing field `sourceId`");
  if (!source_id->is_string()) throw std::invalid_argument("invalid type: expected a string for `sourceId`");
  const auto trigger = json.find("trigger");
  if (trigger == json.end()) throw std::invalid_argument("missing field `trigger`");
  const auto expected = "expected one of `explicit`, `idle`, `dream`";
  if (!trigger->is_string()) throw std::invalid_argument(std::string("invalid type: ") + expected);
  const auto& text = trigger->template get_ref<const typename Json::string_t&>();
  if (text == "explicit") {
    request.trigger = ingest::DataSourceUpdateTrigger::Explicit;
  } else if (text == "idle") {
    request.trigger = ingest::DataSourceUpdateTrigger::Idle;
  } else if (text == "dream") {
    request.trigger = ingest::DataSourceUpdateTrigger::Dream;
  } else {
    throw std::invalid_argument("unknown variant `" + text + "`, " + expected);
  }
  request.source_id = source_id->template get<std::string>();
}

// The four lists in their order; an empty list is left out.
struct RunConceptExtractionForSourceResponseDto {
  ingest::RunConceptExtractionForSourceResponse response;

  static RunConceptExtractionForSourceResponseDto from_dispatch_decision(const std::string& source_id,
                                                                         bool already_running) {
    RunConceptExtractionForSourceResponseDto dto;
    (already_running ? dto.response.already_running_source_ids : dto.response.enqueued_source_ids).push_back(source_id);
    return dto;
  }
};

inline void to_json(nlohmann::ordered_json& json, const RunConceptExtractionForSourceResponseDto& dto) {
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
