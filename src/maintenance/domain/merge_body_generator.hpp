#pragma once

#include <string>

#include "shared/domain/result.hpp"

namespace qv::maintenance {

// The two page bodies of a merge and the policy to merge them by.
struct MergeBodyRequest {
  std::string policy_text;
  std::string canonical_concept_id;
  std::string merged_concept_id;
  std::string canonical_body;
  std::string merged_body;
};

// Writes one page body out of the two pages of a merge.
class MergeBodyGenerator {
 public:
  virtual ~MergeBodyGenerator() = default;
  virtual shared::Result<std::string> generate(const MergeBodyRequest& request) = 0;
};

}  // namespace qv::maintenance
