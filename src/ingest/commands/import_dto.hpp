#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ingest/domain/data_source.hpp"
#include "shared/commands/argument_fields.hpp"

namespace qv::ingest {

// The policy the interface chooses for an import or an edit.
enum class PipelinePolicyDto { Inherit, Normal, MemoOnly };

// Anything but "inherit", "normal" or "memo_only" fails the reading.
inline void from_json(const nlohmann::json& json, PipelinePolicyDto& policy) {
  policy = shared::ArgumentFields::choose<PipelinePolicyDto>(json, {{"inherit", PipelinePolicyDto::Inherit},
                                                                    {"normal", PipelinePolicyDto::Normal},
                                                                    {"memo_only", PipelinePolicyDto::MemoOnly}});
}

// "memo_only" imports as MemoOnly; "inherit", "normal" and none as Normal.
PipelinePolicy import_pipeline_policy(const std::optional<PipelinePolicyDto>& policy);

// The editor's draft of an imported-file or web-snapshot note. "text" is
// accepted in place of "body"; other keys are ignored.
struct WebSnapshotNoteDraftDto {
  std::string source_id;
  std::optional<std::string> title;
  std::string body;
  std::optional<PipelinePolicyDto> pipeline_policy;
};

inline void from_json(const nlohmann::json& json, WebSnapshotNoteDraftDto& draft) {
  const shared::ArgumentFields fields(json, "struct WebSnapshotNoteDraftDto");
  draft.source_id = fields.text("sourceId");
  draft.title = fields.optional_text("title");
  auto body = fields.optional_text("body");
  auto text = fields.optional_text("text");
  if (body && text) shared::refuse_argument("duplicate field `body`");
  if (!body && !text) shared::refuse_argument("missing field `body`");
  draft.body = body ? std::move(*body) : std::move(*text);
  draft.pipeline_policy = fields.optional_record<PipelinePolicyDto>("pipelinePolicy");
}

// The reply record of "list_data_source_summaries".
struct DataSourceSummaryDto {
  std::string source_id;
  std::string source_type;
  std::optional<std::string> title;
  std::string file_path;
  std::optional<std::string> folder_path;

  static DataSourceSummaryDto from_summary(const DataSourceSummary& summary);
};

void to_json(nlohmann::ordered_json& json, const DataSourceSummaryDto& dto);

}  // namespace qv::ingest
