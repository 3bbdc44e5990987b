/*
 * Imports a directory tree as notes, one file at a time. The directory is resolved and walked
 * first, its regular files and links are merged into one sorted list, and each entry is then
 * either left out with a reason or given a target path and handed to the single-file import.
 * Problems with the directory itself end the call before a note is written. Later, a validation
 * error costs only the file concerned, while another kind of error ends the loop and leaves the
 * notes written so far in place.
 */
#include "ingest/application/import_directory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "ingest/application/import_file.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/write_limits.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::ingest {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

namespace {

using shared::invalid;

using shared::broken;

// Carries links and regular files in one list, so that both can be sorted and reported in a single
// order.
struct WalkedFile {
  fs::path path;
  bool symbolic_link = false;
};

// Looks only at the part below the imported directory, since that part is what becomes folder and
// note names.
bool has_control_character_in_path(const fs::path& relative) {
  for (const auto& component : relative) {
    if (shared::contains_control_character(component.string())) return true;
  }
  return false;
}

// Why the file cannot become a note, told before anything is written; none when
// the import may go ahead.
std::optional<SkippedImportReason> reason_to_leave_out(const WalkedFile& file, const fs::path& relative) {
  // The order matters: a link is ruled out before the read below, which would otherwise open what
  // it points to, and an unsupported extension is ruled out without reading the file.
  if (file.symbolic_link) return SkippedImportReason::SymbolicLink;
  if (!is_supported_import_file_extension(file.path)) return SkippedImportReason::UnsupportedExtension;
  // Such a name cannot be a note's path; the text of the file does not matter.
  if (has_control_character_in_path(relative)) return SkippedImportReason::ControlCharacterInName;
  // This read only serves the checks; the import reads the file again for the note's text.
  auto bytes = shared::read_file_bytes(file.path);
  if (!bytes) {
    // The reader has a limit of its own and reports it as an error. A file that passes it is still
    // measured against the note body limit below, and both cases give the same reason.
    if (bytes.error() == shared::make_error_code(shared::FileReadError::TooLarge)) {
      return SkippedImportReason::TooLarge;
    }
    // Any other read failure is the import's to report, with its message.
    return std::nullopt;
  }
  if (bytes->size() > shared::kNoteBodyByteLimit) return SkippedImportReason::TooLarge;
  // Encoding comes before the white space test, so that the trimming works on valid UTF-8.
  if (!shared::is_valid_utf8(*bytes)) return SkippedImportReason::NotText;
  if (shared::trim_white_space(*bytes).empty()) return SkippedImportReason::Empty;
  return std::nullopt;
}

}  // namespace

std::string_view skipped_import_reason_text(SkippedImportReason reason) noexcept {
  switch (reason) {
    case SkippedImportReason::Empty:
      return "empty";
    case SkippedImportReason::NotText:
      return "not_text";
    case SkippedImportReason::UnsupportedExtension:
      return "unsupported_extension";
    case SkippedImportReason::ControlCharacterInName:
      return "control_character";
    case SkippedImportReason::TooLarge:
      return "too_large";
    case SkippedImportReason::SymbolicLink:
      return "symbolic_link";
    case SkippedImportReason::Refused:
      return "refused";
  }
  // Reached only by a value that is none of the enumerators. Without a default case, a compiler
  // can warn when a new reason lacks its text.
  return "refused";
}

// Comparing whole components keeps a folder's files together. As plain strings "x.md" would sort
// before "x/y.md", because '.' is 0x2E and '/' is 0x2F; by component, "x" is a prefix of "x.md"
// and so comes first.
bool path_component_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// Appends to both vectors, so the recursion shares them, and after an error they may hold a
// partial result. The order within a directory is whatever the iterator gives, which is why the
// caller sorts.
Result<void> collect_directory_files(const fs::path& directory, std::vector<fs::path>& files,
                                     std::vector<fs::path>& links) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) {
    return broken(
        fmt::format("failed to read import directory '{}': {}", directory.string(), shared::system_error_text(error)));
  }
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    const fs::path entry = entries->path();
    // Asks about the entry itself and not about a link's target. Following links could leave the
    // tree or run in a circle.
    const fs::file_status status = fs::symlink_status(entry, error);
    if (error) {
      return broken(fmt::format("failed to inspect import directory entry '{}': {}", entry.string(),
                                shared::system_error_text(error)));
    }
    if (fs::is_symlink(status)) {
      links.push_back(entry);
    } else if (fs::is_directory(status)) {
      QV_TRY(collect_directory_files(entry, files, links));
    } else if (fs::is_regular_file(status)) {
      // Entries of other kinds, such as sockets and pipes, land in neither list and are not
      // reported as skipped.
      files.push_back(entry);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends as if it were
  // complete; this check tells the two apart.
  if (error) {
    return broken(fmt::format("failed to inspect import directory entry '{}': {}", directory.string(),
                              shared::system_error_text(error)));
  }
  return {};
}

// With no target folder, directory name "docs" and relative path "a/b.txt", the result is
// "notes/docs/a/b.txt.md"; a file "c.md" at the top gives "notes/docs/c.md". The folder and
// directory name are used as given, so the caller has to validate them.
Result<std::string> build_directory_import_target_path(const std::optional<std::string>& target_folder,
                                                       std::string_view directory_name, const fs::path& relative_path) {
  std::string target = target_folder ? *target_folder : std::string("notes");
  target += '/';
  target.append(directory_name);
  std::vector<std::string> components;
  for (const auto& component : relative_path) {
    const std::string text = component.string();
    // An absolute path yields its root as a component and a trailing slash yields an empty one, so
    // these tests also refuse both.
    if (text.empty() || text == "." || text == ".." || component.has_root_directory()) {
      return invalid(
          fmt::format("directory import path '{}' contains unsupported path components", relative_path.string()));
    }
    if (!shared::is_valid_utf8(text)) {
      return invalid(fmt::format("directory import path '{}' is not valid utf-8",
                                 shared::to_valid_utf8_lossy(relative_path.string())));
    }
    components.push_back(text);
  }
  // An empty relative path has no components, and back() below needs one.
  if (components.empty()) {
    return invalid(
        fmt::format("directory import path '{}' contains unsupported path components", relative_path.string()));
  }
  // Only the last component names a note; folder names stay unchanged.
  components.back() = markdown_note_name(components.back());
  for (const auto& component : components) {
    target += '/';
    target += component;
  }
  return target;
}

Result<DirectoryImportOutcome> import_directory_to_folder_with_pipeline_policy(
    std::string_view path, const std::optional<std::string>& target_folder, const ImportedFileRepository& files,
    const DataSourceRepository& data_sources, PipelinePolicy policy) {
  // Read once, so that all notes of one import carry the same time.
  const shared::Timestamp now = shared::system_clock().now();
  const fs::path expanded = QV_TRY(expand_home_path(path));
  std::error_code error;
  const fs::file_status status = fs::status(expanded, error);
  if (error || !fs::exists(status)) {
    // A missing directory can show up as an error code or as a status without one; both get the
    // same message.
    if (!error || error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
      return invalid(fmt::format("import directory '{}' does not exist", expanded.string()));
    }
    return invalid(fmt::format("import directory '{}' could not be inspected: {}", expanded.string(),
                               shared::system_error_text(error)));
  }
  if (!fs::is_directory(status)) return invalid(fmt::format("import path '{}' is not a directory", expanded.string()));
  // The note folder is named after the resolved path: "/x/docs/" has an empty file name, while its
  // canonical form "/x/docs" gives "docs".
  const fs::path canonical = fs::canonical(expanded, error);
  if (error) {
    return invalid(fmt::format("import directory '{}' could not be resolved: {}", expanded.string(),
                               shared::system_error_text(error)));
  }
  std::optional<std::string> folder;
  if (target_folder) folder = QV_TRY(normalize_import_target_folder_path(*target_folder));
  const std::string directory_name = canonical.filename().string();
  // The file system root has no file name and is refused here.
  if (directory_name.empty() || !shared::is_valid_utf8(directory_name)) {
    return invalid(fmt::format("import directory '{}' does not have a valid name", canonical.string()));
  }

  std::vector<fs::path> regular_files;
  std::vector<fs::path> links;
  QV_TRY(collect_directory_files(canonical, regular_files, links));
  // Links do not count, so a directory that holds nothing but links to notes is refused.
  const bool any_supported = std::any_of(regular_files.begin(), regular_files.end(),
                                         [](const fs::path& file) { return is_supported_import_file_extension(file); });
  if (!any_supported) {
    return invalid(fmt::format("import directory '{}' does not contain supported UTF-8 text files ({})",
                               canonical.string(), kSupportedImportExtensions));
  }
  std::vector<WalkedFile> walked;
  walked.reserve(regular_files.size() + links.size());
  for (auto& file : regular_files) walked.push_back({std::move(file), false});
  for (auto& link : links) walked.push_back({std::move(link), true});
  std::sort(walked.begin(), walked.end(),
            [](const WalkedFile& a, const WalkedFile& b) { return path_component_less(a.path, b.path); });

  DirectoryImportOutcome outcome;
  outcome.imported_source_ids.reserve(walked.size());
  for (const auto& file : walked) {
    const fs::path relative = file.path.lexically_relative(canonical);
    // The empty test must come first, since an empty path has no first component to look at.
    if (relative.empty() || *relative.begin() == "..") {
      return broken(
          fmt::format("failed to derive import path relative to '{}': {}", canonical.string(), "prefix not found"));
    }
    const auto leave_out = [&](SkippedImportReason reason, std::optional<DomainError> error = std::nullopt) {
      outcome.skipped_files.push_back(
          {shared::to_valid_utf8_lossy(relative.generic_string()), reason, std::move(error)});
    };
    if (const auto reason = reason_to_leave_out(file, relative)) {
      leave_out(*reason);
      continue;
    }
    // A refusal of this one file (its name, its text, a taken target) leaves
    // it out; a failure of the workspace or the database stops the import.
    auto id = [&]() -> Result<shared::SourceId> {
      // Inside this lambda QV_TRY returns into `id` and not out of the whole import, so the code
      // below can judge the error.
      const std::string target_path = QV_TRY(build_directory_import_target_path(folder, directory_name, relative));
      const std::string file_text = file.path.string();
      if (!shared::is_valid_utf8(file_text)) {
        return invalid(
            fmt::format("directory import path '{}' is not valid utf-8", shared::to_valid_utf8_lossy(file_text)));
      }
      // The file is resolved and checked again here, so one that vanished after the walk is
      // refused like any other missing import file.
      const fs::path original = QV_TRY(canonical_original_path(file_text));
      return import_file_at_path_with_original(original, target_path, files, data_sources, now, policy);
    }();
    if (!id) {
      // The kind of error alone decides between going on and stopping.
      if (!id.error().is_validation()) return std::unexpected(std::move(id).error());
      leave_out(SkippedImportReason::Refused, std::move(id).error());
      continue;
    }
    outcome.imported_source_ids.push_back(std::move(*id));
  }
  return outcome;
}

}  // namespace qv::ingest
