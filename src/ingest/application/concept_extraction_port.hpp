#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/domain/data_source.hpp"
#include "shared/application/event_sink.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::ingest {

// One source-scoped extraction request.
struct RunConceptExtractionForSourceRequest {
  std::string source_id;
  DataSourceUpdateTrigger trigger = DataSourceUpdateTrigger::Explicit;
};

struct RunConceptExtractionForSourceResponse {
  std::vector<std::string> processed_source_ids;
  std::vector<std::string> cooldown_skipped_source_ids;
  std::vector<std::string> enqueued_source_ids;
  std::vector<std::string> already_running_source_ids;
};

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

// The entry of concept extraction for one source, with the settings copy its
// maker bound to it. It opens nothing itself: it runs on the caller's database.
class ConceptExtractionPort {
 public:
  virtual ~ConceptExtractionPort() = default;
  virtual shared::Result<RunConceptExtractionForSourceResponse> run_for_source(
      const RunConceptExtractionForSourceRequest& request, const std::filesystem::path& workspace_root,
      const shared::AppDatabase& database, shared::Timestamp now) const = 0;
};

}  // namespace qv::ingest
