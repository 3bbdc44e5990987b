/*
 * Turns the workspace's schema text and a built-in template into prompt text. Both go through the
 * same parser when the builder is made; render then puts out the requested sections in the order
 * asked, choosing between the two results section by section. An absent schema text counts as an
 * empty one, so everything comes from the template.
 */
#include "workspace/domain/schema_prompt_builder.hpp"

#include "shared/domain/unicode.hpp"
#include "workspace/domain/workspace_schema_template.hpp"

namespace qv::workspace {

namespace {

std::string_view usable_body(const std::optional<std::string>& body) {
  if (!body) return {};
  return shared::trim_white_space(*body);
}

}  // namespace

SchemaPromptBuilder SchemaPromptBuilder::from_workspace_schema(const std::optional<std::string>& schema_text) {
  const std::string template_text = select_schema_template_for_locale(current_environment_locale().value_or(""));
  return from_texts(schema_text.value_or(""), template_text);
}

SchemaPromptBuilder SchemaPromptBuilder::from_texts(std::string_view schema_text, std::string_view template_text) {
  return SchemaPromptBuilder(WorkspaceSchemaSections::parse(schema_text),
                             WorkspaceSchemaSections::parse(template_text));
}

std::string SchemaPromptBuilder::render(const std::vector<WorkspaceSchemaSectionKind>& kinds) const {
  std::string out;
  bool first = true;
  for (const WorkspaceSchemaSectionKind kind : kinds) {
    if (!first) out += "\n\n";
    first = false;
    out += "## ";
    out += canonical_heading(kind);
    out += "\n\n";
    // A missing body and one of nothing but white space look alike here, so either lets the
    // template's body in.
    std::string_view body = usable_body(workspace_sections_.section_body(kind));
    if (body.empty()) body = usable_body(template_sections_.section_body(kind));
    out += body;
    if (kind != WorkspaceSchemaSectionKind::WikiCustomSections) continue;

    out += "\n\nActive parsed Wiki custom sections:\n";
    // The list falls back as a whole and apart from the body: a workspace section of prose without
    // usable bullets keeps its prose but lists the template's entries, and a single entry of its
    // own hides all of the template's.
    const auto& custom = workspace_sections_.custom_sections().empty() ? template_sections_.custom_sections()
                                                                       : workspace_sections_.custom_sections();
    if (custom.empty()) out += "- none\n";
    for (const auto& section : custom) {
      out += "- " + section.heading + "\n";
      for (const auto& instruction : section.instructions) out += "  - " + instruction + "\n";
    }
  }
  return out;
}

}  // namespace qv::workspace
