/*
 * Exercises the settings commands from the JSON request to every place a save reaches: the YAML
 * settings file, the secret store, the core budget record, the runtime copy and the dream
 * schedule. The first tests cover only the conversion between JSON and SettingsDto. The
 * SettingsCommandsTest fixture then runs whole saves and loads on a temporary workspace with an
 * in-memory secret store and a fake core registry, whose contents the tests inspect afterwards.
 * Much of the checking concerns refused or failing saves, which must leave those places as they
 * were, and credentials, which must not show up in replies, in the file or in diagnostics. A final
 * test runs the handlers on an SQLite database.
 */
#include "settings/commands/settings_commands.hpp"
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dream/application/scheduler_state.hpp"
#include "scoring/infrastructure/sqlite_core_registry_repository.hpp"
#include "settings/commands/settings_command_flows.hpp"
#include "settings/infrastructure/yaml_settings_config_repository.hpp"
#include "settings_fakes.hpp"
#include "support/collected_diagnostics.hpp"
#include "support/settings/in_memory_settings_secret_store.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::settings::commands {
namespace {

using nlohmann::json;
using Key = SettingsSecretKey;
using Op = InMemorySettingsSecretStore::Operation;

// A request with just enough fields for read_settings_dto to accept it. Tests add, replace or
// erase single fields, so that one deviation accounts for the result they look at.
json minimal_settings(const std::string& root) {
  return json{
      {"llmMode", "claude-cli"},         {"locale", "en"},       {"coreBudgetTokens", 8000},     {"actrDecay", 0.5},
      {"retrievalWeight", 0.6},          {"storageWeight", 0.3}, {"dreamSchedule", "0 3 * * *"}, {"dataRoot", root},
      {"incrementalIngestThreshold", 10}};
}

TEST(SettingsDtoTest, ReadsAliasesDefaultsAndTheArrayForm) {
  auto dto = read_settings_dto(minimal_settings("/r")).value();
  // An absent gitSync section reads as a default record, whereas an absent dupeFilter stays unset;
  // the save tests rely on that difference to keep the stored filter.
  EXPECT_EQ(dto.git_sync, GitSyncSettingsDto{});
  EXPECT_FALSE(dto.dupe_filter);
  EXPECT_EQ(dto.transcription_provider, SettingsTranscriptionProvider::OpenAiWhisperApi);

  // Mixes snake_case and camelCase names, also inside one object, as git_sync does with
  // autoPushOnSaveIdle. Unknown keys are skipped at the top level and inside a profile, and a null
  // dupeFilter counts as absent.
  json snake = {{"provider", "open-ai-api"},
                {"locale", "ja"},
                {"core_budget_tokens", 5},
                {"act_r_decay", 0.4},
                {"importance_weight_retrieval", 0.5},
                {"importanceWeightStorage", 0.2},
                {"dream_schedule", "1 2 * * *"},
                {"data_root", "/x"},
                {"incremental_ingest_threshold", 3},
                {"hasClaudeApiKey", true},
                {"transcription_provider", "open-ai-whisper-api"},
                {"claude_api_key", "k"},
                {"dupeFilter", nullptr},
                {"git_sync",
                 {{"enabled", true},
                  {"remote_url", "u"},
                  {"branch", "b"},
                  {"auto_push_on_dream", false},
                  {"autoPushOnSaveIdle", false},
                  {"idle_delay_minutes", 7}}},
                {"conversationModel", {{"kind", "custom"}, {"modelId", "m1"}, {"ignored", 1}}},
                {"backgroundEffort", {{"kind", "custom"}, {"effort", "low"}}},
                {"autoMerge", {{"threshold", 0.8}}},
                {"unknownKey", "ignored"}};
  dto = read_settings_dto(snake).value();
  EXPECT_EQ(dto.llm_mode, SettingsProvider::OpenAiApi);
  EXPECT_EQ(dto.core_budget_tokens, 5u);
  EXPECT_EQ(dto.actr_decay, 0.4);
  EXPECT_EQ(dto.storage_weight, 0.2);
  EXPECT_TRUE(dto.claude_api_key_configured);
  EXPECT_EQ(dto.claude_api_key, "k");
  EXPECT_EQ(dto.git_sync, (GitSyncSettingsDto{true, "u", "b", false, false, 7}));
  EXPECT_EQ(dto.conversation_model, (SettingsProfileDto{true, "m1"}));
  EXPECT_EQ(dto.background_effort, (SettingsProfileDto{true, "low"}));
  EXPECT_FALSE(dto.dupe_filter);
  EXPECT_EQ(dto.auto_merge->threshold, 0.8);

  // The array form carries no names, so each value is known by its position alone: the mode comes
  // first, the executable path fourth and the data root 25th of 26. Inserting or reordering a
  // field would shift every later value.
  const json array = {"codex-cli",
                      "es",
                      nullptr,
                      "/bin/codex",
                      "ja",
                      "local-whisper",
                      nullptr,
                      {{"kind", "providerDefault"}},
                      {{"kind", "providerDefault"}},
                      {{"kind", "providerDefault"}},
                      {{"kind", "providerDefault"}},
                      {{"kind", "providerDefault"}},
                      {{"kind", "providerDefault"}},
                      nullptr,
                      nullptr,
                      nullptr,
                      false,
                      false,
                      false,
                      100,
                      0.5,
                      0.6,
                      0.3,
                      "0 3 * * *",
                      "/a",
                      10};
  dto = read_settings_dto(array).value();
  EXPECT_EQ(dto.llm_mode, SettingsProvider::CodexCli);
  EXPECT_EQ(dto.codex_cli_executable_path, "/bin/codex");
  EXPECT_EQ(dto.data_root, "/a");
}

TEST(SettingsDtoTest, RefusesBrokenRecords) {
  const auto error = [](json value) { return read_settings_dto(value).error(); };
  auto both = minimal_settings("/r");
  // "provider" is another name for llmMode, so giving both is a duplicate even though the keys
  // differ and the values agree.
  both["provider"] = "claude-cli";
  EXPECT_EQ(error(both), "duplicate field `provider`");
  auto missing = minimal_settings("/r");
  missing.erase("dataRoot");
  EXPECT_EQ(error(missing), "missing field `dataRoot`");
  auto variant = minimal_settings("/r");
  variant["llmMode"] = "claude-api";
  EXPECT_NE(error(variant).find("unknown variant `claude-api`"), std::string::npos);
  // A huge value is quoted by a short prefix only.
  variant["llmMode"] = std::string(1 << 20, 'v');
  // From 1048576 characters, 64 are quoted, followed by an ellipsis; this keeps the whole message
  // below 512 bytes.
  EXPECT_NE(error(variant).find("unknown variant `" + std::string(64, 'v') + "\u2026`, expected"), std::string::npos);
  EXPECT_LT(error(variant).size(), 512u);
  auto big = minimal_settings("/r");
  // 4294967296 is 2^32, one more than an unsigned 32-bit field can hold. It must be refused, since
  // a plain conversion would wrap to 0; -1 below gets the same message.
  big["coreBudgetTokens"] = 4294967296;
  EXPECT_NE(error(big).find("expected an integer from 0 to 4294967295"), std::string::npos);
  auto negative = minimal_settings("/r");
  negative["coreBudgetTokens"] = -1;
  EXPECT_NE(error(negative).find("expected an integer from 0 to 4294967295"), std::string::npos);
  auto git = minimal_settings("/r");
  // The section may be left out as a whole, but once present it must name its branch.
  git["gitSync"] = {{"enabled", true}};
  EXPECT_EQ(error(git), "missing field `branch`");
  auto profile = minimal_settings("/r");
  // A custom profile needs its value; only the kind providerDefault stands alone.
  profile["webSummaryModel"] = {{"kind", "custom"}};
  EXPECT_EQ(error(profile), "missing field `modelId`");
  auto null_string = minimal_settings("/r");
  // Null is not the same as missing here: a required string reports a type error, while optional
  // fields accept null.
  null_string["dreamSchedule"] = nullptr;
  EXPECT_NE(error(null_string).find("invalid type"), std::string::npos);
  auto no_locale = minimal_settings("/r");
  no_locale.erase("locale");
  // Conversion through get<SettingsDto>() has no result to carry an error, so it throws instead.
  EXPECT_THROW(no_locale.get<SettingsDto>(), std::invalid_argument);
}

TEST(SettingsDtoTest, VariantsReadTheSettingsFileTextsAndTheOlderWireSpellings) {
  // Accepted older spellings such as "open-ai-api" are not listed in the error texts, which name
  // the current ones only. Matching is case-sensitive, so "EN" is refused.
  const struct {
    const char* key;
    const char* text;
    std::string error;  // empty when the text is read
  } cases[] = {
      {"llmMode", "codex-cli", ""},
      {"llmMode", "open-ai-api", ""},
      {"llmMode", "claude-api",
       "unknown variant `claude-api`, expected one of `claude-cli`, `direct-api`, `codex-cli`, `openai-api`"},
      {"locale", "zh", ""},
      {"locale", "EN", "unknown variant `EN`, expected one of `en`, `ja`, `es`, `zh`"},
      {"whisperTranscriptionLanguage", "auto", ""},
      {"whisperTranscriptionLanguage", "de", "unknown variant `de`, expected one of `auto`, `en`, `ja`, `es`, `zh`"},
      {"transcriptionProvider", "open-ai-whisper-api", ""},
      {"transcriptionProvider", "whisper",
       "unknown variant `whisper`, expected `openai-whisper-api` or `local-whisper`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.text);
    auto settings = minimal_settings("/r");
    settings[c.key] = c.text;
    const auto read = read_settings_dto(settings);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not touched on
      // a successful read.
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // What the settings file holds is what the wire carries, variant by variant.
  for (const auto& [text, provider] : config_texts<SettingsProvider>()) {
    auto settings = minimal_settings("/r");
    settings["llmMode"] = text;
    EXPECT_EQ(read_settings_dto(settings).value().llm_mode, provider) << text;
    EXPECT_EQ(try_from_config_str<SettingsProvider>(text).value(), provider) << text;
  }
}

TEST(SettingsDtoTest, RepliesCarryFlagsButNeverKeys) {
  SettingsSnapshot snapshot;
  snapshot.claude_api_key_configured = true;
  snapshot.core_budget_tokens = 9000;
  snapshot.data_root = "/r";
  snapshot.dream_schedule = "0 3 * * *";
  snapshot.conversation_effort = SettingsEffortProfile::custom(SettingsEffortLevel::try_new("high").value());
  auto dto = settings_dto_from_snapshot(snapshot);
  // Stands for a reply without a key; the field must then be left out of the JSON altogether,
  // unlike codexCliExecutablePath, which is written as null.
  dto.claude_api_key = std::nullopt;
  nlohmann::ordered_json out;
  // ordered_json keeps the order in which to_json writes the keys, which lets the test check that
  // llmMode comes first.
  to_json(out, dto);
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys.front(), "llmMode");
  EXPECT_EQ(keys.size(), 26u);
  EXPECT_FALSE(out.contains("claudeApiKey"));
  EXPECT_TRUE(out["claudeApiKeyConfigured"].get<bool>());
  EXPECT_EQ(out["conversationEffort"].dump(), R"({"kind":"custom","effort":"high"})");
  // The snapshot sets neither the duplicate filter nor the auto-merge threshold, so these are the
  // defaults, written out in full.
  EXPECT_EQ(out["dupeFilter"].dump(), R"({"topK":200,"weights":{"name":0.7,"tags":0.3}})");
  EXPECT_EQ(out["autoMerge"]["threshold"], 0.75);
  EXPECT_TRUE(out["codexCliExecutablePath"].is_null());
  // The reply reads back as the same record.
  EXPECT_EQ(read_settings_dto(json(out)).value(), dto);
}

class SettingsCommandsTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, not of this list. The directory
  // must come before the layout and root(), and the layout and writer before the repository.
  SettingsCommandsTest()
      : layout_(workspace::WorkspaceLayout::create(dir_.path()).value()),
        repo_(layout_, writer_),
        scheduler_(dream::DreamSchedule::try_from_config("0 3 * * *").value()),
        runtime_(PersistedSettingsConfig::default_for(root())) {
    // Starts with a budget of 8000 and 10 used tokens, so that tests can tell a changed budget
    // from an untouched one.
    core_.record = {1, 8000, 10, shared::Timestamp::from_unix_seconds(1700000000)};
  }

  std::string root() const { return workspace_root_text(dir_.path()); }

  // Takes the same path as a request: parse, then save. The JSON must parse, so an error returned
  // from here comes from run_save_settings and not from the reader. Tests with another secret
  // store call run_save_settings directly.
  shared::CommandResult<void> save(json settings) {
    auto dto = read_settings_dto(settings);
    EXPECT_TRUE(dto.has_value()) << (dto ? "" : dto.error());
    return run_save_settings(std::move(*dto), layout_, repo_, secrets_, core_, scheduler_, runtime_);
  }

  // Declared first and therefore destroyed last, after the members that work inside the directory.
  test::TempDir dir_;
  workspace::WorkspaceLayout layout_;
  workspace::StdAtomicFileWriter writer_;
  YamlSettingsConfigRepository repo_;
  InMemorySettingsSecretStore secrets_;
  settings::fakes::FakeCoreRegistryRepository core_;
  dream::DreamSchedulerState scheduler_;
  SettingsRuntimeState runtime_;
};

TEST_F(SettingsCommandsTest, SaveWritesTheFileKeysBudgetRuntimeCopyAndSchedule) {
  // Seeds the file with a foreign top-level key and an extra weight. A save has to merge into this
  // document; writing a fresh one would lose both.
  test::write_file(layout_.settings_file(),
                   "version: 1\nmine: {a: 1}\ndupe_filter: {top_k: 42, weights: {name: 0.6, tags: 0.4, extra: x}}\n");
  auto settings = minimal_settings(root());
  settings["locale"] = "zh";
  settings["coreBudgetTokens"] = 12000;
  settings["dreamSchedule"] = "15 4 * * 1";
  settings["claudeApiKey"] = "sk-claude";
  settings["claudeApiKeyConfigured"] = true;
  ASSERT_TRUE(save(settings).has_value());

  EXPECT_EQ(secrets_.stored(Key::ClaudeApiKey), "sk-claude");
  // The budget belongs to the core registry record, and the load further down gets its 12000 from
  // there.
  EXPECT_EQ(core_.record->budget_tokens, 12000);
  EXPECT_EQ(runtime_.load().value().locale, SettingsLocale::Zh);
  // The running scheduler takes over the new schedule as part of the save, without a restart.
  EXPECT_EQ(scheduler_.schedule().value().text(), "15 4 * * 1");
  const auto config = repo_.load().value();
  EXPECT_EQ(config.locale, SettingsLocale::Zh);
  EXPECT_EQ(config.dupe_filter, (DupeFilterSettings{{0.6, 0.4}, 42})) << "no dupeFilter: the stored one stays";
  // The typed config has no place for unknown keys, so the raw document is read to see that they
  // survived.
  const auto doc = repo_.read_raw_document().value();
  EXPECT_EQ(doc.find("mine")->find("a")->as_unsigned(), 1u);
  EXPECT_EQ(doc.find("dupe_filter")->find("weights")->find("extra")->text(), "x");
  // The key goes to the secret store only and must not appear in the settings file.
  EXPECT_EQ(test::read_file(layout_.settings_file()).find("sk-claude"), std::string::npos);

  // The configured flag alone keeps the key; a blank key deletes it.
  settings.erase("claudeApiKey");
  ASSERT_TRUE(save(settings).has_value());
  EXPECT_EQ(secrets_.stored(Key::ClaudeApiKey), "sk-claude");
  settings["claudeApiKey"] = " ";
  ASSERT_TRUE(save(settings).has_value());
  EXPECT_FALSE(secrets_.stored(Key::ClaudeApiKey));

  // Without gitSync the section is saved with its defaults.
  auto loaded = run_load_settings(layout_, repo_, EmptySettingsSecretStore(), core_, "load_settings_fast").value();
  EXPECT_EQ(loaded.git_sync, GitSyncSettingsDto{});
  EXPECT_EQ(loaded.core_budget_tokens, 12000u);
  EXPECT_FALSE(loaded.claude_api_key_configured);
}

TEST_F(SettingsCommandsTest, InvalidRequestsChangeNothing) {
  // A key stored beforehand lets the test tell an untouched store from one that was overwritten or
  // emptied.
  ASSERT_TRUE(secrets_.save(Key::OpenAiApiKey, "old").has_value());
  auto settings = minimal_settings(root());
  settings["conversationModel"] = {{"kind", "custom"}, {"modelId", " gpt"}};
  // The new key and budget ride along so that a save applied in part would show in the checks
  // below.
  settings["openaiApiKey"] = "new";
  settings["coreBudgetTokens"] = 1;
  EXPECT_EQ(save(settings).error(), "validation.request.invalid");
  settings = minimal_settings(root());
  // The text is a valid JSON string and passes the reader; it is refused as a schedule by the save
  // itself, again before anything is written.
  settings["dreamSchedule"] = "every night";
  settings["openaiApiKey"] = "new";
  EXPECT_EQ(save(settings).error(), "validation.request.invalid");
  EXPECT_EQ(core_.saves, 0);
  EXPECT_EQ(secrets_.stored(Key::OpenAiApiKey), "old");
  // No file existed before, so a refused save must not create one either.
  EXPECT_FALSE(std::filesystem::exists(layout_.settings_file()));
  EXPECT_EQ(scheduler_.schedule().value().text(), "0 3 * * *");
  EXPECT_EQ(runtime_.load().value(), PersistedSettingsConfig::default_for(root()));
}

TEST_F(SettingsCommandsTest, AFailingKeyringLeavesTheFileTheKeysAndTheBudgetAsTheyWere) {
  const std::string before = "version: 1\nlocale: ja\nmine: keep\n";
  test::write_file(layout_.settings_file(), before);
  ASSERT_TRUE(secrets_.save(Key::ClaudeApiKey, "old-claude").has_value());
  // A copy of the whole record, so the comparison at the end covers every field and not just the
  // budget.
  const auto core_before = core_.record;
  // Only the save of the third key fails. The other two may have been stored by then, so the save
  // has to undo them: "old-claude" must be back and the OpenAiApiKey entry, absent before, absent
  // again.
  secrets_.fail(Op::Save, Key::WhisperApiKey,
                "failed to save secure setting WhisperApiKey: The name is not activatable");
  auto settings = minimal_settings(root());
  settings["coreBudgetTokens"] = 999;
  settings["claudeApiKey"] = "new-claude";
  settings["openaiApiKey"] = "new-openai";
  settings["whisperApiKey"] = "new-whisper";
  EXPECT_EQ(save(settings).error(), "infrastructure.unexpected");
  EXPECT_EQ(test::read_file(layout_.settings_file()), before);
  EXPECT_EQ(secrets_.stored(Key::ClaudeApiKey), "old-claude");
  EXPECT_FALSE(secrets_.stored(Key::OpenAiApiKey));
  EXPECT_FALSE(secrets_.stored(Key::WhisperApiKey));
  EXPECT_EQ(core_.record, core_before);
  EXPECT_EQ(runtime_.load().value().locale, SettingsLocale::En);
}

TEST_F(SettingsCommandsTest, ASettingsFileThatCannotBeParsedFailsTheSaveUntouched) {
  // The bracket is never closed, so this is not valid YAML. Since a save merges into the existing
  // document, it must stop here; overwriting would destroy the user's content.
  const std::string broken = "locale: [ja\n";
  test::write_file(layout_.settings_file(), broken);
  EXPECT_EQ(save(minimal_settings(root())).error(), "infrastructure.unexpected");
  EXPECT_EQ(test::read_file(layout_.settings_file()), broken);
  // The fake counts its saves, so this shows that the budget was not even written and put back.
  EXPECT_EQ(core_.saves, 0);
}

TEST_F(SettingsCommandsTest, LoadSettingsAndSecretStatusReportOnStandardError) {
  ASSERT_TRUE(secrets_.save(Key::ClaudeApiKey, "sk-secret-value").has_value());
  // Must exist before the load, because it collects the lines printed from here on.
  test::CollectedDiagnostics diagnostics;
  auto dto = run_load_settings(layout_, repo_, secrets_, core_, "load_settings").value();
  const std::string line = diagnostics.take();
  // The operation name passed to run_load_settings appears in the line, while the elapsed time
  // varies and is left unchecked.
  EXPECT_TRUE(line.starts_with("[settings] load_settings completed elapsed_ms=")) << line;
  EXPECT_TRUE(dto.claude_api_key_configured);
  // The reply tells that a key exists through its flag, and the key's text is nowhere in the JSON.
  EXPECT_EQ(json(dto).dump().find("sk-secret-value"), std::string::npos);

  diagnostics.clear();
  auto status = run_load_settings_secret_status(secrets_).value();
  std::string lines = diagnostics.take();
  EXPECT_TRUE(status.claude_api_key_configured);
  EXPECT_FALSE(status.openai_api_key_configured);
  EXPECT_NE(lines.find("[settings] secret_status whisper_api_key elapsed_ms="), std::string::npos);
  EXPECT_NE(lines.find("[settings] load_settings_secret_status completed elapsed_ms="), std::string::npos);

  // An ordinary load failure, here "locked", ends the status query: the first key has its line,
  // the failing one has none, and no completion line follows. An unreachable Secret Service is
  // treated differently, as a later test shows.
  secrets_.fail(Op::Load, Key::OpenAiApiKey, "failed to load secure setting OpenAiApiKey: locked");
  diagnostics.clear();
  EXPECT_EQ(run_load_settings_secret_status(secrets_).error(), "infrastructure.unexpected");
  lines = diagnostics.take();
  EXPECT_NE(lines.find("secret_status claude_api_key"), std::string::npos);
  EXPECT_EQ(lines.find("openai_api_key"), std::string::npos);
  EXPECT_EQ(lines.find("completed"), std::string::npos);

  diagnostics.clear();
  core_.record->budget_tokens = -5;
  EXPECT_EQ(run_load_settings(layout_, repo_, secrets_, core_, "load_settings").error(), "infrastructure.unexpected");
  // Unlike the secret status query, run_load_settings prints its completion line even when it
  // returns an error.
  EXPECT_NE(diagnostics.take().find("load_settings completed"), std::string::npos);
}

// A remote with a credential in the file (user-info or a query token) loads
// masked. Saving the settings as loaded sends the masked text back: it stands
// for the stored remote, which stays as it is; a new remote with a credential
// is refused with a code that names the field.
TEST_F(SettingsCommandsTest, AStoredRemoteWithCredentialsLoadsMaskedAndSavingItBackKeepsIt) {
  // The two places a credential can sit. Masking replaces only the secret part: the host, the path
  // and the name of the query parameter stay readable.
  const struct {
    const char* remote;
    const char* masked;
  } cases[] = {
      {"https://hunter2@host/notes.git", "https://***@host/notes.git"},
      {"https://host/notes.git?access_token=hunter2", "https://host/notes.git?access_token=***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    const std::string stored =
        std::string("version: 1\nlocale: en\ngit_sync:\n  enabled: true\n  remote_url: ") + c.remote + "\n";
    // Each case starts from its own file, which also discards what the previous case saved.
    test::write_file(layout_.settings_file(), stored);
    test::CollectedDiagnostics diagnostics;
    auto loaded = run_load_settings(layout_, repo_, secrets_, core_, "load_settings");
    const std::string lines = diagnostics.take();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->git_sync.remote_url, c.masked);
    EXPECT_EQ(json(*loaded).dump().find("hunter2"), std::string::npos);
    // The diagnostics printed during the load must not leak the credential either.
    EXPECT_EQ(lines.find("hunter2"), std::string::npos);

    // Another remote with a credential, or the masked text of one that is not
    // stored, is refused by name; the file stays as it was.
    for (const char* refused :
         {"https://ghp_new@host/notes.git", "https://host/notes.git?token=new", "https://***@other/notes.git"}) {
      // Starts from the reply as loaded, so the remote is the only field that differs. The third
      // address is masked but names another host, so it matches no stored remote and has nothing
      // to stand for.
      auto changed = json(*loaded);
      changed["gitSync"]["remoteUrl"] = refused;
      EXPECT_EQ(save(changed).error(), "validation.git_sync_remote_url.credentials") << refused;
      EXPECT_EQ(test::read_file(layout_.settings_file()), stored);
    }

    // The settings as loaded, with another locale: saved, the remote unchanged.
    auto relocalised = json(*loaded);
    relocalised["locale"] = "ja";
    const auto relocalised_saved = save(relocalised);
    ASSERT_TRUE(relocalised_saved.has_value()) << relocalised_saved.error();
    const auto after = repo_.load().value();
    // The full credential is still in the file; writing the mask there would have destroyed it.
    EXPECT_EQ(after.git_sync.remote_url, c.remote);
    EXPECT_EQ(after.locale, SettingsLocale::Ja) << "the rest of the save is applied";

    // Built from the first reply, which still carries the masked text. A remote without a
    // credential replaces the stored one, and this is how a credential gets removed from the file.
    auto corrected = json(*loaded);
    corrected["gitSync"]["remoteUrl"] = "https://host/notes.git";
    ASSERT_TRUE(save(corrected).has_value());
    EXPECT_EQ(repo_.load().value().git_sync.remote_url, "https://host/notes.git");
  }
}

// A keychain whose every call fails as one without a reachable Secret Service.
class UnreachableSecretStore final : public SettingsSecretStore {
 public:
  shared::Result<std::optional<std::string>> load(SettingsSecretKey key) const override { return fail("load", key); }
  shared::Result<void> save(SettingsSecretKey key, std::string_view) const override { return fail("save", key); }
  shared::Result<void> remove(SettingsSecretKey key) const override { return fail("delete", key); }
  // Mutable because the overrides are const; counts every attempt, whichever operation and key it
  // concerns.
  mutable int calls = 0;

 private:
  // DomainError::infrastructure gets nothing but a text, so kSecretServiceUnreachable inside it is
  // what marks this failure as a missing service. The "locked" failure above carries no such
  // marker and is reported as an error.
  std::unexpected<shared::DomainError> fail(std::string_view what, SettingsSecretKey key) const {
    ++calls;
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("failed to {} secure setting {}: {}: Could not connect: No such file or directory", what,
                    variant_name(key), kSecretServiceUnreachable)));
  }
};

TEST_F(SettingsCommandsTest, WithoutASecretServiceSettingsLoadAndSaveButKeysCannotBeSet) {
  const UnreachableSecretStore keychain;
  test::CollectedDiagnostics diagnostics;
  auto loaded = run_load_settings(layout_, repo_, keychain, core_, "load_settings");
  std::string lines = diagnostics.take();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->claude_api_key_configured);
  EXPECT_FALSE(loaded->openai_api_key_configured);
  EXPECT_FALSE(loaded->whisper_api_key_configured);
  // The first failure already settles that the service is missing, so the other two keys are taken
  // as not configured without asking.
  EXPECT_EQ(keychain.calls, 1) << "one unreachable keychain is not asked three times";
  // Ends with the marker text, so the connection detail that follows it in the message is not
  // pinned down. ClaudeApiKey is named because it is asked for first.
  const std::string why =
      "[settings] API keys reported as not configured: failed to load secure setting ClaudeApiKey: " +
      std::string(kSecretServiceUnreachable);
  EXPECT_NE(lines.find(why), std::string::npos) << lines;

  diagnostics.clear();
  // The status query makes the same allowance: it succeeds with all flags off and prints the
  // reason.
  auto status = run_load_settings_secret_status(keychain);
  lines = diagnostics.take();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_FALSE(status->claude_api_key_configured);
  EXPECT_NE(lines.find("[settings] API keys reported as not configured: "), std::string::npos) << lines;

  // A save that keeps every key needs no keychain; one that sets a key says
  // that the Secret Service is missing and changes nothing.
  auto settings = minimal_settings(root());
  settings["locale"] = "ja";
  // Calls run_save_settings directly, since the save() helper always uses secrets_.
  ASSERT_TRUE(
      run_save_settings(read_settings_dto(settings).value(), layout_, repo_, keychain, core_, scheduler_, runtime_)
          .has_value());
  EXPECT_EQ(repo_.load().value().locale, SettingsLocale::Ja);
  // Taken after the successful save, so it is the state that the refused save must leave behind.
  const std::string saved = test::read_file(layout_.settings_file());
  settings["locale"] = "zh";
  settings["coreBudgetTokens"] = 4242;
  // This one field makes the save need the keychain. The changed locale and budget beside it
  // reveal whether anything was applied before the refusal.
  settings["openaiApiKey"] = "sk-new";
  // The code names the missing secure store instead of the general "infrastructure.unexpected"
  // that other keychain failures give.
  EXPECT_EQ(
      run_save_settings(read_settings_dto(settings).value(), layout_, repo_, keychain, core_, scheduler_, runtime_)
          .error(),
      "secure_store.unavailable");
  EXPECT_EQ(test::read_file(layout_.settings_file()), saved);
  EXPECT_NE(core_.record->budget_tokens, 4242);
  // Still the locale of the earlier save, so the runtime copy did not run ahead of the file.
  EXPECT_EQ(runtime_.load().value().locale, SettingsLocale::Ja);
}

TEST_F(SettingsCommandsTest, UpdateCoreBudget) {
  // Zero parses as a budget but is refused as a value.
  EXPECT_EQ(run_update_core_budget(0, core_).error(), "validation.request.invalid");
  ASSERT_TRUE(run_update_core_budget(300, core_).has_value());
  EXPECT_EQ(core_.record->budget_tokens, 300);
  // Only the budget changes; the 10 used tokens set by the fixture stay in the record.
  EXPECT_EQ(core_.record->used_tokens, 10);
}

}  // namespace
}  // namespace qv::settings::commands

namespace qv::settings::commands {
namespace {

// The handlers on a real workspace database, without the keychain.
TEST(SettingsHandlersTest, FastLoadAndCoreBudgetOnTheWorkspaceDatabase) {
  // Declared first so that the directory outlives the database opened inside it.
  qv::test::TempDir dir;
  const auto layout = workspace::WorkspaceLayout::create(dir.path()).value();
  auto database = shared::AppDatabase::initialize(layout.database_file()).value();
  const scoring::SqliteCoreRegistryRepository core_registry(database);
  const workspace::StdAtomicFileWriter writer;
  // Works on a newly initialised database without any prior insert.
  ASSERT_TRUE(update_core_budget(12345, core_registry).has_value());
  EXPECT_EQ(update_core_budget(0, core_registry).error(), "validation.request.invalid");
  // Takes no secret store, which is why the key flag below is false. No settings file has been
  // written either, so the load has to cope without one: the budget comes from the database and
  // the data root from the layout.
  const auto dto = load_settings_fast(layout, writer, core_registry).value();
  EXPECT_EQ(dto.core_budget_tokens, 12345u);
  EXPECT_FALSE(dto.claude_api_key_configured);
  EXPECT_EQ(dto.data_root, workspace_root_text(layout.root()));
}

}  // namespace
}  // namespace qv::settings::commands
