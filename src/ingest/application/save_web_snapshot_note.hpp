#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ingest/domain/pipeline_policy.hpp"
#include "ingest/domain/port.hpp"
#include "ingest/domain/web_snapshot.hpp"
#include "ingest/domain/web_snapshot_repository.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/domain_error.hpp"
#include "shared/domain/result.hpp"

namespace qv::ingest {

// An edit of a captured web page's note, as the editor sent it.
struct SaveWebSnapshotNoteRequest {
  shared::SourceId source_id = shared::SourceId::from_string("");
  std::string text;
  std::optional<std::string> title;
  PipelinePolicy pipeline_policy = PipelinePolicy::Normal;
  PipelinePolicyState pipeline_policy_state = PipelinePolicyState::Inherit;
};

// Rewrites the snapshot's note in place (address, capture and creation times
// kept) and brings its row in line. When the row cannot be written the previous
// note is put back, unless someone changed the file since.
shared::Result<shared::SourceId> save_web_snapshot_note(const SaveWebSnapshotNoteRequest& request,
                                                        const WebSnapshotRepository& snapshots,
                                                        const DataSourceRepository& data_sources);

// Puts the previous note back at the path while the file still holds exactly
// what the failed save wrote. The comparison and the write happen under the
// workspace mutation lock, so no other writer can slip in between them.
shared::Result<void> restore_previous_snapshot(const WebSnapshotRepository& snapshots, std::string_view path,
                                               const StoredWebSnapshot& previous, const StoredWebSnapshot& written,
                                               const shared::DomainError& row_error);

}  // namespace qv::ingest
