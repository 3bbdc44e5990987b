#pragma once

// The reply records of the thread views, with camelCase keys in their order;
// every key present, null for an absent value.

#include <nlohmann/json.hpp>

#include "revision/application/revision_thread_views.hpp"

namespace qv::revision::commands {

struct RevisionRequestThreadSummaryDto {
  RevisionRequestThreadSummary summary;
};

struct RevisionRequestThreadDto {
  FetchRevisionRequestThreadResult result;
};

void to_json(nlohmann::ordered_json& json, const RevisionRequestThreadSummaryDto& dto);
void to_json(nlohmann::ordered_json& json, const RevisionRequestThreadDto& dto);

}  // namespace qv::revision::commands
