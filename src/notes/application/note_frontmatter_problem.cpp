/*
 * Diagnoses the front matter of note files as they stand on disk, for one note or for the whole
 * list. Both paths resolve the note's path, read its text and pass it to the same check, so they
 * agree on what counts as a problem. They differ on failure: the single lookup returns an error
 * for a bad record or path, while the list scan skips such a note and goes on.
 */
#include "notes/application/note_frontmatter_problem.hpp"

#include "notes/application/note_listing.hpp"
#include "shared/infrastructure/contained_paths.hpp"
#include "shared/infrastructure/file_text.hpp"

namespace qv::notes {

namespace {

// A note's file holds its front matter block first; one that starts without
// it was written over by another program and is no longer a note.
std::optional<workspace::FrontmatterProblem> note_file_problem(std::string_view text) {
  if (!text.starts_with("---\n") && !text.starts_with("---\r\n")) {
    return workspace::FrontmatterProblem{1, workspace::FrontmatterConstruct::Missing};
  }
  return workspace::diagnose_frontmatter(text);
}

}  // namespace

shared::Result<std::optional<NoteFrontmatterProblem>> find_note_frontmatter_problem(
    const workspace::WorkspaceLayout& layout, const shared::SourceId& source_id,
    const ingest::DataSourceRepository& repository) {
  const ingest::DataSourceRecord record = QV_TRY(find_note_record(source_id, repository));
  const std::string file_path = QV_TRY(require_note_file_path(record));
  const auto resolved = QV_TRY(
      resolve_notes_path(layout.root(), layout.notes_dir(), file_path, shared::MarkdownFileRequirement::Required));
  auto text = shared::read_text_file(resolved);
  // Text that cannot be read gives no problem rather than an error, since there is no front matter
  // to diagnose.
  if (!text) return std::optional<NoteFrontmatterProblem>();
  const auto problem = note_file_problem(*text);
  if (!problem) return std::optional<NoteFrontmatterProblem>();
  // Front matter that is present but malformed is not importable, whatever the record says.
  const bool importable = problem->construct == workspace::FrontmatterConstruct::Missing &&
                          ingest::is_taken_over_by_in_place_import(record);
  return std::optional<NoteFrontmatterProblem>(
      NoteFrontmatterProblem{file_path, problem->line, problem->construct, importable});
}

shared::Result<std::vector<shared::SourceId>> find_unreadable_notes(const workspace::WorkspaceLayout& layout,
                                                                    const ingest::DataSourceRepository& repository) {
  const auto notes = QV_TRY(list_notes(NoteListQuery{}, repository));
  std::vector<shared::SourceId> unreadable;
  for (const auto& note : notes) {
    auto resolved = resolve_notes_path(layout.root(), layout.notes_dir(), note.file_path,
                                       shared::MarkdownFileRequirement::Required);
    // One unresolvable path must not end the scan of the other notes.
    if (!resolved) continue;
    auto text = shared::read_text_file(*resolved);
    if (text && note_file_problem(*text)) unreadable.push_back(note.source_id);
  }
  return unreadable;
}

}  // namespace qv::notes
