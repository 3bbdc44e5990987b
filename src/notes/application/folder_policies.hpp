#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ingest/domain/data_source.hpp"
#include "ingest/domain/note_record_store.hpp"
#include "shared/domain/result.hpp"

namespace qv::notes {

// Trimmed, trailing "/" removed, "notes" or below it; else
// "note folder policy path must be under notes".
shared::Result<std::string> normalize_command_folder_path(std::string_view folder_path);

// Recomputes the stored effective policy of every live inheriting note from the
// nearest folder policy ("Normal" when none), writing only the rows whose
// policy changes. The rows and policies are read inside the writer's
// transaction, so the refresh sees the command's own policy changes.
shared::Result<void> refresh_inherited_note_effective_policies(ingest::NoteRecordWriter& writer);

// The policy records of the folder and of every folder below it, by folder path.
shared::Result<std::vector<ingest::NoteFolderPolicyRecord>> folder_policies_under_folder(
    ingest::NoteRecordWriter& writer, std::string_view folder_path);

// Re-keys the policies of old_folder and below it onto new_folder, each with a new updated_at.
shared::Result<void> relocate_folder_policy_subtree(ingest::NoteRecordWriter& writer, std::string_view old_folder,
                                                    std::string_view new_folder);

// The two commands' use cases; both run in one transaction with their refresh,
// so a failed refresh leaves the policy as it was.
shared::Result<void> set_note_folder_policy(const ingest::NoteRecordStore& records, std::string_view folder_path,
                                            ingest::PipelinePolicy policy);
shared::Result<void> clear_note_folder_policy(const ingest::NoteRecordStore& records, std::string_view folder_path);

}  // namespace qv::notes
