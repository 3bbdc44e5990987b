#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ingest/domain/port.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "workspace/domain/frontmatter_diagnosis.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::notes {

// Why a note's file cannot be read as a note: its path, the line and the shape
// of front matter there that the notes' dialect does not read.
struct NoteFrontmatterProblem {
  std::string file_path;
  std::size_t line = 0;
  workspace::FrontmatterConstruct construct = workspace::FrontmatterConstruct::Other;
  // The file has no front matter at all and the in-place import may make it
  // this note again (is_taken_over_by_in_place_import).
  bool importable = false;
};

// The problem of the note's front matter as its file now stands (a file
// without any is one); none when the front matter is read (the note fails for
// another reason) or the file is gone.
shared::Result<std::optional<NoteFrontmatterProblem>> find_note_frontmatter_problem(
    const workspace::WorkspaceLayout& layout, const shared::SourceId& source_id,
    const ingest::DataSourceRepository& repository);

// The notes whose files now hold front matter the notes' dialect does not
// read, in the list's order; a file that cannot be read at all is left to the
// open that meets it.
shared::Result<std::vector<shared::SourceId>> find_unreadable_notes(const workspace::WorkspaceLayout& layout,
                                                                    const ingest::DataSourceRepository& repository);

}  // namespace qv::notes
