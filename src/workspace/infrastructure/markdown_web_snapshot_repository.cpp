/*
 * Keeps web snapshots as Markdown notes and reports the hash and length of each body it writes.
 * All four write methods end in write_unlocked, which checks the path, writes the file and builds
 * the metadata; they differ in whether the lock is taken and whether a previous path is given.
 * That previous path decides the check: equal to the new path it means replacement in place,
 * otherwise the new path must be completely free. Reading and deleting go straight to the shared
 * note helpers.
 */
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "shared/infrastructure/file_text.hpp"
#include "workspace/domain/frontmatter_fields.hpp"
#include "workspace/infrastructure/markdown_note_files.hpp"

namespace qv::workspace {

using shared::system_error_text;

namespace fs = std::filesystem;
using ingest::NoteFileMetadata;
using ingest::StoredWebSnapshot;

namespace {

// Stored in every snapshot note and compared on reading, so a new value would shut out the notes
// already written.
constexpr std::string_view kType = "web_snapshot";
// Only words the error messages, as in "failed to delete web snapshot ..."; it is never stored.
constexpr std::string_view kKind = "web snapshot";

}  // namespace

// Every key set here is required by stored_snapshot_from_document, so the two functions have to
// change together.
MarkdownDocument markdown_document_from_snapshot(const StoredWebSnapshot& snapshot) {
  MarkdownDocument document;
  Frontmatter& frontmatter = document.frontmatter;
  frontmatter.emplace("created_at", FrontmatterValue::string(snapshot.created_at().to_string()));
  frontmatter.emplace("fetched_at", FrontmatterValue::string(snapshot.fetched_at().to_string()));
  frontmatter.emplace("id", FrontmatterValue::string(snapshot.id().as_str()));
  frontmatter.emplace("pipeline_policy",
                      FrontmatterValue::string(std::string(snapshot.pipeline_policy().as_frontmatter_str())));
  frontmatter.emplace("title", FrontmatterValue::string(snapshot.title()));
  frontmatter.emplace("type", FrontmatterValue::string(std::string(kType)));
  frontmatter.emplace("updated_at", FrontmatterValue::string(snapshot.updated_at().to_string()));
  frontmatter.emplace("url", FrontmatterValue::string(snapshot.url()));
  document.body = snapshot.body();
  return document;
}

shared::Result<StoredWebSnapshot> stored_snapshot_from_document(const MarkdownDocument& document) {
  const Frontmatter& frontmatter = document.frontmatter;
  QV_TRY(note_files::expect_type(frontmatter, kType));
  std::string id = QV_TRY(required_string(frontmatter, "id"));
  std::string title = QV_TRY(required_string(frontmatter, "title"));
  const std::string policy_text = QV_TRY(required_string(frontmatter, "pipeline_policy"));
  // Stricter than for journal entries: the text must name an actual policy, so "inherit" fails
  // here instead of falling back to Normal.
  const ingest::PipelinePolicy policy = QV_TRY(ingest::PipelinePolicy::try_from_frontmatter_str(policy_text));
  std::string url = QV_TRY(required_string(frontmatter, "url"));
  const shared::Timestamp fetched_at = QV_TRY(required_timestamp(frontmatter, "fetched_at"));
  const shared::Timestamp created_at = QV_TRY(required_timestamp(frontmatter, "created_at"));
  const shared::Timestamp updated_at = QV_TRY(required_timestamp(frontmatter, "updated_at"));
  return StoredWebSnapshot::try_new(shared::SourceId::from_string(id), std::move(title), document.body, policy,
                                    std::move(url), fetched_at, created_at, updated_at);
}

// With no previous path the default location must be free, so saving a snapshot with the same id
// twice fails the second time; an update goes through replace_at.
shared::Result<NoteFileMetadata> MarkdownWebSnapshotRepository::save(const StoredWebSnapshot& snapshot) const {
  return write(snapshot, note_files::default_path(snapshot.id()), std::nullopt);
}

shared::Result<NoteFileMetadata> MarkdownWebSnapshotRepository::save_at(const StoredWebSnapshot& snapshot,
                                                                        std::string_view file_path) const {
  return write(snapshot, file_path, std::nullopt);
}

// Passing "notes/a.md" for both paths overwrites that note in place. Passing "notes/b.md" with
// previous "notes/a.md" writes to b only if nothing is there, and leaves a untouched for the
// caller to delete.
shared::Result<NoteFileMetadata> MarkdownWebSnapshotRepository::replace_at(const StoredWebSnapshot& snapshot,
                                                                           std::string_view file_path,
                                                                           std::string_view previous_path) const {
  return write(snapshot, file_path, previous_path);
}

// For callers that already hold the mutation lock, for instance to cover several steps with one
// guard.
shared::Result<NoteFileMetadata> MarkdownWebSnapshotRepository::replace_at_unlocked(
    const StoredWebSnapshot& snapshot, std::string_view file_path, std::string_view previous_path) const {
  return write_unlocked(snapshot, file_path, previous_path);
}

shared::Result<NoteFileMetadata> MarkdownWebSnapshotRepository::write(
    const StoredWebSnapshot& snapshot, std::string_view file_path,
    std::optional<std::string_view> previous_path) const {
  // The guard lives until the return, so the path check, the write and the metadata all happen
  // under one lock.
  auto guard = QV_TRY(shared::workspace_mutation_lock());
  return write_unlocked(snapshot, file_path, previous_path);
}

shared::Result<NoteFileMetadata> MarkdownWebSnapshotRepository::write_unlocked(
    const StoredWebSnapshot& snapshot, std::string_view file_path,
    std::optional<std::string_view> previous_path) const {
  const fs::path resolved = QV_TRY(note_files::resolve(workspace_root_, file_path));
  // Must come before the write, which would replace whatever is at the path without asking.
  QV_TRY(reject_existing_web_snapshot_file(resolved, file_path, previous_path, snapshot));
  // The write goes to the name itself rather than to the file behind it, so a link is replaced and
  // its target is left alone.
  const fs::path target = QV_TRY(note_files::entry(workspace_root_, file_path));
  QV_TRY(note_files::write(codec_, writer_, target, markdown_document_from_snapshot(snapshot)));
  // Built from the snapshot's body rather than read back from disk, so the frontmatter does not
  // count towards hash or length.
  return note_files::markdown_file_metadata(std::string(file_path), snapshot.body());
}

shared::Result<void> MarkdownWebSnapshotRepository::reject_existing_web_snapshot_file(
    const fs::path& resolved, std::string_view file_path, std::optional<std::string_view> previous_path,
    const StoredWebSnapshot& snapshot) const {
  // The paths are compared as text. A different spelling of the same file counts as a move and is
  // then refused because the file exists.
  if (previous_path && *previous_path == file_path) {
    // A note that has disappeared since it was last saved may be written anew at its old path.
    if (!shared::regular_file_exists(resolved)) return {};
    // An unreadable or foreign file also stops the replacement, as its id cannot be shown to
    // match.
    const StoredWebSnapshot existing =
        QV_TRY(note_files::read_existing<StoredWebSnapshot>(codec_, resolved, kKind, stored_snapshot_from_document));
    if (existing.id() == snapshot.id()) return {};
    return std::unexpected(shared::DomainError::validation(
        fmt::format("web snapshot path '{}' is already used by '{}'", file_path, existing.id().as_str())));
  }
  // Anything at all under the name (a file, a directory, a link) makes the path taken.
  struct stat info{};
  // lstat looks at the name itself; stat would report ENOENT for a link whose target is missing
  // and make a taken name look free. The id plays no part here, so the snapshot's own note blocks
  // the path too.
  if (::lstat(resolved.c_str(), &info) == 0) {
    return std::unexpected(
        shared::DomainError::validation(fmt::format("web snapshot file already exists: {}", file_path)));
  }
  // Only ENOENT proves the path free. After another error, such as EACCES on a parent directory,
  // it is unknown what is there, so the write is refused.
  if (errno != ENOENT) {
    const int code = errno;
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("failed to inspect web snapshot {}: {}", resolved.string(), system_error_text(code))));
  }
  return {};
}

// Takes no lock itself, and does not look at the note's type or id before removing it.
shared::Result<void> MarkdownWebSnapshotRepository::delete_at(std::string_view file_path) const {
  return note_files::delete_at(workspace_root_, file_path, kKind);
}

shared::Result<bool> MarkdownWebSnapshotRepository::file_exists(std::string_view file_path) const {
  return note_files::file_exists(workspace_root_, file_path);
}

shared::Result<std::optional<StoredWebSnapshot>> MarkdownWebSnapshotRepository::find_by_file_path(
    std::string_view file_path) const {
  // An absent file yields an empty optional; a note that exists but is malformed or of another
  // type yields an error.
  return note_files::find<StoredWebSnapshot>(workspace_root_, codec_, file_path, kKind, stored_snapshot_from_document);
}

}  // namespace qv::workspace
