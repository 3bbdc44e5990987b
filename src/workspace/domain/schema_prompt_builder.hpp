#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/domain/workspace_schema.hpp"

namespace qv::workspace {

// Renders chosen sections of a workspace's SCHEMA.md as prompt text, each
// section falling back to the built-in template of the current locale when the
// workspace leaves it out or blank. Built for one prompt; nothing is cached.
class SchemaPromptBuilder {
 public:
  // Reads the locale from the environment on every call.
  static SchemaPromptBuilder from_workspace_schema(const std::optional<std::string>& schema_text);
  // The same with the template given explicitly.
  static SchemaPromptBuilder from_texts(std::string_view schema_text, std::string_view template_text);

  std::string render(const std::vector<WorkspaceSchemaSectionKind>& kinds) const;

  const WorkspaceSchemaSections& workspace_sections() const noexcept { return workspace_sections_; }
  const WorkspaceSchemaSections& template_sections() const noexcept { return template_sections_; }

 private:
  SchemaPromptBuilder(WorkspaceSchemaSections workspace, WorkspaceSchemaSections template_sections)
      : workspace_sections_(std::move(workspace)), template_sections_(std::move(template_sections)) {}

  WorkspaceSchemaSections workspace_sections_;
  WorkspaceSchemaSections template_sections_;
};

}  // namespace qv::workspace
