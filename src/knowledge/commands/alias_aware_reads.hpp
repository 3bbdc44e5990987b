#pragma once

// Reads that keep working for ids merged away by knowledge maintenance: a
// requested id is mapped to the concept that stands for it now, with a notice
// of the merge, and ids that name nothing, deleted concepts and merges whose
// archive was purged are told apart.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/commands/knowledge_dto.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::knowledge::commands {

enum class ConceptLifecycle { Active, Deleted, Unavailable };

enum class AliasReadStatus { Canonical, Alias, Purged, Missing, Deleted };

struct AliasReadResolution {
  std::string requested_id;
  std::optional<std::string> resolved_id;
  std::optional<MergedFromConceptDto> merge_notice;
  AliasReadStatus status = AliasReadStatus::Missing;
};

struct CanonicalConceptRead {
  std::string canonical_id;
  std::vector<MergedFromConceptDto> merged_from;
};

// Active: a row, not deleted, neither alias nor merged. Deleted: a deleted row
// that is neither. Unavailable: no row, or an alias or merged id.
shared::Result<ConceptLifecycle> concept_lifecycle(const shared::AppDatabase& database, std::string_view concept_id);

// The "name" member of a merged concept's archived snapshot; none for anything
// that is not a JSON object with a string name.
std::optional<std::string> archived_snapshot_name(std::string_view snapshot);

shared::Result<AliasReadResolution> resolve_alias_for_read(const shared::AppDatabase& database,
                                                           std::string_view requested_id);

// The id to read and the merge notices (none, or the one of the requested id);
// "concept '{}' was not found" for a purged merge or an id that leads nowhere.
shared::Result<CanonicalConceptRead> resolve_canonical_for_read(const shared::AppDatabase& database,
                                                                const shared::ConceptId& requested_id);

// The most ids one "resolve_concept_aliases" call takes; each is looked up on its own.
inline constexpr std::size_t kMaxResolvedAliasIds = 500;

// "resolve_concept_aliases": more than kMaxResolvedAliasIds ids is a
// validation error; every id checked first, then each resolved; all items or none.
shared::CommandResult<std::vector<ResolveConceptAliasDto>> resolve_concept_aliases(const std::vector<std::string>& ids,
                                                                                   const shared::AppDatabase& database);

// "fetch_concept_relationships": the relationships of the concept the id stands for.
shared::CommandResult<ConceptRelationshipGroupsDto> fetch_concept_relationships(const std::string& concept_id,
                                                                                const shared::AppDatabase& database);

}  // namespace qv::knowledge::commands
