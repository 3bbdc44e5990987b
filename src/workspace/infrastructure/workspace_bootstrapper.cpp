/*
 * Sets up the folders and starter files of a workspace and fills in only what is missing, so it
 * can run again on an existing one. bootstrap makes the directories, then hands a table of starter
 * files to write_missing, which leaves a present target alone, copies an accepted legacy file or
 * writes the default content. What the run makes is noted in one MadeSoFar, whose destructor takes
 * it away again unless keep was called, so each early return also undoes the work before it.
 */
#include "workspace/infrastructure/workspace_bootstrapper.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <vector>

#include "shared/infrastructure/contained_paths.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "workspace/domain/workspace_registry.hpp"
#include "workspace/domain/workspace_schema_template.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::workspace {

using shared::FilePresence;
using shared::probe_file;
using shared::read_file_bytes;
using shared::system_error_text;

const std::string_view kWorkspaceGitignore =
    "# OS / editor noise\n"
    ".DS_Store\n"
    "*.swp\n"
    "*.swo\n"
    "*~\n"
    ".tmp/\n"
    "*.tmp\n"
    "\n"
    "# Runtime logs / volatile app state\n"
    ".system/logs/\n"
    ".system/git-sync-status.json\n"
    ".system/startup-reconciliation-state.json\n"
    "\n"
    "# Large local model binaries\n"
    ".system/models/\n"
    "\n"
    "# Live SQLite database files\n"
    ".system/quorvellin.db\n"
    ".system/quorvellin.db-wal\n"
    ".system/quorvellin.db-shm\n"
    ".system/quorvellin.db-journal\n";

namespace {

// One starter file: where it goes, the message for a file that cannot be
// inspected, an optional legacy file to take over, and the content otherwise.
// `legacy_refusal` says why the legacy file's content must not be taken over
// (nothing when it may).
struct StarterFile {
  std::filesystem::path target;
  // A format string that takes the path first and the error text second.
  std::string_view unreadable_message;
  std::filesystem::path legacy;
  std::string_view legacy_unreadable_message;
  // Called only when the default is really written, so the schema's locale is not looked up for a
  // workspace that has its schema.
  std::function<std::string()> default_content;
  std::function<std::optional<std::string>(std::string_view)> legacy_refusal;
};

// What a bootstrap made, so that a failed one takes it away again and leaves
// the folder as it found it.
class MadeSoFar {
 public:
  ~MadeSoFar() {
    if (kept_) return;
    // Files go first, then directories in reverse order of making, so that .system/logs is gone
    // before rmdir reaches .system.
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) ::unlink(it->c_str());
    // Only directories that are still empty go; rmdir refuses any other.
    for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) ::rmdir(it->c_str());
  }
  // Creates the directory and every missing parent, remembering each one made.
  shared::Result<void> directory(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> missing;
    // The missing levels must be listed before anything is made, as afterwards new and old
    // directories look alike. With only "/a" there, "/a/b/c" gives "/a/b/c", "/a/b".
    for (std::filesystem::path at = path; !at.empty() && !shared::entry_exists(at); at = at.parent_path()) {
      missing.push_back(at);
      if (at == at.parent_path()) break;
    }
    std::error_code error;
    std::filesystem::create_directories(path, error);
    // Runs even when create_directories failed, because it may have made some of the parents
    // first; the check leaves out those it did not reach. Outermost come first, which the
    // destructor relies on.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (shared::is_existing_directory(*it)) directories_.push_back(*it);
    }
    if (error) {
      return shared::broken(
          fmt::format("failed to create workspace directory {}: {}", display_path(path), system_error_text(error)));
    }
    return {};
  }
  // Only for files this run has written, since the destructor unlinks every path given here.
  void file(const std::filesystem::path& path) { files_.push_back(path); }
  void keep() { kept_ = true; }

 private:
  std::vector<std::filesystem::path> directories_;
  std::vector<std::filesystem::path> files_;
  bool kept_ = false;
};

shared::Result<void> write_missing(const AtomicWriter& writer, const StarterFile& file, BootstrapReport& report,
                                   MadeSoFar& made) {
  const auto presence = probe_file(file.target);
  if (!presence) {
    // fmt::runtime is needed because the format string comes from the table; it is therefore not
    // checked at compile time, and a placeholder beyond the two arguments would throw.
    return shared::broken(fmt::format(fmt::runtime(file.unreadable_message), display_path(file.target),
                                      system_error_text(presence.error())));
  }
  // A file that was there before is not noted in made, so undoing a failed run cannot delete it.
  if (*presence == FilePresence::Present) return {};
  if (!file.legacy.empty()) {
    auto legacy_failure = [&](const std::error_code& error) {
      return shared::broken(fmt::format(fmt::runtime(file.legacy_unreadable_message), display_path(file.legacy),
                                        system_error_text(error)));
    };
    const auto legacy_presence = probe_file(file.legacy);
    if (!legacy_presence) return legacy_failure(legacy_presence.error());
    if (*legacy_presence == FilePresence::Present) {
      const auto bytes = read_file_bytes(file.legacy);
      if (!bytes) return legacy_failure(bytes.error());
      // Without a refusal function, as for the schema, the legacy content is taken as it is.
      const auto refusal = file.legacy_refusal ? file.legacy_refusal(*bytes) : std::nullopt;
      if (!refusal) {
        // The bytes are copied and the legacy file stays, so undoing the run loses nothing of it.
        QV_TRY(writer.write_bytes(file.target, *bytes));
        made.file(file.target);
        return {};
      }
      // A refusal is no failure: it leaves a notice and goes on to the default content below.
      report.notices.push_back(
          fmt::format("{} was left in place and not used: {}", display_path(file.legacy), *refusal));
    }
  }
  QV_TRY(writer.write_bytes(file.target, file.default_content()));
  made.file(file.target);
  return {};
}

}  // namespace

shared::Result<BootstrapReport> StdWorkspaceBootstrapper::bootstrap(const WorkspaceLayout& layout) const {
  MadeSoFar made;
  for (const auto& directory : {layout.root(), layout.notes_dir(), layout.wiki_dir(), layout.wiki_archive_dir(),
                                layout.system_dir(), layout.logs_dir()}) {
    QV_TRY(made.directory(directory));
  }
  const StdAtomicFileWriter writer;
  // An older version's settings are taken over only when they load as ours.
  auto settings_refusal = [&](std::string_view text) -> std::optional<std::string> {
    if (!legacy_settings_) return std::string("the settings it holds could not be checked");
    auto checked = legacy_settings_->check(text, layout);
    // Only the verdict counts; the file is later copied byte for byte, not rewritten from what the
    // check returned.
    if (checked) return std::nullopt;
    return "it does not hold settings of this program (" + checked.error().display() + ")";
  };
  // An empty legacy path, as for the .gitignore, makes write_missing go straight to the default
  // content.
  const StarterFile files[] = {
      {layout.settings_file(), "failed to read settings config {}: {}", layout.legacy_settings_file(),
       "failed to read legacy settings config {}: {}", [] { return std::string("version: 1\n"); }, settings_refusal},
      {layout.gitignore_file(),
       "failed to read workspace gitignore {}: {}",
       {},
       {},
       [] { return std::string(kWorkspaceGitignore); },
       {}},
      {layout.schema_file(),
       "failed to read workspace schema {}: {}",
       layout.legacy_schema_file(),
       "failed to read legacy schema file {}: {}",
       [] { return select_schema_template_for_locale(current_environment_locale().value_or("")); },
       {}},
  };
  BootstrapReport report;
  for (const auto& file : files) QV_TRY(write_missing(writer, file, report, made));
  // Reached only when every directory and file is in place; a return before this line lets made
  // undo the run.
  made.keep();
  return report;
}

}  // namespace qv::workspace
