/*
 * Declares the knowledge commands in the form their callers use: request values first, then the
 * state objects they need. The parameter list shows what a command depends on: a layout means that
 * it works with the concept wiki, and settings mean that it uses scoring values. Results and
 * failures both come back through CommandResult. The state objects are taken by const reference
 * and have to stay alive for the whole call.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/commands/knowledge_dto.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::lib::knowledge_wiring {

// The knowledge commands that need more than the database, over the registered
// state objects: the Markdown wiki repository on the workspace root, the scoring
// repositories on the database, the scoring values of the runtime settings copy
// and the score recorder.

namespace dto = knowledge::commands;

// The database alone is enough here; no scoring settings are involved.
shared::CommandResult<dto::CoreViewDto> fetch_core_concepts(const shared::AppDatabase& database);

// Sorting, tag filter and search are each optional. An absent value is forwarded as absent, not
// replaced by a default here, and so stays distinct from an empty list or text.
shared::CommandResult<std::vector<dto::ThemeSummaryDto>> list_themes(
    const std::optional<std::string>& sort_by, const std::optional<std::vector<std::string>>& filter_tags,
    const std::optional<std::string>& search, const shared::AppDatabase& database,
    const settings::SettingsRuntimeState& settings);

// Takes the same request values in the same order as list_themes, but answers with its own record
// type.
shared::CommandResult<std::vector<dto::TopLevelConceptDto>> list_top_level_concepts(
    const std::optional<std::string>& sort_by, const std::optional<std::vector<std::string>>& filter_tags,
    const std::optional<std::string>& search, const shared::AppDatabase& database,
    const settings::SettingsRuntimeState& settings);

// The parent id is required, and there are no sort or filter values to pass.
shared::CommandResult<std::vector<dto::ChildConceptDto>> list_children(const std::string& parent_id,
                                                                       const shared::AppDatabase& database,
                                                                       const settings::SettingsRuntimeState& settings);

// Needs all three state objects, because one answer draws on the wiki, the database and the
// scores.
shared::CommandResult<dto::ConceptDto> fetch_concept(const std::string& concept_id,
                                                     const workspace::WorkspaceLayout& layout,
                                                     const shared::AppDatabase& database,
                                                     const settings::SettingsRuntimeState& settings);

// Reports only success or failure; a caller that wants the score after the view has to fetch the
// concept again.
shared::CommandResult<void> record_concept_view(const std::string& concept_id, const workspace::WorkspaceLayout& layout,
                                                const shared::AppDatabase& database,
                                                const settings::SettingsRuntimeState& settings);

// Id and text are both strings, so swapping them compiles. Success carries the number the
// knowledge command returns.
shared::CommandResult<std::int64_t> add_annotation(const std::string& concept_id, const std::string& text,
                                                   const workspace::WorkspaceLayout& layout,
                                                   const shared::AppDatabase& database,
                                                   const settings::SettingsRuntimeState& settings);

// Takes no settings, unlike the two commands above, since no scoring port is built for it.
shared::CommandResult<void> update_surprise(const std::string& concept_id, const std::string& level,
                                            const workspace::WorkspaceLayout& layout,
                                            const shared::AppDatabase& database);

// Changes one tag per call; several tags take several calls, each with its own result.
shared::CommandResult<void> add_tag(const std::string& concept_id, const std::string& tag,
                                    const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database);

// Same parameters as add_tag, so the two calls differ only in their name.
shared::CommandResult<void> remove_tag(const std::string& concept_id, const std::string& tag,
                                       const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database);

}  // namespace qv::lib::knowledge_wiring
