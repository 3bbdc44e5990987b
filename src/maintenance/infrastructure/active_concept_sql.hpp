#pragma once

#include <string>
#include <string_view>

namespace qv::maintenance {

// The SQL condition that the concept named by the column expression is active:
// a row not deleted, no alias of another concept and not merged away. The
// expression is always a constant of the caller, never input.
inline std::string active_concept_condition(std::string_view column) {
  const std::string id(column);
  return "EXISTS (SELECT 1 FROM concepts c WHERE c.concept_id = " + id +
         " AND c.deleted_at IS NULL) AND NOT EXISTS (SELECT 1 FROM concept_aliases a WHERE a.alias_id = " + id +
         ") AND NOT EXISTS (SELECT 1 FROM concept_merge_history m WHERE m.merged_id = " + id + ")";
}

}  // namespace qv::maintenance
