#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "settings/application/settings_use_cases.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "settings_fakes.hpp"
#include "support/settings/in_memory_settings_secret_store.hpp"

namespace qv::settings {
namespace {

using Key = SettingsSecretKey;
using Op = InMemorySettingsSecretStore::Operation;

constexpr const char* kRoot = "/w/ws";

class SettingsUseCasesTest : public ::testing::Test {
 protected:
  SettingsUseCasesTest() {
    config_repo_.stored = PersistedSettingsConfig::default_for(kRoot);
    core_.record = {1, 8000, 1234, shared::Timestamp::from_unix_seconds(1700000000)};
  }

  SaveSettingsRequest request() const {
    SaveSettingsRequest r;
    r.core_budget_tokens = 16000;
    r.data_root = kRoot;
    r.locale = SettingsLocale::Ja;
    return r;
  }

  shared::Result<SettingsSnapshot> save(SaveSettingsRequest r) {
    return save_settings(std::move(r), kRoot, config_repo_, secrets_, core_);
  }

  settings::fakes::FakeSettingsConfigRepository config_repo_;
  InMemorySettingsSecretStore secrets_;
  settings::fakes::FakeCoreRegistryRepository core_;
};

TEST_F(SettingsUseCasesTest, LoadReportsFlagsBudgetAndTheActiveRoot) {
  config_repo_.stored.data_root = "/elsewhere";
  ASSERT_TRUE(secrets_.save(Key::OpenAiApiKey, "sk-openai").has_value());
  ASSERT_TRUE(secrets_.save(Key::WhisperApiKey, "   ").has_value());
  const auto snapshot = load_settings(kRoot, config_repo_, secrets_, core_).value();
  EXPECT_FALSE(snapshot.claude_api_key_configured);
  EXPECT_TRUE(snapshot.openai_api_key_configured);
  EXPECT_FALSE(snapshot.whisper_api_key_configured);
  EXPECT_EQ(snapshot.core_budget_tokens, 8000u);
  EXPECT_EQ(snapshot.data_root, kRoot);
  EXPECT_EQ(snapshot.dream_schedule, "0 3 * * *");

  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{4294967296}}) {
    core_.record->budget_tokens = bad;
    EXPECT_EQ(load_settings(kRoot, config_repo_, secrets_, core_).error().message(),
              "core_registry.budget_tokens must fit u32, got " + std::to_string(bad));
  }
  core_.record->budget_tokens = 8000;
  secrets_.fail(Op::Load, Key::OpenAiApiKey, "failed to load secure setting OpenAiApiKey: locked");
  EXPECT_EQ(load_settings(kRoot, config_repo_, secrets_, core_).error().message(),
            "failed to load secure setting OpenAiApiKey: locked");
}

TEST_F(SettingsUseCasesTest, UpdateCoreBudget) {
  EXPECT_EQ(update_core_budget(0, core_).error().message(), "core budget must be greater than 0");
  EXPECT_EQ(core_.fetches, 0);
  const auto before = shared::Timestamp::now();
  const auto record = update_core_budget(4294967295u, core_).value();
  EXPECT_EQ(record.budget_tokens, 4294967295);
  EXPECT_EQ(record.used_tokens, 1234);
  EXPECT_GE(record.updated_at, before);
  EXPECT_EQ(core_.record, record);
}

TEST_F(SettingsUseCasesTest, SaveWritesEverythingAndAppliesKeyUpdates) {
  ASSERT_TRUE(secrets_.save(Key::OpenAiApiKey, "old-openai").has_value());
  ASSERT_TRUE(secrets_.save(Key::WhisperApiKey, "old-whisper").has_value());
  auto r = request();
  r.claude_api_key = " sk-new ";
  r.openai_api_key = "  ";
  const auto snapshot = save(r).value();
  EXPECT_EQ(secrets_.stored(Key::ClaudeApiKey), " sk-new ");
  EXPECT_FALSE(secrets_.stored(Key::OpenAiApiKey));
  EXPECT_EQ(secrets_.stored(Key::WhisperApiKey), "old-whisper");
  EXPECT_EQ(core_.record->budget_tokens, 16000);
  EXPECT_EQ(config_repo_.stored.locale, SettingsLocale::Ja);
  EXPECT_TRUE(snapshot.claude_api_key_configured);
  EXPECT_FALSE(snapshot.openai_api_key_configured);
  EXPECT_EQ(snapshot.core_budget_tokens, 16000u);

  const int changes = secrets_.change_count();
  ASSERT_TRUE(save(request()).has_value());
  EXPECT_EQ(secrets_.change_count(), changes);  // all keys absent: keychain untouched
}

TEST_F(SettingsUseCasesTest, RefusedRequestsTouchNothing) {
  auto r = request();
  r.conversation_model = SettingsModelProfile::custom(SettingsModelId::try_new("m").value());
  r.dream_schedule = "0 25 * * *";
  r.claude_api_key = "sk";
  EXPECT_EQ(save(r).error().message(), "dream_schedule hour must be between 0 and 23, got `25`");
  EXPECT_EQ(core_.fetches, 0);
  EXPECT_EQ(secrets_.change_count(), 0);
  EXPECT_EQ(config_repo_.saves, 0);

  r = request();
  r.core_budget_tokens = 0;
  EXPECT_EQ(save(r).error().message(), "core_budget_tokens must be greater than 0");
  EXPECT_EQ(core_.saves, 0);
}

TEST_F(SettingsUseCasesTest, FailedKeyWriteRestoresEarlierKeysAndTheBudget) {
  ASSERT_TRUE(secrets_.save(Key::ClaudeApiKey, "old-claude").has_value());
  ASSERT_TRUE(secrets_.save(Key::WhisperApiKey, "old-whisper").has_value());
  const auto core_before = core_.record;
  secrets_.fail(Op::Save, Key::OpenAiApiKey, "failed to save secure setting OpenAiApiKey: denied");
  auto r = request();
  r.claude_api_key = "new-claude";
  r.openai_api_key = "new-openai";
  r.whisper_api_key = "";
  auto result = save(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to save secure setting OpenAiApiKey: denied");
  EXPECT_EQ(secrets_.stored(Key::ClaudeApiKey), "old-claude");
  EXPECT_FALSE(secrets_.stored(Key::OpenAiApiKey));
  EXPECT_EQ(secrets_.stored(Key::WhisperApiKey), "old-whisper");  // never reached
  EXPECT_EQ(core_.record, core_before);
  EXPECT_EQ(config_repo_.saves, 0);
  EXPECT_EQ(config_repo_.stored.locale, SettingsLocale::En);
}

TEST_F(SettingsUseCasesTest, FailedFileWriteRestoresAllKeysAndReportsRestoreFailures) {
  ASSERT_TRUE(secrets_.save(Key::OpenAiApiKey, "old-openai").has_value());
  const auto core_before = core_.record;
  config_repo_.save_error = shared::DomainError::infrastructure("failed to write settings: disk full");
  auto r = request();
  r.claude_api_key = "new-claude";
  r.openai_api_key = "new-openai";
  r.whisper_api_key = "new-whisper";
  auto result = save(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to write settings: disk full");
  EXPECT_FALSE(secrets_.stored(Key::ClaudeApiKey));
  EXPECT_EQ(secrets_.stored(Key::OpenAiApiKey), "old-openai");
  EXPECT_FALSE(secrets_.stored(Key::WhisperApiKey));
  EXPECT_EQ(core_.record, core_before);

  // Restoring the Claude key fails too: later keys stay as written, the budget
  // is restored, and the message names both failures.
  secrets_.fail(Op::Remove, Key::ClaudeApiKey, "keychain gone");
  result = save(r);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_infrastructure());
  EXPECT_EQ(result.error().message(),
            "infrastructure error: failed to write settings: disk full; rollback also failed: "
            "infrastructure error: keychain gone");
  EXPECT_EQ(secrets_.stored(Key::OpenAiApiKey), "new-openai");
  EXPECT_EQ(core_.record, core_before);

  // Both the keys and the budget fail to restore.
  secrets_.clear_failures();
  ASSERT_TRUE(secrets_.remove(Key::ClaudeApiKey).has_value());
  secrets_.fail(Op::Remove, Key::ClaudeApiKey, "keychain gone");
  core_.save_error_after = core_.saves + 1;  // the budget write succeeds, its restore fails
  result = save(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "infrastructure error: failed to write settings: disk full; rollback also failed: "
            "infrastructure error: infrastructure error: keychain gone; rollback also failed: "
            "infrastructure error: failed to save core registry record: injected");
}

TEST_F(SettingsUseCasesTest, FailedBudgetWriteIsRestoredAndKeysAreUntouched) {
  core_.save_error_after = 0;
  auto r = request();
  r.claude_api_key = "new";
  auto result = save(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "infrastructure error: failed to save core registry record: injected; rollback also failed: "
            "infrastructure error: failed to save core registry record: injected");
  EXPECT_EQ(secrets_.change_count(), 0);
}

TEST_F(SettingsUseCasesTest, WhisperTranscriptionSettingsNeedAKey) {
  auto config = PersistedSettingsConfig::default_for(kRoot);
  config.whisper_language = SettingsWhisperLanguage::Ja;
  EXPECT_EQ(load_whisper_transcription_settings(config, secrets_).error().message(),
            "whisper api key is not configured");
  ASSERT_TRUE(secrets_.save(Key::WhisperApiKey, " \t").has_value());
  EXPECT_EQ(shared::sanitize_domain_error(load_whisper_transcription_settings(config, secrets_).error()),
            "auth.whisper.missing_credentials");
  ASSERT_TRUE(secrets_.save(Key::WhisperApiKey, " wk ").has_value());
  const auto settings = load_whisper_transcription_settings(config, secrets_).value();
  EXPECT_EQ(settings.api_key, " wk ");
  EXPECT_EQ(settings.language, SettingsWhisperLanguage::Ja);
}

TEST(SettingsRuntimeStateTest, CopiesShareOneValueAndReadersGetCopies) {
  SettingsRuntimeState state(PersistedSettingsConfig::default_for("/a"));
  const SettingsRuntimeState copy = state;
  auto taken = state.load().value();
  auto changed = taken;
  changed.locale = SettingsLocale::Zh;
  ASSERT_TRUE(copy.replace(changed).has_value());
  EXPECT_EQ(taken.locale, SettingsLocale::En);  // work under way keeps its copy
  EXPECT_EQ(state.load().value().locale, SettingsLocale::Zh);

  // Writers replace whole values whose two fields agree; a reader never sees
  // one field of one value and the other of another, and the last value left
  // is some writer's last.
  std::atomic<int> torn_reads = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 1; n <= 200; ++n) {
        auto value = state.load().value();
        if (value.data_root != "/a" && value.data_root != std::to_string(value.incremental_ingest_threshold)) {
          ++torn_reads;
        }
        value.incremental_ingest_threshold = static_cast<std::uint32_t>(i * 1000 + n);
        value.data_root = std::to_string(value.incremental_ingest_threshold);
        ASSERT_TRUE(state.replace(std::move(value)).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn_reads.load(), 0);
  const auto last = state.load().value();
  EXPECT_EQ(last.incremental_ingest_threshold % 1000, 200u);
  EXPECT_LT(last.incremental_ingest_threshold, 4000u);
  EXPECT_EQ(last.data_root, std::to_string(last.incremental_ingest_threshold));
}

}  // namespace
}  // namespace qv::settings
