/*
 * Turns a maintenance event into one line of JSON and appends it to the log file. The append first
 * makes sure that the logs directory is a real directory, then serializes the event, opens the
 * file, checks its type through the descriptor and writes until the whole line is out.
 * Serialization comes before the open, so an event that cannot be written as JSON leaves the file
 * untouched. Each failing stage returns an infrastructure error with its own wording.
 */
#include "maintenance/infrastructure/maintenance_log_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qv::maintenance {

namespace {

// Uses ordered_json because it keeps insertion order, while plain nlohmann::json would sort the
// keys. The order of these assignments is therefore the order in the log line.
nlohmann::ordered_json summary_json(const KnowledgeMaintenanceSummary& summary) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["duplicatesDetected"] = summary.duplicates_detected;
  json["dismissed"] = summary.dismissed;
  json["mergesApplied"] = summary.merges_applied;
  json["aliasesResolved"] = summary.aliases_resolved;
  json["relationshipsRetyped"] = summary.relationships_retyped;
  json["relationshipsRemoved"] = summary.relationships_removed;
  json["levelsChanged"] = summary.levels_changed;
  json["thinConceptsDetected"] = summary.thin_concepts_detected;
  json["exampleFoldCandidates"] = summary.example_fold_candidates;
  json["parentSuggestions"] = summary.parent_suggestions;
  json["themeSynthesisCandidates"] = summary.theme_synthesis_candidates;
  json["themesSynthesized"] = summary.themes_synthesized;
  json["themeRelationshipsCreated"] = summary.theme_relationships_created;
  json["archivesPurged"] = summary.archives_purged;
  nlohmann::ordered_json errors = nlohmann::ordered_json::array();
  // An error is logged by its step name alone. With no errors the key still appears, as an empty
  // array.
  for (const auto& error : summary.errors) errors.push_back({{"step", std::string(error.step)}});
  json["errors"] = std::move(errors);
  return json;
}

shared::DomainError directory_error(std::string_view detail) {
  return shared::DomainError::infrastructure(
      fmt::format("failed to create knowledge maintenance logs directory: {}", detail));
}

std::string os_error_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

}  // namespace

shared::Result<std::string> serialize_maintenance_event(const KnowledgeMaintenanceEvent& event) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["event"] = std::string(event.event);
  json["runId"] = event.run_id;
  json["scope"] = event.scope;
  json["startedAt"] = event.started_at.to_string();
  if (event.finished_at) json["finishedAt"] = event.finished_at->to_string();
  if (event.summary) json["summary"] = summary_json(*event.summary);
  // dump() without an indent gives compact text and escapes line breaks inside strings, so an
  // event cannot spread over two lines of the log.
  try {
    return json.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("failed to serialize knowledge maintenance event: {}", error.what())));
  }
}

shared::Result<void> FsKnowledgeMaintenanceEventStore::append(const KnowledgeMaintenanceEvent& event) {
  // A link in place of the directory would move the log anywhere; refuse it
  // before creating anything through it.
  std::error_code status_error;
  // symlink_status looks at the link itself instead of its target. A missing directory is not a
  // symbolic link either, so it passes on to the creation below, and status_error need not be
  // read.
  const auto status = std::filesystem::symlink_status(logs_directory_, status_error);
  if (std::filesystem::is_symlink(status)) {
    return std::unexpected(directory_error(fmt::format("'{}' is a symbolic link", logs_directory_.string())));
  }
  std::error_code create_error;
  std::filesystem::create_directories(logs_directory_, create_error);
  if (create_error) return std::unexpected(directory_error(create_error.message()));
  // Looks again after the creation, still without following a link, so that a link or another kind
  // of file that appeared since the first check is refused too.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(logs_directory_, status_error))) {
    return std::unexpected(directory_error(fmt::format("'{}' is not a directory", logs_directory_.string())));
  }

  // The newline is joined to the record here so that both go out from the same buffer. An early
  // return at this point has no descriptor to close.
  const std::string line = QV_TRY(serialize_maintenance_event(event)) + "\n";
  const std::filesystem::path file = logs_directory_ / kMaintenanceLogFileName;
  // Only a regular file is the log: a FIFO or a device put in its place must
  // not hold the run (and every settings save behind it) for ever, so the open
  // does not wait and the type is checked before the first write.
  const int descriptor =
      ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  // With these flags a symbolic link at the file's own name fails with ELOOP, and a FIFO that has
  // no reader fails with ENXIO instead of blocking.
  if (descriptor < 0) {
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("failed to open knowledge maintenance event log: {}", os_error_text(errno))));
  }
  struct stat file_status{};
  // Asks the open descriptor rather than the path, so the type checked belongs to the very file
  // that is written below. No object owns the descriptor, so this exit has to close it by hand.
  if (::fstat(descriptor, &file_status) != 0 || !S_ISREG(file_status.st_mode)) {
    ::close(descriptor);
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("failed to open knowledge maintenance event log: '{}' is not a regular file", file.string())));
  }
  std::size_t written = 0;
  int write_errno = 0;
  // write may take fewer bytes than offered. For a line of 300 bytes where the first call takes
  // 120, the next one starts at offset 120 with 180 left. An interrupted call wrote nothing and is
  // repeated.
  while (written < line.size()) {
    const ssize_t count = ::write(descriptor, line.data() + written, line.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      // Kept at once, because the close that follows may overwrite errno.
      write_errno = errno;
      break;
    }
    written += static_cast<std::size_t>(count);
  }
  const int close_result = ::close(descriptor);
  // Some file systems report a failed write only at close, so that result counts as well, but an
  // earlier write error takes precedence. EINTR is not treated as a failure, and the close is not
  // repeated: on Linux the descriptor is already released.
  if (write_errno == 0 && close_result != 0 && errno != EINTR) write_errno = errno;
  if (write_errno != 0) {
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("failed to write knowledge maintenance event: {}", os_error_text(write_errno))));
  }
  return {};
}

}  // namespace qv::maintenance
