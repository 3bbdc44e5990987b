#pragma once

// The SQL condition that the `concepts` row named by the alias is active: not
// deleted, and its id is neither an alias id nor a merged id. Written as a
// macro so that every statement stays one constant text:
//   "SELECT COUNT(*) FROM concepts c WHERE " QV_ACTIVE_CONCEPT("c")
#define QV_ACTIVE_CONCEPT(alias)                                                 \
  "(" alias                                                                      \
  ".deleted_at IS NULL"                                                          \
  " AND NOT EXISTS (SELECT 1 FROM concept_aliases ca WHERE ca.alias_id = " alias \
  ".concept_id)"                                                                 \
  " AND NOT EXISTS (SELECT 1 FROM concept_merge_history mh WHERE mh.merged_id = " alias ".concept_id))"

// The length of a description as the diagnostics measure it: NULL as empty, spaces trimmed.
#define QV_TRIMMED_DESCRIPTION_LENGTH(alias) "length(trim(COALESCE(" alias ".description, '')))"
