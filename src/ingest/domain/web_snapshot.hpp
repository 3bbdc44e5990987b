#pragma once

#include <string>
#include <string_view>

#include "ingest/domain/pipeline_policy.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::ingest {

// A captured web page kept as a note: its summary text, the page address and
// when it was fetched. Title and URL are kept unchanged; the body is canonical.
class StoredWebSnapshot {
 public:
  // Canonicalises the body, then refuses a blank title, body or URL, in that
  // order. The id is not checked.
  static shared::Result<StoredWebSnapshot> try_new(shared::SourceId id, std::string title, std::string_view body,
                                                   PipelinePolicy pipeline_policy, std::string url,
                                                   shared::Timestamp fetched_at, shared::Timestamp created_at,
                                                   shared::Timestamp updated_at);

  const shared::SourceId& id() const noexcept { return id_; }
  const std::string& title() const noexcept { return title_; }
  const std::string& body() const noexcept { return body_; }
  PipelinePolicy pipeline_policy() const noexcept { return pipeline_policy_; }
  const std::string& url() const noexcept { return url_; }
  shared::Timestamp fetched_at() const noexcept { return fetched_at_; }
  shared::Timestamp created_at() const noexcept { return created_at_; }
  shared::Timestamp updated_at() const noexcept { return updated_at_; }

  friend bool operator==(const StoredWebSnapshot&, const StoredWebSnapshot&) = default;

 private:
  StoredWebSnapshot(shared::SourceId id, std::string title, std::string body, PipelinePolicy pipeline_policy,
                    std::string url, shared::Timestamp fetched_at, shared::Timestamp created_at,
                    shared::Timestamp updated_at)
      : id_(std::move(id)),
        title_(std::move(title)),
        body_(std::move(body)),
        pipeline_policy_(pipeline_policy),
        url_(std::move(url)),
        fetched_at_(fetched_at),
        created_at_(created_at),
        updated_at_(updated_at) {}

  shared::SourceId id_;
  std::string title_;
  std::string body_;
  PipelinePolicy pipeline_policy_;
  std::string url_;
  shared::Timestamp fetched_at_;
  shared::Timestamp created_at_;
  shared::Timestamp updated_at_;
};

}  // namespace qv::ingest
