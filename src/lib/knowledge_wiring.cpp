/*
 * Adapts the registered state objects to the ports that the knowledge commands take. Each function
 * builds the repositories, readers and settings source it needs for that one call, then forwards
 * the request values unchanged to the command of the same name and returns its result. Nothing is
 * kept between calls, so the functions share no state of their own beyond the database, layout and
 * settings passed in. Commands that work with a concept's wiki get a Markdown repository on the
 * workspace root; the listing commands get score readers instead.
 */
#include "lib/knowledge_wiring.hpp"

#include "knowledge/commands/knowledge_browse_commands.hpp"
#include "knowledge/commands/knowledge_edit_commands.hpp"
#include "lib/knowledge_scoring.hpp"
#include "lib/scoring_wiring.hpp"
#include "scoring/application/transaction_score_updater.hpp"
#include "scoring/infrastructure/sqlite_concept_score_repository.hpp"
#include "scoring/infrastructure/sqlite_core_registry_repository.hpp"
#include "scoring/infrastructure/sqlite_day_score_reader.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"

namespace qv::lib::knowledge_wiring {

namespace commands = knowledge::commands;
using scoring_wiring::RuntimeScoringSettingsSource;

// Needs no settings: the core set is read through the registry repository, which works on the same
// database as the command.
shared::CommandResult<dto::CoreViewDto> fetch_core_concepts(const shared::AppDatabase& database) {
  return commands::fetch_core_concepts(database, scoring::SqliteCoreRegistryRepository(database));
}

shared::CommandResult<std::vector<dto::ThemeSummaryDto>> list_themes(
    const std::optional<std::string>& sort_by, const std::optional<std::vector<std::string>>& filter_tags,
    const std::optional<std::string>& search, const shared::AppDatabase& database,
    const settings::SettingsRuntimeState& settings) {
  // The reader and the settings source are temporaries that live until the command has returned,
  // so the result must not refer to them.
  return commands::list_themes(sort_by, filter_tags, search, database, scoring::SqliteDayScoreReader(database),
                               RuntimeScoringSettingsSource(settings));
}

shared::CommandResult<std::vector<dto::TopLevelConceptDto>> list_top_level_concepts(
    const std::optional<std::string>& sort_by, const std::optional<std::vector<std::string>>& filter_tags,
    const std::optional<std::string>& search, const shared::AppDatabase& database,
    const settings::SettingsRuntimeState& settings) {
  // Takes the same ports as list_themes, so both lists draw their day scores and scoring settings
  // from the same sources.
  return commands::list_top_level_concepts(sort_by, filter_tags, search, database,
                                           scoring::SqliteDayScoreReader(database),
                                           RuntimeScoringSettingsSource(settings));
}

// The parent id is passed on as plain text; this layer does not check it, so a bad id is for the
// command to answer.
shared::CommandResult<std::vector<dto::ChildConceptDto>> list_children(const std::string& parent_id,
                                                                       const shared::AppDatabase& database,
                                                                       const settings::SettingsRuntimeState& settings) {
  return commands::list_children(parent_id, database, scoring::SqliteDayScoreReader(database),
                                 RuntimeScoringSettingsSource(settings));
}

shared::CommandResult<dto::ConceptDto> fetch_concept(const std::string& concept_id,
                                                     const workspace::WorkspaceLayout& layout,
                                                     const shared::AppDatabase& database,
                                                     const settings::SettingsRuntimeState& settings) {
  // Built anew for each call from the layout's current root, and declared before the return so
  // that it outlives the command that uses it.
  const workspace::MarkdownConceptWikiRepository wiki(layout.root());
  // The one command here that takes both the concept score repository and the day score reader,
  // next to the wiki and the database.
  return commands::fetch_concept(concept_id, wiki, database, scoring::SqliteConceptScoreRepository(database),
                                 scoring::SqliteDayScoreReader(database), RuntimeScoringSettingsSource(settings));
}

// Although it returns no value, this changes scoring: the command gets an updater along with the
// settings source.
shared::CommandResult<void> record_concept_view(const std::string& concept_id, const workspace::WorkspaceLayout& layout,
                                                const shared::AppDatabase& database,
                                                const settings::SettingsRuntimeState& settings) {
  const workspace::MarkdownConceptWikiRepository wiki(layout.root());
  // The updater is built without a database or connection, unlike the score readers above.
  return commands::record_concept_view(concept_id, wiki, database, RuntimeScoringSettingsSource(settings),
                                       scoring::TransactionScoreUpdater());
}

// The new annotation and its score event have to share one transaction, which is why the command
// gets a way to make a recorder and not a finished score.
shared::CommandResult<std::int64_t> add_annotation(const std::string& concept_id, const std::string& text,
                                                   const workspace::WorkspaceLayout& layout,
                                                   const shared::AppDatabase& database,
                                                   const settings::SettingsRuntimeState& settings) {
  const workspace::MarkdownConceptWikiRepository wiki(layout.root());
  // The command calls the lambda with the parameters it has obtained, so the recorder scores with
  // those same values. The lambda also picks the overload that takes parameters; the bare function
  // name would be ambiguous, as another overload reads the settings itself and returns a Result.
  return commands::add_annotation(
      concept_id, text, wiki, database, RuntimeScoringSettingsSource(settings),
      [](const scoring::ScoringParameters& parameters) { return make_knowledge_scoring_event_recorder(parameters); });
}

// No settings or scoring port is passed, so this wiring triggers no score update.
shared::CommandResult<void> update_surprise(const std::string& concept_id, const std::string& level,
                                            const workspace::WorkspaceLayout& layout,
                                            const shared::AppDatabase& database) {
  const workspace::MarkdownConceptWikiRepository wiki(layout.root());
  // The level goes on as text; it is not parsed or checked in this layer.
  return commands::update_surprise(concept_id, level, wiki, database);
}

shared::CommandResult<void> add_tag(const std::string& concept_id, const std::string& tag,
                                    const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database) {
  const workspace::MarkdownConceptWikiRepository wiki(layout.root());
  // The qualified name selects the knowledge command, which takes the wiki repository where this
  // function takes the layout.
  return commands::add_tag(concept_id, tag, wiki, database);
}

// Mirrors add_tag with the same ports, so both edits work on the same wiki root and database.
shared::CommandResult<void> remove_tag(const std::string& concept_id, const std::string& tag,
                                       const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database) {
  const workspace::MarkdownConceptWikiRepository wiki(layout.root());
  return commands::remove_tag(concept_id, tag, wiki, database);
}

}  // namespace qv::lib::knowledge_wiring
