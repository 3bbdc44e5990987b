/*
 * Decides whether a data source has text to extract now and loads that text. A lookup by id drops
 * records that are not pending, the loader picks the reader for the source type, and the preflight
 * adds the cooldown and returns either a ready document or a skip. An empty optional means there
 * is nothing to extract, while an error means the source should have been readable but was not.
 * Note-backed sources are confined to the notes folder; watched files are read from their original
 * path and must match the recorded hash.
 */
#include "extraction/application/enumerate_pending_sources.hpp"

#include <system_error>

#include <fmt/format.h>

#include "shared/domain/content_hash.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::extraction {

namespace {

using shared::DomainError;
using shared::Result;

// A note is read only from a workspace-relative path that stays inside
// "notes" once every symbolic link is followed.
Result<void> require_inside_notes(const std::string& source_id, const std::string& file_path,
                                  const std::filesystem::path& workspace_root) {
  const auto refused = [&] {
    return std::unexpected(DomainError::validation(
        fmt::format("data source '{}' file_path '{}' is outside the notes folder", source_id, file_path)));
  };
  const std::filesystem::path relative(file_path);
  // The prefix includes the slash, so "notes-old/a.md" is refused.
  if (relative.is_absolute() || !file_path.starts_with("notes/")) return refused();
  // Any ".." part is refused, even one that would stay inside, such as "notes/a/../b.md".
  for (const auto& part : relative) {
    if (part == "..") return refused();
  }
  std::error_code error;
  // Both sides are resolved, so a notes folder that is itself a link still compares correctly.
  // weakly_canonical accepts a missing tail, so a note that does not exist passes here and is
  // reported by note_document.
  const auto notes = std::filesystem::weakly_canonical(workspace_root / "notes", error);
  if (error) return refused();
  const auto target = std::filesystem::weakly_canonical(workspace_root / relative, error);
  if (error) return refused();
  const auto inside = target.lexically_relative(notes);
  // A link inside notes that leads elsewhere gives a relative path starting with "..", and
  // "notes/" itself gives "."; an empty result means no relative path could be formed.
  if (inside.empty() || *inside.begin() == ".." || inside == ".") return refused();
  return {};
}

// Serves the three note types, which need only id(), title() and body(). A note that was not found
// is an error, and so is one whose own id differs from the record's, since its text would
// otherwise go out under another source's id.
template <class Note>
Result<std::optional<PendingSourceDocument>> note_document(const ingest::DataSourceRecord& record,
                                                           const std::optional<Note>& note,
                                                           const std::string& file_path) {
  const std::string& source_id = record.source_id.as_str();
  if (!note) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("data source '{}' could not load note-backed content from '{}'", source_id, file_path)));
  }
  if (note->id().as_str() != source_id) {
    return std::unexpected(
        DomainError::validation(fmt::format("{} backing markdown id '{}' does not match data source id '{}' for '{}'",
                                            record.source_type.as_str(), note->id().as_str(), source_id, file_path)));
  }
  return PendingSourceDocument{
      record, llm::LlmSourceDocument{source_id, std::string(record.source_type.as_str()), note->title(), note->body()}};
}

Result<std::optional<PendingSourceDocument>> watched_file_document(const ingest::DataSourceRecord& record) {
  const std::string& source_id = record.source_id.as_str();
  if (!record.original_path) {
    return std::unexpected(
        DomainError::validation(fmt::format("data source '{}' is missing original_path", source_id)));
  }
  const std::string& path = *record.original_path;
  auto read = shared::read_file_bytes(path);
  if (!read) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("data source '{}' could not load watched file content from '{}': {}",
                                                source_id, path, shared::system_error_text(read.error()))));
  }
  std::string content = std::move(*read);
  // Checked before the hash, so undecodable content is an error even if the file has also changed
  // since it was recorded.
  if (!shared::is_valid_utf8(content)) {
    return std::unexpected(DomainError::infrastructure(fmt::format(
        "data source '{}' could not load watched file content from '{}': stream did not contain valid UTF-8", source_id,
        path)));
  }
  // The file no longer holds the content this record describes, so there is nothing to extract for
  // it. Going on would let the new text be marked as processed under the old hash.
  if (QV_TRY(shared::sha256_hex(content)) != record.content_hash) return std::nullopt;
  std::optional<std::string> title = record.title;
  // Without a recorded title the file name stands in, "plan.md" for "/docs/plan.md". A name that
  // is not UTF-8 leaves the title empty instead of failing the source.
  if (!title) {
    const std::string name = std::filesystem::path(path).filename().string();
    if (!name.empty() && shared::is_valid_utf8(name)) title = name;
  }
  return PendingSourceDocument{record, llm::LlmSourceDocument{source_id, "WatchedFile", title, std::move(content)}};
}

}  // namespace

ProcessPendingExtractionsOutcome ProcessPendingExtractionsOutcome::from_processed_source(std::string source_id) {
  ProcessPendingExtractionsOutcome outcome;
  outcome.processed_source_ids.push_back(std::move(source_id));
  return outcome;
}

// Does not look at the pending state; load_pending_source_document_by_id checks that first.
// Memo-only records and conversation logs give an empty optional.
Result<std::optional<PendingSourceDocument>> load_pending_source_document(const ingest::DataSourceRecord& record,
                                                                          const PendingSourceReaders& readers) {
  if (record.pipeline_policy == ingest::PipelinePolicy::MemoOnly) return std::nullopt;
  const std::string& source_id = record.source_id.as_str();
  switch (record.source_type) {
    case ingest::DataSourceType::JournalEntry:
    case ingest::DataSourceType::ImportedFile:
    case ingest::DataSourceType::WebSnapshot: {
      if (!record.file_path) {
        return std::unexpected(
            DomainError::validation(fmt::format("data source '{}' is missing file_path", source_id)));
      }
      const std::string& path = *record.file_path;
      // Has to come before the repository lookups, which are given the path as it is stored.
      QV_TRY(require_inside_notes(source_id, path, readers.workspace_root));
      if (record.source_type == ingest::DataSourceType::JournalEntry) {
        return note_document(record, QV_TRY(readers.journal_entries.find_by_file_path(path)), path);
      }
      if (record.source_type == ingest::DataSourceType::ImportedFile) {
        return note_document(record, QV_TRY(readers.imported_files.find_by_file_path(path)), path);
      }
      return note_document(record, QV_TRY(readers.web_snapshots.find_by_file_path(path)), path);
    }
    case ingest::DataSourceType::WatchedFile:
      return watched_file_document(record);
    case ingest::DataSourceType::ConversationLog:
      break;
  }
  return std::nullopt;
}

Result<std::optional<PendingSourceDocument>> load_pending_source_document_by_id(
    const std::string& source_id, const ingest::DataSourceRepository& data_sources,
    const PendingSourceReaders& readers) {
  const auto record = QV_TRY(data_sources.find_by_id(shared::SourceId::from_string(source_id)));
  // An unknown id and a source that is no longer pending are treated alike: nothing to do, no
  // error.
  if (!record || !record->is_pending()) return std::nullopt;
  return load_pending_source_document(*record, readers);
}

// The dream trigger and a source that was never processed are exempt. The end is exclusive: with
// 600 seconds, a source processed at 12:00:00 is held back at 12:09:59 and free at 12:10:00.
Result<bool> cooldown_applies(ingest::DataSourceUpdateTrigger trigger,
                              const std::optional<shared::Timestamp>& last_processed_at, shared::Timestamp now) {
  if (trigger == ingest::DataSourceUpdateTrigger::Dream || !last_processed_at) return false;
  // Timestamps are UTC instants already; the comparison needs no conversion.
  return now.time_point() < last_processed_at->time_point() + std::chrono::seconds(kExtractionCooldownSeconds);
}

Result<SourceExtractionPreflight> preflight_source_concept_extraction_at(
    ingest::DataSourceUpdateTrigger trigger, const std::string& source_id,
    const ingest::DataSourceRepository& data_sources, const PendingSourceReaders& readers, shared::Timestamp now) {
  auto document = QV_TRY(load_pending_source_document_by_id(source_id, data_sources, readers));
  // This skip carries an empty outcome, while a cooldown skip names the source, so a caller can
  // tell the two apart.
  if (!document) return SourceExtractionSkipped{};
  if (QV_TRY(cooldown_applies(trigger, document->record.last_processed_at, now))) {
    ProcessPendingExtractionsOutcome outcome;
    outcome.cooldown_skipped_source_ids.push_back(source_id);
    return SourceExtractionSkipped{std::move(outcome)};
  }
  // The time used for the cooldown travels with the document as processed_at, so one reading of
  // the clock serves both.
  return SourceExtractionReady{std::move(*document), now};
}

}  // namespace qv::extraction
