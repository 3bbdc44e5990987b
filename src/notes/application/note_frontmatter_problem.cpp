#include "notes/application/note_frontmatter_problem.hpp"

#include "notes/application/note_listing.hpp"
#include "shared/infrastructure/contained_paths.hpp"
#include "shared/infrastructure/file_text.hpp"

namespace qv::notes {

shared::Result<std::optional<NoteFrontmatterProblem>> find_note_frontmatter_problem(
    const workspace::WorkspaceLayout& layout, const shared::SourceId& source_id,
    const ingest::DataSourceRepository& repository) {
  const ingest::DataSourceRecord record = QV_TRY(find_note_record(source_id, repository));
  const std::string file_path = QV_TRY(require_note_file_path(record));
  const auto resolved = QV_TRY(
      resolve_notes_path(layout.root(), layout.notes_dir(), file_path, shared::MarkdownFileRequirement::Required));
  auto text = shared::read_text_file(resolved);
  if (!text) return std::optional<NoteFrontmatterProblem>();
  const auto problem = workspace::diagnose_frontmatter(*text);
  if (!problem) return std::optional<NoteFrontmatterProblem>();
  return std::optional<NoteFrontmatterProblem>(NoteFrontmatterProblem{file_path, problem->line, problem->construct});
}

}  // namespace qv::notes
