/*
 * Finds the concept to read for a requested id, and answers two commands with it.
 * resolve_alias_for_read looks for a merge notice first: without one the id's own lifecycle
 * decides, with one the alias is resolved and its target must be active.
 * resolve_canonical_for_read narrows that to an id with its notices, or a not-found error.
 * resolve_concept_aliases reports the outcome for each id, while fetch_concept_relationships reads
 * the groups of the concept found.
 */
#include "knowledge/commands/alias_aware_reads.hpp"

#include <fmt/format.h>
#include "knowledge/commands/command_arguments.hpp"

#include "knowledge/infrastructure/sqlite_concept_alias_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_lifecycle_rows.hpp"
#include "knowledge/infrastructure/sqlite_concept_read_model.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::knowledge::commands {

namespace {

using shared::DomainError;
using shared::Result;

// Deleted shares the text "missing". In the answers of resolve_concept_aliases the two still
// differ: a deleted concept keeps its own id as resolved id, a missing one has none.
std::string_view status_text(AliasReadStatus status) {
  switch (status) {
    case AliasReadStatus::Canonical:
      return "canonical";
    case AliasReadStatus::Alias:
      return "alias";
    case AliasReadStatus::Purged:
      return "purged";
    case AliasReadStatus::Missing:
    case AliasReadStatus::Deleted:
      break;
  }
  return "missing";
}

ConceptRelationshipEntryDto entry_dto(const ConceptRelationshipEntry& entry) {
  return ConceptRelationshipEntryDto{entry.concept_id.as_str(), entry.name, entry.description, entry.confidence,
                                     entry.evidence};
}

std::vector<ConceptRelationshipEntryDto> entry_dtos(const std::vector<ConceptRelationshipEntry>& entries) {
  std::vector<ConceptRelationshipEntryDto> dtos;
  dtos.reserve(entries.size());
  for (const auto& entry : entries) dtos.push_back(entry_dto(entry));
  return dtos;
}

// Errors name the id the caller asked for, even when an alias led to another concept.
Result<ConceptRelationshipGroupsDto> fetch_relationships(const std::string& concept_id,
                                                         const shared::AppDatabase& database) {
  const shared::ConceptId requested = QV_TRY(trimmed_concept_id(concept_id));
  const CanonicalConceptRead canonical = QV_TRY(resolve_canonical_for_read(database, requested));
  const auto row = QV_TRY(read_lifecycle_row(database, canonical.canonical_id, "failed to query concept existence"));
  if (!row) {
    return std::unexpected(DomainError::validation(fmt::format("concept '{}' was not found", requested.as_str())));
  }
  // resolve_canonical_for_read lets deleted concepts through, so they are refused here. It does
  // not pass on alias or merged rows, so those flags matter only if the row changed between the
  // two reads.
  if (row->deleted_at || row->is_alias || row->is_merged) {
    return std::unexpected(DomainError::validation(fmt::format("concept '{}' was deleted", requested.as_str())));
  }
  const shared::ConceptId canonical_id = QV_TRY(shared::ConceptId::try_new(canonical.canonical_id));
  const SqliteConceptReadModel read_model(database);
  const ConceptRelationshipGroups groups = QV_TRY(read_model.fetch_concept_relationships(canonical_id));
  return ConceptRelationshipGroupsDto{entry_dtos(groups.broader),        entry_dtos(groups.narrower_than),
                                      entry_dtos(groups.example_of),     entry_dtos(groups.similar_to),
                                      entry_dtos(groups.contrasts_with), entry_dtos(groups.duplicate_candidate),
                                      entry_dtos(groups.related_to)};
}

}  // namespace

// The alias and merged flags are tested before deleted_at: a merged row that also carries a
// deletion time is Unavailable, not Deleted.
Result<ConceptLifecycle> concept_lifecycle(const shared::AppDatabase& database, std::string_view concept_id) {
  const auto row = QV_TRY(read_lifecycle_row(database, concept_id, "failed to query concept lifecycle"));
  if (!row || row->is_alias || row->is_merged) return ConceptLifecycle::Unavailable;
  return row->deleted_at ? ConceptLifecycle::Deleted : ConceptLifecycle::Active;
}

// A snapshot that does not parse, is not an object or has no string "name" gives no name instead
// of an error, so the merge notice can still be shown without it.
std::optional<std::string> archived_snapshot_name(std::string_view snapshot) {
  auto parsed = shared::parse_json(snapshot);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto name = parsed->find("name");
  if (name == parsed->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

Result<AliasReadResolution> resolve_alias_for_read(const shared::AppDatabase& database, std::string_view requested_id) {
  const std::string requested(requested_id);
  const auto notice_row = QV_TRY(read_merge_notice_row(database, requested));
  // Without a notice the id can only stand for itself. A row flagged as alias or merged but
  // lacking a notice is Unavailable, and so ends as Missing.
  if (!notice_row) {
    switch (QV_TRY(concept_lifecycle(database, requested))) {
      case ConceptLifecycle::Active:
        return AliasReadResolution{requested, requested, std::nullopt, AliasReadStatus::Canonical};
      case ConceptLifecycle::Deleted:
        return AliasReadResolution{requested, requested, std::nullopt, AliasReadStatus::Deleted};
      case ConceptLifecycle::Unavailable:
        break;
    }
    return AliasReadResolution{requested, std::nullopt, std::nullopt, AliasReadStatus::Missing};
  }
  // Settled before the alias is resolved, so a purged id gets no resolved id even if its target is
  // still active.
  if (notice_row->archive_status == "Purged") {
    return AliasReadResolution{requested, std::nullopt, std::nullopt, AliasReadStatus::Purged};
  }
  // The requested id was valid when the caller checked it; an alias row whose
  // id is not is reported by the resolver's own check.
  const shared::ConceptId alias = QV_TRY(shared::ConceptId::try_new(requested));
  const SqliteConceptAliasRepository aliases(database);
  const shared::ConceptId end_of_chain = QV_TRY(aliases.resolve(alias));
  // An alias whose target is deleted is Missing, whereas a deleted concept asked for directly is
  // Deleted and keeps its id.
  if (QV_TRY(concept_lifecycle(database, end_of_chain.as_str())) != ConceptLifecycle::Active) {
    return AliasReadResolution{requested, std::nullopt, std::nullopt, AliasReadStatus::Missing};
  }
  // Called for its check alone: a malformed canonical id in the notice row fails the read,
  // although the id returned is the one the alias repository gave.
  QV_TRY(shared::ConceptId::try_new(notice_row->canonical_id));
  // The notice describes the requested id's own merge. Its time is applied_at, or merged_at when
  // that is absent.
  MergedFromConceptDto notice{
      requested, notice_row->archived_snapshot ? archived_snapshot_name(*notice_row->archived_snapshot) : std::nullopt,
      notice_row->applied_at ? notice_row->applied_at : std::optional<std::string>(notice_row->merged_at),
      notice_row->rationale};
  return AliasReadResolution{requested, end_of_chain.as_str(), std::move(notice), AliasReadStatus::Alias};
}

// Success does not mean active: a deleted concept is returned too, and a caller that needs a live
// one must check the row itself. The notice list is empty for an id that stands for itself and
// holds one entry for an alias.
Result<CanonicalConceptRead> resolve_canonical_for_read(const shared::AppDatabase& database,
                                                        const shared::ConceptId& requested_id) {
  AliasReadResolution resolution = QV_TRY(resolve_alias_for_read(database, requested_id.as_str()));
  switch (resolution.status) {
    case AliasReadStatus::Canonical:
    case AliasReadStatus::Deleted:
      // Status and optional fields are set separately, so each field is checked before it is
      // dereferenced. A mismatch is an internal inconsistency, hence an infrastructure error and
      // not a validation one.
      if (!resolution.resolved_id) {
        return std::unexpected(DomainError::infrastructure("canonical alias resolution did not include resolved id"));
      }
      return CanonicalConceptRead{std::move(*resolution.resolved_id), {}};
    case AliasReadStatus::Alias:
      if (!resolution.resolved_id) {
        return std::unexpected(DomainError::infrastructure("alias resolution did not include canonical id"));
      }
      if (!resolution.merge_notice) {
        return std::unexpected(DomainError::infrastructure("alias resolution did not include merge notice"));
      }
      return CanonicalConceptRead{std::move(*resolution.resolved_id), {std::move(*resolution.merge_notice)}};
    case AliasReadStatus::Purged:
    case AliasReadStatus::Missing:
      break;
  }
  return std::unexpected(DomainError::validation(fmt::format("concept '{}' was not found", requested_id.as_str())));
}

shared::CommandResult<std::vector<ResolveConceptAliasDto>> resolve_concept_aliases(
    const std::vector<std::string>& ids, const shared::AppDatabase& database) {
  if (ids.size() > kMaxResolvedAliasIds) {
    return shared::command_error(
        DomainError::validation(fmt::format("resolve_concept_aliases takes at most {} ids", kMaxResolvedAliasIds)));
  }
  // All ids are validated before the first lookup, so one malformed id fails the call without
  // touching the database.
  std::vector<shared::ConceptId> checked;
  checked.reserve(ids.size());
  for (const std::string& id : ids) {
    auto valid = trimmed_concept_id(id);
    if (!valid) return shared::command_error(valid.error());
    checked.push_back(std::move(*valid));
  }
  std::vector<ResolveConceptAliasDto> items;
  items.reserve(checked.size());
  // Answers keep the order and the repeats of the input. A purged or missing id is an ordinary
  // item with its status; only a failed lookup ends the call.
  for (const shared::ConceptId& id : checked) {
    auto resolution = resolve_alias_for_read(database, id.as_str());
    if (!resolution) return shared::command_error(resolution.error());
    items.push_back(ResolveConceptAliasDto{id.as_str(), std::move(resolution->resolved_id),
                                           std::string(status_text(resolution->status))});
  }
  return items;
}

shared::CommandResult<ConceptRelationshipGroupsDto> fetch_concept_relationships(const std::string& concept_id,
                                                                                const shared::AppDatabase& database) {
  auto groups = fetch_relationships(concept_id, database);
  if (!groups) return shared::command_error(groups.error());
  // The groups sit inside the result object, so without the move the return would copy all the
  // lists.
  return std::move(*groups);
}

}  // namespace qv::knowledge::commands
