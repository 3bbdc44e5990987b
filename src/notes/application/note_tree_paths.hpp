#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "notes/domain/note_directory_organizer.hpp"
#include "shared/domain/result.hpp"

// The paths of the notes tree as the note and folder operations and the
// organizer check them: resolved inside the notes directory through the
// kernel's contained paths, links never followed.
namespace qv::notes {

// The workspace-relative path resolved inside the notes directory; ".md" is
// required exactly when the path ends with it.
shared::Result<std::filesystem::path> resolve_note_tree_path(const std::filesystem::path& workspace_root,
                                                             std::string_view relative_path);

// Whether the resolved path is the notes directory itself (component by component).
bool is_notes_root(const std::filesystem::path& workspace_root, const std::filesystem::path& resolved);

// Fails when the path is a symbolic link or holds one anywhere below it; links are never followed.
shared::Result<void> reject_symlinked_subtree(const std::filesystem::path& path);

// The relative paths of every file below the resolved folder, sorted by path.
shared::Result<std::vector<std::string>> list_relative_files(const std::filesystem::path& workspace_root,
                                                             const std::filesystem::path& resolved_folder);

// The changes that moving every listed file from old_prefix to new_prefix
// makes; a file outside old_prefix fails with the message naming it.
shared::Result<std::vector<NotePathChange>> folder_change_list(const std::vector<std::string>& files,
                                                               std::string_view old_prefix, std::string_view new_prefix,
                                                               std::string_view message);

// The text without its trailing "/".
std::string_view without_trailing_slashes(std::string_view path);

// Whether something (a link included) is at the path; an unreadable entry counts as absent.
bool path_entry_exists(const std::filesystem::path& path);

// Whether a regular file is at the path, links followed; an unreadable path counts as none.
bool is_regular_note_file(const std::filesystem::path& path);

// True when inner is outer or lies inside it, component by component.
bool folder_contains(const std::filesystem::path& outer, const std::filesystem::path& inner);

}  // namespace qv::notes
