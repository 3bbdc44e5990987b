#include "notes/commands/note_dto.hpp"
#include "shared/commands/json_value_description.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace qv::notes::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string describe(const json& value) { return shared::describe_json_value(value); }

[[noreturn]] void refuse(std::string message) { throw std::invalid_argument(std::move(message)); }

std::string expected_keys(std::initializer_list<std::string_view> keys) {
  std::string text;
  for (const auto key : keys) {
    if (!text.empty()) text += ", ";
    text += fmt::format("`{}`", key);
  }
  return keys.size() == 1 ? "expected " + text : "expected one of " + text;
}

void require_known_keys(const json& object, std::initializer_list<std::string_view> keys) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (const auto key : keys) known = known || it.key() == key;
    if (!known) refuse(fmt::format("unknown field `{}`, {}", it.key(), expected_keys(keys)));
  }
}

std::string read_text(const json& value) {
  if (!value.is_string()) refuse(fmt::format("invalid type: {}, expected a string", describe(value)));
  return value.get<std::string>();
}

std::optional<std::string> read_optional_text(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  return read_text(*found);
}

NoteFilterTypeDto read_filter_type(const json& value) {
  const std::string text = read_text(value);
  if (text == "all") return NoteFilterTypeDto::All;
  if (text == "journal_entry") return NoteFilterTypeDto::JournalEntry;
  if (text == "imported_file") return NoteFilterTypeDto::ImportedFile;
  if (text == "web_snapshot") return NoteFilterTypeDto::WebSnapshot;
  refuse(fmt::format("unknown variant `{}`, expected one of `all`, `journal_entry`, `imported_file`, `web_snapshot`",
                     text));
}

ingest::PipelinePolicy read_policy_name(const std::string& text) {
  if (text == "normal") return ingest::PipelinePolicy::Normal;
  if (text == "memo_only") return ingest::PipelinePolicy::MemoOnly;
  refuse(fmt::format("unknown variant `{}`, expected `normal` or `memo_only`", text));
}

}  // namespace

std::vector<std::string> detail::read_text_record(const json& json, std::string_view record,
                                                  std::initializer_list<std::string_view> keys) {
  std::vector<std::string> values;
  if (json.is_array()) {
    if (json.size() != keys.size()) {
      refuse(fmt::format("invalid length {}, expected struct {} with {} element{}", json.size(), record, keys.size(),
                         keys.size() == 1 ? "" : "s"));
    }
    for (const auto& value : json) values.push_back(read_text(value));
    return values;
  }
  if (!json.is_object()) refuse(fmt::format("invalid type: {}, expected struct {}", describe(json), record));
  require_known_keys(json, keys);
  for (const auto key : keys) {
    const auto found = json.find(key);
    if (found == json.end()) refuse(fmt::format("missing field `{}`", key));
    values.push_back(read_text(*found));
  }
  return values;
}

void from_json(const json& json, NoteListQueryDto& query) {
  if (!json.is_object()) refuse(fmt::format("invalid type: {}, expected struct NoteListQueryDto", describe(json)));
  require_known_keys(json, {"folderPath", "filterType", "query", "limit"});
  query.folder_path = read_optional_text(json, "folderPath");
  query.query = read_optional_text(json, "query");
  if (const auto found = json.find("filterType"); found != json.end() && !found->is_null()) {
    query.filter_type = read_filter_type(*found);
  }
  if (const auto found = json.find("limit"); found != json.end() && !found->is_null()) {
    if (found->is_number_unsigned() || (found->is_number_integer() && found->get<std::int64_t>() >= 0)) {
      query.limit = found->get<std::uint64_t>();
    } else {
      refuse(fmt::format("invalid type: {}, expected u64", describe(*found)));
    }
  }
}

void to_json(ordered_json& json, const NoteSummaryDto& dto) {
  const NoteSummary& summary = dto.summary;
  json = ordered_json::object();
  json["sourceId"] = summary.source_id.as_str();
  json["sourceType"] = summary.source_type.as_str();
  json["pipelinePolicyState"] = summary.pipeline_policy_state.as_str();
  json["pipelinePolicy"] = summary.pipeline_policy.as_str();
  json["title"] = summary.title;
  json["filePath"] = summary.file_path;
  json["folderPath"] = summary.folder_path;
  json["charCount"] = summary.char_count;
  json["updatedAt"] = summary.updated_at;
}

void to_json(ordered_json& json, const NoteFolderNodeDto& dto) {
  json = ordered_json::object();
  json["path"] = dto.path;
  json["name"] = dto.name;
  json["folderPolicy"] = dto.folder_policy ? ordered_json(dto.folder_policy->as_str()) : ordered_json(nullptr);
  json["children"] = ordered_json::array();
  for (const auto& child : dto.children) json["children"].push_back(child);
}

void to_json(ordered_json& json, const NotesTreeDto& dto) {
  json = ordered_json::object();
  json["rootPath"] = dto.root_path;
  json["folders"] = ordered_json::array();
  for (const auto& folder : dto.folders) json["folders"].push_back(folder);
}

void to_json(ordered_json& json, const NoteDocumentDto& dto) {
  const NoteDocument& document = dto.document;
  json = ordered_json::object();
  json["sourceId"] = document.source_id.as_str();
  json["sourceType"] = document.source_type.as_str();
  json["pipelinePolicyState"] = document.pipeline_policy_state.as_str();
  json["pipelinePolicy"] = document.pipeline_policy.as_str();
  json["title"] = document.title;
  json["filePath"] = document.file_path;
  json["body"] = document.body;
  json["updatedAt"] = document.updated_at;
}

void from_json(const json& json, MoveNoteRequestDto& request) {
  auto values = detail::read_text_record(json, "MoveNoteRequestDto", {"sourceId", "newFolder"});
  request = {std::move(values[0]), std::move(values[1])};
}

void from_json(const json& json, RenameNoteRequestDto& request) {
  auto values = detail::read_text_record(json, "RenameNoteRequestDto", {"sourceId", "newName"});
  request = {std::move(values[0]), std::move(values[1])};
}

void from_json(const json& json, DuplicateNoteRequestDto& request) {
  auto values = detail::read_text_record(json, "DuplicateNoteRequestDto", {"sourceId", "newName"});
  request = {std::move(values[0]), std::move(values[1])};
}

void from_json(const json& json, DeleteNoteRequestDto& request) {
  auto values = detail::read_text_record(json, "DeleteNoteRequestDto", {"sourceId"});
  request = {std::move(values[0])};
}

void to_json(ordered_json& json, const NoteMutationResultDto& dto) {
  json = ordered_json::object();
  json["sourceId"] = dto.source_id;
  json["oldPath"] = dto.old_path;
  json["newPath"] = dto.new_path;
}

void to_json(ordered_json& json, const DeleteNoteResultDto& dto) {
  json = ordered_json::object();
  json["sourceId"] = dto.source_id;
  json["path"] = dto.path;
}

void from_json(const json& json, CreateFolderRequestDto& request) {
  auto values = detail::read_text_record(json, "CreateFolderRequestDto", {"parentPath", "name"});
  request = {std::move(values[0]), std::move(values[1])};
}

void from_json(const json& json, RenameFolderRequestDto& request) {
  auto values = detail::read_text_record(json, "RenameFolderRequestDto", {"oldPath", "newName"});
  request = {std::move(values[0]), std::move(values[1])};
}

void from_json(const json& json, MoveFolderRequestDto& request) {
  auto values = detail::read_text_record(json, "MoveFolderRequestDto", {"oldPath", "newParentPath"});
  request = {std::move(values[0]), std::move(values[1])};
}

void from_json(const json& json, DeleteFolderRequestDto& request) {
  auto values = detail::read_text_record(json, "DeleteFolderRequestDto", {"path"});
  request = {std::move(values[0])};
}

void to_json(ordered_json& json, const FolderChangeResultDto& dto) {
  json = ordered_json::object();
  json["oldPath"] = dto.old_path;
  json["newPath"] = dto.new_path;
  json["changedNotes"] = ordered_json::array();
  for (const auto& change : dto.changed_notes) {
    json["changedNotes"].push_back(ordered_json{{"oldPath", change.old_path}, {"newPath", change.new_path}});
  }
}

void from_json(const json& json, NoteFolderPolicyDto& policy) {
  if (json.is_string()) {
    policy.policy = read_policy_name(json.get<std::string>());
    return;
  }
  if (json.is_object() && json.size() == 1) {
    policy.policy = read_policy_name(json.begin().key());
    return;
  }
  refuse(fmt::format("invalid type: {}, expected string or map", describe(json)));
}

void from_json(const json& json, SetNoteFolderPolicyRequestDto& request) {
  constexpr std::string_view kRecord = "SetNoteFolderPolicyRequestDto";
  if (json.is_array()) {
    if (json.size() != 2) refuse(fmt::format("invalid length {}, expected struct {} with 2 elements", json.size(), kRecord));
    request.path = read_text(json[0]);
    request.policy = json[1].get<NoteFolderPolicyDto>();
    return;
  }
  if (!json.is_object()) refuse(fmt::format("invalid type: {}, expected struct {}", describe(json), kRecord));
  require_known_keys(json, {"path", "policy"});
  const auto path = json.find("path");
  if (path == json.end()) refuse("missing field `path`");
  const auto policy = json.find("policy");
  if (policy == json.end()) refuse("missing field `policy`");
  request.path = read_text(*path);
  request.policy = policy->get<NoteFolderPolicyDto>();
}

void from_json(const json& json, ClearNoteFolderPolicyRequestDto& request) {
  auto values = detail::read_text_record(json, "ClearNoteFolderPolicyRequestDto", {"path"});
  request = {std::move(values[0])};
}

}  // namespace qv::notes::commands
