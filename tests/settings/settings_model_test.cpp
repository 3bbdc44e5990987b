#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "settings/domain/settings_model.hpp"
#include "shared/domain/url_credentials.hpp"

namespace qv::settings {
namespace {

constexpr const char* kRoot = "/Users/a/ws";

std::string error_of(const shared::Result<PersistedSettingsConfig>& result) {
  return result.has_value() ? std::string("<ok>") : result.error().message();
}

PersistedSettingsConfig defaults() {
  return PersistedSettingsConfig::default_for(kRoot);
}

SaveSettingsRequest request() {
  SaveSettingsRequest r;
  r.core_budget_tokens = 8000;
  r.data_root = kRoot;
  return r;
}

TEST(SettingsModelTest, DefaultsAreValid) {
  const auto config = defaults();
  EXPECT_EQ(config.version, 1u);
  EXPECT_EQ(config_str(config.provider), "claude-cli");
  EXPECT_EQ(config_str(config.locale), "en");
  EXPECT_EQ(config_str(config.whisper_language), "auto");
  EXPECT_EQ(config_str(config.transcription_provider), "openai-whisper-api");
  EXPECT_TRUE(config.conversation_model.is_provider_default());
  EXPECT_EQ(config.dream_schedule, "0 3 * * *");
  EXPECT_EQ(config.data_root, kRoot);
  EXPECT_EQ(config.git_sync, (GitSyncSettings{false, std::nullopt, "main", true, true, 10}));
  EXPECT_EQ(config.dupe_filter.weights.name, 0.7);
  EXPECT_EQ(config.dupe_filter.top_k, 200u);
  EXPECT_EQ(config.auto_merge.threshold, 0.75);
  EXPECT_EQ(PersistedSettingsConfig::validate(config, kRoot).value(), config);
}

TEST(SettingsModelTest, EnumerationsMatchConfigTextsExactly) {
  EXPECT_EQ(try_from_config_str<SettingsProvider>("claude-api").value(), SettingsProvider::DirectApi);
  EXPECT_EQ(config_str(SettingsProvider::DirectApi), "direct-api");
  EXPECT_EQ(try_from_config_str<SettingsProvider>("Claude-CLI").error().message(),
            "unsupported settings provider `Claude-CLI`");
  EXPECT_EQ(try_from_config_str<SettingsLocale>(" en").error().message(), "unsupported settings locale ` en`");
  EXPECT_FALSE(try_from_config_str<SettingsLocale>("EN").has_value());
  EXPECT_EQ(try_from_config_str<SettingsWhisperLanguage>("fr").error().message(), "unsupported whisper language `fr`");
  EXPECT_EQ(try_from_config_str<SettingsTranscriptionProvider>("x").error().message(),
            "unsupported transcription provider `x`");
  EXPECT_EQ(variant_name(SettingsTranscriptionProvider::LocalWhisper), "LocalWhisper");
}

TEST(SettingsModelTest, ValidationRulesAndMessages) {
  struct Case {
    const char* name;
    void (*edit)(PersistedSettingsConfig&);
    const char* message;  // nullptr: passes
  };
  const Case cases[] = {
      {"version", [](auto& c) { c.version = 2; }, "unsupported settings config version `2`"},
      {"decay low edge", [](auto& c) { c.act_r_decay = 0.01; }, nullptr},
      {"decay high edge", [](auto& c) { c.act_r_decay = 1.0; }, nullptr},
      {"decay low", [](auto& c) { c.act_r_decay = 0.0099; }, "act_r_decay must be within 0.01..=1.0, got 0.0099"},
      {"decay zero", [](auto& c) { c.act_r_decay = 0; }, "act_r_decay must be within 0.01..=1.0, got 0"},
      {"decay nan", [](auto& c) { c.act_r_decay = std::nan(""); }, "act_r_decay must be within 0.01..=1.0, got NaN"},
      {"retrieval", [](auto& c) { c.importance_weight_retrieval = 1.5; },
       "importance_weight_retrieval must be within 0.0..=1.0, got 1.5"},
      {"storage", [](auto& c) { c.importance_weight_storage = -0.1; },
       "importance_weight_storage must be within 0.0..=1.0, got -0.1"},
      {"weights edges", [](auto& c) { c.importance_weight_retrieval = 0.0, c.importance_weight_storage = 1.0; },
       nullptr},
      {"schedule", [](auto& c) { c.dream_schedule = " \t"; }, "dream_schedule must not be empty"},
      {"data root", [](auto& c) { c.data_root = ""; }, "data_root must not be empty"},
      {"cli blank", [](auto& c) { c.claude_code_cli_executable_path = "  "; },
       "claude_code_cli_executable_path must not be empty"},
      {"cli 4096", [](auto& c) { c.codex_cli_executable_path = std::string(4096, 'a'); }, nullptr},
      {"cli 4097", [](auto& c) { c.codex_cli_executable_path = std::string(4097, 'a'); },
       "codex_cli_executable_path must be at most 4096 characters"},
      {"cli tab", [](auto& c) { c.codex_cli_executable_path = "/bin/a\tb"; },
       "codex_cli_executable_path must not contain control characters"},
      {"cli spaces kept", [](auto& c) { c.codex_cli_executable_path = " /bin/codex "; }, nullptr},
      {"whisper path", [](auto& c) { c.local_whisper_model_path = ""; }, "local_whisper_model_path must not be empty"},
      // A stored relative path and a stored bad branch still load; only a save refuses them.
      {"whisper path relative", [](auto& c) { c.local_whisper_model_path = "../../../../etc/passwd"; }, nullptr},
      {"threshold", [](auto& c) { c.incremental_ingest_threshold = 0; },
       "incremental_ingest_threshold must be greater than 0"},
      {"top_k 0", [](auto& c) { c.dupe_filter.top_k = 0; }, "dupe_filter.top_k must be between 1 and 10000"},
      {"top_k 10001", [](auto& c) { c.dupe_filter.top_k = 10001; }, "dupe_filter.top_k must be between 1 and 10000"},
      {"top_k edges", [](auto& c) { c.dupe_filter.top_k = 10000; }, nullptr},
      {"weights half", [](auto& c) { c.dupe_filter.weights = {0.5, 0.5}; }, nullptr},
      {"weights 0.5 0.49", [](auto& c) { c.dupe_filter.weights = {0.5, 0.49}; },
       "dupe_filter weights must sum to 1.0 +/- 0.01, got 0.99"},
      {"weights 0.6 0.3", [](auto& c) { c.dupe_filter.weights = {0.6, 0.3}; },
       "dupe_filter weights must sum to 1.0 +/- 0.01, got 0.8999999999999999"},
      {"weight name", [](auto& c) { c.dupe_filter.weights.name = 2; },
       "dupe_filter.weights.name must be within 0.0..=1.0, got 2"},
      {"merge", [](auto& c) { c.auto_merge.threshold = 1.01; },
       "auto_merge.threshold must be within 0.0..=1.0, got 1.01"},
      {"branch", [](auto& c) { c.git_sync.branch = "  "; }, "git_sync.branch must not be empty"},
      {"branch option", [](auto& c) { c.git_sync.branch = "--upload-pack=touch /tmp/x"; }, nullptr},
      {"idle 0", [](auto& c) { c.git_sync.idle_delay_minutes = 0; },
       "git_sync.idle_delay_minutes must be between 1 and 500"},
      {"idle 501", [](auto& c) { c.git_sync.idle_delay_minutes = 501; },
       "git_sync.idle_delay_minutes must be between 1 and 500"},
      {"remote required", [](auto& c) { c.git_sync.enabled = true, c.git_sync.remote_url = "   "; },
       "git_sync.remote_url is required when git sync is enabled"},
      {"root differs", [](auto& c) { c.data_root = "/Users/a/ws/"; },
       "changing data_root via save_settings is not supported yet: requested `/Users/a/ws/`, current `/Users/a/ws`"},
  };
  for (const auto& c : cases) {
    auto config = defaults();
    c.edit(config);
    const auto result = PersistedSettingsConfig::validate(config, kRoot);
    EXPECT_EQ(error_of(result), c.message ? c.message : "<ok>") << c.name;
    if (!result) {
      EXPECT_TRUE(result.error().is_validation()) << c.name;
    }
  }
}

TEST(SettingsModelTest, WeightSumIsTestedAsComputed) {
  // The decimal sum 0.99 is within the tolerance, but the computed difference is
  // 0.010000000000000009, so the pair fails.
  EXPECT_FALSE(DupeFilterWeightSettings::validate({0.5, 0.49}).has_value());
}

TEST(SettingsModelTest, GitSyncNormalisesAndRefusesCredentialsInTheRemote) {
  auto section = GitSyncSettings::validate({true, "  https://host/repo.git ", " main ", true, true, 10}).value();
  EXPECT_EQ(section.remote_url, "https://host/repo.git");
  EXPECT_EQ(section.branch, "main");
  EXPECT_FALSE(GitSyncSettings::validate({false, "   ", "main", true, true, 1}).value().remote_url);

  // The user of an ssh address is a name; a colon or "@" after the host is path.
  for (const char* allowed :
       {"git@github.com:me/notes.git", "ssh://git@host:22/repo", "https://host/path:with@colon", "/srv/notes.git"}) {
    EXPECT_TRUE(GitSyncSettings::validate_for_sync({true, allowed, "main", true, true, 10}).has_value()) << allowed;
    EXPECT_EQ(shared::mask_url_credentials(allowed), allowed);
  }
  const struct {
    const char* url;
    const char* masked;
  } refused[] = {
      // A personal access token is usually the whole user-info of an https address.
      {"https://ghp_TOKEN@host/repo.git", "https://***@host/repo.git"},
      {"HTTP://me@host/r", "HTTP://***@host/r"},
      {"https://me:secret@host/repo.git", "https://***@host/repo.git"},
      {"https://me:p@ss@host/r", "https://***@host/r"},
      {"ssh://git:secret@host/r", "ssh://git:***@host/r"},
      // What the reply shows cannot be saved back.
      {"https://***@host/repo.git", "https://***@host/repo.git"},
      // A token in the query is as secret as one in the user-info.
      {"https://host/repo.git?access_token=ghp_TOKEN", "https://host/repo.git?access_token=***"},
      {"https://host/r?ref=main&Private_Token=t#top", "https://host/r?ref=main&Private_Token=***#top"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    // A stored remote with credentials loads, so the settings can still be opened...
    EXPECT_TRUE(GitSyncSettings::validate({false, c.url, "main", true, true, 10}).has_value());
    // ...but a sync refuses it, and so does a save request.
    auto result = GitSyncSettings::validate_for_sync({false, c.url, "main", true, true, 10});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "git_sync.remote_url must not contain credentials");
    SaveSettingsRequest request;
    request.core_budget_tokens = 1;
    request.data_root = "/w";
    request.git_sync.remote_url = c.url;
    EXPECT_EQ(SaveSettingsRequest::validate(request, "/w").error().message(),
              "git_sync.remote_url must not contain credentials");
    EXPECT_EQ(shared::mask_url_credentials(c.url), c.masked);
  }
  // Inside a longer text (a git error) every address is masked.
  EXPECT_EQ(shared::mask_url_credentials("fatal: 'https://tok@h/r' and https://u:p@h2/x?token=t2 failed"),
            "fatal: 'https://***@h/r' and https://***@h2/x?token=*** failed");
  // A query without a secret (or with an empty one) is no credential.
  for (const char* plain : {"https://host/r?ref=main", "https://host/r?token=", "https://host/r?tokens=x"}) {
    EXPECT_FALSE(shared::url_carries_credentials(plain)) << plain;
    EXPECT_EQ(shared::mask_url_credentials(plain), plain);
  }
}

TEST(SettingsModelTest, BranchNamesFollowGitsRefNameRules) {
  for (const char* allowed : {"main", "feature/notes", "release-1.2", "v2", "a.b/c_d", "caf\xC3\xA9", "x@y", "a-"}) {
    EXPECT_TRUE(is_valid_git_branch_name(allowed)) << allowed;
  }
  const std::string refused[] = {"-main",
                                 "--upload-pack=x",
                                 std::string("ma\0in", 5),
                                 "ma\nin",
                                 "ma\tin",
                                 "a\x7F"
                                 "b",
                                 "a b",
                                 "a..b",
                                 "a~1",
                                 "a^",
                                 "a:b",
                                 "a?",
                                 "a*",
                                 "a[b",
                                 "a\\b",
                                 "a@{1}",
                                 "@",
                                 "HEAD",
                                 "/main",
                                 "main/",
                                 "a//b",
                                 "main.",
                                 ".hidden",
                                 "a/.b",
                                 "a.lock",
                                 "a.lock/b"};
  for (const std::string& name : refused) {
    EXPECT_FALSE(is_valid_git_branch_name(name)) << name;
    auto r = request();
    r.git_sync.branch = name;
    auto result = SaveSettingsRequest::validate(r, kRoot);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), shared::DomainError::validation("git_sync.branch must be a valid git branch name"))
        << name;
    // A stored one still loads, and a sync refuses it.
    EXPECT_TRUE(GitSyncSettings::validate({false, std::nullopt, name, true, true, 10}).has_value()) << name;
    EXPECT_FALSE(GitSyncSettings::validate_for_sync({false, std::nullopt, name, true, true, 10}).has_value()) << name;
  }
  auto r = request();
  r.git_sync.branch = " feature/notes ";
  EXPECT_EQ(SaveSettingsRequest::validate(r, kRoot).value().git_sync.branch, "feature/notes");
}

TEST(SettingsModelTest, ModelIdsAndEffortsAreCheckedInOrder) {
  const std::string id_128(128, 'x');
  std::string kana_128;
  for (int i = 0; i < 128; ++i) kana_128 += "\xE3\x81\x82";  // U+3042, three bytes each
  EXPECT_TRUE(SettingsModelId::try_new(id_128).has_value());
  EXPECT_TRUE(SettingsModelId::try_new(kana_128).has_value());
  EXPECT_EQ(SettingsModelId::try_new(kana_128 + "\xE3\x81\x82").error().message(),
            "model id must be at most 128 characters");
  EXPECT_EQ(SettingsModelId::try_new("").error().message(), "model id must not be empty");
  EXPECT_EQ(SettingsModelId::try_new("   ").error().message(), "model id must not have leading or trailing whitespace");
  EXPECT_EQ(SettingsModelId::try_new("a\x7F"
                                     "b")
                .error()
                .message(),
            "model id must not contain control characters");
  EXPECT_EQ(SettingsModelId::try_new("a\xC2\x9F"
                                     "b")
                .error()
                .message(),
            "model id must not contain control characters");
  EXPECT_EQ(SettingsEffortLevel::try_new(" high").error().message(),
            "effort must not have leading or trailing whitespace");
  EXPECT_EQ(SettingsEffortLevel::try_new(std::string(129, 'e')).error().message(),
            "effort must be at most 128 characters");
}

TEST(SettingsModelTest, ASaveRefusesModelAndEffortValuesThatWouldReadAsOptionsOrEndAQuote) {
  using Model = SettingsModelProfile;
  using Effort = SettingsEffortProfile;
  const struct {
    const char* value;
    bool safe;
  } values[] = {{"claude-sonnet-4", true},           {"gpt-5.1", true}, {"-x", false}, {"--dangerously-skip", false},
                {"high\" web_search=\"live", false}, {"it's", false}};
  for (const auto& v : values) {
    SCOPED_TRACE(v.value);
    EXPECT_EQ(is_safe_tool_option_value(v.value), v.safe);
    auto r = request();
    r.background_model = Model::custom(SettingsModelId::try_new(v.value).value());
    auto saved = SaveSettingsRequest::validate(r, kRoot);
    EXPECT_EQ(saved.has_value(), v.safe);
    if (!v.safe) {
      EXPECT_EQ(error_of(saved), "background_model must not start with \"-\" or contain a quote");
    }
    r = request();
    r.web_summary_effort = Effort::custom(SettingsEffortLevel::try_new(v.value).value());
    saved = SaveSettingsRequest::validate(r, kRoot);
    EXPECT_EQ(saved.has_value(), v.safe);
    if (!v.safe) {
      EXPECT_EQ(error_of(saved), "web_summary_effort must not start with \"-\" or contain a quote");
    }
  }
}

TEST(SettingsModelTest, SaveRequestValidation) {
  auto r = request();
  r.core_budget_tokens = 0;
  r.git_sync.branch = "";
  EXPECT_EQ(error_of(SaveSettingsRequest::validate(r, kRoot)), "core_budget_tokens must be greater than 0");

  r = request();
  r.claude_code_cli_executable_path = "  ";
  r.codex_cli_executable_path = " /opt/codex ";
  r.local_whisper_model_path = "";
  r.git_sync.remote_url = " git@host:r.git ";
  r.dream_schedule = " 0 3 * * * ";
  auto config = SaveSettingsRequest::validate(r, kRoot).value();
  EXPECT_FALSE(config.claude_code_cli_executable_path);
  EXPECT_EQ(config.codex_cli_executable_path, "/opt/codex");
  EXPECT_FALSE(config.local_whisper_model_path);
  EXPECT_EQ(config.git_sync.remote_url, "git@host:r.git");
  EXPECT_EQ(config.dream_schedule, " 0 3 * * * ");
  EXPECT_EQ(config.version, 1u);

  for (const char* relative : {" models/ggml-tiny.bin ", "../../../../etc/passwd", "ggml-tiny.bin"}) {
    r = request();
    r.local_whisper_model_path = relative;
    EXPECT_EQ(error_of(SaveSettingsRequest::validate(r, kRoot)), "local_whisper_model_path must be an absolute path")
        << relative;
  }
  r = request();
  r.local_whisper_model_path = " /m/ggml-tiny.bin ";
  EXPECT_EQ(SaveSettingsRequest::validate(r, kRoot).value().local_whisper_model_path, "/m/ggml-tiny.bin");

  r = request();
  r.data_root = std::string(kRoot) + "/";
  EXPECT_EQ(
      error_of(SaveSettingsRequest::validate(r, kRoot)),
      "changing data_root via save_settings is not supported yet: requested `/Users/a/ws/`, current `/Users/a/ws`");
}

TEST(SettingsModelTest, SavedKeysMustNotHoldControlCharacters) {
  struct Case {
    std::optional<std::string> SaveSettingsRequest::* key;
    const char* name;
  };
  const Case keys[] = {{&SaveSettingsRequest::claude_api_key, "claude_api_key"},
                       {&SaveSettingsRequest::openai_api_key, "openai_api_key"},
                       {&SaveSettingsRequest::whisper_api_key, "whisper_api_key"}};
  for (const auto& [key, name] : keys) {
    for (const std::string& bad : {std::string("sk-1\n"), std::string("sk\0x", 4), std::string("sk\r\nX-Evil: 1"),
                                   std::string("sk\xC2\x85"
                                               "1")}) {
      auto r = request();
      r.*key = bad;
      EXPECT_EQ(error_of(SaveSettingsRequest::validate(r, kRoot)),
                std::string(name) + " must not contain control characters")
          << name;
    }
    auto r = request();
    r.*key = " sk-1 ";
    EXPECT_TRUE(SaveSettingsRequest::validate(r, kRoot).has_value()) << name;
    // A blank key clears the stored one, whitespace controls included.
    r.*key = " \n\t";
    EXPECT_TRUE(SaveSettingsRequest::validate(r, kRoot).has_value()) << name;
  }
}

TEST(SettingsModelTest, KeyFieldsBecomeKeepClearOrSet) {
  auto r = request();
  r.openai_api_key = "";
  r.whisper_api_key = " \n ";
  EXPECT_EQ(r.claude_api_key_update(), SettingsSecretUpdate::keep());
  EXPECT_EQ(r.openai_api_key_update(), SettingsSecretUpdate::clear());
  EXPECT_EQ(r.whisper_api_key_update(), SettingsSecretUpdate::clear());
  r.claude_api_key = " sk-1 ";
  EXPECT_EQ(r.claude_api_key_update(), SettingsSecretUpdate::set(" sk-1 "));
}

}  // namespace
}  // namespace qv::settings
