/*
 * Keeps folder pipeline policies and the effective policy stored on inheriting notes in step.
 * Setting or clearing a policy normalizes the folder path, then changes the record and recomputes
 * the inheriting notes inside one transaction, in that order. Relocating only re-keys records: it
 * opens no transaction and runs no refresh, so a caller that needs the notes recomputed does that
 * itself with the same writer.
 */
#include "notes/application/folder_policies.hpp"

#include "ingest/domain/port.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/path_argument.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::notes {

using ingest::NoteFolderPolicyRecord;
using ingest::NoteRecordWriter;
using shared::DomainError;
using shared::Result;

namespace {

// The "/" must come right after the folder's own length, so for "notes/work" the path
// "notes/work/a" matches and "notes/workshop" does not. The size test keeps that index inside the
// path.
bool in_subtree(std::string_view path, std::string_view folder) {
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// The folder a note inherits from: its path up to the last "/", else "notes".
std::string inherited_folder(const std::optional<std::string>& file_path) {
  if (!file_path) return "notes";
  const auto slash = file_path->rfind('/');
  if (slash == std::string::npos || slash == 0) return "notes";
  return file_path->substr(0, slash);
}

}  // namespace

Result<std::string> normalize_command_folder_path(std::string_view folder_path) {
  // " notes/work// " becomes "notes/work", while "/" shrinks to empty text and is refused below.
  // Records are compared as plain text, so a folder must have one spelling.
  std::string_view path = shared::trim_white_space(folder_path);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path != "notes" && !path.starts_with("notes/")) {
    return shared::invalid("note folder policy path must be under notes");
  }
  QV_TRY(shared::reject_control_characters(path, "note folder path"));
  return std::string(path);
}

Result<void> refresh_inherited_note_effective_policies(NoteRecordWriter& writer) {
  const auto notes = QV_TRY(writer.list_note_policies());
  const auto policies = QV_TRY(writer.list_policies());
  // One slot per note, in the same order; an empty slot means the row needs no write.
  std::vector<std::optional<ingest::PipelinePolicy>> changes(notes.size());
  for (std::size_t index = 0; index < notes.size(); ++index) {
    const auto& note = notes[index];
    // A note with a policy of its own does not follow its folders.
    if (note.pipeline_policy_state != ingest::PipelinePolicyState::Inherit) continue;
    const ingest::PipelinePolicy effective = ingest::nearest_folder_policy(policies, inherited_folder(note.file_path))
                                                 .value_or(ingest::PipelinePolicy::Normal);
    if (effective != note.pipeline_policy) changes[index] = effective;
  }
  // A row changed meanwhile keeps what its writer gave it; the next refresh looks again.
  return writer.update_inherited_policies(notes, changes);
}

Result<std::vector<NoteFolderPolicyRecord>> folder_policies_under_folder(NoteRecordWriter& writer,
                                                                         std::string_view folder_path) {
  const std::string folder = QV_TRY(normalize_command_folder_path(folder_path));
  auto all = QV_TRY(writer.list_policies());
  std::vector<NoteFolderPolicyRecord> under;
  for (auto& record : all) {
    // The records are moved out of the local list, which is not read again.
    if (in_subtree(record.folder_path, folder)) under.push_back(std::move(record));
  }
  return under;
}

Result<void> relocate_folder_policy_subtree(NoteRecordWriter& writer, std::string_view old_folder,
                                            std::string_view new_folder) {
  const std::string from = QV_TRY(normalize_command_folder_path(old_folder));
  const std::string to = QV_TRY(normalize_command_folder_path(new_folder));
  const auto moving = QV_TRY(folder_policies_under_folder(writer, from));
  // All are removed before any is saved, so a subtree moved below its own
  // sibling of the same name never overwrites a record still to be moved.
  for (const auto& record : moving) QV_TRY(writer.remove_policy(record.folder_path));
  for (const auto& record : moving) {
    // The tail after the old folder is kept: moving "notes/a" to "notes/b", the record "notes/a/x"
    // leaves "/x" and becomes "notes/b/x". The record of "notes/a" itself leaves an empty tail and
    // becomes "notes/b".
    QV_TRY(writer.save_policy(NoteFolderPolicyRecord{to + record.folder_path.substr(from.size()), record.policy,
                                                     shared::system_clock().now()}));
  }
  return {};
}

Result<void> set_note_folder_policy(const ingest::NoteRecordStore& records, std::string_view folder_path,
                                    ingest::PipelinePolicy policy) {
  const std::string folder = QV_TRY(normalize_command_folder_path(folder_path));
  return records.with_transaction([&](NoteRecordWriter& writer) -> Result<void> {
    // Saved before the refresh, which lists the policies through this same writer.
    QV_TRY(writer.save_policy(NoteFolderPolicyRecord{folder, policy, shared::system_clock().now()}));
    return refresh_inherited_note_effective_policies(writer);
  });
}

Result<void> clear_note_folder_policy(const ingest::NoteRecordStore& records, std::string_view folder_path) {
  const std::string folder = QV_TRY(normalize_command_folder_path(folder_path));
  return records.with_transaction([&](NoteRecordWriter& writer) -> Result<void> {
    // With the record gone, the refresh gives its notes the next nearest policy, or Normal when
    // there is none.
    QV_TRY(writer.remove_policy(folder));
    return refresh_inherited_note_effective_policies(writer);
  });
}

}  // namespace qv::notes
