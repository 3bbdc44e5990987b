/*
 * Declares the repository that maps journal entries to Markdown files below one workspace root,
 * together with the two conversions between entry and document. No entry is cached: each call goes
 * to the disk through the codec and writer held as members, which lets every operation be const.
 */
#pragma once

#include <filesystem>

#include "ingest/domain/journal_entry_repository.hpp"
#include "workspace/domain/markdown_document.hpp"
#include "workspace/infrastructure/markdown_frontmatter_codec.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::workspace {

// Journal-entry notes (frontmatter type "journal_entry") under "notes". A write
// refuses to replace a file that holds another note.
class MarkdownJournalEntryRepository final : public ingest::JournalEntryRepository {
 public:
  explicit MarkdownJournalEntryRepository(std::filesystem::path workspace_root)
      : workspace_root_(std::move(workspace_root)) {}

  shared::Result<std::string> save(const ingest::StoredJournalEntry& entry) const override;
  // Returns file_path exactly as passed, not the resolved location, so the result can be handed to
  // find_by_file_path.
  shared::Result<std::string> save_at(const ingest::StoredJournalEntry& entry,
                                      std::string_view file_path) const override;
  // Fails with a validation error when the name is taken; locking is left to the caller.
  shared::Result<std::string> create_new_at_unlocked(const ingest::StoredJournalEntry& entry,
                                                     std::string_view file_path) const override;
  shared::Result<bool> file_exists(std::string_view file_path) const override;
  shared::Result<std::optional<ingest::StoredJournalEntry>> find_by_file_path(
      std::string_view file_path) const override;

 private:
  // Refuses the write when a file at the path is not this entry's own.
  shared::Result<void> reject_unexpected_existing_note(const std::filesystem::path& resolved,
                                                       std::string_view file_path,
                                                       const ingest::StoredJournalEntry& entry) const;

  // Paths given to the methods are resolved against this root on each call.
  std::filesystem::path workspace_root_;
  MarkdownFrontmatterCodec codec_;
  StdAtomicFileWriter writer_;
};

MarkdownDocument markdown_document_from_entry(const ingest::StoredJournalEntry& entry);
// Fails on a wrong type, a missing key, an unknown policy or an unreadable timestamp.
shared::Result<ingest::StoredJournalEntry> stored_entry_from_document(const MarkdownDocument& document);

}  // namespace qv::workspace
