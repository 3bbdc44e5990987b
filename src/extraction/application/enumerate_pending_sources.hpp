#pragma once

// Whether a data source is pending, the text the provider will read, and the
// cooldown that keeps a freshly processed source from being extracted again.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ingest/domain/data_source.hpp"
#include "ingest/domain/imported_file_repository.hpp"
#include "ingest/domain/journal_entry_repository.hpp"
#include "ingest/domain/port.hpp"
#include "ingest/domain/web_snapshot_repository.hpp"
#include "llm/domain/port/llm_port.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::extraction {

inline constexpr std::int64_t kExtractionCooldownSeconds = 600;

struct PendingSourceDocument {
  ingest::DataSourceRecord record;
  llm::LlmSourceDocument document;
};

struct ProcessPendingExtractionsOutcome {
  std::vector<std::string> processed_source_ids;
  std::vector<std::string> cooldown_skipped_source_ids;
  std::vector<std::string> failed_source_ids;

  static ProcessPendingExtractionsOutcome from_processed_source(std::string source_id);
  friend bool operator==(const ProcessPendingExtractionsOutcome&, const ProcessPendingExtractionsOutcome&) = default;
};

// The note repositories a source's text is read through, and the workspace
// root whose "notes" folder a note-backed source must stay inside.
struct PendingSourceReaders {
  const ingest::JournalEntryRepository& journal_entries;
  const ingest::ImportedFileRepository& imported_files;
  const ingest::WebSnapshotRepository& web_snapshots;
  std::filesystem::path workspace_root;
};

struct SourceExtractionReady {
  PendingSourceDocument document;
  shared::Timestamp processed_at;
};
struct SourceExtractionSkipped {
  ProcessPendingExtractionsOutcome outcome;
};
using SourceExtractionPreflight = std::variant<SourceExtractionReady, SourceExtractionSkipped>;

shared::Result<std::optional<PendingSourceDocument>> load_pending_source_document(
    const ingest::DataSourceRecord& record, const PendingSourceReaders& readers);

shared::Result<std::optional<PendingSourceDocument>> load_pending_source_document_by_id(
    const std::string& source_id, const ingest::DataSourceRepository& data_sources,
    const PendingSourceReaders& readers);

shared::Result<bool> cooldown_applies(ingest::DataSourceUpdateTrigger trigger,
                                      const std::optional<shared::Timestamp>& last_processed_at, shared::Timestamp now);

shared::Result<SourceExtractionPreflight> preflight_source_concept_extraction_at(
    ingest::DataSourceUpdateTrigger trigger, const std::string& source_id,
    const ingest::DataSourceRepository& data_sources, const PendingSourceReaders& readers, shared::Timestamp now);

}  // namespace qv::extraction
