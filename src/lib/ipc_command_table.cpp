/*
 * Maps each command name the page may send to a function that reads the call's parameters and runs
 * the handler. find_command looks the name up in an index built once from the array, and the row's
 * captureless lambda, stored as a plain function pointer, serves the call. Nearly all rows do so
 * by giving run_command a handler and a parameter list, read left to right until one fails. The
 * State constants only describe objects: the object itself is fetched by type from the application
 * handle during the call.
 */
#include "lib/ipc_command_table.hpp"

#include <string>
#include <unordered_map>
#include <utility>

#include "dialogue/commands/session_commands.hpp"
#include "dream/application/scheduler_state.hpp"
#include "dream/commands/dream_status_command.hpp"
#include "knowledge/commands/alias_aware_reads.hpp"
#include "knowledge/commands/knowledge_browse_commands.hpp"
#include "lib/capture_voice_wiring.hpp"
#include "lib/capture_web_wiring.hpp"
#include "lib/dialogue_wiring.hpp"
#include "lib/extraction_wiring.hpp"
#include "lib/ingest_wiring.hpp"
#include "lib/knowledge_wiring.hpp"
#include "lib/notes_wiring.hpp"
#include "lib/resurfacing_wiring.hpp"
#include "lib/revision_wiring.hpp"
#include "lib/scoring_wiring.hpp"
#include "lib/system_sound.hpp"
#include "llm/application/provider_registry.hpp"
#include "llm/commands/llm_commands.hpp"
#include "notes/commands/local_image_commands.hpp"
#include "scoring/domain/core_registry.hpp"
#include "settings/commands/local_whisper_model_commands.hpp"
#include "settings/commands/settings_commands.hpp"
#include "settings/commands/settings_dto.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "settings/infrastructure/local_whisper_model_downloader.hpp"
#include "settings/infrastructure/yaml_settings_config_repository.hpp"
#include "shared/application/startup_hold.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "sync/commands/git_sync_commands.hpp"
#include "workspace/commands/workspace_commands.hpp"
#include "workspace/commands/workspace_schema_commands.hpp"
#include "workspace/domain/atomic_writer.hpp"
#include "workspace/domain/quorvellin_home_layout.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::lib::ipc {

namespace {

namespace settings_commands = settings::commands;
namespace knowledge_commands = knowledge::commands;
namespace llm_commands = llm::commands;

// The state objects, by the argument names the commands use.
constexpr State<workspace::WorkspaceLayout> kWorkspaceLayout{"workspaceLayout"};
// State is looked up by its template type, so this and kWorkspaceLayout never stand for the same
// object. The text is used only in the error given when nothing of that type is registered.
constexpr State<workspace::QuorvellinHomeLayout> kAppHomeLayout{"appHomeLayout"};
constexpr State<shared::AppDatabase> kDatabase{"database"};
constexpr State<dream::DreamSchedulerState> kDreamSchedulerState{"dreamSchedulerState"};
constexpr State<settings::SettingsRuntimeState> kSettingsRuntimeState{"settingsRuntimeState"};
constexpr State<notes::NotesTreeRuntimeCache> kNotesTreeRuntimeCache{"notesTreeRuntimeCache"};
constexpr State<llm::LlmApiEndpoints> kLlmApiEndpoints{"llmApiEndpoints"};
constexpr State<sync::GitSyncRuntimeState> kGitSyncRuntimeState{"gitSyncRuntimeState"};
// The trigger_source_scoped_concept_extraction row uses the name "dispatchState" too, for another
// type, so a failure naming it has to be read together with its command.
constexpr State<revision::RevisionRequestProcessorDispatchState> kRevisionDispatchState{"dispatchState"};

// Open and create take over an older settings file in the folder only when it
// loads as the settings of this program.
template <auto Handler>
constexpr auto with_legacy_settings_check = [](auto&&... args) {
  // Built on the first call of a wrapped handler and shared by its later calls; create and open
  // each have an instance of their own. It is appended after the arguments run_command supplies,
  // so Handler has to take the check as its last parameter.
  static const settings::YamlLegacySettingsCheck legacy_settings;
  return Handler(std::forward<decltype(args)>(args)..., legacy_settings);
};
constexpr State<workspace::AtomicWriter> kAtomicWriter{"atomicWriter"};
constexpr State<scoring::CoreRegistryRepository> kCoreRegistry{"coreRegistry"};
// Listing this makes a registered secret store a condition of the call: run_command rejects the
// call before the handler when there is none.
constexpr State<settings::SettingsSecretStore> kSecretStore{"secretStore"};

// Every command the page may call, with its parameters in the order the handler
// takes them. JSON arguments are read first, then the application handle and the
// state objects; "llm_streaming_foundation" and "submit_query" read their channel last. A row
// whose run is null names a command whose handler is not part of this build yet:
// it answers "command `{}` is not available yet".
constexpr CommandEntry kCommands[] = {
    // Application shell.
    {"play_system_sound", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, system_sound::play_system_sound, Arg<std::string>{"sound"}); }},
    // Workspaces, schema, notes tree and git sync.
    {"list_workspaces", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, workspace::commands::list_workspaces, App{}, kAppHomeLayout); }},
    {"create_workspace", CommandMode::Sync,
     +[](CommandCall& call) {
       // A missing or null name or displayName reaches the handler as an empty optional, while a
       // missing rootPath refuses the call. Five parameters are listed and the wrapper adds the
       // settings check as the sixth.
       run_command(call, with_legacy_settings_check<&workspace::commands::create_workspace>,
                   Arg<std::string>{"rootPath"}, OptionalArg<std::string>{"name"},
                   OptionalArg<std::string>{"displayName"}, App{}, kAppHomeLayout);
     }},
    {"open_workspace", CommandMode::Sync,
     +[](CommandCall& call) {
       // Same parameter list as create_workspace, and the same wrapper, so a change to what the
       // wrapper appends has to fit both handlers.
       run_command(call, with_legacy_settings_check<&workspace::commands::open_workspace>, Arg<std::string>{"rootPath"},
                   OptionalArg<std::string>{"name"}, OptionalArg<std::string>{"displayName"}, App{}, kAppHomeLayout);
     }},
    {"switch_workspace", CommandMode::Sync,
     +[](CommandCall& call) {
       // Not wrapped: this handler takes no legacy settings check, so its parameters end with the
       // home layout.
       run_command(call, workspace::commands::switch_workspace, Arg<std::string>{"rootPath"}, App{}, kAppHomeLayout);
     }},
    {"delete_workspace", CommandMode::Sync,
     +[](CommandCall& call) {
       // Both layouts must be registered, or the call is rejected before the handler has touched
       // anything.
       run_command(call, workspace::commands::delete_workspace, Arg<std::string>{"rootPath"}, App{}, kAppHomeLayout,
                   kWorkspaceLayout);
     }},
    {"remove_workspace_from_registry", CommandMode::Sync,
     +[](CommandCall& call) {
       // The parameters match delete_workspace one for one, so putting the wrong one of the two
       // handlers here would still compile.
       run_command(call, workspace::commands::remove_workspace_from_registry, Arg<std::string>{"rootPath"}, App{},
                   kAppHomeLayout, kWorkspaceLayout);
     }},
    {"filesystem_foundation_status", CommandMode::Sync,
     +[](CommandCall& call) {
       // With state as its only parameter, this row never looks at the call's arguments, so their
       // shape cannot make it fail.
       run_command(call, workspace::commands::filesystem_foundation_status, kWorkspaceLayout);
     }},
    {"load_workspace_schema", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, workspace::commands::load_workspace_schema, kWorkspaceLayout); }},
    {"save_workspace_schema", CommandMode::Sync,
     +[](CommandCall& call) {
       // The document arrives as one object under "request". If the key is missing or its reader
       // fails, the call is refused before the layout is fetched.
       run_command(call, workspace::commands::save_workspace_schema,
                   Arg<workspace::commands::SaveWorkspaceSchemaDocumentRequestDto>{"request"}, kWorkspaceLayout);
     }},
    // Settings and local speech models.
    {"load_settings", CommandMode::Sync,
     +[](CommandCall& call) {
       // Needs all four objects at once, so a missing secret store rejects this call even though
       // load_settings_fast would still run.
       run_command(call, settings_commands::load_settings, kWorkspaceLayout, kAtomicWriter, kCoreRegistry,
                   kSecretStore);
     }},
    {"load_settings_fast", CommandMode::Sync,
     +[](CommandCall& call) {
       // Leaves the secret store out and can therefore answer without one. Together with
       // load_settings_secret_status, which takes that store alone, it covers the state that
       // load_settings reads in one call.
       run_command(call, settings_commands::load_settings_fast, kWorkspaceLayout, kAtomicWriter, kCoreRegistry);
     }},
    {"load_settings_secret_status", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, settings_commands::load_settings_secret_status, kSecretStore); }},
    {"save_settings", CommandMode::Sync,
     +[](CommandCall& call) {
       // The settings are decoded first, then six state objects are fetched in this order. The
       // first one missing is named in the error, and the handler does not start, so a save never
       // begins with part of what it needs.
       run_command(call, settings_commands::save_settings, Arg<settings_commands::SettingsDto>{"settings"},
                   kWorkspaceLayout, kAtomicWriter, kCoreRegistry, kDreamSchedulerState, kSettingsRuntimeState,
                   kSecretStore);
     }},
    {"update_core_budget", CommandMode::Sync,
     +[](CommandCall& call) {
       // The handler gets the number and the core registry but no layout or writer; if it comes to
       // need one, its signature and this list have to change together.
       run_command(call, settings_commands::update_core_budget, Arg<std::uint32_t>{"tokens"}, kCoreRegistry);
     }},
    {"probe_llm_provider_status", CommandMode::Sync,
     +[](CommandCall& call) {
       // The two executable paths are optional. Their keys end in "Path", so each may have up to
       // 4096 bytes, not the 512 of a name or an id.
       run_command(call, llm_commands::probe_llm_provider_status, Arg<llm_commands::LlmModeDto>{"llmMode"},
                   OptionalArg<std::string>{"claudeCodeCliExecutablePath"},
                   OptionalArg<std::string>{"codexCliExecutablePath"}, kSecretStore);
     }},
    {"list_llm_model_options", CommandMode::Sync,
     +[](CommandCall& call) {
       // No state is listed, so this row cannot fail because something has not been registered.
       run_command(call, llm_commands::list_llm_model_options, Arg<llm_commands::LlmModeDto>{"llmMode"});
     }},
    // An end-to-end run may point the models at a loopback repository.
    {"list_local_whisper_models", CommandMode::Sync,
     +[](CommandCall& call) {
       // Looked up directly and not as a State parameter, because run_command would reject the
       // call when no source is registered. Here its absence is an accepted case that falls
       // through to the plain handler.
       if (auto source = call.app().state().try_get<settings::LocalWhisperModelSource>()) {
         // The return matters: falling through would run the plain handler as well. Its answer
         // would be dropped, since the call is already answered, but its work would still be done.
         return run_command(
             call,
             [source](const workspace::QuorvellinHomeLayout& home, const workspace::WorkspaceLayout& workspace) {
               return settings_commands::list_local_whisper_models_from(*source, home, workspace);
             },
             kAppHomeLayout, kWorkspaceLayout);
       }
       // Takes the same parameters as the branch above, so the page sends the same call whichever
       // one serves it.
       run_command(call, settings_commands::list_local_whisper_models, kAppHomeLayout, kWorkspaceLayout);
     }},
    {"download_local_whisper_model", CommandMode::Async,
     +[](CommandCall& call) {
       // The same test as in list_local_whisper_models. The two rows have to agree, or the page
       // could list models from one source and download them from another.
       if (auto source = call.app().state().try_get<settings::LocalWhisperModelSource>()) {
         return run_command(
             call,
             [source](const std::string& model_id, const workspace::QuorvellinHomeLayout& home,
                      const workspace::WorkspaceLayout& workspace, const workspace::AtomicWriter& writer,
                      settings::SettingsRuntimeState& runtime, shared::EventSink& events) {
               // The downloader and the repository are locals of this lambda, so the function
               // called below has to be done with them by the time it returns.
               settings::HttpLocalWhisperModelDownloader downloader;
               const settings::YamlSettingsConfigRepository config(workspace, writer);
               // The order changes here: the model id moves to third place and the config
               // repository stands where the writer was. The lambda's own parameters must still
               // match the list passed to run_command below, where App{} supplies the event sink.
               return settings_commands::download_local_whisper_model_from(*source, downloader, model_id, config, home,
                                                                           workspace, runtime, events);
             },
             Arg<std::string>{"modelId"}, kAppHomeLayout, kWorkspaceLayout, kAtomicWriter, kSettingsRuntimeState,
             App{});
       }
       // App{} comes last here, while create_workspace has it before the layout: the list follows
       // the handler's signature, not a fixed order. A missing modelId is refused before any state
       // is fetched.
       run_command(call, settings_commands::download_local_whisper_model, Arg<std::string>{"modelId"}, kAppHomeLayout,
                   kWorkspaceLayout, kAtomicWriter, kSettingsRuntimeState, App{});
     },
     JoinFailureText::ModelDownloadMessage},
    // Imports, watched files, journal, web snapshots and voice.
    {"import_file", CommandMode::Sync,
     +[](CommandCall& call) {
       // The target folder and the policy may be left out or null. A policy that is present but
       // cannot be read refuses the whole import; it is not treated as absent.
       run_command(call, import_file_command, Arg<std::string>{"path"}, OptionalArg<std::string>{"targetFolderPath"},
                   OptionalArg<ingest::PipelinePolicyDto>{"pipelinePolicy"}, App{}, kWorkspaceLayout, kDatabase,
                   kSettingsRuntimeState);
     }},
    {"import_directory", CommandMode::Sync,
     +[](CommandCall& call) {
       // Takes the notes tree cache between the database and the runtime state, which import_file
       // does not, so the two lists cannot be copied from one to the other.
       run_command(call, import_directory_command, Arg<std::string>{"path"},
                   OptionalArg<std::string>{"targetFolderPath"},
                   OptionalArg<ingest::PipelinePolicyDto>{"pipelinePolicy"}, App{}, kWorkspaceLayout, kDatabase,
                   kNotesTreeRuntimeCache, kSettingsRuntimeState);
     }},
    {"import_selected_target", CommandMode::Sync,
     +[](CommandCall& call) {
       // The list is the same as for import_directory; only the handler tells the rows apart.
       run_command(call, import_selected_target_command, Arg<std::string>{"path"},
                   OptionalArg<std::string>{"targetFolderPath"},
                   OptionalArg<ingest::PipelinePolicyDto>{"pipelinePolicy"}, App{}, kWorkspaceLayout, kDatabase,
                   kNotesTreeRuntimeCache, kSettingsRuntimeState);
     }},
    {"import_session_log_file", CommandMode::Sync,
     +[](CommandCall& call) {
       // No target folder or policy is read here. If the page sends "targetFolderPath" anyway it
       // is ignored without an error, because run_command looks up only the keys it is given.
       run_command(call, import_session_log_file_command, Arg<std::string>{"path"}, App{}, kWorkspaceLayout, kDatabase,
                   kSettingsRuntimeState);
     }},
    {"import_session_log_directory", CommandMode::Sync,
     +[](CommandCall& call) {
       run_command(call, import_session_log_directory_command, Arg<std::string>{"path"}, App{}, kWorkspaceLayout,
                   kDatabase, kSettingsRuntimeState);
     }},
    {"workspace_root_import_candidates", CommandMode::Background,
     +[](CommandCall& call) { run_command(call, workspace_root_import_candidates_command, kWorkspaceLayout); }},
    {"import_workspace_root_markdown_candidates", CommandMode::Sync,
     +[](CommandCall& call) {
       // Nothing the page sends reaches this handler: it works from the application handle and the
       // registered state.
       run_command(call, import_workspace_root_markdown_candidates_command, App{}, kWorkspaceLayout, kDatabase,
                   kNotesTreeRuntimeCache, kSettingsRuntimeState);
     }},
    {"import_note_file_in_place", CommandMode::Sync,
     +[](CommandCall& call) {
       // The file is named by its source id and not by a path, so the text is held to the 512
       // bytes of an id.
       run_command(call, import_note_file_in_place_command, Arg<std::string>{"sourceId"}, App{}, kWorkspaceLayout,
                   kDatabase, kNotesTreeRuntimeCache, kSettingsRuntimeState);
     }},
    {"save_imported_file_note", CommandMode::Sync,
     +[](CommandCall& call) {
       // Uses the same draft type as save_web_snapshot_note, so a change to how that type is read
       // affects both commands.
       run_command(call, save_imported_file_note_command, Arg<ingest::WebSnapshotNoteDraftDto>{"draft"},
                   kWorkspaceLayout, kDatabase);
     }},
    {"register_watched_file", CommandMode::Sync,
     +[](CommandCall& call) {
       // The path is read before the handle and the state, so a call without it gets the
       // missing-key error even when the database is not registered either.
       run_command(call, register_watched_file_command, Arg<std::string>{"path"}, App{}, kWorkspaceLayout, kDatabase,
                   kSettingsRuntimeState);
     }},
    {"register_watched_directory", CommandMode::Sync,
     +[](CommandCall& call) {
       run_command(call, register_watched_directory_command, Arg<std::string>{"path"}, App{}, kWorkspaceLayout,
                   kDatabase, kSettingsRuntimeState);
     }},
    {"list_watched_files", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, list_watched_files_command, kDatabase); }},
    {"list_data_source_summaries", CommandMode::Sync,
     +[](CommandCall& call) {
       // The list is required: a call without "ids" is refused, and is not taken as a request for
       // every source.
       run_command(call, ingest::list_data_source_summaries, Arg<std::vector<std::string>>{"ids"}, kDatabase);
     }},
    {"unwatch", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, unwatch_command, Arg<std::string>{"sourceId"}, kDatabase); }},
    // Workspaces, schema, notes tree and git sync.
    {"list_notes", CommandMode::Sync,
     +[](CommandCall& call) {
       // {} and {"query": null} are the same call: both give the handler an empty optional.
       run_command(call, notes_wiring::list_notes, OptionalArg<notes::commands::NoteListQueryDto>{"query"}, kDatabase);
     }},
    {"list_notes_tree", CommandMode::Sync,
     +[](CommandCall& call) {
       // This cache is the same registered object that the rows for creating, renaming, moving and
       // deleting folders receive, so what those handlers do to it is seen here.
       run_command(call, notes_wiring::list_notes_tree, kWorkspaceLayout, kDatabase, kNotesTreeRuntimeCache);
     }},
    {"fetch_note_by_source_id", CommandMode::Sync,
     +[](CommandCall& call) {
       // The lookup is by id, and both the layout and the database have to be registered before
       // the handler runs.
       run_command(call, notes_wiring::fetch_note_by_source_id, Arg<std::string>{"sourceId"}, kWorkspaceLayout,
                   kDatabase);
     }},
    {"describe_note_frontmatter", CommandMode::Sync,
     +[](CommandCall& call) {
       run_command(call, notes_wiring::describe_note_frontmatter, Arg<std::string>{"sourceId"}, kWorkspaceLayout,
                   kDatabase);
     }},
    {"list_unreadable_notes", CommandMode::Background,
     +[](CommandCall& call) { run_command(call, notes_wiring::list_unreadable_notes, kWorkspaceLayout, kDatabase); }},
    {"load_local_image_data_url", CommandMode::Sync,
     +[](CommandCall& call) {
       run_command(call, notes::commands::load_local_image_data_url, Arg<std::string>{"path"});
     }},
    {"load_remote_image_data_url", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, load_remote_image_data_url_command, Arg<std::string>{"url"}); }},
    {"create_folder", CommandMode::Sync,
     +[](CommandCall& call) {
       // Takes no database, unlike the other three folder commands that follow, so it does not
       // depend on one being registered.
       run_command(call, notes_wiring::create_folder, Arg<notes::commands::CreateFolderRequestDto>{"request"},
                   kWorkspaceLayout, kNotesTreeRuntimeCache);
     }},
    {"rename_folder", CommandMode::Sync,
     +[](CommandCall& call) {
       // The slots in run_command hold shared pointers to the layout, the database and the cache,
       // so these objects stay alive until the handler has returned.
       run_command(call, notes_wiring::rename_folder, Arg<notes::commands::RenameFolderRequestDto>{"request"},
                   kWorkspaceLayout, kDatabase, kNotesTreeRuntimeCache);
     }},
    {"move_folder", CommandMode::Sync,
     +[](CommandCall& call) {
       run_command(call, notes_wiring::move_folder, Arg<notes::commands::MoveFolderRequestDto>{"request"},
                   kWorkspaceLayout, kDatabase, kNotesTreeRuntimeCache);
     }},
    {"delete_folder", CommandMode::Sync,
     +[](CommandCall& call) {
       run_command(call, notes_wiring::delete_folder, Arg<notes::commands::DeleteFolderRequestDto>{"request"},
                   kWorkspaceLayout, kDatabase, kNotesTreeRuntimeCache);
     }},
    {"set_note_folder_policy", CommandMode::Sync,
     +[](CommandCall& call) {
       // The two folder policy rows pass the database alone; their handlers are given neither the
       // layout nor the tree cache.
       run_command(call, notes_wiring::set_note_folder_policy,
                   Arg<notes::commands::SetNoteFolderPolicyRequestDto>{"request"}, kDatabase);
     }},
    {"clear_note_folder_policy", CommandMode::Sync,
     +[](CommandCall& call) {
       run_command(call, notes_wiring::clear_note_folder_policy,
                   Arg<notes::commands::ClearNoteFolderPolicyRequestDto>{"request"}, kDatabase);
     }},
    {"move_note", CommandMode::Sync,
     +[](CommandCall& call) {
       // The note commands take the layout and the database but not the tree cache of the folder
       // commands. A handler that comes to need the cache must have it added at the same position
       // in its signature and in this list.
       run_command(call, notes_wiring::move_note, Arg<notes::commands::MoveNoteRequestDto>{"request"}, kWorkspaceLayout,
                   kDatabase);
     }},
    {"rename_note", CommandMode::Sync,
     +[](CommandCall& call) {
       run_command(call, notes_wiring::rename_note, Arg<notes::commands::RenameNoteRequestDto>{"request"},
                   kWorkspaceLayout, kDatabase);
     }},
    {"delete_note", CommandMode::Sync,
     +[](CommandCall& call) {
       run_command(call, notes_wiring::delete_note, Arg<notes::commands::DeleteNoteRequestDto>{"request"},
                   kWorkspaceLayout, kDatabase);
     }},
    {"duplicate_note", CommandMode::Sync,
     +[](CommandCall& call) {
       run_command(call, notes_wiring::duplicate_note, Arg<notes::commands::DuplicateNoteRequestDto>{"request"},
                   kWorkspaceLayout, kDatabase);
     }},
    // Language-model streaming.
    {"llm_streaming_foundation", CommandMode::Sync,
     +[](CommandCall& call) {
       // The channel is read last, so it is opened only once the prompt and the state objects have
       // been read, and a call that fails earlier never opens one. The handler receives the shared
       // pointer itself, where a state object arrives as a plain reference, so it can keep the
       // channel beyond its own return.
       run_command(call, llm_commands::llm_streaming_foundation, Arg<std::string>{"prompt"}, kSettingsRuntimeState,
                   kLlmApiEndpoints, kSecretStore, ChannelArg{"onEvent"});
     }},
    // Scoring and core set.
    {"scoring_foundation_status", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, scoring::commands::scoring_foundation_status); }},
    {"update_concept_score", CommandMode::Sync,
     +[](CommandCall& call) {
       // "request" must be present here, in contrast to reevaluate_core_scores below.
       run_command(call, scoring_wiring::update_concept_score,
                   Arg<scoring::commands::UpdateConceptScoreRequestDto>{"request"}, App{}, kDatabase,
                   kSettingsRuntimeState);
     }},
    {"reevaluate_core_scores", CommandMode::Sync,
     +[](CommandCall& call) {
       // The request may be left out, in which case the handler gets an empty optional and decides
       // what that covers.
       run_command(call, scoring_wiring::reevaluate_core_scores,
                   OptionalArg<scoring::commands::ReevaluateCoreRequestDto>{"request"}, App{}, kDatabase,
                   kSettingsRuntimeState);
     }},
    // Knowledge, extraction and resurfacing.
    {"knowledge_foundation_status", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, knowledge_commands::knowledge_foundation_status); }},
    {"fetch_core_concepts", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, knowledge_wiring::fetch_core_concepts, kDatabase); }},
    {"list_concepts", CommandMode::Sync,
     +[](CommandCall& call) {
       // The search text is under "searchQuery" here, but under "search" in list_themes,
       // list_top_level_concepts and list_orphans. A mixed-up key raises no error: the optional
       // argument finds nothing, and the handler runs as if no search text had been given.
       run_command(call, knowledge_commands::list_concepts, OptionalArg<std::string>{"sortBy"},
                   OptionalArg<std::vector<std::string>>{"filterTags"}, OptionalArg<std::string>{"searchQuery"},
                   kDatabase);
     }},
    {"fetch_concept", CommandMode::Sync,
     +[](CommandCall& call) {
       run_command(call, knowledge_wiring::fetch_concept, Arg<std::string>{"conceptId"}, kWorkspaceLayout, kDatabase,
                   kSettingsRuntimeState);
     }},
    {"record_concept_view", CommandMode::Sync,
     +[](CommandCall& call) {
       run_command(call, knowledge_wiring::record_concept_view, Arg<std::string>{"conceptId"}, kWorkspaceLayout,
                   kDatabase, kSettingsRuntimeState);
     }},
    {"add_annotation", CommandMode::Sync,
     +[](CommandCall& call) {
       // The concept id is limited to 512 bytes, but "text" matches none of the bounded keys, so
       // the length of an annotation is not checked by the argument bounds.
       run_command(call, knowledge_wiring::add_annotation, Arg<std::string>{"conceptId"}, Arg<std::string>{"text"},
                   kWorkspaceLayout, kDatabase, kSettingsRuntimeState);
     }},
    {"update_surprise", CommandMode::Sync,
     +[](CommandCall& call) {
       // The level arrives as plain text, so it is up to the handler to decide which levels it
       // accepts.
       run_command(call, knowledge_wiring::update_surprise, Arg<std::string>{"conceptId"}, Arg<std::string>{"level"},
                   kWorkspaceLayout, kDatabase);
     }},
    {"add_tag", CommandMode::Sync,
     +[](CommandCall& call) {
       // Both arguments are strings. Swapping them here would compile and hand the tag over as the
       // concept id, so their order has to be checked against the handler by eye.
       run_command(call, knowledge_wiring::add_tag, Arg<std::string>{"conceptId"}, Arg<std::string>{"tag"},
                   kWorkspaceLayout, kDatabase);
     }},
    {"remove_tag", CommandMode::Sync,
     +[](CommandCall& call) {
       // Mirrors add_tag in keys, order and state, so the page can undo a tag with the same
       // arguments.
       run_command(call, knowledge_wiring::remove_tag, Arg<std::string>{"conceptId"}, Arg<std::string>{"tag"},
                   kWorkspaceLayout, kDatabase);
     }},
    {"list_concept_sidebar_counts", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, knowledge_commands::list_concept_sidebar_counts, kDatabase); }},
    {"list_themes", CommandMode::Sync,
     +[](CommandCall& call) {
       // A missing or null "filterTags" gives an empty optional, while a list that is present
       // gives a filled one even when it has no elements. The handler can tell "no filter" from
       // "an empty filter".
       run_command(call, knowledge_wiring::list_themes, OptionalArg<std::string>{"sortBy"},
                   OptionalArg<std::vector<std::string>>{"filterTags"}, OptionalArg<std::string>{"search"}, kDatabase,
                   kSettingsRuntimeState);
     }},
    {"list_top_level_concepts", CommandMode::Sync,
     +[](CommandCall& call) {
       // Reads the same keys and state as list_themes, so the same arguments fit both commands.
       run_command(call, knowledge_wiring::list_top_level_concepts, OptionalArg<std::string>{"sortBy"},
                   OptionalArg<std::vector<std::string>>{"filterTags"}, OptionalArg<std::string>{"search"}, kDatabase,
                   kSettingsRuntimeState);
     }},
    {"list_children", CommandMode::Sync,
     +[](CommandCall& call) {
       run_command(call, knowledge_wiring::list_children, Arg<std::string>{"parentId"}, kDatabase,
                   kSettingsRuntimeState);
     }},
    {"list_duplicate_candidates", CommandMode::Sync,
     +[](CommandCall& call) {
       // Without a limit the handler is given no number at all; a default, if there is one, is the
       // handler's own.
       run_command(call, knowledge_commands::list_duplicate_candidates, OptionalArg<std::uint32_t>{"limit"}, kDatabase);
     }},
    {"list_orphans", CommandMode::Sync,
     +[](CommandCall& call) {
       // Accepts the same JSON keys as list_themes but goes without the settings runtime state.
       run_command(call, knowledge_commands::list_orphans, OptionalArg<std::string>{"sortBy"},
                   OptionalArg<std::vector<std::string>>{"filterTags"}, OptionalArg<std::string>{"search"}, kDatabase);
     }},
    {"resolve_concept_aliases", CommandMode::Sync,
     +[](CommandCall& call) {
       // The bounds apply to each element: one id of 513 bytes among many short ones refuses the
       // whole call.
       run_command(call, knowledge_commands::resolve_concept_aliases, Arg<std::vector<std::string>>{"ids"}, kDatabase);
     }},
    {"fetch_concept_relationships", CommandMode::Sync,
     +[](CommandCall& call) {
       run_command(call, knowledge_commands::fetch_concept_relationships, Arg<std::string>{"conceptId"}, kDatabase);
     }},
    {"trigger_source_scoped_concept_extraction", CommandMode::Sync,
     +[](CommandCall& call) {
       // This "dispatchState" is a SourceScopedExtractionDispatchState, not the type behind
       // kRevisionDispatchState. The shared name causes no clash because the lookup goes by type.
       // It is described in place, as no other row uses it.
       run_command(call, trigger_source_scoped_concept_extraction_command,
                   Arg<extraction::RunConceptExtractionForSourceRequestDto>{"request"}, App{}, kWorkspaceLayout,
                   State<ingest::SourceScopedExtractionDispatchState>{"dispatchState"}, kSettingsRuntimeState);
     }},
    {"evaluate_resurface", CommandMode::Async,
     +[](CommandCall& call) {
       // The handler gets no state object, only the application handle to fetch from. The decoded
       // context lives in run_command's own slots, so work passed to another thread must copy it
       // or be finished before the handler returns.
       run_command(call, evaluate_resurface_on_blocking_thread, Arg<resurfacing::ResurfaceContextDto>{"context"},
                   App{});
     },
     JoinFailureText::BackgroundTaskErrorCode},
    // Dialogue.
    {"dialogue_foundation_status", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, dialogue::dialogue_foundation_status); }},
    {"create_session", CommandMode::Sync,
     +[](CommandCall& call) {
       // A session may be created without a title; the handler then sees an empty optional.
       run_command(call, dialogue::create_session, OptionalArg<std::string>{"title"}, kDatabase);
     }},
    {"list_sessions", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, dialogue::list_sessions, kDatabase); }},
    {"rename_session", CommandMode::Sync,
     +[](CommandCall& call) {
       // {"sessionId": "s1"} on its own is accepted: a missing or null "newTitle" is not refused,
       // but reaches the handler as an empty optional.
       run_command(call, dialogue::rename_session, Arg<std::string>{"sessionId"}, OptionalArg<std::string>{"newTitle"},
                   kDatabase);
     }},
    {"delete_session", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, dialogue::delete_session, Arg<std::string>{"sessionId"}, kDatabase); }},
    {"list_exchanges", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, dialogue::list_exchanges, Arg<std::string>{"sessionId"}, kDatabase); }},
    {"submit_query", CommandMode::Async,
     +[](CommandCall& call) {
       // The two mention lists are optional and independent of each other. The channel is a second
       // path beside the answer: the handler may send through it while it runs, and its return
       // value still becomes the call's one answer. As the channel is read last, a missing session
       // id or query is reported without opening it.
       run_command(call, dialogue_wiring::submit_query, Arg<std::string>{"sessionId"}, Arg<std::string>{"query"},
                   OptionalArg<std::vector<std::string>>{"mentionedConceptIds"},
                   OptionalArg<std::vector<std::string>>{"mentionedSourceIds"}, App{}, kWorkspaceLayout, kDatabase,
                   kSettingsRuntimeState, ChannelArg{"onEvent"});
     },
     JoinFailureText::BackgroundTaskErrorCode},
    // Revision requests.
    {"create_revision_request", CommandMode::Sync,
     +[](CommandCall& call) {
       // The database comes before the workspace layout here, the reverse of submit_query, because
       // the list has to follow the handler's signature.
       run_command(call, revision_wiring::create_revision_request, Arg<std::string>{"conceptId"},
                   Arg<std::string>{"body"}, App{}, kDatabase, kWorkspaceLayout, kSettingsRuntimeState,
                   kRevisionDispatchState);
     }},
    {"reply_revision_request", CommandMode::Sync,
     +[](CommandCall& call) {
       // A thread id is a 64-bit integer, where a concept id is text. The argument bounds measure
       // strings only, so a number under "threadId" passes them whatever its size.
       run_command(call, revision_wiring::reply_revision_request, Arg<std::int64_t>{"threadId"},
                   Arg<std::string>{"body"}, App{}, kDatabase, kWorkspaceLayout, kSettingsRuntimeState,
                   kRevisionDispatchState);
     }},
    {"retry_revision_request_thread", CommandMode::Sync,
     +[](CommandCall& call) {
       // Takes no body, but otherwise the same handle and state objects, in the same order, as
       // reply_revision_request.
       run_command(call, revision_wiring::retry_revision_request_thread, Arg<std::int64_t>{"threadId"}, App{},
                   kDatabase, kWorkspaceLayout, kSettingsRuntimeState, kRevisionDispatchState);
     }},
    {"list_revision_request_threads", CommandMode::Sync,
     +[](CommandCall& call) {
       run_command(call, revision_wiring::list_revision_request_threads, Arg<std::string>{"conceptId"}, kDatabase);
     }},
    {"fetch_revision_request_thread", CommandMode::Sync,
     +[](CommandCall& call) {
       // Asks for one thread by its number, where the row above takes the text id of a concept.
       run_command(call, revision_wiring::fetch_revision_request_thread, Arg<std::int64_t>{"threadId"}, kDatabase);
     }},
    // Imports, watched files, journal, web snapshots and voice.
    {"ingest_foundation_status", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, ingest::ingest_foundation_status); }},
    {"start_recording", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, capture_voice_wiring::start_recording); }},
    {"stop_recording", CommandMode::Sync,
     +[](CommandCall& call) {
       // A call without a session id is refused before the handler runs, so it cannot stop a
       // recording by accident.
       run_command(call, capture_voice_wiring::stop_recording, Arg<std::string>{"sessionId"}, App{}, kAppHomeLayout,
                   kWorkspaceLayout, kSettingsRuntimeState);
     }},
    {"cancel_recording", CommandMode::Sync,
     +[](CommandCall& call) {
       // Needs the workspace layout alone, so a recording can be cancelled even when the home
       // layout or the settings state that stop_recording requires is not registered.
       run_command(call, capture_voice_wiring::cancel_recording, Arg<std::string>{"sessionId"}, kWorkspaceLayout);
     }},
    {"transcribe_recorded_audio", CommandMode::Sync,
     +[](CommandCall& call) {
       // The request object sits under "input" here, not under "request" as in save_url_snapshot.
       // The page has to send exactly this key, or the call is refused as missing a required
       // argument.
       run_command(call, capture_voice_wiring::transcribe_recorded_audio,
                   Arg<capture::TranscribeRecordedAudioRequestDto>{"input"}, App{}, kAppHomeLayout, kWorkspaceLayout,
                   kSettingsRuntimeState);
     }},
    {"save_journal_entry", CommandMode::Sync,
     +[](CommandCall& call) {
       // The web snapshot commands also use the key "draft", but with another type, so a draft
       // made for one is decoded by different rules in the other.
       run_command(call, save_journal_entry_command, Arg<ingest::JournalEntryDraftDto>{"draft"}, kWorkspaceLayout,
                   kDatabase);
     }},
    {"fetch_url_snapshot_preview", CommandMode::Sync,
     +[](CommandCall& call) {
       // Passes neither the layout nor the database, so a preview does not depend on either being
       // registered.
       run_command(call, fetch_url_snapshot_preview_command, Arg<std::string>{"url"}, App{}, kSettingsRuntimeState);
     }},
    {"save_url_snapshot", CommandMode::Sync,
     +[](CommandCall& call) {
       // Takes a whole request object where the preview takes a bare "url", and adds the layout
       // and the database to the state it needs.
       run_command(call, save_url_snapshot_command, Arg<capture::SaveUrlSnapshotRequestDto>{"request"}, App{},
                   kWorkspaceLayout, kDatabase, kSettingsRuntimeState);
     }},
    {"save_web_snapshot_note", CommandMode::Sync,
     +[](CommandCall& call) {
       // The parameters are the same as for save_imported_file_note, so the handler is what
       // separates the two commands.
       run_command(call, save_web_snapshot_note_command, Arg<ingest::WebSnapshotNoteDraftDto>{"draft"},
                   kWorkspaceLayout, kDatabase);
     }},
    // Dream.
    {"dream_status", CommandMode::Sync,
     +[](CommandCall& call) {
       // Asks for the same scheduler object as save_settings, but under another name: when it is
       // not registered, the error here says "schedulerState" and there "dreamSchedulerState".
       run_command(call, dream::commands::dream_status, State<dream::DreamExecutionState>{"executionState"},
                   State<dream::DreamSchedulerState>{"schedulerState"});
     }},
    // Workspaces, schema, notes tree and git sync.
    {"git_sync_status", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, sync::commands::git_sync_status, kGitSyncRuntimeState); }},
    {"trigger_git_sync_manual", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, sync::commands::trigger_git_sync_manual, kGitSyncRuntimeState); }},
    {"trigger_git_sync_after_save", CommandMode::Sync,
     +[](CommandCall& call) { run_command(call, sync::commands::trigger_git_sync_after_save, kGitSyncRuntimeState); }},
    // The page's first screen is drawn: the start-up work held for it begins.
    {"startup_screen_shown", CommandMode::Sync,
     +[](CommandCall& call) {
       // The hold may be absent, and the call still succeeds then. A State parameter would reject
       // the call in that case.
       if (auto hold = call.app().state().try_get<shared::StartupHold>()) hold->release();
       // This row does not go through run_command, so it has to answer for itself; without this
       // line the page would be left waiting.
       call.resolve_json("null");
     }},
};

// Adding or removing a row stops the build until this number is changed with it, so a row cannot
// get lost unnoticed. A name entered twice is not caught, as both rows count.
static_assert(std::size(kCommands) == 99);

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run and can
// be read from several threads without a lock.
std::span<const CommandEntry> command_table() {
  return kCommands;
}

// The match is exact and case-sensitive: "open_workspace" finds its row, "Open_Workspace" gives
// null. The caller has to test for null before using the row. The pointer leads into the static
// table, so it stays valid and must not be deleted.
const CommandEntry* find_command(std::string_view command) {
  // Built on the first call, and the language makes this happen once even when several threads
  // arrive together. The map is not deleted, so a lookup made late in shutdown does not meet a
  // destroyed index.
  static const auto* const index = [] {
    auto* by_name = new std::unordered_map<std::string_view, const CommandEntry*>();
    // emplace keeps the entry already there, so of two rows with the same name only the first
    // could be reached. The map stores pointers to the rows themselves, which works because the
    // table never moves.
    for (const auto& entry : kCommands) by_name->emplace(entry.name, &entry);
    return by_name;
  }();
  auto found = index->find(command);
  return found == index->end() ? nullptr : found->second;
}

}  // namespace qv::lib::ipc
