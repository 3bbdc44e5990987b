/*
 * Translates between the request and reply types of the page and the note and folder operations of
 * the application layer. Each handler unpacks its request, calls the operation with the services
 * its caller passed in, and returns either a converted result or an error code. The handlers keep
 * no state of their own, so order and locking are left to the operations and to the tree cache.
 * Two handlers do more than convert: the tree listing joins cached folders with stored policies,
 * and the note reader replaces some validation errors with a more precise code.
 */
#include "notes/commands/note_commands.hpp"

#include <map>

#include "notes/application/folder_deletion.hpp"
#include "notes/application/folder_operations.hpp"
#include "notes/application/folder_policies.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::notes::commands {

namespace {

using shared::command_error;

// An absent filter means All. The switch has no default label, so a compiler can warn when an
// enumerator is added without a case here, and a value that matches no case still ends at All.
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

// A folder's own policy by its exact path; the first record wins.
using PolicyByFolder = std::map<std::string, ingest::PipelinePolicy, std::less<>>;

// As deep as the tree, which stops at the folder depth limit.
NoteFolderNodeDto node_dto(const NoteFolderNode& node, const PolicyByFolder& policies) {
  // The values are matched to the fields by position, so a change in the field order of
  // NoteFolderNodeDto has to be followed here.
  NoteFolderNodeDto dto{node.path, node.name, std::nullopt, {}, node.deeper_than_shown};
  // Only a policy stored for exactly this path is shown. With a policy on "notes/a" alone, the
  // node "notes/a/b" keeps an empty folder_policy, so the page can tell a folder's own policy from
  // one set higher up.
  if (const auto found = policies.find(node.path); found != policies.end()) dto.folder_policy = found->second;
  dto.children.reserve(node.children.size());
  for (const auto& child : node.children) dto.children.push_back(node_dto(child, policies));
  return dto;
}

// Takes the result by value so that its strings can be moved out; callers hand over the content of
// a result they no longer need.
NoteMutationResultDto mutation_dto(NoteMutationResult result) {
  return NoteMutationResultDto{std::move(result.source_id), std::move(result.old_path), std::move(result.new_path)};
}

FolderChangeResultDto folder_dto(NoteFolderChangeResult result) {
  return FolderChangeResultDto{std::move(result.old_path), std::move(result.new_path), std::move(result.changed_notes)};
}

}  // namespace

shared::CommandResult<std::vector<NoteSummaryDto>> list_notes(const std::optional<NoteListQueryDto>& query,
                                                              const ingest::DataSourceRepository& sources) {
  NoteListQuery list_query;
  // Without a query the NoteListQuery keeps its default values. With one, the folder and the
  // search text are normalized first, while folder_only and limit are passed on unchanged.
  if (query) {
    list_query.folder_path = normalize_optional_string(query->folder_path);
    list_query.folder_only = query->folder_only;
    list_query.query = normalize_optional_string(query->query);
    list_query.filter = filter_of(query->filter_type);
    list_query.limit = query->limit;
  }
  // The argument is a NoteListQuery and not the optional DTO this handler takes, so the call
  // reaches the application's overload and does not recurse.
  auto summaries = list_notes(list_query, sources);
  if (!summaries) return command_error(summaries.error());
  std::vector<NoteSummaryDto> dtos;
  dtos.reserve(summaries->size());
  for (auto& summary : *summaries) dtos.push_back(NoteSummaryDto{std::move(summary)});
  return dtos;
}

shared::CommandResult<NotesTreeDto> list_notes_tree(const workspace::WorkspaceLayout& layout,
                                                    const ingest::NoteFolderPolicyRepository& policies,
                                                    const NotesTreeRuntimeCache& cache) {
  // The policies are read before the folders, so a failing repository ends the call before the
  // cache is asked for anything. No partial tree is returned: either failure makes the whole
  // command fail.
  auto records = policies.list_all();
  if (!records) return command_error(records.error());
  auto folders = cache.list_folders(layout);
  if (!folders) return command_error(folders.error());
  PolicyByFolder by_folder;
  // emplace leaves an existing entry alone, which is what makes the first record win; assigning
  // through operator[] would let the last one win. A record whose folder is not in the tree is
  // never looked up and so has no effect.
  for (const auto& record : *records) by_folder.emplace(record.folder_path, record.policy);
  NotesTreeDto tree;
  tree.folders.reserve(folders->size());
  for (const auto& folder : *folders) tree.folders.push_back(node_dto(folder, by_folder));
  return tree;
}

shared::CommandResult<NoteDocumentDto> fetch_note_by_source_id(const std::string& source_id,
                                                               const workspace::WorkspaceLayout& layout,
                                                               const ingest::DataSourceRepository& sources,
                                                               const NoteFileRepositories& files) {
  // The id is trimmed here and in describe_note_frontmatter, whereas the handlers that change
  // notes use it as received.
  const auto id = shared::SourceId::from_string(shared::trim_white_space(source_id));
  auto document = load_note_by_source_id(layout, id, sources, files);
  if (!document) {
    // Only a validation error leads to the second look at the note; other errors go straight back
    // to the caller.
    if (document.error().is_validation()) {
      // The first test asks whether the lookup itself worked, the second whether it found a
      // problem. If either is false, the error of the original load is reported, so a failing
      // lookup never hides the first cause.
      if (auto problem = find_note_frontmatter_problem(layout, id, sources); problem && *problem) {
        return std::unexpected(std::string(kNoteFrontmatterUnsupportedCode));
      }
    }
    return command_error(document.error());
  }
  return NoteDocumentDto{std::move(*document)};
}

shared::CommandResult<NoteFrontmatterProblemDto> describe_note_frontmatter(
    const std::string& source_id, const workspace::WorkspaceLayout& layout,
    const ingest::DataSourceRepository& sources) {
  auto problem = find_note_frontmatter_problem(
      layout, shared::SourceId::from_string(shared::trim_white_space(source_id)), sources);
  // An error here means that the lookup failed. A note without a problem is a success that carries
  // an empty value.
  if (!problem) return command_error(problem.error());
  return NoteFrontmatterProblemDto{std::move(*problem)};
}

shared::CommandResult<std::vector<std::string>> list_unreadable_notes(const workspace::WorkspaceLayout& layout,
                                                                      const ingest::DataSourceRepository& sources) {
  auto unreadable = find_unreadable_notes(layout, sources);
  if (!unreadable) return command_error(unreadable.error());
  // When no note is unreadable the list is empty and the command still succeeds.
  std::vector<std::string> ids;
  ids.reserve(unreadable->size());
  for (const auto& id : *unreadable) ids.push_back(id.as_str());
  return ids;
}

shared::CommandResult<NoteMutationResultDto> move_note(const MoveNoteRequestDto& request,
                                                       const NoteOperationServices& services) {
  // The refresh runs in the move's own transaction, so a failed refresh also
  // leaves the note where it was.
  auto moved = move_note_by_source_id(services, shared::SourceId::from_string(request.source_id), request.new_folder,
                                      refresh_inherited_note_effective_policies);
  // The refresh is handed to the move as a callback. Called at this point instead, it would run
  // after the move had returned and its failure could no longer undo it.
  if (!moved) return command_error(moved.error());
  return mutation_dto(std::move(*moved));
}

shared::CommandResult<NoteMutationResultDto> rename_note(const RenameNoteRequestDto& request,
                                                         const NoteOperationServices& services) {
  // Unlike move_note, this passes no policy refresh along with the operation.
  auto renamed = rename_note_by_source_id(services, shared::SourceId::from_string(request.source_id), request.new_name);
  if (!renamed) return command_error(renamed.error());
  return mutation_dto(std::move(*renamed));
}

shared::CommandResult<DeleteNoteResultDto> delete_note(const DeleteNoteRequestDto& request,
                                                       const NoteOperationServices& services) {
  auto deleted = delete_note_by_source_id(services, shared::SourceId::from_string(request.source_id));
  if (!deleted) return command_error(deleted.error());
  return DeleteNoteResultDto{std::move(deleted->source_id), std::move(deleted->path)};
}

shared::CommandResult<NoteMutationResultDto> duplicate_note(const DuplicateNoteRequestDto& request,
                                                            const NoteOperationServices& services,
                                                            const NoteFileRepositories& files) {
  // The file repositories are handed on separately from the services; the other note changes here
  // do without them.
  auto copied =
      duplicate_note_by_source_id(services, shared::SourceId::from_string(request.source_id), request.new_name, files);
  if (!copied) return command_error(copied.error());
  return mutation_dto(std::move(*copied));
}

shared::CommandResult<std::string> create_folder(const CreateFolderRequestDto& request,
                                                 const workspace::WorkspaceLayout& layout,
                                                 const NoteDirectoryOrganizer& organizer,
                                                 const NotesTreeRuntimeCache& cache) {
  auto created = create_note_folder_at_path(layout, organizer, cache, request.parent_path, request.name);
  if (!created) return command_error(created.error());
  // Dereferencing a named result gives an lvalue, so the std::move is what avoids copying the
  // string.
  return std::move(*created);
}

shared::CommandResult<FolderChangeResultDto> rename_folder(const RenameFolderRequestDto& request,
                                                           const NoteOperationServices& services,
                                                           const NotesTreeRuntimeCache& cache) {
  // Copies of the cache share one state, so a change recorded through this handle also shows in a
  // later list_notes_tree that uses another copy.
  auto renamed = rename_note_folder_at_path(services, cache, request.old_path, request.new_name);
  if (!renamed) return command_error(renamed.error());
  return folder_dto(std::move(*renamed));
}

shared::CommandResult<FolderChangeResultDto> move_folder(const MoveFolderRequestDto& request,
                                                         const NoteOperationServices& services,
                                                         const NotesTreeRuntimeCache& cache) {
  // The request names the new parent folder, not the folder's full new path; rename_folder in turn
  // takes only a new name.
  auto moved = move_note_folder(services, cache, request.old_path, request.new_parent_path);
  if (!moved) return command_error(moved.error());
  return folder_dto(std::move(*moved));
}

shared::CommandResult<std::string> delete_folder(const DeleteFolderRequestDto& request,
                                                 const NoteOperationServices& services,
                                                 const NotesTreeRuntimeCache& cache) {
  auto deleted = delete_note_folder(services, cache, request.path);
  if (!deleted) return command_error(deleted.error());
  return std::move(*deleted);
}

shared::CommandResult<void> set_note_folder_policy(const SetNoteFolderPolicyRequestDto& request,
                                                   const ingest::NoteRecordStore& records) {
  // The "notes::" is needed, because inside this namespace the plain name finds the handler
  // itself, which hides the application function of the same name. The request wraps the policy in
  // a DTO, hence the second ".policy".
  if (auto done = notes::set_note_folder_policy(records, request.path, request.policy.policy); !done) {
    return command_error(done.error());
  }
  return {};
}

shared::CommandResult<void> clear_note_folder_policy(const ClearNoteFolderPolicyRequestDto& request,
                                                     const ingest::NoteRecordStore& records) {
  // Qualified for the same reason as in set_note_folder_policy. The path alone selects what to
  // clear.
  if (auto done = notes::clear_note_folder_policy(records, request.path); !done) {
    return command_error(done.error());
  }
  return {};
}

}  // namespace qv::notes::commands
