#pragma once

#include "dialogue/application/handle_query.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::lib {

// The notes a user attaches to a question: journal entries, imported files and
// web snapshots, read through the note loader. Anything else, and a deleted
// source, gives nothing.
class FilesystemMentionedSourceRepository final : public dialogue::MentionedSourceRepository {
 public:
  FilesystemMentionedSourceRepository(const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database)
      : layout_(layout), database_(database) {}

  shared::Result<std::optional<dialogue::MentionedSourceDocument>> find_by_source_id(
      std::string_view source_id) const override;

 private:
  const workspace::WorkspaceLayout& layout_;
  const shared::AppDatabase& database_;
};

}  // namespace qv::lib
