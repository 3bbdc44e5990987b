/*
 * Command handlers that import session logs, a path the user picked, the stray Markdown of the
 * workspace root, or one note file where it lies, plus a listing of the stray Markdown that
 * imports nothing. An importing handler runs a use case over the repositories in
 * ImportCommandServices, turns its domain error into an error code, and hands the new source ids
 * to start_post_save_extractions. Where a handler receives rebuild_notes_tree, a successful import
 * is followed by the rebuild and then by extraction. The workspace root import judges its
 * candidates one by one, so a validation error from importing one file refuses that file, while
 * another kind of error there ends the run.
 */
#include "ingest/commands/import_target_commands.hpp"

#include <fmt/format.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "ingest/application/import_file.hpp"
#include "ingest/application/import_selected_target.hpp"
#include "ingest/application/import_session_log.hpp"
#include "ingest/application/workspace_root_import.hpp"
#include "ingest/commands/import_errors.hpp"
#include "shared/application/event_sink.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::ingest {

namespace fs = std::filesystem;
using shared::CommandResult;
using shared::DomainError;
using shared::Result;

namespace {

SessionLogImportPorts ports_of(const ImportCommandServices& services, const SessionLogRenderer& renderer) {
  return SessionLogImportPorts{services.files, services.data_sources, renderer};
}

// Maps a candidate to its place under "notes", keeping its folders and replacing only the last
// extension: under root /w, /w/a/b.c.markdown becomes "notes/a/b.c.md". The check works on the
// text of the paths and does not follow symbolic links.
Result<std::string> mirrored_note_path(const fs::path& candidate, const fs::path& root) {
  const fs::path relative = candidate.lexically_relative(root);
  // lexically_relative gives an empty path when the two cannot be related, and one that starts
  // with ".." when the candidate lies outside the root.
  if (relative.empty() || *relative.begin() == "..") {
    return std::unexpected(
        DomainError::validation(fmt::format("import source {} must stay inside workspace root {}: {}",
                                            candidate.string(), root.string(), "prefix not found")));
  }
  std::vector<std::string> components;
  for (const auto& component : relative) {
    const std::string text = component.string();
    // A candidate equal to the root arrives as the single component "." and is refused here, as is
    // the empty last component that a trailing slash leaves.
    if (text.empty() || text == "." || text == ".." || component.has_root_directory()) {
      return std::unexpected(DomainError::validation(
          fmt::format("import source path {} contains an unsupported component", candidate.string())));
    }
    // The message carries a repaired copy of the path, because the raw one would put the invalid
    // bytes into the error text.
    if (!shared::is_valid_utf8(text)) {
      return std::unexpected(DomainError::validation(
          fmt::format("import source path {} is not valid utf-8", shared::to_valid_utf8_lossy(candidate.string()))));
    }
    components.push_back(text);
  }
  if (components.empty()) {
    return std::unexpected(
        DomainError::validation(fmt::format("import source path {} does not have a file name", candidate.string())));
  }
  // The standard library counts a name whose only dot is the leading one as all stem, so ".x"
  // becomes ".x.md".
  const std::string stem = fs::path(components.back()).stem().string();
  if (stem.empty() || !shared::is_valid_utf8(stem)) {
    return std::unexpected(DomainError::validation(
        fmt::format("import source path {} does not have a valid file name", candidate.string())));
  }
  components.back() = stem + ".md";
  std::string target = "notes";
  // Joined with '/' by hand, so the note path has the same form whatever separator the platform
  // uses.
  for (const auto& component : components) {
    target += '/';
    target += component;
  }
  return target;
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const ImportSelectedTargetResultDto& dto) {
  json = nlohmann::ordered_json::object();
  json["importedSourceIds"] = dto.imported_source_ids;
  json["detectedKind"] = dto.detected_kind;
  json["skippedFiles"] = dto.skipped_files;
}

void to_json(nlohmann::ordered_json& json, const WorkspaceRootImportCandidatesDto& dto) {
  json = nlohmann::ordered_json::object();
  json["workspaceRoot"] = dto.workspace_root;
  json["markdownFileCount"] = dto.markdown_file_count;
  json["markdownFilePaths"] = dto.markdown_file_paths;
}

CommandResult<std::string> import_session_log_file(const std::string& path, const ImportCommandServices& services,
                                                   const SessionLogRenderer& renderer) {
  auto id = ingest::import_session_log_file(path, ports_of(services, renderer));
  if (!id) return std::unexpected(sanitize_import_domain_error(id.error()));
  // The import is already done at this point. A failure to start extraction is answered with an
  // error in place of the id, and nothing here takes the import back.
  if (auto started = start_post_save_extractions({id->as_str()}, services); !started) {
    return shared::command_error(started.error());
  }
  return id->as_str();
}

CommandResult<std::vector<std::string>> import_session_log_directory(const std::string& path,
                                                                     const ImportCommandServices& services,
                                                                     const SessionLogRenderer& renderer) {
  auto ids = ingest::import_session_log_directory(path, ports_of(services, renderer));
  if (!ids) return std::unexpected(sanitize_import_domain_error(ids.error()));
  std::vector<std::string> reply = source_id_texts(*ids);
  if (auto started = start_post_save_extractions(reply, services); !started) {
    return shared::command_error(started.error());
  }
  return reply;
}

CommandResult<ImportSelectedTargetResultDto> import_selected_target(
    const std::string& path, const std::optional<std::string>& target_folder,
    const std::optional<PipelinePolicyDto>& policy, const ImportCommandServices& services,
    const SessionLogRenderer& renderer, const std::function<Result<void>()>& rebuild_notes_tree) {
  const PipelinePolicy import_policy = import_pipeline_policy(policy);
  auto outcome = import_selected_target_at_with_pipeline_policy(path, target_folder, ports_of(services, renderer),
                                                                shared::system_clock().now(), import_policy);
  if (!outcome) return std::unexpected(sanitize_import_domain_error(outcome.error()));
  ImportSelectedTargetResultDto reply{
      source_id_texts(outcome->imported_source_ids), std::string(outcome->detected_kind.as_str()), {}};
  for (const auto& skipped : outcome->skipped_files) reply.skipped_files.push_back(skipped_import_file_json(skipped));
  std::vector<std::string> to_extract;
  // An absent policy compares unequal to MemoOnly, so its ids go to extraction like those of a
  // Normal import. For MemoOnly the list stays empty, and the call below still runs with nothing
  // to extract.
  if (policy != PipelinePolicyDto::MemoOnly) to_extract = reply.imported_source_ids;
  // A failed rebuild returns before extraction is started, though the files are already imported.
  if (auto rebuilt = rebuild_notes_tree(); !rebuilt) return shared::command_error(rebuilt.error());
  if (auto started = start_post_save_extractions(std::move(to_extract), services); !started) {
    return shared::command_error(started.error());
  }
  return reply;
}

CommandResult<WorkspaceRootImportCandidatesDto> workspace_root_import_candidates(const fs::path& workspace_root) {
  auto candidates = collect_workspace_root_markdown_candidates(workspace_root);
  // The collector's error goes out unchanged, unlike the import errors, which pass through a
  // sanitizer first. Its type must therefore already fit the command's error.
  if (!candidates) return std::unexpected(candidates.error());
  WorkspaceRootImportCandidatesDto reply{workspace_root.string(), candidates->size(), {}};
  for (const auto& candidate : *candidates) reply.markdown_file_paths.push_back(candidate.string());
  return reply;
}

CommandResult<std::vector<std::string>> import_workspace_root_markdown_candidates(
    const ImportCommandServices& services, const std::function<Result<void>()>& rebuild_notes_tree) {
  const fs::path& root = services.workspace_root;
  auto candidates = collect_workspace_root_markdown_candidates(root);
  if (!candidates) return std::unexpected(candidates.error());
  // Read once, so every note of this run is given the same time.
  const shared::Timestamp now = shared::system_clock().now();
  // A failure part way leaves the earlier notes written; the tree shows them.
  const auto import_failed = [&](const DomainError& error) {
    // The import's error is the answer; a rebuild that fails leaves the tree as it was.
    (void)rebuild_notes_tree();
    return std::unexpected(sanitize_import_domain_error(error));
  };
  // A file this import refuses (a name no note may have, say) is reported on
  // its own and the others are imported: it would otherwise fail every run.
  const auto refuse = [&](const fs::path& candidate, const std::string& code) {
    // The JSON library's dump throws on text that is not valid UTF-8, so the path is repaired
    // before it goes into the event.
    const std::string path = shared::to_valid_utf8_lossy(candidate.string());
    // Without an event sink the refusal leaves no notice; the file is simply missing from the ids
    // returned.
    if (services.events != nullptr) {
      // A page that cannot take the event misses the notice; the refusal stands.
      (void)services.events->emit(kWorkspaceRootImportRefusedEvent,
                                  nlohmann::json{{"path", path}, {"error", code}}.dump());
    }
  };
  std::vector<std::string> imported;
  // Unless an error ends the run, a candidate is imported where it lies, imported to its mirrored
  // path, passed over as already imported, or refused. A file under "notes" whose relative path is
  // not valid UTF-8 does not take the in-place branch; if it gets as far as mirrored_note_path,
  // the UTF-8 check there refuses it.
  for (const auto& candidate : *candidates) {
    // A file of the user's under "notes" becomes a note where it lies.
    if (const auto relative = candidate.lexically_relative(root);
        !relative.empty() && *relative.begin() == "notes" && shared::is_valid_utf8(relative.generic_string())) {
      auto id = import_notes_markdown_in_place(candidate, relative.generic_string(), services.files,
                                               services.data_sources, now);
      if (!id) {
        // A validation error concerns this file alone. Other kinds go through import_failed, which
        // rebuilds the tree for the notes already written and ends the run.
        if (!id.error().is_validation()) return import_failed(id.error());
        refuse(candidate, sanitize_import_domain_error(id.error()));
        continue;
      }
      imported.push_back(id->as_str());
      continue;
    }
    std::error_code error;
    // Resolves symbolic links, so that a file reached by two spellings is looked up under one
    // path. It also needs the file to exist: one removed since the candidates were collected is
    // refused here.
    const fs::path canonical = fs::canonical(candidate, error);
    if (error) {
      refuse(candidate,
             sanitize_import_domain_error(DomainError::validation(fmt::format(
                 "failed to resolve import file '{}': {}", candidate.string(), shared::system_error_text(error)))));
      continue;
    }
    auto existing = services.data_sources.find_by_original_path_including_deleted(
        DataSourceType::ImportedFile, shared::to_valid_utf8_lossy(canonical.string()));
    if (!existing) return shared::command_error(existing.error());
    if (*existing && (*existing)->is_live()) {
      // A live row whose note is not at the default path counts as settled and is skipped, and so
      // is one with no path at all. A row still at the default path goes on: source id "s1" at
      // "notes/s1.md" for the file a/b.md is imported again with the target "notes/a/b.md". A
      // deleted row does not hold the import back either.
      const std::string default_path = "notes/" + (*existing)->source_id.as_str() + ".md";
      if ((*existing)->file_path != default_path) continue;
    }
    auto target = mirrored_note_path(candidate, root);
    if (!target) {
      // mirrored_note_path fails with validation errors only, so its message goes straight to the
      // validation sanitizer and no other kind needs handling.
      refuse(candidate, shared::sanitize_validation_message(target.error().message()));
      continue;
    }
    auto original = canonical_original_path(candidate.string());
    if (!original) {
      if (!original.error().is_validation()) return import_failed(original.error());
      refuse(candidate, sanitize_import_domain_error(original.error()));
      continue;
    }
    // This command takes no policy from its caller; Normal is fixed, and accordingly all the
    // imported ids are handed to extraction below.
    auto id = import_file_at_path_with_original(*original, *target, services.files, services.data_sources, now,
                                                PipelinePolicy::Normal);
    if (!id) {
      if (!id.error().is_validation()) return import_failed(id.error());
      refuse(candidate, sanitize_import_domain_error(id.error()));
      continue;
    }
    imported.push_back(id->as_str());
  }
  // Runs even when no candidate was imported, so a successful answer always follows a successful
  // rebuild.
  if (auto rebuilt = rebuild_notes_tree(); !rebuilt) return shared::command_error(rebuilt.error());
  if (auto started = start_post_save_extractions(imported, services); !started) {
    return shared::command_error(started.error());
  }
  return imported;
}

CommandResult<std::string> import_note_file_in_place(const std::string& source_id,
                                                     const ImportCommandServices& services,
                                                     const std::function<Result<void>()>& rebuild_notes_tree) {
  // Blanks around the caller's id are trimmed before the lookup. Extraction and the answer then
  // use the id the import returned, not the caller's text.
  auto id = ingest::import_note_file_in_place(services.workspace_root,
                                              shared::SourceId::from_string(shared::trim_white_space(source_id)),
                                              services.files, services.data_sources, shared::system_clock().now());
  if (!id) return std::unexpected(sanitize_import_domain_error(id.error()));
  if (auto rebuilt = rebuild_notes_tree(); !rebuilt) return shared::command_error(rebuilt.error());
  if (auto started = start_post_save_extractions({id->as_str()}, services); !started) {
    return shared::command_error(started.error());
  }
  return id->as_str();
}

}  // namespace qv::ingest
