/*
 * Answers the read commands that browse the knowledge base: filtered lists, one concept's page,
 * the core view, duplicate candidates and the sidebar counts. The list commands turn their
 * arguments into a checked request, read through SqliteConceptReadModel and copy each item into a
 * DTO, so that the first failure becomes the command's error. Themes, top-level concepts, children
 * and the single page go on to replace the cached importance with the one from the start of the
 * local day, which needs the scoring parameters and a day score reader. Plain concept and orphan
 * lists skip that step and show the cached value.
 */
#include "knowledge/commands/knowledge_browse_commands.hpp"

#include <algorithm>
#include "knowledge/commands/command_arguments.hpp"

#include "knowledge/application/fetch_concept.hpp"
#include "knowledge/application/fetch_core_concepts.hpp"
#include "knowledge/commands/alias_aware_reads.hpp"
#include "knowledge/commands/display_importance.hpp"
#include "knowledge/infrastructure/noop_definition_source.hpp"
#include "knowledge/infrastructure/sqlite_annotation_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_read_model.hpp"
#include "shared/domain/clock.hpp"

namespace qv::knowledge::commands {

namespace {

using shared::DomainError;
using shared::Result;

// Applies when the caller names no limit; an explicit zero is an error instead.
constexpr std::uint32_t kDefaultDuplicateLimit = 50;
// Larger limits are cut to this without an error, so a caller may get fewer rows than it asked
// for.
constexpr std::uint32_t kMaximumDuplicateLimit = 500;

// The view borrows the caller's string, so the argument must outlive whatever is built from it.
// The commands here pass their own reference parameters, which last for the whole call.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Returns a reference rather than a copy: to the caller's tags, or to one shared empty vector that
// lives as long as the program. Absent tags and an empty list therefore reach the request in the
// same form.
const std::vector<std::string>& tags_or_none(const std::optional<std::vector<std::string>>& tags) {
  static const std::vector<std::string> kNone;
  return tags ? *tags : kNone;
}

// Both importance fields start from the cached value. apply_display_importance later overwrites
// only the display one, so a concept without a score still shows a number.
ConceptSummaryDto summary_dto(const ConceptListItem& item) {
  return ConceptSummaryDto{item.concept_id.as_str(),
                           item.name,
                           item.description,
                           item.tags,
                           item.cached_importance,
                           item.cached_importance,
                           item.is_core,
                           item.surprise,
                           item.updated_at.to_string()};
}

// Joins the two error styles: the helpers above the commands return Result so they can leave early
// through QV_TRY, and this turns their outcome into a command result. The value is moved out, so
// the result passed in is spent afterwards.
template <class Dto>
shared::CommandResult<Dto> answered(Result<Dto>&& result) {
  if (!result) return shared::command_error(result.error());
  return std::move(*result);
}

// Replaces each record's display importance with the value at the start of the
// local day, where the concept has a score; one time and one read for the whole list.
template <class Dto>
Result<void> apply_display_importance(std::vector<Dto>& records, const scoring::DayScoreReader& day_scores,
                                      const scoring::ScoringParameters& parameters) {
  // Each subject borrows its surprise text from its record, so the records must not be resized or
  // have that text changed until the values are computed.
  std::vector<DisplayImportanceSubject> subjects;
  subjects.reserve(records.size());
  // An id that does not read fails the list after the records before it were valued, as one by one.
  std::optional<shared::DomainError> bad_id;
  // Subjects are gathered in record order and without gaps, so that position i in the values
  // belongs to record i.
  for (const Dto& record : records) {
    auto id = trimmed_concept_id(record.summary.concept_id);
    if (!id) {
      bad_id = std::move(id).error();
      // With ids good, bad, good, only the first becomes a subject. If valuing it fails, that
      // error is returned; otherwise the bad id's error is.
      break;
    }
    subjects.push_back({std::move(*id), record.summary.surprise});
  }
  // The clock is read once here, so a list computed across midnight cannot mix two days.
  const auto values =
      QV_TRY(calculate_display_importances(day_scores, subjects, parameters, shared::system_clock().now()));
  // Must come before the loop below: on this path no record is changed, even those whose values
  // were computed.
  if (bad_id) return std::unexpected(std::move(*bad_id));
  for (std::size_t index = 0; index < values.size(); ++index) {
    // None means the concept has no score row; its cached value then stays as the one displayed.
    if (values[index]) records[index].summary.display_importance = *values[index];
  }
  return {};
}

// The two filtered lists that show display importance: settings first, then
// the request, then the read, each item converted and then re-valued.
template <class Dto, class Read, class Convert>
Result<std::vector<Dto>> scored_list(const std::optional<std::string>& sort_by,
                                     const std::optional<std::vector<std::string>>& filter_tags,
                                     const std::optional<std::string>& search, const shared::AppDatabase& database,
                                     const scoring::DayScoreReader& day_scores,
                                     const scoring::ScoringSettingsSource& settings, Read read, Convert convert) {
  // Loaded before the request is checked, so when both the settings and the arguments are bad, the
  // caller sees the settings error.
  const auto parameters = QV_TRY(load_scoring_parameters(settings));
  const auto request =
      QV_TRY(ListConceptsRequest::try_new(view_of(sort_by), tags_or_none(filter_tags), view_of(search)));
  // The read returns the whole filtered list before any conversion, which lets the valuation below
  // work on all records at once.
  const auto items = QV_TRY(read(SqliteConceptReadModel(database), request));
  std::vector<Dto> records;
  records.reserve(items.size());
  for (const auto& item : items) records.push_back(convert(item));
  QV_TRY(apply_display_importance(records, day_scores, parameters));
  return records;
}

// Lists what lies under one parent, with the relation that links each child and the time of that
// link. The parent is looked up under its trimmed id as given; the mapping of merged ids that
// concept_page does is not part of this path.
Result<std::vector<ChildConceptDto>> children(const std::string& parent_id, const shared::AppDatabase& database,
                                              const scoring::DayScoreReader& day_scores,
                                              const scoring::ScoringSettingsSource& settings) {
  const auto parameters = QV_TRY(load_scoring_parameters(settings));
  const shared::ConceptId parent = QV_TRY(trimmed_concept_id(parent_id));
  const auto items = QV_TRY(SqliteConceptReadModel(database).list_children(parent));
  std::vector<ChildConceptDto> records;
  records.reserve(items.size());
  for (const auto& item : items) {
    records.push_back(
        ChildConceptDto{summary_dto(item.item), item.child_level, item.via_relation, item.related_at.to_string()});
  }
  QV_TRY(apply_display_importance(records, day_scores, parameters));
  return records;
}

// Builds the full page of one concept. A request for an id A that was merged into B yields B's
// page: canonical_id is B, and merged_from holds the notice about A.
Result<ConceptDto> concept_page(const std::string& concept_id, const ConceptWikiRepository& wiki,
                                const shared::AppDatabase& database, const scoring::ConceptScoreRepository& scores,
                                const scoring::DayScoreReader& day_scores,
                                const scoring::ScoringSettingsSource& settings) {
  const auto parameters = QV_TRY(load_scoring_parameters(settings));
  const shared::ConceptId requested = QV_TRY(trimmed_concept_id(concept_id));
  CanonicalConceptRead canonical = QV_TRY(resolve_canonical_for_read(database, requested));
  // From here on only the canonical id is used, for the page as well as for its score. It has to
  // be parsed before canonical_id is moved into the DTO below.
  const shared::ConceptId id = QV_TRY(trimmed_concept_id(canonical.canonical_id));

  const SqliteConceptMetadataRepository metadata(database);
  const SqliteAnnotationRepository annotations(database);
  // The qualifier selects the function that gathers the page from the repositories, not the
  // command of the same name in this namespace.
  FetchConceptResult result = QV_TRY(knowledge::fetch_concept(id, wiki, metadata, annotations, scores));

  ConceptDto dto;
  dto.canonical_id = std::move(canonical.canonical_id);
  dto.merged_from = std::move(canonical.merged_from);
  dto.name = std::move(result.name);
  dto.description = std::move(result.description);
  dto.body = std::move(result.body);
  dto.level = std::string(result.level.as_str());
  for (const auto& related : result.related_concept_ids) dto.related_concept_ids.push_back(related.as_str());
  dto.tags = std::move(result.tags);
  for (const auto& annotation : result.annotations) {
    dto.annotations.push_back(ConceptAnnotationDto{
        annotation.id, annotation.text, std::string(annotation.status.as_str()), annotation.created_at.to_string(),
        annotation.resolved_at ? std::optional<std::string>(annotation.resolved_at->to_string()) : std::nullopt});
  }
  // All three start from the same number, so each has a value even when the concept has no score
  // row.
  dto.cached_importance = result.importance;
  dto.current_importance = result.importance;
  dto.display_importance = result.importance;
  dto.is_core = result.is_core;
  dto.surprise = std::move(result.surprise);
  dto.created_at = result.created_at.to_string();
  dto.updated_at = result.updated_at.to_string();

  // Reads the surprise text from the DTO because it was moved out of the result above; the
  // result's own string no longer holds it.
  const auto display =
      QV_TRY(calculate_display_importance(day_scores, id, dto.surprise, parameters, shared::system_clock().now()));
  if (display) {
    // cached_importance is left alone. With 0.8 cached and 0.6 at the start of the day, the page
    // carries 0.8 as cached and 0.6 as both current and display.
    dto.current_importance = *display;
    dto.display_importance = *display;
  }
  return dto;
}

}  // namespace

// Nothing is cached here: each call asks the source again. A failed load is passed on before any
// parameters are built.
Result<scoring::ScoringParameters> load_scoring_parameters(const scoring::ScoringSettingsSource& settings) {
  const scoring::ScoringSettings values = QV_TRY(settings.load());
  return scoring::ScoringParameters::from_settings(values.act_r_decay, values.importance_weight_retrieval,
                                                   values.importance_weight_storage);
}

// Needs no database: it runs a fixed id, name and placeholder text through ConceptDraft::try_new,
// so a draft that the checks reject comes back as an error.
shared::CommandResult<ConceptDraftDto> knowledge_foundation_status() {
  const NoopConceptDefinitionSource source;
  auto draft = ConceptDraft::try_new("walking-skeleton", "Walking Skeleton", source.placeholder_definition());
  if (!draft) return shared::command_error(draft.error());
  return ConceptDraftDto{draft->id().as_str(), draft->name(), draft->definition()};
}

// Combines the read model with the core registry. The importance of each concept is passed on as
// the fetch returned it, without the start-of-day valuation.
shared::CommandResult<CoreViewDto> fetch_core_concepts(const shared::AppDatabase& database,
                                                       const scoring::CoreRegistryRepository& registry) {
  const SqliteConceptReadModel read_model(database);
  auto result = knowledge::fetch_core_concepts(read_model, registry);
  if (!result) return shared::command_error(result.error());
  CoreViewDto view;
  view.budget = CoreBudgetSummaryDto{result->budget_tokens, result->used_tokens, result->core_concept_count,
                                     result->total_concept_count};
  view.concepts.reserve(result->concepts.size());
  for (const auto& item : result->concepts) {
    view.concepts.push_back(CoreConceptSummaryDto{item.concept_id.as_str(), item.name, item.description,
                                                  item.importance, item.token_count});
  }
  return view;
}

// Takes neither settings nor scores, so both importance fields of each summary hold the cached
// value.
shared::CommandResult<std::vector<ConceptSummaryDto>> list_concepts(
    const std::optional<std::string>& sort_by, const std::optional<std::vector<std::string>>& filter_tags,
    const std::optional<std::string>& search_query, const shared::AppDatabase& database) {
  auto request = ListConceptsRequest::try_new(view_of(sort_by), tags_or_none(filter_tags), view_of(search_query));
  if (!request) return shared::command_error(request.error());
  auto items = SqliteConceptReadModel(database).list_concepts(*request);
  if (!items) return shared::command_error(items.error());
  std::vector<ConceptSummaryDto> records;
  records.reserve(items->size());
  for (const auto& item : *items) records.push_back(summary_dto(item));
  return records;
}

shared::CommandResult<std::vector<ThemeSummaryDto>> list_themes(
    const std::optional<std::string>& sort_by, const std::optional<std::vector<std::string>>& filter_tags,
    const std::optional<std::string>& search, const shared::AppDatabase& database,
    const scoring::DayScoreReader& day_scores, const scoring::ScoringSettingsSource& settings) {
  return answered(scored_list<ThemeSummaryDto>(
      sort_by, filter_tags, search, database, day_scores, settings,
      [](const SqliteConceptReadModel& model, const ListConceptsRequest& request) {
        return model.list_themes(request);
      },
      [](const ThemeListItem& item) { return ThemeSummaryDto{summary_dto(item.item), item.child_count}; }));
}

shared::CommandResult<std::vector<TopLevelConceptDto>> list_top_level_concepts(
    const std::optional<std::string>& sort_by, const std::optional<std::vector<std::string>>& filter_tags,
    const std::optional<std::string>& search, const shared::AppDatabase& database,
    const scoring::DayScoreReader& day_scores, const scoring::ScoringSettingsSource& settings) {
  return answered(scored_list<TopLevelConceptDto>(
      sort_by, filter_tags, search, database, day_scores, settings,
      [](const SqliteConceptReadModel& model, const ListConceptsRequest& request) {
        return model.list_top_level_concepts(request);
      },
      [](const TopLevelConceptItem& item) {
        return TopLevelConceptDto{summary_dto(item.item), item.level, item.child_count};
      }));
}

// Checks its arguments with a request type of its own, ListOrphansRequest, rather than the one the
// other filtered lists share.
shared::CommandResult<std::vector<OrphanConceptDto>> list_orphans(
    const std::optional<std::string>& sort_by, const std::optional<std::vector<std::string>>& filter_tags,
    const std::optional<std::string>& search, const shared::AppDatabase& database) {
  auto request = ListOrphansRequest::try_new(view_of(sort_by), tags_or_none(filter_tags), view_of(search));
  if (!request) return shared::command_error(request.error());
  auto items = SqliteConceptReadModel(database).list_orphans(*request);
  if (!items) return shared::command_error(items.error());
  std::vector<OrphanConceptDto> records;
  records.reserve(items->size());
  for (const auto& item : *items) records.push_back(OrphanConceptDto{summary_dto(item.item), item.level});
  return records;
}

shared::CommandResult<std::vector<ChildConceptDto>> list_children(const std::string& parent_id,
                                                                  const shared::AppDatabase& database,
                                                                  const scoring::DayScoreReader& day_scores,
                                                                  const scoring::ScoringSettingsSource& settings) {
  return answered(children(parent_id, database, day_scores, settings));
}

shared::CommandResult<std::vector<DuplicateCandidateDto>> list_duplicate_candidates(
    const std::optional<std::uint32_t>& limit, const shared::AppDatabase& database) {
  // No limit gives 50, 20 stays 20, 10000 is read as 500, and 0 is refused before the database is
  // touched.
  const std::uint32_t given = limit.value_or(kDefaultDuplicateLimit);
  if (given == 0) {
    return shared::command_error(DomainError::validation("duplicate candidate limit must be greater than zero"));
  }
  auto items = SqliteConceptReadModel(database).list_duplicate_candidates(std::min(given, kMaximumDuplicateLimit));
  if (!items) return shared::command_error(items.error());
  std::vector<DuplicateCandidateDto> records;
  records.reserve(items->size());
  for (const auto& item : *items) {
    records.push_back(DuplicateCandidateDto{item.concept_id_a.as_str(), item.name_a, item.description_a,
                                            item.concept_id_b.as_str(), item.name_b, item.description_b,
                                            item.confidence, item.evidence, item.first_detected_at.to_string(),
                                            item.last_seen_at.to_string()});
  }
  return records;
}

shared::CommandResult<ConceptSidebarCountsDto> list_concept_sidebar_counts(const shared::AppDatabase& database) {
  auto counts = SqliteConceptReadModel(database).sidebar_counts();
  if (!counts) return shared::command_error(counts.error());
  return ConceptSidebarCountsDto{counts->theme_count, counts->concept_count, counts->duplicate_candidate_count,
                                 counts->orphan_count};
}

shared::CommandResult<ConceptDto> fetch_concept(const std::string& concept_id, const ConceptWikiRepository& wiki,
                                                const shared::AppDatabase& database,
                                                const scoring::ConceptScoreRepository& scores,
                                                const scoring::DayScoreReader& day_scores,
                                                const scoring::ScoringSettingsSource& settings) {
  return answered(concept_page(concept_id, wiki, database, scores, day_scores, settings));
}

}  // namespace qv::knowledge::commands
