#pragma once

// What the duplicate scan asks a judge and what it takes back.

#include <string>
#include <vector>

#include "maintenance/domain/duplicate_candidate_filter.hpp"
#include "shared/domain/result.hpp"

namespace qv::maintenance {

// One pair to judge, oriented as a CandidatePair, with both summaries.
struct DuplicateJudgementCandidate {
  std::string concept_id_a;
  std::string concept_id_b;
  double similarity = 0.0;
  ConceptSummary concept_a;
  ConceptSummary concept_b;
};

struct DuplicateJudgementRequest {
  // The rendered Workspace Description and Duplicate Judgment Policy sections.
  std::string workspace_schema_fragment;
  std::vector<DuplicateJudgementCandidate> candidates;
};

// A judgement as the judge wrote it: ids unchecked, in either order.
struct RawDuplicateJudgement {
  std::string concept_id_a;
  std::string concept_id_b;
  std::string reason;
  double confidence = 0.0;
  bool is_duplicate = false;
};

// A judgement checked against the request, oriented as its pair.
struct DuplicateJudgement {
  std::string concept_id_a;
  std::string concept_id_b;
  std::string reason;
  double confidence = 0.0;
  bool is_duplicate = false;
};

class DuplicateJudgementProvider {
 public:
  virtual ~DuplicateJudgementProvider() = default;
  virtual shared::Result<std::vector<RawDuplicateJudgement>> judge(DuplicateJudgementRequest request) = 0;
};

}  // namespace qv::maintenance
