/*
 * Keeps journal entries as Markdown notes on disk: an entry becomes frontmatter plus body, the
 * codec renders it and the text goes to a path inside the notes directory, while reading runs the
 * same mapping backwards. There are two ways to write. save and save_at may overwrite, but only
 * after a guard has found the path free of other notes; create_new_at_unlocked refuses any name
 * that exists. QV_TRY hands the first failure back to the caller, so later steps never run on a
 * bad path or a failed check.
 */
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "shared/infrastructure/file_text.hpp"
#include "workspace/domain/frontmatter_fields.hpp"
#include "workspace/infrastructure/markdown_note_files.hpp"
#include "workspace/infrastructure/recent_write_tracker.hpp"

namespace qv::workspace {

namespace fs = std::filesystem;
using ingest::StoredJournalEntry;

namespace {

// Written into each note and demanded again on reading, so changing it would make notes already on
// disk fail to load.
constexpr std::string_view kType = "journal_entry";
constexpr std::string_view kKind = "journal entry";

}  // namespace

// The keys set here are the ones stored_entry_from_document requires; dropping or renaming one on
// this side alone makes every newly written note unreadable.
MarkdownDocument markdown_document_from_entry(const StoredJournalEntry& entry) {
  MarkdownDocument document;
  Frontmatter& frontmatter = document.frontmatter;
  frontmatter.emplace("created_at", FrontmatterValue::string(entry.created_at().to_string()));
  frontmatter.emplace("id", FrontmatterValue::string(entry.id().as_str()));
  // The file keeps the declared policy, "inherit" included; the effective one is the row's business.
  frontmatter.emplace("pipeline_policy",
                      FrontmatterValue::string(std::string(entry.pipeline_policy_state().as_frontmatter_str())));
  frontmatter.emplace("title", FrontmatterValue::string(entry.title()));
  frontmatter.emplace("type", FrontmatterValue::string(std::string(kType)));
  frontmatter.emplace("updated_at", FrontmatterValue::string(entry.updated_at().to_string()));
  document.body = entry.body();
  return document;
}

shared::Result<StoredJournalEntry> stored_entry_from_document(const MarkdownDocument& document) {
  const Frontmatter& frontmatter = document.frontmatter;
  // Checked before the other keys so that a note of another kind is reported as such: a web
  // snapshot at this path gives "expected frontmatter type 'journal_entry', got 'web_snapshot'".
  QV_TRY(note_files::expect_type(frontmatter, kType));
  std::string id = QV_TRY(required_string(frontmatter, "id"));
  std::string title = QV_TRY(required_string(frontmatter, "title"));
  const std::string policy_text = QV_TRY(required_string(frontmatter, "pipeline_policy"));
  // Text that is no known state fails here, so the fallback below only ever covers a valid state
  // that has no policy of its own.
  const ingest::PipelinePolicyState state = QV_TRY(ingest::PipelinePolicyState::try_from_frontmatter_str(policy_text));
  // "inherit" is a state but no policy; until the folder is consulted it counts as Normal.
  const ingest::PipelinePolicy policy =
      ingest::PipelinePolicy::try_from_frontmatter_str(policy_text).value_or(ingest::PipelinePolicy::Normal);
  const shared::Timestamp created_at = QV_TRY(required_timestamp(frontmatter, "created_at"));
  const shared::Timestamp updated_at = QV_TRY(required_timestamp(frontmatter, "updated_at"));
  return StoredJournalEntry::try_new_with_policy_state(shared::SourceId::from_string(id), std::move(title),
                                                       document.body, state, policy, created_at, updated_at);
}

// An entry with id "abc" goes to "notes/abc.md". Saving it again overwrites its own note, because
// the guard in save_at compares ids.
shared::Result<std::string> MarkdownJournalEntryRepository::save(const StoredJournalEntry& entry) const {
  return save_at(entry, note_files::default_path(entry.id()));
}

shared::Result<std::string> MarkdownJournalEntryRepository::save_at(const StoredJournalEntry& entry,
                                                                    std::string_view file_path) const {
  // A journal save holds the lock across its file and its row already.
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  // The guard reads through this path, while the write below uses the directory entry, so a link
  // found there is replaced itself and its target keeps its content.
  const fs::path resolved = QV_TRY(note_files::resolve(workspace_root_, file_path));
  // Check and write are separate steps; the lock taken above keeps another lock holder from
  // placing a note at the path between them.
  QV_TRY(reject_unexpected_existing_note(resolved, file_path, entry));
  const fs::path target = QV_TRY(note_files::entry(workspace_root_, file_path));
  QV_TRY(note_files::write(codec_, writer_, target, markdown_document_from_entry(entry)));
  return std::string(file_path);
}

// Takes no lock itself, unlike save_at, and never overwrites: ids are not compared, so even the
// entry's own earlier note makes it fail.
shared::Result<std::string> MarkdownJournalEntryRepository::create_new_at_unlocked(const StoredJournalEntry& entry,
                                                                                   std::string_view file_path) const {
  const fs::path target = QV_TRY(note_files::resolve_entry(workspace_root_, file_path)).entry;
  // Rendered before anything reaches the disk, so a failure here leaves no staged file behind. The
  // same text is needed again for the write tracker.
  const std::string text = QV_TRY(codec_.render(markdown_document_from_entry(entry)));
  // Written whole beside the target under a private name, then linked into
  // place: link() refuses an existing name, so nothing that appeared there is
  // replaced, and a reader never sees a partial file.
  const fs::path staged = StdAtomicFileWriter::temporary_path_for(target);
  QV_TRY(writer_.write_bytes(staged, text));
  // A hard link cannot cross filesystems, which is why the staged file has to sit beside the
  // target.
  const int linked = ::link(staged.c_str(), target.c_str());
  // Copied at once, because the removal below makes system calls of its own that can change errno.
  const int link_errno = errno;
  std::error_code ignored;
  // Runs on success and failure alike. After a successful link both names share one file, so
  // dropping the staged name leaves the target whole; the outcome depends on the link alone.
  fs::remove(staged, ignored);
  if (linked != 0) {
    // A taken name is a validation error the caller can answer with another path; every other
    // errno is reported as an infrastructure failure.
    if (link_errno == EEXIST) {
      return std::unexpected(
          shared::DomainError::validation(fmt::format("target note '{}' already exists", file_path)));
    }
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("failed to write journal entry {}: {}", target.string(), shared::system_error_text(link_errno))));
  }
  // Has to follow the link: the tracker reads size and modification time from the file at target,
  // and drops its record if the file is missing or its size differs from the text.
  workspace::register_recent_write(target, text);
  return std::string(file_path);
}

shared::Result<void> MarkdownJournalEntryRepository::reject_unexpected_existing_note(
    const fs::path& resolved, std::string_view file_path, const StoredJournalEntry& entry) const {
  if (!shared::regular_file_exists(resolved)) return {};
  // A file that cannot be read, or does not parse as a journal entry, ends the save with an error,
  // so unrecognised content is not overwritten.
  const StoredJournalEntry existing =
      QV_TRY(note_files::read_existing<StoredJournalEntry>(codec_, resolved, kKind, stored_entry_from_document));
  if (existing.id() == entry.id()) return {};
  return std::unexpected(shared::DomainError::validation(
      fmt::format("journal entry path '{}' is already used by '{}'", file_path, existing.id().as_str())));
}

shared::Result<bool> MarkdownJournalEntryRepository::file_exists(std::string_view file_path) const {
  return note_files::file_exists(workspace_root_, file_path);
}

shared::Result<std::optional<StoredJournalEntry>> MarkdownJournalEntryRepository::find_by_file_path(
    std::string_view file_path) const {
  return note_files::find<StoredJournalEntry>(workspace_root_, codec_, file_path, kKind, stored_entry_from_document);
}

}  // namespace qv::workspace
