/*
 * Stores imported files as Markdown notes and reads them back. The saving methods all end in
 * write_resolved, which builds the frontmatter and writes the note; they differ in how they choose
 * the target and in what they do when something is already there. They run under the workspace
 * mutation lock, which save_at_unlocked leaves to its caller. Lookups pass
 * imported_file_from_document to note_files::find as the step from document to domain object,
 * while read_bytes_at and restore_bytes_at move a file's text without the codec.
 */
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"

#include <fmt/format.h>

#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/infrastructure/contained_paths.hpp"
#include "shared/infrastructure/file_text.hpp"
#include "workspace/domain/frontmatter_fields.hpp"
#include "workspace/infrastructure/markdown_note_files.hpp"
#include "workspace/infrastructure/recent_write_tracker.hpp"

namespace qv::workspace {

namespace fs = std::filesystem;
using ingest::NoteFileMetadata;
using ingest::StoredImportedFile;

namespace {

// Written by write_resolved and demanded by imported_file_from_document, so a change here makes
// notes already on disk unreadable to this class.
constexpr std::string_view kType = "imported_file";
constexpr std::string_view kKind = "imported file";

// Reads the same seven keys that write_resolved writes, so the two must change together. The first
// missing or malformed one ends the read with its error. Other keys are ignored, and as a save
// builds the frontmatter from nothing, they are gone after the next save.
shared::Result<StoredImportedFile> imported_file_from_document(const MarkdownDocument& document) {
  const Frontmatter& frontmatter = document.frontmatter;
  // Checked first, so that a note of another type is refused for its type and not for some field
  // it lacks.
  QV_TRY(note_files::expect_type(frontmatter, kType));
  std::string id = QV_TRY(required_string(frontmatter, "id"));
  std::string title = QV_TRY(required_string(frontmatter, "title"));
  const std::string policy_text = QV_TRY(required_string(frontmatter, "pipeline_policy"));
  const ingest::PipelinePolicy policy = QV_TRY(ingest::PipelinePolicy::try_from_frontmatter_str(policy_text));
  std::string original_path = QV_TRY(required_string(frontmatter, "original_path"));
  const shared::Timestamp created_at = QV_TRY(required_timestamp(frontmatter, "created_at"));
  const shared::Timestamp updated_at = QV_TRY(required_timestamp(frontmatter, "updated_at"));
  return StoredImportedFile::try_new(shared::SourceId::from_string(id), std::move(title), document.body, policy,
                                     std::move(original_path), created_at, updated_at);
}

}  // namespace

shared::Result<NoteFileMetadata> MarkdownImportedFileRepository::save(const StoredImportedFile& file) const {
  return save_at(file, note_files::default_path(file.id()));
}

shared::Result<NoteFileMetadata> MarkdownImportedFileRepository::save_at(const StoredImportedFile& file,
                                                                         std::string_view file_path) const {
  // The guard has to outlive the call below, which takes no lock itself.
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  return save_at_unlocked(file, file_path);
}

shared::Result<NoteFileMetadata> MarkdownImportedFileRepository::save_at_resolving_physical_collision(
    const StoredImportedFile& file, std::string_view requested_path, std::string_view alternative_path) const {
  // One guard spans the checks and the write; otherwise another writer could take the name in
  // between.
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  const shared::ResolvedEntry requested = QV_TRY(note_files::resolve_entry(workspace_root_, requested_path));
  // Anything at the name (a link included) keeps it taken.
  if (!shared::entry_exists(requested.resolved)) return write_resolved(file, requested_path, requested.entry);
  const auto taken = [](std::string_view path) {
    return std::unexpected(
        shared::DomainError::validation(fmt::format("import target path '{}' already exists", path)));
  };
  // The requested path is known to be taken by now, so an equal alternative fails at once. The
  // comparison is by text; a different spelling goes on to the check on disk.
  if (alternative_path == requested_path) return taken(alternative_path);
  const shared::ResolvedEntry alternative = QV_TRY(note_files::resolve_entry(workspace_root_, alternative_path));
  if (shared::entry_exists(alternative.resolved)) return taken(alternative_path);
  // The alternative path also goes into the metadata: with notes/a.md taken and notes/b.md free,
  // the result is built for notes/b.md.
  return write_resolved(file, alternative_path, alternative.entry);
}

// With nothing at file_path the note is written there. If this source's own note is there, it is
// replaced and its former text returned. If something else is there, the note goes to
// alternative_path, or the call fails when that is taken too. The former text is filled only in
// the second case, as the others replace nothing.
shared::Result<ingest::OwnNoteRewrite> MarkdownImportedFileRepository::rewrite_own_note_at(
    const StoredImportedFile& file, std::string_view file_path, std::string_view alternative_path) const {
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  const fs::path target = QV_TRY(note_files::entry(workspace_root_, file_path));
  if (!shared::entry_exists(target)) return ingest::OwnNoteRewrite{QV_TRY(write_resolved(file, file_path, target)), {}};
  // Anything that does not read as this source's own note belongs to someone else.
  const auto there = find_by_file_path(file_path);
  // A failed lookup is not passed on: it counts as someone else's file and leads to the
  // alternative path. Both the id and the original path must agree, so a note with the same id but
  // another origin is not overwritten.
  if (there && *there && (*there)->id() == file.id() && (*there)->original_path() == file.original_path()) {
    // Has to come before the write, which replaces the file. If this read fails, the method
    // returns with the note untouched.
    auto previous = QV_TRY(read_bytes_at(file_path));
    return ingest::OwnNoteRewrite{QV_TRY(write_resolved(file, file_path, target)), std::move(previous)};
  }
  const fs::path alternative = QV_TRY(note_files::entry(workspace_root_, alternative_path));
  if (shared::entry_exists(alternative)) {
    return std::unexpected(
        shared::DomainError::validation(fmt::format("import target path '{}' already exists", alternative_path)));
  }
  return ingest::OwnNoteRewrite{QV_TRY(write_resolved(file, alternative_path, alternative)), {}};
}

shared::Result<NoteFileMetadata> MarkdownImportedFileRepository::save_at_unlocked(const StoredImportedFile& file,
                                                                                  std::string_view file_path) const {
  return write_resolved(file, file_path, QV_TRY(note_files::entry(workspace_root_, file_path)));
}

// The target is the note's entry path: a symbolic link there is replaced, never
// written through.
shared::Result<NoteFileMetadata> MarkdownImportedFileRepository::write_resolved(const StoredImportedFile& file,
                                                                                std::string_view file_path,
                                                                                const fs::path& target) const {
  MarkdownDocument document;
  Frontmatter& frontmatter = document.frontmatter;
  frontmatter.emplace("created_at", FrontmatterValue::string(file.created_at().to_string()));
  frontmatter.emplace("id", FrontmatterValue::string(file.id().as_str()));
  frontmatter.emplace("original_path", FrontmatterValue::string(file.original_path()));
  frontmatter.emplace("pipeline_policy",
                      FrontmatterValue::string(std::string(file.pipeline_policy().as_frontmatter_str())));
  frontmatter.emplace("title", FrontmatterValue::string(file.title()));
  frontmatter.emplace("type", FrontmatterValue::string(std::string(kType)));
  frontmatter.emplace("updated_at", FrontmatterValue::string(file.updated_at().to_string()));
  document.body = file.body();
  QV_TRY(note_files::write(codec_, writer_, target, document));
  // Built from the body alone, without the frontmatter, and from the path as the caller gave it,
  // not from the resolved target.
  return note_files::markdown_file_metadata(std::string(file_path), file.body());
}

shared::Result<void> MarkdownImportedFileRepository::delete_at(std::string_view file_path) const {
  return note_files::delete_at(workspace_root_, file_path, kKind);
}

shared::Result<bool> MarkdownImportedFileRepository::file_exists(std::string_view file_path) const {
  return note_files::file_exists(workspace_root_, file_path);
}

shared::Result<std::optional<StoredImportedFile>> MarkdownImportedFileRepository::find_by_file_path(
    std::string_view file_path) const {
  return note_files::find<StoredImportedFile>(workspace_root_, codec_, file_path, kKind, imported_file_from_document);
}

shared::Result<std::optional<std::string>> MarkdownImportedFileRepository::read_bytes_at(
    std::string_view file_path) const {
  // The text is not parsed, so a note with broken frontmatter can still be read this way.
  const fs::path resolved = QV_TRY(note_files::resolve(workspace_root_, file_path));
  auto text = shared::read_text_file(resolved);
  if (text) return std::optional<std::string>(std::move(*text));
  // An absent file is an empty optional, not an error; other read failures are reported as
  // infrastructure errors.
  if (text.error().not_found) return std::optional<std::string>();
  return std::unexpected(shared::DomainError::infrastructure(
      fmt::format("failed to read {} {}: {}", kKind, resolved.string(), text.error().detail)));
}

shared::Result<void> MarkdownImportedFileRepository::restore_bytes_at(std::string_view file_path,
                                                                      std::string_view bytes) const {
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  const fs::path target = QV_TRY(note_files::entry(workspace_root_, file_path));
  // A failed write returns here, so only bytes that were written get registered below.
  QV_TRY(writer_.write_bytes(target, bytes));
  workspace::register_recent_write(target, bytes);
  return {};
}

}  // namespace qv::workspace
