#pragma once

// The event a source-scoped extraction sends as it starts and ends.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/domain/concept_extraction_port.hpp"
#include "shared/application/event_sink.hpp"

namespace qv::ingest {

// The payload of "source_scoped_concept_extraction": "status" first, then the
// snake_case keys of that status.
struct SourceScopedConceptExtractionEventDto {
  enum class Status { Started, Completed, Failed };

  Status status = Status::Started;
  std::string source_id;
  std::vector<std::string> processed_source_ids;         // completed only
  std::vector<std::string> cooldown_skipped_source_ids;  // completed only
  std::string error;                                     // failed only

  static SourceScopedConceptExtractionEventDto started(std::string source_id);
  // The response's processed and cooldown-skipped lists; the other two are dropped.
  static SourceScopedConceptExtractionEventDto completed(const RunConceptExtractionForSourceResponse& response,
                                                         std::string source_id);
  static SourceScopedConceptExtractionEventDto failed(std::string source_id, std::string error);

  nlohmann::ordered_json to_json() const;
  std::string debug() const;
};

inline constexpr std::string_view kSourceScopedConceptExtractionEvent = "source_scoped_concept_extraction";

// Writes "[source-scoped-extraction] emitting event {}" and sends the event; a
// failed send is only written to standard error.
void emit_source_scoped_extraction_event(shared::EventSink& sink, const SourceScopedConceptExtractionEventDto& event);

}  // namespace qv::ingest
