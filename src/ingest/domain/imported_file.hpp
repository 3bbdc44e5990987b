#pragma once

#include <string>
#include <string_view>

#include "ingest/domain/pipeline_policy.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::ingest {

// An imported-file note: the text of an outside file kept as a note under
// "notes". Title and original path are kept untrimmed; the body is canonical.
// The note states its policy outright and never inherits one.
class StoredImportedFile {
 public:
  // Canonicalises the body, then refuses a blank title, body or original path,
  // in that order. The id is not checked.
  static shared::Result<StoredImportedFile> try_new(shared::SourceId id, std::string title, std::string_view body,
                                                    PipelinePolicy pipeline_policy, std::string original_path,
                                                    shared::Timestamp created_at, shared::Timestamp updated_at);

  const shared::SourceId& id() const noexcept { return id_; }
  const std::string& title() const noexcept { return title_; }
  const std::string& body() const noexcept { return body_; }
  PipelinePolicy pipeline_policy() const noexcept { return pipeline_policy_; }
  const std::string& original_path() const noexcept { return original_path_; }
  shared::Timestamp created_at() const noexcept { return created_at_; }
  shared::Timestamp updated_at() const noexcept { return updated_at_; }

  friend bool operator==(const StoredImportedFile&, const StoredImportedFile&) = default;

 private:
  StoredImportedFile(shared::SourceId id, std::string title, std::string body, PipelinePolicy pipeline_policy,
                     std::string original_path, shared::Timestamp created_at, shared::Timestamp updated_at)
      : id_(std::move(id)),
        title_(std::move(title)),
        body_(std::move(body)),
        pipeline_policy_(pipeline_policy),
        original_path_(std::move(original_path)),
        created_at_(created_at),
        updated_at_(updated_at) {}

  shared::SourceId id_;
  std::string title_;
  std::string body_;
  PipelinePolicy pipeline_policy_;
  std::string original_path_;
  shared::Timestamp created_at_;
  shared::Timestamp updated_at_;
};

}  // namespace qv::ingest
