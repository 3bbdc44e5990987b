/*
 * Moves a concept's wiki page into the archive directory and later deletes the archived copy. Both
 * operations take the mutation lock, make sure the directory exists and then decide from the files
 * found on disk, so a repeated call completes or confirms what an interrupted one began.
 */
#include "workspace/infrastructure/fs_archive_file_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::workspace {

using shared::read_file_bytes;
using shared::system_error_text;

namespace fs = std::filesystem;

namespace {

// Whether something can be read at the path, symbolic links followed. A dangling
// link holds no page: the rename replaces the link itself, and a dangling link
// where the page was means there is nothing left to archive.
bool entry_exists(const fs::path& path) {
  struct stat info{};
  // Every failure of stat counts as absent, not only a missing file.
  return ::stat(path.c_str(), &info) == 0;
}

std::string file_name_for(const shared::ConceptId& id) {
  return id.as_str() + ".md";
}

}  // namespace

fs::path FsArchiveFileStore::wiki_path_for(const shared::ConceptId& id) const {
  return workspace_root_ / "wiki" / file_name_for(id);
}

fs::path FsArchiveFileStore::archive_path_for(const shared::ConceptId& id) const {
  return archive_dir() / file_name_for(id);
}

shared::Result<void> FsArchiveFileStore::ensure_archive_directory() const {
  std::error_code error;
  // A directory that is already there sets no error; the return value is ignored because it is
  // false in that case too.
  fs::create_directories(archive_dir(), error);
  if (error) {
    return shared::broken(fmt::format("failed to create wiki archive directory {}: {}", archive_dir().string(),
                                      system_error_text(error)));
  }
  return {};
}

shared::Result<void> FsArchiveFileStore::archive(const shared::ConceptId& id) const {
  // Held until the function returns, so the existence checks and the rename or unlink that relies
  // on them are one step for others taking this lock.
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  return [&]() -> shared::Result<void> {
    QV_TRY(ensure_archive_directory());
    const fs::path source = wiki_path_for(id);
    const fs::path archived = archive_path_for(id);
    // rename silently replaces an existing destination, so a copy already archived has to be ruled
    // out first.
    if (!entry_exists(archived)) {
      // A page missing from both places ends here as an error.
      if (std::rename(source.c_str(), archived.c_str()) != 0) {
        // Saved at once, since building the message may change errno.
        const int code = errno;
        return shared::broken(fmt::format("failed to archive concept wiki {} to {}: {}", source.string(),
                                          archived.string(), system_error_text(code)));
      }
      return {};
    }
    // The archived copy exists: either an earlier run got this far, or another
    // page was archived under the same id.
    if (!entry_exists(source)) return {};
    // The source is removed only when the archive holds the same bytes; otherwise both files stay
    // and the caller gets a validation error.
    if (!QV_TRY(files_have_same_content(source, archived))) {
      return std::unexpected(shared::DomainError::validation(
          fmt::format("wiki archive destination already exists for concept '{}'", id.as_str())));
    }
    if (::unlink(source.c_str()) != 0) {
      const int code = errno;
      return shared::broken(fmt::format("failed to remove already archived source wiki {}: {}", source.string(),
                                        system_error_text(code)));
    }
    return {};
  }();
}

shared::Result<void> FsArchiveFileStore::purge(const shared::ConceptId& id) const {
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  return [&]() -> shared::Result<void> {
    QV_TRY(ensure_archive_directory());
    const fs::path archived = archive_path_for(id);
    // A copy that is already gone counts as purged, which lets the call be repeated.
    if (::unlink(archived.c_str()) != 0 && errno != ENOENT) {
      const int code = errno;
      return shared::broken(
          fmt::format("failed to purge archived concept wiki {}: {}", archived.string(), system_error_text(code)));
    }
    return {};
  }();
}

// A read failure is an error rather than false, which archive would report as a different page
// under the same id. Symbolic links are refused on both sides, although entry_exists follows them.
shared::Result<bool> files_have_same_content(const fs::path& source_path, const fs::path& archived_path) {
  auto source = read_file_bytes(source_path, shared::SymlinkPolicy::Refuse);
  if (!source) {
    return shared::broken(fmt::format("failed to read source wiki {} for archive idempotency check: {}",
                                      source_path.string(), system_error_text(source.error())));
  }
  auto archived = read_file_bytes(archived_path, shared::SymlinkPolicy::Refuse);
  if (!archived) {
    return shared::broken(fmt::format("failed to read archived wiki {} for archive idempotency check: {}",
                                      archived_path.string(), system_error_text(archived.error())));
  }
  return *source == *archived;
}

}  // namespace qv::workspace
