#pragma once

#include <string>

#include <nlohmann/json.hpp>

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

// Throws nlohmann::json::exception with the reader's description for anything
// else (a missing or unknown key, a body that is not text), as every argument
// reader of the dispatcher does. A repeated key is refused earlier, by the
// strict parse of the call's arguments.
template <class Json>
void from_json(const Json& json, SaveWorkspaceSchemaDocumentRequestDto& request) {
  if (json.is_array()) {
    if (json.size() != 1) {
      throw Json::other_error::create(
          501, "invalid length " + std::to_string(json.size()) + ", expected struct SaveWorkspaceSchemaDocumentRequestDto with 1 element",
          &json);
    }
    request.body = json.front().template get<std::string>();
    return;
  }
  if (!json.is_object()) {
    throw Json::type_error::create(
        302, std::string("type must be object, but is ") + json.type_name(), &json);
  }
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (it.key() != "body") throw Json::other_error::create(501, "unknown field `" + it.key() + "`, expected `body`", &json);
  }
  const auto body = json.find("body");
  if (body == json.end()) throw Json::other_error::create(501, "missing field `body`", &json);
  request.body = body->template get<std::string>();
}

// "load_workspace_schema": the document of the active workspace, empty when it has none.
shared::CommandResult<WorkspaceSchemaDocument> load_workspace_schema(const WorkspaceLayout& layout);
// "save_workspace_schema": writes SCHEMA.md and answers with the document as read back.
shared::CommandResult<WorkspaceSchemaDocument> save_workspace_schema(const SaveWorkspaceSchemaDocumentRequestDto& request,
                                                                     const WorkspaceLayout& layout);

}  // namespace qv::workspace::commands
