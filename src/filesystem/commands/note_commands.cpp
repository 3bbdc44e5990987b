/*
 * Handles the note commands by turning their arguments into application types, calling the
 * application layer and wrapping what comes back in DTOs. Each handler returns at the first
 * failure, converted by command_error, so no partial list or tree is sent. The registry, policies
 * and folder cache are passed in, while the Markdown repositories for reading a note are built per
 * call.
 */
#include "filesystem/commands/note_commands.hpp"

#include "filesystem/infrastructure/markdown_imported_file_repository.hpp"
#include "filesystem/infrastructure/markdown_journal_entry_repository.hpp"
#include "filesystem/infrastructure/markdown_web_snapshot_repository.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::filesystem::commands {

namespace {

using shared::command_error;

// A missing filter counts as All. The All case leaves the switch to share the final return, which
// also gives the function a value on every path.
ingest::NoteBackedTypeFilter filter_of(const std::optional<NoteFilterTypeDto>& filter) {
  switch (filter.value_or(NoteFilterTypeDto::All)) {
    case NoteFilterTypeDto::JournalEntry:
      return ingest::NoteBackedTypeFilter::JournalEntry;
    case NoteFilterTypeDto::ImportedFile:
      return ingest::NoteBackedTypeFilter::ImportedFile;
    case NoteFilterTypeDto::WebSnapshot:
      return ingest::NoteBackedTypeFilter::WebSnapshot;
    case NoteFilterTypeDto::All:
      break;
  }
  return ingest::NoteBackedTypeFilter::All;
}

// Copies a folder and, by recursion, everything below it. A policy is attached only when its
// folder_path equals the node's path exactly, so a child of a folder with a policy still shows
// none unless it has its own record. If several records share a path, the first in the list wins.
NoteFolderNodeDto node_dto(const NoteFolderNode& node, const std::vector<ingest::NoteFolderPolicyRecord>& policies) {
  NoteFolderNodeDto dto{node.path, node.name, std::nullopt, {}};
  for (const auto& policy : policies) {
    if (policy.folder_path == node.path) {
      dto.folder_policy = policy.policy;
      break;
    }
  }
  dto.children.reserve(node.children.size());
  for (const auto& child : node.children) dto.children.push_back(node_dto(child, policies));
  return dto;
}

}  // namespace

shared::CommandResult<std::vector<NoteSummaryDto>> list_notes(const std::optional<NoteListQueryDto>& query,
                                                              const ingest::DataSourceRepository& sources) {
  // Without a query the default-constructed NoteListQuery is used as it stands.
  NoteListQuery list_query;
  if (query) {
    list_query.folder_path = normalize_optional_string(query->folder_path);
    list_query.query = normalize_optional_string(query->query);
    list_query.filter = filter_of(query->filter_type);
    list_query.limit = query->limit;
  }
  // The NoteListQuery argument selects the application function of the same name, not this
  // handler.
  auto summaries = list_notes(list_query, sources);
  if (!summaries) return command_error(summaries.error());
  std::vector<NoteSummaryDto> dtos;
  dtos.reserve(summaries->size());
  // Summaries are moved out one by one, so the source list must not be read afterwards.
  for (auto& summary : *summaries) dtos.push_back(NoteSummaryDto{std::move(summary)});
  return dtos;
}

shared::CommandResult<NotesTreeDto> list_notes_tree(const WorkspaceLayout& layout,
                                                    const ingest::NoteFolderPolicyRepository& policies,
                                                    const NotesTreeRuntimeCache& cache) {
  // Policies are fetched once for the whole tree and before the cache is asked, so a policy error
  // is reported ahead of a folder error.
  auto records = policies.list_all();
  if (!records) return command_error(records.error());
  auto folders = cache.list_folders(layout);
  if (!folders) return command_error(folders.error());
  NotesTreeDto tree;
  tree.folders.reserve(folders->size());
  for (const auto& folder : *folders) tree.folders.push_back(node_dto(folder, *records));
  return tree;
}

shared::CommandResult<NoteDocumentDto> fetch_note_by_source_id(const std::string& source_id,
                                                               const WorkspaceLayout& layout,
                                                               const ingest::DataSourceRepository& sources) {
  // All three are built because the kind of note is not known from the id here; as locals they
  // outlive the load call that uses them.
  const MarkdownJournalEntryRepository journal_entries(layout.root());
  const MarkdownImportedFileRepository imported_files(layout.root());
  const MarkdownWebSnapshotRepository web_snapshots(layout.root());
  auto document = load_note_by_source_id(
      layout, shared::SourceId::from_string(shared::trim_white_space(source_id)), sources,
      NoteFileRepositories{journal_entries, imported_files, web_snapshots});
  if (!document) return command_error(document.error());
  return NoteDocumentDto{std::move(*document)};
}

}  // namespace qv::filesystem::commands
