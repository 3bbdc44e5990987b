/*
 * Turns a sync status into JSON text and back, and keeps it in one file under the workspace root.
 * Writing goes from snapshot to ordered JSON to text and then through the atomic writer; reading
 * loads the bytes, parses them and checks each field before a snapshot is returned. Both
 * directions spell out the same key names, so a key changed on one side must change on the other.
 * Failures come back as infrastructure errors that say which step failed.
 */
#include "sync/infrastructure/git_sync_status_file.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "shared/infrastructure/file_access.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::sync {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

namespace {

// An empty optional becomes an explicit null, so the key stays in the document.
nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Stops at the first field that does not fit and returns its message, never a half-filled status.
// Keys it does not look up are ignored.
std::expected<GitSyncStatusSnapshot, std::string> status_from_json(const nlohmann::json& document) {
  if (!document.is_object()) return std::unexpected("the status is not a JSON object");
  GitSyncStatusSnapshot status;
  // Returns the problem, or nullopt when the field was stored; `"running": 1` gives "`running`
  // must be a boolean", since numbers are not converted.
  const auto required_bool = [&](const char* key, bool& into) -> std::optional<std::string> {
    const auto found = document.find(key);
    if (found == document.end()) return fmt::format("missing field `{}`", key);
    if (!found->is_boolean()) return fmt::format("`{}` must be a boolean", key);
    into = found->get<bool>();
    return std::nullopt;
  };
  // A missing key and a null both leave the target empty without a problem, so only a value of
  // another type is refused.
  const auto optional_text = [&](const char* key, std::optional<std::string>& into) -> std::optional<std::string> {
    const auto found = document.find(key);
    if (found == document.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) return fmt::format("`{}` must be a string or null", key);
    into = found->get<std::string>();
    return std::nullopt;
  };
  // The pairs hold pointers into the local status, so the helper fills its fields directly.
  for (const auto& [key, into] : {std::pair{"enabled", &status.enabled}, std::pair{"running", &status.running},
                                  std::pair{"pending", &status.pending}}) {
    if (auto problem = required_bool(key, *into)) return std::unexpected(std::move(*problem));
  }
  const auto branch = document.find("branch");
  if (branch == document.end()) return std::unexpected("missing field `branch`");
  if (!branch->is_string()) return std::unexpected("`branch` must be a string");
  status.branch = branch->get<std::string>();
  for (const auto& [key, into] :
       {std::pair{"remoteUrl", &status.remote_url}, std::pair{"lastSuccessAt", &status.last_success_at},
        std::pair{"lastAttemptAt", &status.last_attempt_at}, std::pair{"lastError", &status.last_error},
        std::pair{"lastCommitHash", &status.last_commit_hash}}) {
    if (auto problem = optional_text(key, *into)) return std::unexpected(std::move(*problem));
  }
  // The trigger is read as text first because the snapshot holds a parsed value. Unknown text such
  // as "hourly" rejects the whole status, while a missing or null trigger is accepted.
  std::optional<std::string> trigger;
  if (auto problem = optional_text("lastTrigger", trigger)) return std::unexpected(std::move(*problem));
  if (trigger) {
    status.last_trigger = parse_git_sync_trigger(*trigger);
    if (!status.last_trigger) {
      return std::unexpected(
          fmt::format("unknown variant `{}`, expected one of `dream-completed`, `save-idle`, `manual`", *trigger));
    }
  }
  return status;
}

}  // namespace

workspace::WorkspaceLayout git_sync_workspace_layout(const fs::path& workspace_root) {
  // Only an empty root is refused, and "." names the same files.
  auto layout = workspace::WorkspaceLayout::create(workspace_root.empty() ? fs::path(".") : workspace_root);
  return std::move(*layout);
}

fs::path git_sync_status_file(const fs::path& workspace_root) {
  return git_sync_workspace_layout(workspace_root).git_sync_status_file();
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// keys in the file.
nlohmann::ordered_json git_sync_status_json(const GitSyncStatusSnapshot& snapshot) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["enabled"] = snapshot.enabled;
  document["running"] = snapshot.running;
  document["pending"] = snapshot.pending;
  document["remoteUrl"] = optional_json(snapshot.remote_url);
  document["branch"] = snapshot.branch;
  document["lastSuccessAt"] = optional_json(snapshot.last_success_at);
  document["lastAttemptAt"] = optional_json(snapshot.last_attempt_at);
  document["lastError"] = optional_json(snapshot.last_error);
  document["lastTrigger"] = snapshot.last_trigger
                                ? nlohmann::ordered_json(git_sync_trigger_text(*snapshot.last_trigger))
                                : nlohmann::ordered_json(nullptr);
  document["lastCommitHash"] = optional_json(snapshot.last_commit_hash);
  return document;
}

std::string git_sync_status_text(const GitSyncStatusSnapshot& snapshot) {
  return git_sync_status_json(snapshot).dump(2);
}

Result<GitSyncStatusSnapshot> read_git_sync_status(const fs::path& workspace_root) {
  const auto path = git_sync_status_file(workspace_root);
  auto bytes = shared::read_file_bytes(path);
  if (!bytes) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to read git sync status {}: {}", path.string(), shared::system_error_text(bytes.error()))));
  }
  auto document = shared::parse_json(*bytes);
  // Malformed JSON and a wrong field both end up as a plain string in the same error, so one check
  // below covers the two cases.
  auto status = document ? status_from_json(*document) : std::unexpected(std::move(document).error());
  if (!status) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to parse git sync status {}: {}", path.string(), status.error())));
  }
  return std::move(*status);
}

// Creates the directory, builds the whole text and only then calls the writer, so a failure in the
// first two steps leaves an existing status file as it was.
Result<void> persist_status(const workspace::AtomicWriter& writer, const fs::path& workspace_root,
                            const GitSyncStatusSnapshot& snapshot) {
  const auto path = git_sync_status_file(workspace_root);
  std::error_code error;
  // An existing directory is not an error here, so this can run before every write.
  fs::create_directories(path.parent_path(), error);
  if (error) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to create git sync status directory {}: {}",
                                                path.parent_path().string(), shared::system_error_text(error))));
  }
  std::string text;
  // The JSON library throws when a string is not valid UTF-8; catching it here keeps failures in
  // the returned result.
  try {
    text = git_sync_status_text(snapshot);
  } catch (const nlohmann::json::exception& failure) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to serialize git sync status: {}", failure.what())));
  }
  // A reader (the next start) sees the old status or the new one, never half of one.
  if (auto written = writer.write_bytes(path, text); !written) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to write git sync status {}: {}", path.string(), written.error().message())));
  }
  return {};
}

Result<GitSyncStatusSnapshot> GitSyncStatusFile::read() const {
  return read_git_sync_status(layout_.root());
}

Result<void> GitSyncStatusFile::write(const GitSyncStatusSnapshot& snapshot) const {
  // The writer is dereferenced without a check, so the store must be constructed with a non-null
  // one before it is used for writing.
  return persist_status(*writer_, layout_.root(), snapshot);
}

}  // namespace qv::sync
