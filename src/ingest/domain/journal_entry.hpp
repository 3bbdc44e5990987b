#pragma once

#include <string>
#include <string_view>

#include "ingest/domain/pipeline_policy.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::ingest {

// Refuses a title, then a body, that is blank after trimming.
shared::Result<void> validate_title_and_body(std::string_view title, std::string_view body);

// A journal-entry note. It keeps both the policy the note declares (written to
// its file, possibly "inherit") and the effective policy resolved for it.
class StoredJournalEntry {
 public:
  // Canonicalises the body, then checks title and body. The id is not checked.
  static shared::Result<StoredJournalEntry> try_new_with_policy_state(
      shared::SourceId id, std::string title, std::string_view body, PipelinePolicyState pipeline_policy_state,
      PipelinePolicy pipeline_policy, shared::Timestamp created_at, shared::Timestamp updated_at);

  const shared::SourceId& id() const noexcept { return id_; }
  const std::string& title() const noexcept { return title_; }
  const std::string& body() const noexcept { return body_; }
  shared::Timestamp created_at() const noexcept { return created_at_; }
  shared::Timestamp updated_at() const noexcept { return updated_at_; }
  PipelinePolicy pipeline_policy() const noexcept { return pipeline_policy_; }
  PipelinePolicyState pipeline_policy_state() const noexcept { return pipeline_policy_state_; }

  friend bool operator==(const StoredJournalEntry&, const StoredJournalEntry&) = default;

 private:
  StoredJournalEntry(shared::SourceId id, std::string title, std::string body, shared::Timestamp created_at,
                     shared::Timestamp updated_at, PipelinePolicy pipeline_policy,
                     PipelinePolicyState pipeline_policy_state)
      : id_(std::move(id)),
        title_(std::move(title)),
        body_(std::move(body)),
        created_at_(created_at),
        updated_at_(updated_at),
        pipeline_policy_(pipeline_policy),
        pipeline_policy_state_(pipeline_policy_state) {}

  shared::SourceId id_;
  std::string title_;
  std::string body_;
  shared::Timestamp created_at_;
  shared::Timestamp updated_at_;
  PipelinePolicy pipeline_policy_;
  PipelinePolicyState pipeline_policy_state_;
};

}  // namespace qv::ingest
