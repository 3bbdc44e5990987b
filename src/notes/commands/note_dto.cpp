/*
 * Turns the JSON arguments of the note and folder commands into request records, and their results
 * into JSON replies. The JSON library finds these from_json and to_json overloads by argument
 * type, so nested records convert through each other without being called by name. Requests made
 * only of text share detail::read_text_record, which hands the values back in key order for the
 * caller to move into the record by position. Replies are built as ordered_json, so their keys
 * keep the order in which they are assigned here.
 */
#include "notes/commands/note_dto.hpp"
#include "shared/commands/argument_fields.hpp"

#include <fmt/format.h>

namespace qv::notes::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using shared::refuse_argument;

// Serves both spellings of a folder policy: the plain string and the key of the map form, which
// the caller first wraps as a JSON string.
ingest::PipelinePolicy read_policy_name(const json& name) {
  return shared::ArgumentFields::choose<ingest::PipelinePolicy>(
      name, {{"normal", ingest::PipelinePolicy::Normal}, {"memo_only", ingest::PipelinePolicy::MemoOnly}});
}

}  // namespace

// Returns exactly one value per key, in the order of keys and not in the order the object was
// written. Callers index the result by position without checking its size, which holds because a
// wrong array length is refused first.
std::vector<std::string> detail::read_text_record(const json& json, std::string_view record,
                                                  std::initializer_list<std::string_view> keys) {
  std::vector<std::string> values;
  if (json.is_array()) {
    // Three values for MoveNoteRequestDto give "invalid length 3, expected struct
    // MoveNoteRequestDto with 2 elements"; a record with a single key drops the plural "s".
    if (json.size() != keys.size()) {
      refuse_argument(fmt::format("invalid length {}, expected struct {} with {} element{}", json.size(), record,
                                  keys.size(), keys.size() == 1 ? "" : "s"));
    }
    for (const auto& value : json) values.push_back(shared::argument_text(value));
    return values;
  }
  const shared::ArgumentFields fields(json, fmt::format("struct {}", record), keys);
  for (const auto key : keys) values.push_back(fields.text(key));
  return values;
}

void from_json(const json& json, NoteListQueryDto& query) {
  const shared::ArgumentFields fields(json, "struct NoteListQueryDto",
                                      {"folderPath", "folderOnly", "filterType", "query", "limit"});
  query.folder_path = fields.optional_text("folderPath");
  query.folder_only = fields.optional_flag("folderOnly").value_or(false);
  query.query = fields.optional_text("query");
  // With no filter given the field stays empty and does not become All, so a reader of the query
  // can tell the two apart.
  query.filter_type =
      fields.optional_choice<NoteFilterTypeDto>("filterType", {{"all", NoteFilterTypeDto::All},
                                                               {"journal_entry", NoteFilterTypeDto::JournalEntry},
                                                               {"imported_file", NoteFilterTypeDto::ImportedFile},
                                                               {"web_snapshot", NoteFilterTypeDto::WebSnapshot}});
  // The condition tests whether a limit was given, not its value, so a limit of 0 is stored as 0
  // and an absent one leaves the field empty. The number must not be negative at the cast: -1
  // would become 18446744073709551615.
  if (const auto limit = fields.optional_integer("limit", 0)) query.limit = static_cast<std::uint64_t>(*limit);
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

// Recursive: pushing a child converts it through this same function, so the call depth follows the
// depth of the tree.
void to_json(ordered_json& json, const NoteFolderNodeDto& dto) {
  json = ordered_json::object();
  json["path"] = dto.path;
  json["name"] = dto.name;
  // A folder without a policy is written as null, so the key is present either way. Both branches
  // are wrapped because the conditional operator needs one common type.
  json["folderPolicy"] = dto.folder_policy ? ordered_json(dto.folder_policy->as_str()) : ordered_json(nullptr);
  // Assigned before the loop so that a folder without children is written with [] instead of
  // lacking the key.
  json["children"] = ordered_json::array();
  for (const auto& child : dto.children) json["children"].push_back(child);
  json["deeperThanShown"] = dto.deeper_than_shown;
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
  // The record is filled by position, so the key list above must follow the order in which the
  // struct declares its members. Both are strings: a swapped pair would compile and exchange the
  // values silently. The same holds for the other two-field requests below.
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
    // A braced list of pairs that each start with a string becomes a JSON object, here one
    // {"oldPath", "newPath"} object per changed note.
    json["changedNotes"].push_back(ordered_json{{"oldPath", change.old_path}, {"newPath", change.new_path}});
  }
}

void from_json(const json& json, NoteFolderPolicyDto& policy) {
  if (json.is_string()) {
    policy.policy = read_policy_name(json);
    return;
  }
  // The size test makes begin() valid and the choice unambiguous: {} and a map naming both
  // policies fall through to the refusal below. Only the key is read.
  if (json.is_object() && json.size() == 1) {
    // The type is written with its namespace because the parameter named json hides the alias
    // here.
    policy.policy = read_policy_name(nlohmann::json(json.begin().key()));
    return;
  }
  shared::refuse_argument_type(json, "string or map");
}

// Accepts the same two shapes as read_text_record but cannot use it, since the policy may be a map
// and not only text.
void from_json(const json& json, SetNoteFolderPolicyRequestDto& request) {
  constexpr std::string_view kRecord = "SetNoteFolderPolicyRequestDto";
  if (json.is_array()) {
    // Must come before the indexing below: reading past the end of a const JSON array is undefined
    // behaviour, not an exception.
    if (json.size() != 2)
      refuse_argument(fmt::format("invalid length {}, expected struct {} with 2 elements", json.size(), kRecord));
    request.path = shared::argument_text(json[0]);
    request.policy = json[1].get<NoteFolderPolicyDto>();
    return;
  }
  const shared::ArgumentFields fields(json, fmt::format("struct {}", kRecord), {"path", "policy"});
  request.path = fields.text("path");
  request.policy = fields.record<NoteFolderPolicyDto>("policy");
}

void from_json(const json& json, ClearNoteFolderPolicyRequestDto& request) {
  auto values = detail::read_text_record(json, "ClearNoteFolderPolicyRequestDto", {"path"});
  request = {std::move(values[0])};
}

void to_json(nlohmann::ordered_json& json, const NoteFrontmatterProblemDto& dto) {
  // Without a problem the whole reply is null, not an object with empty fields.
  if (!dto.problem) {
    json = nullptr;
    return;
  }
  json = nlohmann::ordered_json::object();
  json["filePath"] = dto.problem->file_path;
  json["line"] = dto.problem->line;
  json["construct"] = std::string(workspace::frontmatter_construct_text(dto.problem->construct));
  json["canImport"] = dto.problem->importable;
}

}  // namespace qv::notes::commands
