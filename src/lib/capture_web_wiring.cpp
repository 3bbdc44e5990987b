/*
 * Runs the web capture commands: previewing a page, saving its snapshot and turning a web image
 * into a data URL. Preview and save each load the settings when they need them, the first to
 * choose a summary provider, the second to set up concept extraction for the saved source. The
 * image command needs neither settings nor application state. Failures of fetching or loading come
 * back as command errors, except that a missing summary provider is passed on as a reason.
 */
#include "lib/capture_web_wiring.hpp"

#include <fmt/format.h>

#include "capture/infrastructure/http_web_image_fetcher.hpp"
#include "capture/infrastructure/http_web_page_fetcher.hpp"
#include "ingest/application/post_save_extraction.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "lib/extraction_wiring.hpp"
#include "lib/settings_wiring.hpp"
#include "llm/application/provider_registry.hpp"
#include "notes/commands/local_image_commands.hpp"
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"

namespace qv::lib {

namespace {

// The provider of the settings with the web summary's model and effort, or
// the error code of why it could not be loaded.
capture::UrlSnapshotRuntimeOrReason summary_runtime(platform::AppHandle& app,
                                                    const settings::PersistedSettingsConfig& settings) {
  const auto& descriptor = llm::provider_descriptor(settings.provider);
  llm::LlmProviderLoadRequest request;
  // Model and effort are set only where the user chose a custom value; otherwise the request keeps
  // its initial fields.
  if (const auto& model = settings.web_summary_model.custom_value()) request.model = model->value();
  if (const auto& effort = settings.web_summary_effort.custom_value()) request.effort = effort->value();
  request.claude_code_cli_executable_path = settings.claude_code_cli_executable_path;
  request.codex_cli_executable_path = settings.codex_cli_executable_path;
  const auto endpoints = app.state().try_get<llm::LlmApiEndpoints>();
  request.endpoints = endpoints ? *endpoints : llm::LlmApiEndpoints::configured();
  auto provider = descriptor.load(*registered_secret_store(app), request);
  // A provider that fails to load does not fail the preview here: the sanitized error takes the
  // runtime's place, and the page is still handed on for fetching.
  if (!provider) return shared::sanitize_domain_error(provider.error());
  return capture::UrlSnapshotRuntime(std::move(*provider), descriptor.kind, llm::llm_locale(settings.locale));
}

}  // namespace

shared::CommandResult<capture::UrlSnapshotPreviewDto> fetch_url_snapshot_preview_command(
    const std::string& url, platform::AppHandle& app, const settings::SettingsRuntimeState& settings) {
  auto fetcher = capture::HttpWebPageFetcher::create();
  if (!fetcher) return shared::command_error(fetcher.error());
  // One copy of the settings serves the whole preview, so provider, model and locale come from the
  // same state even if the settings change meanwhile.
  const auto copy = settings.load();
  if (!copy) return shared::command_error(copy.error());
  return capture::fetch_url_snapshot_preview_command(url, *fetcher, summary_runtime(app, *copy));
}

shared::CommandResult<std::string> save_url_snapshot_command(const capture::SaveUrlSnapshotRequestDto& request,
                                                             platform::AppHandle& app,
                                                             const workspace::WorkspaceLayout& layout,
                                                             const shared::AppDatabase& database,
                                                             const settings::SettingsRuntimeState& settings) {
  const workspace::MarkdownWebSnapshotRepository snapshots(layout.root());
  const ingest::SqliteDataSourceRepository data_sources(database);
  // The callback captures this function's locals by reference, so it may run only while the save
  // command is running and must not be stored.
  const auto start_extraction = [&](const std::string& source_id) -> shared::Result<void> {
    // Settings are loaded when extraction starts, not when the save begins. If that fails, the
    // error goes back to the save command and no extraction is spawned.
    auto copy = QV_TRY(settings.load());
    auto dispatch = app.state().try_get<ingest::SourceScopedExtractionDispatchState>();
    ingest::spawn_post_save_concept_extractions(
        ingest::PostSaveExtractionOrder{{source_id},
                                        layout.root(),
                                        make_concept_extraction(app, std::move(copy)),
                                        dispatch ? *dispatch : ingest::SourceScopedExtractionDispatchState(),
                                        ingest::PostSaveEventTarget{&app, shared::PipelineJobTrigger::Save}});
    // Success means only that the extraction was handed over; its own outcome is not known at this
    // point.
    return {};
  };
  return capture::save_url_snapshot_command(request, snapshots, data_sources, start_extraction);
}

shared::CommandResult<std::string> load_remote_image_data_url_command(const std::string& url) {
  auto bytes = capture::fetch_web_image(url);
  if (!bytes) return shared::command_error(bytes.error());
  // The type comes from the bytes, as for a workspace image; the server's word is not taken.
  const auto type = notes::commands::sniff_image_mime_type(*bytes);
  if (!type) {
    return shared::command_error(
        shared::DomainError::infrastructure(fmt::format("the web image '{}' is not an image of a known type", url)));
  }
  // Base64 turns three bytes into four characters, so the URL is about a third longer than the
  // image: a PNG type and the bytes "abc" would give "data:image/png;base64,YWJj".
  return fmt::format("data:{};base64,{}", *type, notes::commands::base64_encode(*bytes));
}

}  // namespace qv::lib
