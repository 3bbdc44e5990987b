#pragma once

#include <optional>
#include <string_view>

#include "ingest/domain/data_source.hpp"
#include "ingest/domain/imported_file.hpp"
#include "ingest/domain/journal_entry.hpp"
#include "ingest/domain/web_snapshot.hpp"

namespace qv::ingest {

// The record that registers a note just written at file_path. existing is the
// record the caller found for the source (absent for a new one); its processing
// marks, id and created_at are kept, so a changed body makes the source pending
// again and an unchanged one leaves it processed. The result is always live.
// Fails on a record of another type or a character count beyond i64.
shared::Result<DataSourceRecord> merge_imported_file_data_source_record(std::optional<DataSourceRecord> existing,
                                                                        const StoredImportedFile& file,
                                                                        std::string_view file_path);
shared::Result<DataSourceRecord> merge_journal_entry_data_source_record(std::optional<DataSourceRecord> existing,
                                                                        const StoredJournalEntry& entry,
                                                                        std::string_view file_path);
// A snapshot keeps the policy its record already has.
shared::Result<DataSourceRecord> merge_web_snapshot_data_source_record(std::optional<DataSourceRecord> existing,
                                                                       const StoredWebSnapshot& snapshot,
                                                                       std::string_view file_path);
// The snapshot merge, then the given policy state and policy.
shared::Result<DataSourceRecord> merge_web_snapshot_note_data_source_record(std::optional<DataSourceRecord> existing,
                                                                            const StoredWebSnapshot& snapshot,
                                                                            std::string_view file_path,
                                                                            PipelinePolicyState policy_state,
                                                                            PipelinePolicy policy);

}  // namespace qv::ingest
