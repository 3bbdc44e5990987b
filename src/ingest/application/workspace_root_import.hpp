#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/domain/imported_file_repository.hpp"
#include "ingest/domain/port.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::ingest {

// The Markdown files (".md" in any letter case) below the workspace root that
// lie outside the workspace's own folders (".git", "wiki", ".system" and
// "notes" at the top, in any letter case) and are not the root's SCHEMA.md,
// and the UTF-8 Markdown files under "notes" that carry no note front matter
// (a user's own Markdown copied in, which is no note until imported); links
// are never followed. Sorted by path, component by component. A failure is
// already the error code the commands answer with.
std::expected<std::vector<std::filesystem::path>, std::string> collect_workspace_root_markdown_candidates(
    const std::filesystem::path& workspace_root);

// The recursive step of the collection, appending to the list; folders
// deeper than the notes tree lists are not entered.
std::expected<void, std::string> collect_workspace_root_markdown_candidates_from_dir(
    const std::filesystem::path& workspace_root, const std::filesystem::path& directory,
    std::vector<std::filesystem::path>& candidates, std::size_t depth = 0);

// Whether the text opens with the front matter of one of this program's notes:
// a "---" block holding a "type" of "journal_entry", "imported_file" or
// "web_snapshot". Such a file is a note (or a broken one), never a candidate.
bool carries_note_front_matter(std::string_view text);

// Makes the Markdown file at the "notes/..." path, which carries no note front
// matter, an imported note where it lies: the same path, its text as the body
// and the front matter added on top. The file is rewritten only while it still
// holds the text read, under the workspace mutation lock, and is put back when
// its row cannot be saved; a file that became a note meanwhile is refused. A
// note whose row names the path (its file written over by another program) is
// taken over as is_taken_over_by_in_place_import allows: the row keeps its id,
// title, policy and processing marks and becomes an imported file's. A path
// another row names (a web snapshot's, or one while a different row was
// imported from this file) is refused.
shared::Result<shared::SourceId> import_notes_markdown_in_place(const std::filesystem::path& canonical,
                                                                const std::string& relative_path,
                                                                const ImportedFileRepository& files,
                                                                const DataSourceRepository& data_sources,
                                                                shared::Timestamp now);

// The in-place import of the file of one note, by the note's id: what the
// note becomes again once another program wrote its file over without front
// matter. The note's path is resolved inside the workspace's "notes" folder,
// links refused; a note that is gone is refused.
shared::Result<shared::SourceId> import_note_file_in_place(const std::filesystem::path& workspace_root,
                                                           const shared::SourceId& source_id,
                                                           const ImportedFileRepository& files,
                                                           const DataSourceRepository& data_sources,
                                                           shared::Timestamp now);

}  // namespace qv::ingest
