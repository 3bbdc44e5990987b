/*
 * Two command handlers that run the load or save of the schema document on the given layout and
 * pass a failure on as a command error.
 */
#include "workspace/commands/workspace_schema_commands.hpp"

#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::workspace::commands {

shared::CommandResult<WorkspaceSchemaDocument> load_workspace_schema(const WorkspaceLayout& layout) {
  auto document = load_workspace_schema_document(layout);
  if (!document) return shared::command_error(document.error());
  return std::move(*document);
}

shared::CommandResult<WorkspaceSchemaDocument> save_workspace_schema(
    const SaveWorkspaceSchemaDocumentRequestDto& request, const WorkspaceLayout& layout) {
  const StdAtomicFileWriter writer;
  auto document = save_workspace_schema_document(layout, writer, request.body);
  if (!document) return shared::command_error(document.error());
  // The answer is the document the save returned, not the body taken from the request.
  return std::move(*document);
}

}  // namespace qv::workspace::commands
