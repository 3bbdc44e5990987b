#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "shared/commands/argument_fields.hpp"
#include "shared/commands/command_result.hpp"
#include "workspace/application/workspace_schema_document.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::workspace {

template <class Json>
void to_json(Json& json, const WorkspaceSchemaDocument& document) {
  json = Json::object();
  json["title"] = document.title;
  json["filePath"] = document.file_path;
  json["body"] = document.body;
}

}  // namespace qv::workspace

namespace qv::workspace::commands {

// The "request" argument of "save_workspace_schema": {"body": text}, or an
// array holding exactly one text.
struct SaveWorkspaceSchemaDocumentRequestDto {
  std::string body;
};

// Anything else (a missing or unknown key, a body that is not text) fails the
// reading. A repeated key is refused earlier, by the strict parse of the
// call's arguments.
inline void from_json(const nlohmann::json& json, SaveWorkspaceSchemaDocumentRequestDto& request) {
  if (json.is_array()) {
    if (json.size() != 1) {
      shared::refuse_argument("invalid length " + std::to_string(json.size()) +
                              ", expected struct SaveWorkspaceSchemaDocumentRequestDto with 1 element");
    }
    if (!json.front().is_string()) shared::refuse_argument_type(json.front(), "a string");
    request.body = json.front().get<std::string>();
    return;
  }
  request.body = shared::ArgumentFields(json, "struct SaveWorkspaceSchemaDocumentRequestDto", {"body"}).text("body");
}

// "load_workspace_schema": the document of the active workspace, empty when it has none.
shared::CommandResult<WorkspaceSchemaDocument> load_workspace_schema(const WorkspaceLayout& layout);
// "save_workspace_schema": writes SCHEMA.md and answers with the document as read back.
shared::CommandResult<WorkspaceSchemaDocument> save_workspace_schema(
    const SaveWorkspaceSchemaDocumentRequestDto& request, const WorkspaceLayout& layout);

}  // namespace qv::workspace::commands
