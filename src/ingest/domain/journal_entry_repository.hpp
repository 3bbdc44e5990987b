#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ingest/domain/journal_entry.hpp"
#include "shared/domain/result.hpp"

namespace qv::ingest {

// Journal-entry notes under "notes". A write never replaces another entry's
// file. Writes take the workspace mutation lock themselves; reads do not.
class JournalEntryRepository {
 public:
  virtual ~JournalEntryRepository() = default;

  // save_at with "notes/{id}.md"; the result is the path written.
  virtual shared::Result<std::string> save(const StoredJournalEntry& entry) const = 0;
  virtual shared::Result<std::string> save_at(const StoredJournalEntry& entry, std::string_view file_path) const = 0;
  // Writes the entry as a new file for a caller that already holds the
  // workspace mutation lock. A file already at the path is never replaced:
  // "target note '{}' already exists". The result is the path written.
  virtual shared::Result<std::string> create_new_at_unlocked(const StoredJournalEntry& entry,
                                                             std::string_view file_path) const {
    (void)entry;
    (void)file_path;
    return std::unexpected(shared::DomainError::infrastructure("journal entries cannot be created here"));
  }
  virtual shared::Result<bool> file_exists(std::string_view file_path) const = 0;
  virtual shared::Result<std::optional<StoredJournalEntry>> find_by_file_path(std::string_view file_path) const = 0;
};

}  // namespace qv::ingest
