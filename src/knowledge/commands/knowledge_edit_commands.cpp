/*
 * Runs the hand edits of a concept and the recording of a view, and turns each outcome into a
 * command reply. Inside a command, steps return a domain Result and the first failure ends the
 * command; answered then translates that Result once, at the outer edge. Edits of tags, surprise
 * and annotations run their use case inside the workspace mutation lock, while a view goes
 * straight to a database transaction. The order of the checks decides which error a caller sees
 * when several inputs are bad.
 */
#include "knowledge/commands/knowledge_edit_commands.hpp"

#include "knowledge/application/add_annotation.hpp"
#include "knowledge/application/update_concept_surprise.hpp"
#include "knowledge/application/update_concept_tags.hpp"
#include "knowledge/commands/command_arguments.hpp"
#include "knowledge/commands/knowledge_browse_commands.hpp"
#include "knowledge/domain/wiki_page.hpp"
#include "knowledge/infrastructure/sqlite_annotation_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/write_limits.hpp"

namespace qv::knowledge::commands {

namespace {

using shared::Result;

// Moves the value out of a successful Result, or turns its error into a command error. It takes an
// rvalue because the value is consumed.
template <class T>
shared::CommandResult<T> answered(Result<T>&& result) {
  if (!result) return shared::command_error(result.error());
  // A Result<void> has no value to move, so that branch must be chosen at compile time for the
  // other one not to be instantiated.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The tag and surprise edits: the time first, then the id, then the use case
// with the two repositories. Each reads the page and its row and writes them
// back, so it runs within the workspace mutation lock, as extraction, merges
// and revisions write the same page and row: no edit that answers ok is
// written over by another that read before it.
template <class Edit>
shared::CommandResult<void> edit_concept(const std::string& concept_id, std::string_view value,
                                         const ConceptWikiRepository& wiki, const shared::AppDatabase& database,
                                         Edit edit) {
  // Taken before the lock, so time spent waiting for another writer does not shift the time handed
  // to the edit.
  const shared::Timestamp now = shared::system_clock().now();
  return answered([&]() -> Result<void> {
    // The enclosing lambda returns a Result, which gives QV_TRY a function to leave with the
    // error. A bad id thus ends the command before the lock is requested.
    const shared::ConceptId id = QV_TRY(trimmed_concept_id(concept_id));
    const SqliteConceptMetadataRepository metadata(database);
    return shared::with_workspace_mutation_lock([&]() -> Result<void> { return edit(id, value, now, metadata, wiki); });
  }());
}

}  // namespace

// The score update runs on the connection of the transaction opened here, so its reads and writes
// belong to one unit. Its Result is passed back through with_transaction to the caller.
Result<void> DatabaseConceptViewScoring::record_view(const shared::ConceptId& concept_id,
                                                     shared::Timestamp viewed_at) const {
  return database_.with_transaction([&](shared::sqlite::Connection& connection) {
    return scores_.update_in_transaction(
        connection, scoring::ScoreUpdateRequest{concept_id, viewed_at, scoring::ReferenceEventType::Viewed},
        parameters_);
  });
}

shared::CommandResult<void> add_tag(const std::string& concept_id, const std::string& tag,
                                    const ConceptWikiRepository& wiki, const shared::AppDatabase& database) {
  // A tag is written into the page's frontmatter and the row.
  if (auto limited = shared::check_byte_limit("concept tag", shared::trim_white_space(tag), shared::kTagByteLimit);
      !limited) {
    // The length is checked ahead of the id, so an oversized tag is reported even when the id is
    // bad too. The trimmed text is measured, so surrounding white space does not count towards the
    // limit.
    return shared::command_error(limited.error());
  }
  return edit_concept(concept_id, tag, wiki, database, add_concept_tag);
}

shared::CommandResult<void> remove_tag(const std::string& concept_id, const std::string& tag,
                                       const ConceptWikiRepository& wiki, const shared::AppDatabase& database) {
  // No length check here: the tag is passed on as sent.
  return edit_concept(concept_id, tag, wiki, database, remove_concept_tag);
}

shared::CommandResult<void> update_surprise(const std::string& concept_id, const std::string& level,
                                            const ConceptWikiRepository& wiki, const shared::AppDatabase& database) {
  return edit_concept(concept_id, level, wiki, database, update_concept_surprise);
}

shared::CommandResult<std::int64_t> add_annotation(const std::string& concept_id, const std::string& text,
                                                   const ConceptWikiRepository& wiki,
                                                   const shared::AppDatabase& database,
                                                   const scoring::ScoringSettingsSource& settings,
                                                   const ScoringEventRecorderFactory& make_recorder) {
  return answered([&]() -> Result<std::int64_t> {
    // Settings are read first, so unusable scoring values are reported before a bad id and before
    // anything is written.
    const scoring::ScoringParameters parameters = QV_TRY(load_scoring_parameters(settings));
    const shared::Timestamp now = shared::system_clock().now();
    const shared::ConceptId id = QV_TRY(trimmed_concept_id(concept_id));
    const SqliteConceptMetadataRepository metadata(database);
    // The recorder is declared before the port that is built on it, so it is destroyed after the
    // port. It is made anew for this call because it carries the scoring values just read.
    const std::unique_ptr<ScoringEventRecorder> recorder = make_recorder(parameters);
    const DatabaseAddAnnotationPort port(database, *recorder);
    // Within the lock, so the concept found active is still there when the
    // annotation is added (a merge or extraction may be writing it).
    return shared::with_workspace_mutation_lock(
        [&]() -> Result<std::int64_t> { return knowledge::add_annotation(id, text, now, wiki, metadata, port); });
  }());
}

shared::CommandResult<void> record_concept_view(const std::string& concept_id, const ConceptWikiRepository& wiki,
                                                const shared::AppDatabase& database,
                                                const scoring::ScoringSettingsSource& settings,
                                                const scoring::ScoreUpdater& scores) {
  return answered([&]() -> Result<void> {
    const scoring::ScoringParameters parameters = QV_TRY(load_scoring_parameters(settings));
    const shared::Timestamp now = shared::system_clock().now();
    const shared::ConceptId id = QV_TRY(trimmed_concept_id(concept_id));
    const SqliteConceptMetadataRepository metadata(database);
    // Must succeed before the score is touched, so an id that fails this check leaves no Viewed
    // event behind.
    QV_TRY(require_active_concept_page(id, metadata, wiki));
    // No page is written on this path, and the workspace mutation lock is not taken; the update
    // relies on the transaction inside record_view.
    const DatabaseConceptViewScoring scoring_port(database, scores, parameters);
    return scoring_port.record_view(id, now);
  }());
}

}  // namespace qv::knowledge::commands
