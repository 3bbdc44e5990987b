#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "ingest/domain/data_source.hpp"

namespace qv::ingest {

// The policy the interface chooses for an import or an edit.
enum class PipelinePolicyDto { Inherit, Normal, MemoOnly };

// Anything but "inherit", "normal" or "memo_only" fails the reading.
template <class Json>
void from_json(const Json& json, PipelinePolicyDto& policy) {
  if (!json.is_string()) throw std::invalid_argument("invalid type: expected one of `inherit`, `normal`, `memo_only`");
  const auto& text = json.template get_ref<const typename Json::string_t&>();
  if (text == "inherit") {
    policy = PipelinePolicyDto::Inherit;
  } else if (text == "normal") {
    policy = PipelinePolicyDto::Normal;
  } else if (text == "memo_only") {
    policy = PipelinePolicyDto::MemoOnly;
  } else {
    throw std::invalid_argument("unknown variant `" + text + "`, expected one of `inherit`, `normal`, `memo_only`");
  }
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

template <class Json>
void from_json(const Json& json, WebSnapshotNoteDraftDto& draft) {
  if (!json.is_object()) throw std::invalid_argument("invalid type: expected struct WebSnapshotNoteDraftDto");
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    const auto found = json.find(key);
    if (found == json.end()) return std::nullopt;
    if (!found->is_string()) throw std::invalid_argument(std::string("invalid type: expected a string for `") + key + "`");
    return found->template get<std::string>();
  };
  const auto source_id = text_of("sourceId");
  if (!source_id) throw std::invalid_argument("missing field `sourceId`");
  draft.source_id = *source_id;
  const auto title = json.find("title");
  if (title != json.end() && !title->is_null()) draft.title = text_of("title");
  const auto body = text_of("body");
  const auto text = text_of("text");
  if (body && text) throw std::invalid_argument("duplicate field `body`");
  if (!body && !text) throw std::invalid_argument("missing field `body`");
  draft.body = body ? *body : *text;
  const auto policy = json.find("pipelinePolicy");
  if (policy != json.end() && !policy->is_null()) draft.pipeline_policy = policy->template get<PipelinePolicyDto>();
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
