#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/domain/pipeline_policy.hpp"
#include "notes/application/note_frontmatter_problem.hpp"
#include "notes/application/note_listing.hpp"
#include "notes/application/notes_tree_runtime_cache.hpp"
#include "notes/domain/note_directory_organizer.hpp"

// The transfer records of the note and folder commands. Readers throw with the
// description the dispatcher shows for a malformed argument; a repeated key is
// refused earlier, by the strict parse of the call's arguments.
namespace qv::notes::commands {

namespace detail {

// A record of text fields only: an object with exactly these keys, each a
// string, or an array of as many strings in this order.
std::vector<std::string> read_text_record(const nlohmann::json& json, std::string_view record,
                                          std::initializer_list<std::string_view> keys);

}  // namespace detail

enum class NoteFilterTypeDto { All, JournalEntry, ImportedFile, WebSnapshot };

struct NoteListQueryDto {
  std::optional<std::string> folder_path;
  // "folderOnly": with a folder, only its own notes, none of its subfolders'.
  bool folder_only = false;
  std::optional<NoteFilterTypeDto> filter_type;
  std::optional<std::string> query;
  std::optional<std::uint64_t> limit;
};
void from_json(const nlohmann::json& json, NoteListQueryDto& query);

struct NoteSummaryDto {
  NoteSummary summary;
};
void to_json(nlohmann::ordered_json& json, const NoteSummaryDto& dto);

struct NoteFolderNodeDto {
  std::string path;
  std::string name;
  std::optional<ingest::PipelinePolicy> folder_policy;
  std::vector<NoteFolderNodeDto> children;
  bool deeper_than_shown = false;
};
void to_json(nlohmann::ordered_json& json, const NoteFolderNodeDto& dto);

struct NotesTreeDto {
  std::string root_path = "notes";
  std::vector<NoteFolderNodeDto> folders;
};
void to_json(nlohmann::ordered_json& json, const NotesTreeDto& dto);

struct NoteDocumentDto {
  NoteDocument document;
};
void to_json(nlohmann::ordered_json& json, const NoteDocumentDto& dto);

// The reply of "describe_note_frontmatter": null, or {"filePath": "notes/a.md",
// "line": 3, "construct": "block_list_at_column_zero", "canImport": false};
// "canImport" says whether "import_note_file_in_place" makes the file this
// note again.
struct NoteFrontmatterProblemDto {
  std::optional<NoteFrontmatterProblem> problem;
};
void to_json(nlohmann::ordered_json& json, const NoteFrontmatterProblemDto& dto);

struct MoveNoteRequestDto {
  std::string source_id;
  std::string new_folder;
};
void from_json(const nlohmann::json& json, MoveNoteRequestDto& request);

struct RenameNoteRequestDto {
  std::string source_id;
  std::string new_name;
};
void from_json(const nlohmann::json& json, RenameNoteRequestDto& request);

struct DuplicateNoteRequestDto {
  std::string source_id;
  std::string new_name;
};
void from_json(const nlohmann::json& json, DuplicateNoteRequestDto& request);

struct DeleteNoteRequestDto {
  std::string source_id;
};
void from_json(const nlohmann::json& json, DeleteNoteRequestDto& request);

struct NoteMutationResultDto {
  std::string source_id;
  std::string old_path;
  std::string new_path;
};
void to_json(nlohmann::ordered_json& json, const NoteMutationResultDto& dto);

struct DeleteNoteResultDto {
  std::string source_id;
  std::string path;
};
void to_json(nlohmann::ordered_json& json, const DeleteNoteResultDto& dto);

struct CreateFolderRequestDto {
  std::string parent_path;
  std::string name;
};
void from_json(const nlohmann::json& json, CreateFolderRequestDto& request);

struct RenameFolderRequestDto {
  std::string old_path;
  std::string new_name;
};
void from_json(const nlohmann::json& json, RenameFolderRequestDto& request);

struct MoveFolderRequestDto {
  std::string old_path;
  std::string new_parent_path;
};
void from_json(const nlohmann::json& json, MoveFolderRequestDto& request);

struct DeleteFolderRequestDto {
  std::string path;
};
void from_json(const nlohmann::json& json, DeleteFolderRequestDto& request);

// The reply of "rename_folder" and "move_folder".
struct FolderChangeResultDto {
  std::string old_path;
  std::string new_path;
  std::vector<NotePathChange> changed_notes;
};
void to_json(nlohmann::ordered_json& json, const FolderChangeResultDto& dto);

// "normal" or "memo_only", also as the map form {"normal": null}.
struct NoteFolderPolicyDto {
  ingest::PipelinePolicy policy = ingest::PipelinePolicy::Normal;
};
void from_json(const nlohmann::json& json, NoteFolderPolicyDto& policy);

struct SetNoteFolderPolicyRequestDto {
  std::string path;
  NoteFolderPolicyDto policy;
};
void from_json(const nlohmann::json& json, SetNoteFolderPolicyRequestDto& request);

struct ClearNoteFolderPolicyRequestDto {
  std::string path;
};
void from_json(const nlohmann::json& json, ClearNoteFolderPolicyRequestDto& request);

}  // namespace qv::notes::commands
