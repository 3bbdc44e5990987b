/*
 * Command handlers that register a file or directory to be watched, list the watched sources and
 * end a watch. Registration hands ids to extraction before it answers, so an error from that step
 * can follow a registration that succeeded. A listed entry goes through
 * WatchedSourceDto::from_entry, which turns enums and times into text, and then through to_json.
 * derive_folder_path stands apart as a plain text helper, used by the journal commands to find a
 * note's folder.
 */
#include "ingest/commands/watched_source_commands.hpp"

namespace qv::ingest {

namespace {

std::string_view status_text(WatchedSourceStatus status) {
  switch (status) {
    case WatchedSourceStatus::Watching:
      return "watching";
    case WatchedSourceStatus::Changed:
      return "changed";
    case WatchedSourceStatus::Inaccessible:
      return "inaccessible";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new status lacks a case.
  return "inaccessible";
}

}  // namespace

WatchedSourceDto WatchedSourceDto::from_entry(const WatchedSourceListEntry& entry) {
  // The values are matched to the fields by position, and the first five are all strings, so a
  // change in the order of the fields would swap them without a compile error.
  WatchedSourceDto dto{entry.source_id,
                       entry.original_path,
                       entry.title,
                       entry.kind == WatchedSourceKind::Directory ? "directory" : "file",
                       std::string(status_text(entry.status)),
                       std::nullopt};
  if (entry.last_checked_at) dto.last_checked_at = entry.last_checked_at->to_string();
  return dto;
}

void to_json(nlohmann::ordered_json& json, const WatchedSourceDto& dto) {
  json = nlohmann::ordered_json::object();
  json["sourceId"] = dto.source_id;
  json["originalPath"] = dto.original_path;
  json["title"] = dto.title;
  json["kind"] = dto.kind;
  json["status"] = dto.status;
  // The key is written even when there was no check yet, with null as its value, so a reader can
  // count on finding it.
  json["lastCheckedAt"] =
      dto.last_checked_at ? nlohmann::ordered_json(*dto.last_checked_at) : nlohmann::ordered_json(nullptr);
}

namespace commands {

shared::CommandResult<std::string> register_watched_file(const std::string& path,
                                                         const ImportCommandServices& services) {
  // The qualifier selects the use case; this handler has the same name and takes the same kind of
  // arguments.
  auto id = ingest::register_watched_file(path, services.data_sources);
  if (!id) return shared::command_error(id.error());
  if (auto started = start_post_save_extractions({id->as_str()}, services); !started) {
    return shared::command_error(started.error());
  }
  return id->as_str();
}

shared::CommandResult<std::vector<std::string>> register_watched_directory(const std::string& path,
                                                                           const ImportCommandServices& services) {
  auto registration = ingest::register_watched_directory(path, services.data_sources);
  if (!registration) return shared::command_error(registration.error());
  if (auto started = start_post_save_extractions(source_id_texts(registration->file_ids), services); !started) {
    return shared::command_error(started.error());
  }
  return source_id_texts(registration->saved_ids);
}

shared::CommandResult<std::vector<WatchedSourceDto>> list_watched_files(const DataSourceRepository& data_sources) {
  auto entries = list_watched_sources(data_sources);
  if (!entries) return shared::command_error(entries.error());
  std::vector<WatchedSourceDto> reply;
  reply.reserve(entries->size());
  // The reply keeps the order in which list_watched_sources returned the entries.
  for (const auto& entry : *entries) reply.push_back(WatchedSourceDto::from_entry(entry));
  return reply;
}

shared::CommandResult<void> unwatch(const std::string& source_id, const DataSourceRepository& data_sources) {
  if (auto done = ingest::unwatch(source_id, data_sources); !done) return shared::command_error(done.error());
  return {};
}

}  // namespace commands

std::optional<std::string> derive_folder_path(std::string_view file_path) {
  const auto slash = file_path.rfind('/');
  // A slash at position 0 would give an empty folder name, so it counts as no folder. Otherwise
  // "notes/a/x.md" gives "notes/a".
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return std::string(file_path.substr(0, slash));
}

}  // namespace qv::ingest
