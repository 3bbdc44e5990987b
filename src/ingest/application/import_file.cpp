/*
 * Imports one outside file as a note and keeps its data source record in step with it. The path is
 * expanded, checked and made canonical, and that canonical path is the key by which a later import
 * finds the same source and updates it. Under the workspace lock, the note is written first, the
 * record is saved next, and an older note of the same source is removed last. A failed record save
 * undoes the note write. The path helpers here also serve the directory import, which supplies its
 * own target paths.
 */
#include "ingest/application/import_file.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "ingest/domain/data_source_merge.hpp"
#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/path_argument.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::ingest {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

namespace {

using shared::invalid;

// The second code arises when a middle part of the path is a file, as in "/x/a.txt/b.md".
bool is_not_found(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t index = 0; index < a.size(); ++index) {
    char x = a[index];
    char y = b[index];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The file name of a note path given as text.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// What a rewrite at the source's old note path replaced, so that a failed
// record save can put it back.
struct WriteOutcome {
  std::string written_path;
  std::optional<std::string> old_note_path;  // the existing note's path when the note moved away from it
  // Set only when the rewrite reported previous bytes. A rewrite that found nothing at the path
  // counts as a new note, and undoing it means deleting it.
  bool rewrote_existing_path = false;
  std::optional<std::string> previous_bytes;  // what was at the path before a rewrite in place
};

// Undoes the note write after its record could not be saved, so that one
// outside file never ends up as two notes: a note written at a new path is
// removed again, one rewritten in place gets its previous bytes back. Failures
// here are only reported; the save's error is what the import returns.
void undo_note_write(const ImportedFileRepository& files, const WriteOutcome& outcome, const shared::SourceId& id,
                     std::string_view original_path) {
  if (outcome.rewrote_existing_path && outcome.previous_bytes) {
    if (auto restored = files.restore_bytes_at(outcome.written_path, *outcome.previous_bytes); !restored) {
      shared::report("imported file restore after failed save failed: {}", restored.error().display());
    }
    return;
  }
  // The matching delete leaves the path alone if the note there no longer belongs to this source.
  if (auto removed = delete_imported_file_at_if_matches(files, outcome.written_path, id, original_path); !removed) {
    shared::report("imported file cleanup after failed save failed: {}", removed.error().display());
  }
}

// Reports read failures as validation errors, so a directory import leaves out this one file and
// goes on.
Result<std::string> read_import_text(const fs::path& canonical) {
  auto bytes = shared::read_file_bytes(canonical);
  if (!bytes) {
    return invalid(fmt::format("import file '{}' could not be read: {}", canonical.string(),
                               shared::system_error_text(bytes.error())));
  }
  if (!shared::is_valid_utf8(*bytes)) {
    return invalid(fmt::format("import file '{}' could not be read as UTF-8 text", canonical.string()));
  }
  return std::move(*bytes);
}

}  // namespace

// Expands only a leading "~/": with HOME=/home/u, "~/a.txt" becomes "/home/u/a.txt". A bare "~" or
// "~name/a.txt" gets no expansion and meets the absolute path check instead.
Result<fs::path> expand_home_path(std::string_view path) {
  QV_TRY(shared::reject_control_characters(path, "import path"));
  if (path.size() >= 2 && path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return invalid("import path uses '~' but HOME is not set");
    // HOME is held to the same rule as the path itself, since a relative value would bring the
    // working directory back in.
    QV_TRY(shared::require_absolute_path(home, "HOME"));
    return fs::path(home) / fs::path(std::string(path.substr(2)));
  }
  // Never resolved against the working directory, which is nothing the user chose.
  QV_TRY(shared::require_absolute_path(path, "import path"));
  return fs::path(std::string(path));
}

bool is_supported_import_file_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A name such as ".md" is a hidden file without an extension, so a dot in first place does not
  // count.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!shared::is_valid_utf8(extension)) return false;
  // Case is ignored, so "A.TXT" passes; "a.md.bak" does not, because only the text after the last
  // dot counts.
  return ascii_iequals(extension, "md") || ascii_iequals(extension, "txt") || ascii_iequals(extension, "jsonl");
}

// Turns the given path into the one form stored as original path. Each check has its own message,
// and a directory is tested ahead of the general regular file test so that the user hears what to
// choose instead.
Result<fs::path> canonical_original_path(std::string_view path) {
  const fs::path expanded = QV_TRY(expand_home_path(path));
  std::error_code error;
  const fs::file_status status = fs::status(expanded, error);
  if (error || !fs::exists(status)) {
    if (!error || is_not_found(error))
      return invalid(fmt::format("import file '{}' does not exist", expanded.string()));
    return invalid(fmt::format("import file '{}' could not be inspected: {}", expanded.string(),
                               shared::system_error_text(error)));
  }
  if (fs::is_directory(status)) {
    return invalid(fmt::format("import path '{}' is a directory; choose a supported file ({})", expanded.string(),
                               kSupportedImportExtensions));
  }
  if (!fs::is_regular_file(status)) return invalid(fmt::format("import path '{}' is not a file", expanded.string()));
  // Resolving links and dot segments gives one file the same path whichever route led to it, and
  // the record look-up by original path depends on that.
  fs::path canonical = fs::canonical(expanded, error);
  if (error) {
    return invalid(
        fmt::format("import file '{}' could not be resolved: {}", expanded.string(), shared::system_error_text(error)));
  }
  // Tested on the resolved name, so a link "a.md" that points to "data.bin" is refused.
  if (!is_supported_import_file_extension(canonical)) {
    return invalid(fmt::format("import file '{}' must use one of the supported extensions: {}", canonical.string(),
                               kSupportedImportExtensions));
  }
  return canonical;
}

// Cleans up harmless spelling and refuses what could leave notes/. For example, " notes/a//b/./c/
// " is trimmed, loses its last slash, drops the empty and "." segments and comes out as
// "notes/a/b/c". The messages quote the folder as it was given.
Result<std::string> normalize_import_target_folder_path(std::string_view folder) {
  std::string_view text = shared::trim_white_space(folder);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto outside = [&] {
    return invalid(fmt::format("import target folder path must stay inside notes/: '{}'", folder));
  };
  // A backslash is an ordinary character of a folder name.
  if (text.empty()) return outside();
  QV_TRY(shared::reject_control_characters(text, "import target folder path"));
  const auto bad_segment = [&] {
    return invalid(fmt::format("import target folder path '{}' contains an invalid path segment", folder));
  };
  // The loop below skips empty segments, so without this test "/notes/a" would pass as "notes/a".
  if (text.front() == '/') return bad_segment();
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    const auto slash = text.find('/', start);
    const std::string_view segment =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!segment.empty()) {
      // Refused and not resolved, so even "notes/a/../b", which would stay inside, is an error.
      if (segment == "..") return bad_segment();
      if (segment == ".") {
        // A dot is dropped later in the path but refused at its start: "notes/./a" is accepted,
        // "./notes/a" is not.
        if (first) return bad_segment();
      } else {
        segments.push_back(segment);
      }
      first = false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Compares a whole segment, so "notes2/a" is outside while "notes" alone is a valid target.
  if (segments.empty() || segments.front() != "notes") return outside();
  std::string normalized;
  for (const auto segment : segments) {
    if (!normalized.empty()) normalized += '/';
    normalized.append(segment);
  }
  return normalized;
}

// The title keeps the extension, so "b.txt" stays "b.txt" here and only the note name gains ".md".
Result<std::string> imported_file_title(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !shared::is_valid_utf8(name)) {
    return invalid(fmt::format("imported file path '{}' does not have a valid file name", path.string()));
  }
  return name;
}

std::string markdown_note_name(std::string_view name) {
  // The test is case-sensitive, so "a.md" stays as it is while "a.MD" becomes "a.MD.md". The
  // result therefore ends in lower-case ".md", which target_file_path_with_source_id_suffix
  // insists on.
  if (name.ends_with(".md")) return std::string(name);
  return std::string(name) + ".md";
}

// Puts the source id between stem and extension, which gives each source its own fallback name:
// "notes/a.md" with id X becomes "notes/a-X.md".
Result<std::string> target_file_path_with_source_id_suffix(std::string_view note_path, const shared::SourceId& id) {
  const std::string_view name = file_name_of(note_path);
  if (name.empty() || name == "." || name == ".." || !shared::is_valid_utf8(name)) {
    return invalid(fmt::format("import target path '{}' does not have a valid file name", note_path));
  }
  if (!name.ends_with(".md")) return invalid(fmt::format("import target path '{}' must end with '.md'", note_path));
  const std::string renamed = fmt::format("{}-{}.md", name.substr(0, name.size() - 3), id.as_str());
  const auto slash = note_path.rfind('/');
  if (slash == std::string_view::npos) return renamed;
  const std::string_view parent = note_path.substr(0, slash);
  // A parent that is empty or "." adds nothing, so "./a.md" gives just "a-X.md".
  if (parent.empty() || parent == ".") return renamed;
  return fmt::format("{}/{}", parent, renamed);
}

// Settles conflicts between records only. Files on disk that no record knows are left to
// save_at_resolving_physical_collision, which receives both names.
Result<ImportTargetPaths> resolve_new_import_file_target_path(std::string_view requested, const shared::SourceId& id,
                                                              const DataSourceRepository& data_sources) {
  std::string alternative = QV_TRY(target_file_path_with_source_id_suffix(requested, id));
  const auto owner = QV_TRY(data_sources.find_by_file_path(requested));
  // Another source's record holds the requested path, so both fields carry the suffixed name and
  // the save cannot fall back to the taken one.
  if (owner && owner->source_id != id) return ImportTargetPaths{alternative, alternative};
  return ImportTargetPaths{std::string(requested), std::move(alternative)};
}

// A live record keeps its path without a look-up. A deleted one gets it back only if no other
// source has taken the path in the meantime.
Result<bool> should_reuse_existing_import_file_path(const DataSourceRecord& existing, std::string_view note_path,
                                                    const DataSourceRepository& data_sources) {
  if (existing.is_live()) return true;
  const auto owner = QV_TRY(data_sources.find_by_file_path(note_path));
  return !owner || owner->source_id == existing.source_id;
}

// Returns false, which is not an error, when there is no note or it belongs to someone else. Both
// id and original path must match before anything is deleted, so a note put at an old path by
// other means survives.
Result<bool> delete_imported_file_at_if_matches(const ImportedFileRepository& files, std::string_view note_path,
                                                const shared::SourceId& id, std::string_view original_path) {
  const auto note = QV_TRY(files.find_by_file_path(note_path));
  if (!note || note->id() != id || note->original_path() != original_path) return false;
  QV_TRY(files.delete_at(note_path));
  return true;
}

Result<shared::SourceId> import_file_to_folder_with_pipeline_policy(std::string_view path,
                                                                    const std::optional<std::string>& target_folder,
                                                                    const ImportedFileRepository& files,
                                                                    const DataSourceRepository& data_sources,
                                                                    PipelinePolicy policy) {
  const shared::Timestamp now = shared::system_clock().now();
  const fs::path canonical = QV_TRY(canonical_original_path(path));
  std::optional<std::string> target_path;
  // Without a folder the target stays empty, and the placing step then keeps a known source where
  // it is or lets the repository choose a path for a new one.
  if (target_folder) {
    const std::string folder = QV_TRY(normalize_import_target_folder_path(*target_folder));
    const std::string title = QV_TRY(imported_file_title(canonical));
    target_path = fmt::format("{}/{}", folder, markdown_note_name(title));
  }
  return import_file_at_path_with_original(canonical, target_path, files, data_sources, now, policy);
}

// Expects a path that canonical_original_path has already resolved; the look-up below compares its
// text.
Result<shared::SourceId> import_file_at_path_with_original(const fs::path& canonical,
                                                           const std::optional<std::string>& target_path,
                                                           const ImportedFileRepository& files,
                                                           const DataSourceRepository& data_sources,
                                                           shared::Timestamp now, PipelinePolicy policy) {
  std::string title = QV_TRY(imported_file_title(canonical));
  const std::string text = QV_TRY(read_import_text(canonical));
  // The record key has to be valid UTF-8, so invalid bytes in the path are replaced here, while
  // the read above used the real path.
  const std::string original_path = shared::to_valid_utf8_lossy(canonical.string());
  // The look-up by original path, the file and the row within one hold of the
  // lock: a second import of the same file (a double click) waits, finds the
  // first one's row and takes its id, instead of racing it to the same name.
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  auto existing =
      QV_TRY(data_sources.find_by_original_path_including_deleted(DataSourceType::ImportedFile, original_path));
  // Deleted records are found too, so importing a file again after its note was deleted revives
  // the old id and creation time and does not start a second source.
  const shared::SourceId id = existing ? existing->source_id : shared::SourceId::new_random();
  const shared::Timestamp created_at = existing ? existing->created_at : now;
  const StoredImportedFile note =
      QV_TRY(StoredImportedFile::try_new(id, std::move(title), text, policy, original_path, created_at, now));
  QV_TRY(place_imported_note_and_save_record(note, std::move(existing), target_path, files, data_sources,
                                             "imported file"));
  return id;
}

// Writes the note, saves the record and clears the old path, in that order, so that the old note
// is still there if the save fails. It takes no lock itself; the import above calls it while
// holding the guard.
Result<void> place_imported_note_and_save_record(const StoredImportedFile& note,
                                                 std::optional<DataSourceRecord> existing,
                                                 const std::optional<std::string>& target_path,
                                                 const ImportedFileRepository& files,
                                                 const DataSourceRepository& data_sources,
                                                 std::string_view stale_note_label) {
  const shared::SourceId& id = note.id();
  const std::string& original_path = note.original_path();

  WriteOutcome outcome;
  if (!existing) {
    // Without a target the repository picks the path and reports it back.
    if (!target_path) {
      outcome.written_path = QV_TRY(files.save(note)).file_path;
    } else {
      // The first import at a chosen path has two names to try, the plain one and the one with the
      // id suffix.
      const auto paths = QV_TRY(resolve_new_import_file_target_path(*target_path, id, data_sources));
      outcome.written_path =
          QV_TRY(files.save_at_resolving_physical_collision(note, paths.requested, paths.alternative)).file_path;
    }
  } else {
    if (!existing->file_path) {
      return invalid(fmt::format("imported file '{}' does not have a file_path", existing->source_id.as_str()));
    }
    // Copied, because the record is moved into the merge further down while this path is still
    // needed.
    const std::string existing_path = *existing->file_path;
    const bool reuse = QV_TRY(should_reuse_existing_import_file_path(*existing, existing_path, data_sources));
    // The old path is taken again only while this source's own note is there
    // (or nothing is): after a delete, the user may have put a note of their own there.
    const auto rewrite_in_place = [&]() -> Result<void> {
      // The suffixed name is the fallback if something other than this source's note sits at the
      // old path, so written_path may differ from existing_path afterwards.
      const std::string alternative = QV_TRY(target_file_path_with_source_id_suffix(existing_path, id));
      OwnNoteRewrite rewrite = QV_TRY(files.rewrite_own_note_at(note, existing_path, alternative));
      outcome.written_path = std::move(rewrite.written.file_path);
      outcome.rewrote_existing_path = rewrite.previous_bytes.has_value();
      outcome.previous_bytes = std::move(rewrite.previous_bytes);
      return {};
    };
    // No target means that the caller asked for no particular place, so the note stays at its
    // recorded path if that path may be reused.
    if (!target_path) {
      if (reuse) {
        QV_TRY(rewrite_in_place());
      } else {
        // The recorded path now belongs to another source, so the suffixed name is passed as both
        // first choice and fallback.
        const std::string alternative = QV_TRY(target_file_path_with_source_id_suffix(existing_path, id));
        outcome.written_path =
            QV_TRY(files.save_at_resolving_physical_collision(note, alternative, alternative)).file_path;
      }
    } else if (*target_path == existing_path && reuse) {
      QV_TRY(rewrite_in_place());
    } else {
      // The caller wants another path than the recorded one, or the recorded one may not be
      // reused; the target is resolved as for a new source.
      const auto paths = QV_TRY(resolve_new_import_file_target_path(*target_path, id, data_sources));
      // A note that had to take the suffixed name stays there while the plain name is taken.
      if (paths.alternative == existing_path && QV_TRY(files.file_exists(paths.requested))) {
        QV_TRY(rewrite_in_place());
      } else {
        // If the plain name has become free, a note at "notes/a-X.md" moves back to "notes/a.md"
        // here, and the suffixed one is treated as the old note.
        outcome.written_path =
            QV_TRY(files.save_at_resolving_physical_collision(note, paths.requested, paths.alternative)).file_path;
      }
    }
    // Compared with the path really written, so an in-place rewrite leaves this unset and the
    // cleanup below cannot delete the note just saved.
    if (outcome.written_path != existing_path) outcome.old_note_path = existing_path;
  }

  auto record = merge_imported_file_data_source_record(std::move(existing), note, outcome.written_path);
  // A failed merge takes the same route as a failed save, because the note is already on disk by
  // then and has to be undone in both cases.
  Result<void> saved = record ? data_sources.save(*record) : Result<void>(std::unexpected(record.error()));
  if (!saved) {
    undo_note_write(files, outcome, id, original_path);
    return std::unexpected(std::move(saved).error());
  }

  // Comes after the save, when the record already points to the new path. A failure here is only
  // reported, since the import itself has succeeded; the worst outcome is a leftover note.
  if (outcome.old_note_path) {
    if (auto cleaned = delete_imported_file_at_if_matches(files, *outcome.old_note_path, id, original_path); !cleaned) {
      shared::report("stale {} cleanup failed: {}", stale_note_label, cleaned.error().display());
    }
  }
  return {};
}

}  // namespace qv::ingest
