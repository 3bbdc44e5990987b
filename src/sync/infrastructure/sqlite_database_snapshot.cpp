/*
 * Replaces the snapshot file by a new copy that SQLite writes from the live database. The steps
 * depend on their order: the target folder has to exist and the old copy has to be gone before the
 * new one is made. A step that fails ends the refresh, and its error says which step it was.
 */
#include "sync/infrastructure/sqlite_database_snapshot.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "shared/infrastructure/file_access.hpp"
#include "shared/infrastructure/sqlite.hpp"
#include "sync/infrastructure/git_sync_status_file.hpp"

namespace qv::sync {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

namespace {

// A path whose status cannot be read counts as absent, like a missing one. The status follows
// links, so a link to nothing is absent too.
bool snapshot_path_exists(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  return !error && fs::exists(status);
}

}  // namespace

fs::path git_sync_snapshot_file(const fs::path& workspace_root) {
  return git_sync_workspace_layout(workspace_root).git_sync_snapshot_file();
}

Result<void> prepare_sqlite_snapshot(const workspace::WorkspaceLayout& layout) {
  const auto database = layout.database_file();
  if (!snapshot_path_exists(database)) return {};
  const auto snapshot = layout.git_sync_snapshot_file();
  std::error_code error;
  fs::create_directories(snapshot.parent_path(), error);
  if (error) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to create git sync snapshot directory {}: {}",
                                                snapshot.parent_path().string(), shared::system_error_text(error))));
  }
  // VACUUM INTO refuses a target file that already has content, so the previous copy has to go
  // first.
  if (snapshot_path_exists(snapshot)) {
    fs::remove(snapshot, error);
    if (error) {
      return std::unexpected(DomainError::infrastructure(fmt::format(
          "failed to replace sqlite git sync snapshot {}: {}", snapshot.string(), shared::system_error_text(error))));
    }
  }
  namespace sqlite = shared::sqlite;
  auto connection =
      QV_TRY(sqlite::with_context(sqlite::Connection::open(database, sqlite::Connection::default_open_flags()),
                                  "failed to open sqlite database for git sync snapshot {}", database.string()));
  // While another connection holds a lock, SQLite keeps retrying for up to 5000 milliseconds
  // before it reports the database as busy.
  QV_TRY(
      sqlite::with_context(connection.set_busy_timeout(5000), "failed to configure sqlite git sync snapshot timeout"));
  // Prepare, bind and execute share one result here, so a single context message covers a failure
  // in any of the three.
  auto vacuum = [&]() -> sqlite::SqlResult<void> {
    auto statement = connection.prepare("VACUUM INTO ?1");
    if (!statement) return std::unexpected(std::move(statement).error());
    if (auto bound = statement->bind(1, snapshot.string()); !bound) return bound;
    if (auto done = statement->execute(); !done) return std::unexpected(std::move(done).error());
    return {};
  };
  QV_TRY(sqlite::with_context(vacuum(), "failed to create sqlite git sync snapshot {}", snapshot.string()));
  return {};
}

}  // namespace qv::sync
