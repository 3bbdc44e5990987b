/*
 * Runs YamlSettingsConfigRepository against real files in a temporary workspace, covering typed
 * loading, error texts, merging saves and the fallback to a legacy file. A typical test writes
 * YAML text to the canonical path, calls load or save, then checks both the result and what is
 * left on disk. The raw document is read back where key order or unknown keys matter, because the
 * typed config cannot show them. A load may itself write, when the data root is foreign or the
 * settings come from the legacy file, and the tests pin down when that happens.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "settings/infrastructure/yaml_settings_config_repository.hpp"
#include "support/collected_diagnostics.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;

// Holds one repository over a temporary workspace. GoogleTest builds a new fixture object for each
// test, so no settings file carries over from one test to the next.
class YamlSettingsConfigRepositoryTest : public ::testing::Test {
 protected:
  YamlSettingsConfigRepositoryTest()
      : layout_(workspace::WorkspaceLayout::create(dir_.path()).value()), repo_(layout_, writer_) {}

  std::string root() const { return workspace_root_text(dir_.path()); }
  fs::path canonical() const { return layout_.settings_file(); }
  void write_canonical(std::string_view text) { test::write_file(canonical(), text); }
  // Returns only the message of a failed load. A load that succeeds gives a fixed marker instead,
  // which lets one table hold accepted and rejected inputs side by side.
  std::string load_error(std::string_view text) {
    write_canonical(text);
    auto result = repo_.load();
    return result ? std::string("<ok>") : result.error().message();
  }
  // Reads the keys from the raw document in the order of its entries, so a test can compare the
  // order that a save produced.
  std::vector<std::string> top_level_keys() {
    auto doc = repo_.read_raw_document().value();
    std::vector<std::string> keys;
    for (const auto& entry : doc.entries()) keys.push_back(entry.key.text());
    return keys;
  }

  // Members are built in declaration order: the directory must exist before the layout is made
  // from it, and the layout and writer before the repository that takes them. Keep this order when
  // adding members.
  test::TempDir dir_;
  workspace::WorkspaceLayout layout_;
  workspace::StdAtomicFileWriter writer_;
  YamlSettingsConfigRepository repo_;
};

// A missing file and a file without any settings both mean defaults for this workspace root.
// Neither case may create or change a file, so merely loading leaves a new workspace untouched.
TEST_F(YamlSettingsConfigRepositoryTest, NoFileAndStubsLoadAsDefaultsWithoutWriting) {
  EXPECT_EQ(repo_.load().value(), PersistedSettingsConfig::default_for(root()));
  EXPECT_FALSE(fs::exists(canonical()));
  // The stubs are a lone version, an empty text, bare whitespace, an explicit null and a comment.
  // None of them is a mapping with settings in it, yet none counts as a malformed file.
  for (const char* text : {"version: 1\n", "", " \n\t\n", "~\n", "# nothing\n"}) {
    write_canonical(text);
    EXPECT_EQ(repo_.load().value(), PersistedSettingsConfig::default_for(root())) << text;
    // Compares the text itself, not the parsed content, so a rewrite that only changed the
    // formatting would fail here too.
    EXPECT_EQ(test::read_file(canonical()), text);
  }
}

// Sets a value other than a plain default in every section that is read. Two llm values are
// deliberately unusable, a model name with a leading space and the integer 42.
TEST_F(YamlSettingsConfigRepositoryTest, ReadsEveryKey) {
  write_canonical(R"(version: 1
provider: claude-api
locale: ja
transcription: {whisper_language: es, provider: local-whisper, local_whisper_model_path: /m/ggml-base.bin}
llm:
  conversation_model: claude-x
  background_model: " bad"
  web_summary_model: 42
  conversation_effort: high
  claude_code_cli_executable_path: /usr/bin/claude
scoring: {act_r_decay: 1, importance_weight_retrieval: 0.5, importance_weight_storage: 0.25}
dream: {schedule: "30 4 * * 1"}
dialogue: {incremental_ingest_threshold: 7}
git_sync: {enabled: true, remote_url: git@h:r.git, branch: dev, auto_push_on_dream: false, auto_push_on_save_idle: false, idle_delay_minutes: 3}
dupe_filter: {top_k: 50, weights: {name: 0.5, tags: 0.5}}
auto_merge: {threshold: 0.9}
)");
  const auto c = repo_.load().value();
  // The file says claude-api, which is accepted as another spelling of the direct provider;
  // SaveMergesIntoTheFile shows that a save writes it as direct-api.
  EXPECT_EQ(c.provider, SettingsProvider::DirectApi);
  EXPECT_EQ(c.locale, SettingsLocale::Ja);
  EXPECT_EQ(c.whisper_language, SettingsWhisperLanguage::Es);
  EXPECT_EQ(c.transcription_provider, SettingsTranscriptionProvider::LocalWhisper);
  EXPECT_EQ(c.local_whisper_model_path, "/m/ggml-base.bin");
  EXPECT_EQ(c.conversation_model.custom_value()->value(), "claude-x");
  // Unusable model values fall back to the provider default instead of failing the load. This
  // differs from other keys, where a wrong type is an error.
  EXPECT_TRUE(c.background_model.is_provider_default());
  EXPECT_TRUE(c.web_summary_model.is_provider_default());
  EXPECT_EQ(c.conversation_effort.custom_value()->value(), "high");
  EXPECT_EQ(c.claude_code_cli_executable_path, "/usr/bin/claude");
  // The YAML value is the integer 1; numeric settings accept integers and widen them to floating
  // point.
  EXPECT_EQ(c.act_r_decay, 1.0);
  EXPECT_EQ(c.importance_weight_storage, 0.25);
  EXPECT_EQ(c.dream_schedule, "30 4 * * 1");
  EXPECT_EQ(c.incremental_ingest_threshold, 7u);
  EXPECT_EQ(c.git_sync, (GitSyncSettings{true, "git@h:r.git", "dev", false, false, 3}));
  EXPECT_EQ(c.dupe_filter, (DupeFilterSettings{{0.5, 0.5}, 50}));
  EXPECT_EQ(c.auto_merge.threshold, 0.9);
  // The text has no data section, so the root can only come from the workspace layout.
  EXPECT_EQ(c.data_root, root());
}

// Pins the exact message for each kind of bad value. Top-level keys such as provider are named
// without backquotes, while keys inside a section have them, so changing the shared wording
// affects both forms.
TEST_F(YamlSettingsConfigRepositoryTest, ValueErrors) {
  // Some neighbours differ on purpose. A null section counts as absent, but a null remote_url is
  // an error. An unquoted yes is a string here, not a boolean. Threshold 0 fits a u32 and fails
  // the later greater-than-zero rule, while 4294967296 is one above the u32 maximum of 4294967295
  // and fails the range check.
  const std::pair<const char*, const char*> cases[] = {
      {"scoring: ~\n", "<ok>"},
      {"scoring: 5\n", "settings `scoring` section must be a mapping, got integer 5"},
      {"git_sync: true\n", "settings `git_sync` section must be a mapping, got boolean true"},
      {"git_sync: {remote_url: ~}\n", "settings `remote_url` must be a string, got null"},
      {"git_sync: {enabled: yes}\n", "settings `enabled` must be boolean, got string \"yes\""},
      {"transcription: {provider: 3}\n", "settings `provider` must be a string, got integer 3"},
      {"provider: 3\n", "settings provider must be a string, got integer 3"},
      {"locale: [en]\n", "settings locale must be a string, got sequence [\"en\"]"},
      {"version: 2\n", "unsupported settings config version `2`"},
      {"version: 1.0\n", "settings version must be a positive integer"},
      {"version: -1\n", "settings version must be a positive integer"},
      {"version: \"1\"\n", "settings version must be numeric, got string \"1\""},
      {"dialogue: {incremental_ingest_threshold: 0}\n", "incremental_ingest_threshold must be greater than 0"},
      {"dialogue: {incremental_ingest_threshold: -1}\n",
       "settings `incremental_ingest_threshold` must fit within a positive u32"},
      {"dialogue: {incremental_ingest_threshold: 4294967296}\n",
       "settings `incremental_ingest_threshold` must fit within a positive u32"},
      {"dialogue: {incremental_ingest_threshold: 10.5}\n",
       "settings `incremental_ingest_threshold` must fit within a positive u32"},
      {"dupe_filter: {top_k: \"5\"}\n", "settings `top_k` must be numeric, got string \"5\""},
      {"scoring: {act_r_decay: \"0.5\"}\n", "settings `act_r_decay` must be numeric, got string \"0.5\""},
      {"llm: {claude_code_cli_executable_path: \"\"}\n", "claude_code_cli_executable_path must not be empty"},
      {"provider: Claude-CLI\n", "unsupported settings provider `Claude-CLI`"},
  };
  // Each case overwrites the canonical file before loading, so the cases do not depend on their
  // order.
  for (const auto& [text, message] : cases) EXPECT_EQ(load_error(text), message) << text;
}

// Goes through files that exist but cannot be understood. A save merges into the present content,
// so when that content cannot be parsed the save has to fail, or the user's text would be lost.
TEST_F(YamlSettingsConfigRepositoryTest, UnreadableFilesAreErrorsAndAreNeverOverwritten) {
  write_canonical("- a\n- b\n");
  EXPECT_EQ(repo_.load().error().message(),
            "settings config " + canonical().string() + " must contain a YAML mapping at the top level");

  // The flow sequence is never closed, which makes this a syntax error and not merely a wrong
  // value.
  const std::string broken = "provider: [claude-cli\nlocale: en\n";
  write_canonical(broken);
  auto loaded = repo_.load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is_infrastructure());
  EXPECT_TRUE(loaded.error().message().starts_with("failed to parse settings config " + canonical().string() + ": "));
  EXPECT_FALSE(repo_.save(PersistedSettingsConfig::default_for(root())).has_value());
  EXPECT_EQ(test::read_file(canonical()), broken);

  // A repeated key leaves it unclear which provider is meant. Both load and save refuse the file
  // instead of silently picking one.
  const std::string duplicated = "provider: codex-cli\nprovider: claude-cli\n";
  write_canonical(duplicated);
  EXPECT_FALSE(repo_.load().has_value());
  EXPECT_FALSE(repo_.save(PersistedSettingsConfig::default_for(root())).has_value());
  EXPECT_EQ(test::read_file(canonical()), duplicated);

  // A settings "file" that cannot be read (here a directory, which even root
  // cannot read as a file) fails the load with the system's reason.
  fs::remove(canonical());
  // The regular file had to be removed first, because a directory cannot be created at a path that
  // is already taken.
  fs::create_directories(canonical());
  auto unreadable = repo_.load();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "failed to read settings config " + canonical().string() + ": not a regular file");
}

TEST_F(YamlSettingsConfigRepositoryTest, AFileThatCannotBeLookedAtIsNotAMissingFile) {
  // A symbolic link loop fails with ELOOP rather than "no such file": the load
  // must fail instead of falling back to the legacy file, and a save must not
  // replace the entry.
  test::write_file(layout_.legacy_settings_file(), "locale: es\n");
  fs::create_directories(layout_.system_dir());
  // The relative target resolves inside the system directory, so the link points at itself because
  // the canonical file is named config.yaml.
  fs::create_symlink("config.yaml", canonical());
  auto loaded = repo_.load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("failed to read settings config " + canonical().string() + ": "));
  // The sanitized form is a fixed code without the path, unlike the message checked above.
  EXPECT_EQ(shared::sanitize_domain_error(loaded.error()), "filesystem.access_failed");
  EXPECT_FALSE(repo_.save(PersistedSettingsConfig::default_for(root())).has_value());
  // is_symlink looks at the entry itself and does not follow it, so it works on a loop and proves
  // that the save left the link in place.
  EXPECT_TRUE(fs::is_symlink(canonical()));
}

TEST_F(YamlSettingsConfigRepositoryTest, ASystemDirectoryThatCannotBeSearchedIsNotAMissingFile) {
  // The system directory is a link to itself, so looking up the settings file
  // in it fails (ELOOP) for every user, root included: neither the load nor the
  // save may take that for a missing file and fall back to the legacy one.
  test::write_file(layout_.legacy_settings_file(), "locale: es\n");
  // This needs the system directory not to exist yet, and the legacy file written above lies
  // outside it. The link target is the directory's own name, which closes the loop.
  fs::create_symlink(layout_.system_dir().filename(), layout_.system_dir());
  auto loaded = repo_.load();
  auto saved = repo_.save(PersistedSettingsConfig::default_for(root()));
  ASSERT_FALSE(loaded);
  // The ending is the Linux text and number for ELOOP, so this expectation is tied to that
  // platform.
  EXPECT_EQ(loaded.error().message(), "failed to read settings config " + canonical().string() +
                                          ": Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(saved);
  EXPECT_TRUE(fs::is_symlink(layout_.system_dir()));
  EXPECT_EQ(test::read_file(layout_.legacy_settings_file()), "locale: es\n");
}

// Fixes the order of top-level keys across repeated saves. The order matters only to people
// reading the file or its diffs; the loaded settings stay equal whatever it is.
TEST_F(YamlSettingsConfigRepositoryTest, SaveKeepsUnknownKeysAndOrdersSections) {
  write_canonical("version: 1\n");
  auto config = PersistedSettingsConfig::default_for(root());
  ASSERT_TRUE(repo_.save(config).has_value());
  // There is no llm key here, because the default config has no llm value to write.
  EXPECT_EQ(top_level_keys(),
            (std::vector<std::string>{"version", "provider", "locale", "transcription", "scoring", "dream", "data",
                                      "dialogue", "git_sync", "dupe_filter", "auto_merge"}));
  EXPECT_EQ(repo_.load().value(), config);

  // With an llm section, the second and third saves move sections by swap removal.
  config.conversation_model = SettingsModelProfile::custom(SettingsModelId::try_new("m").value());
  // Goes back to the stub so that the first of the next saves lays the sections out in their plain
  // order, now with llm after transcription.
  write_canonical("version: 1\n");
  ASSERT_TRUE(repo_.save(config).has_value());
  ASSERT_TRUE(repo_.save(config).has_value());
  // The order agrees with removing each section in turn, filling its slot with the last key, and
  // appending it again. Removing transcription puts auto_merge in the fourth slot; when auto_merge
  // is removed in its turn, dupe_filter is last and takes that slot.
  EXPECT_EQ(top_level_keys(),
            (std::vector<std::string>{"version", "provider", "locale", "dupe_filter", "transcription", "llm", "scoring",
                                      "dream", "data", "dialogue", "git_sync", "auto_merge"}));
  ASSERT_TRUE(repo_.save(config).has_value());
  EXPECT_EQ(top_level_keys(),
            (std::vector<std::string>{"version", "provider", "locale", "git_sync", "dupe_filter", "transcription",
                                      "llm", "scoring", "dream", "data", "dialogue", "auto_merge"}));
  EXPECT_EQ(repo_.load().value(), config);
}

// Unknown keys survive at the top level, inside sections and inside nested mappings. Known
// optional keys for which the config has no value are removed, so old values do not come back on
// the next load.
TEST_F(YamlSettingsConfigRepositoryTest, SaveMergesIntoTheFile) {
  write_canonical(R"(custom_top: {nested: [1, "2"]}
git_sync: {extra: keep-me, remote_url: old}
dupe_filter: {weights: {name: 0.5, tags: 0.5, third: 0.1}}
llm: {conversation_model: old-model, my_key: "007"}
transcription: {local_whisper_model_path: /old}
)");
  auto config = PersistedSettingsConfig::default_for(root());
  ASSERT_TRUE(repo_.save(config).has_value());
  const auto doc = repo_.read_raw_document().value();
  // The quoted 2 must stay a string; writing it back without quotes would turn it into an integer.
  EXPECT_EQ(doc.find("custom_top")->find("nested")->items()[1].kind(), shared::YamlValue::Kind::String);
  EXPECT_EQ(doc.find("git_sync")->find("extra")->text(), "keep-me");
  EXPECT_FALSE(doc.find("git_sync")->find("remote_url"));
  EXPECT_EQ(doc.find("dupe_filter")->find("weights")->find("third")->as_double(), 0.1);
  // The model is dropped but my_key keeps the llm section alive, in contrast to the next case.
  EXPECT_FALSE(doc.find("llm")->find("conversation_model"));
  EXPECT_EQ(doc.find("llm")->find("my_key")->text(), "007");
  EXPECT_FALSE(doc.find("transcription")->find("local_whisper_model_path"));
  EXPECT_EQ(doc.find("provider")->text(), "claude-cli");
  EXPECT_EQ(doc.find("scoring")->find("act_r_decay")->kind(), shared::YamlValue::Kind::Float);

  // Without any llm values or other llm keys, the section disappears.
  write_canonical("llm: {conversation_model: old}\n");
  ASSERT_TRUE(repo_.save(config).has_value());
  EXPECT_FALSE(repo_.read_raw_document().value().find("llm"));

  // A section that is not a mapping is replaced by a full one.
  write_canonical("git_sync: true\nprovider: claude-api\n");
  config.provider = SettingsProvider::DirectApi;
  // A load of this file would fail, since git_sync is not a mapping. The save still succeeds
  // because it works on the raw document and does not need the old settings to be valid.
  ASSERT_TRUE(repo_.save(config).has_value());
  EXPECT_EQ(repo_.load().value(), config);
  EXPECT_EQ(repo_.read_raw_document().value().find("provider")->text(), "direct-api");
}

// A data root that names another place, as after moving a workspace, is replaced by the actual
// root during load, and the file is rewritten with its other keys kept.
TEST_F(YamlSettingsConfigRepositoryTest, ForeignDataRootIsRewrittenOnce) {
  write_canonical("data:\n  root: /elsewhere\nzzz: 1\n");
  test::CollectedDiagnostics diagnostics;
  const auto config = repo_.load().value();
  const std::string line = diagnostics.take();
  EXPECT_EQ(config.data_root, root());
  EXPECT_EQ(line, "wrote canonical settings config for workspace " + root() + "\n");
  const auto doc = repo_.read_raw_document().value();
  EXPECT_EQ(doc.find("data")->find("root")->text(), root());
  EXPECT_EQ(doc.find("zzz")->as_unsigned(), 1u);

  // The second load finds the right root, so it must neither write nor report anything. Without
  // this, each load would rewrite the file.
  const std::string after = test::read_file(canonical());
  diagnostics.clear();
  ASSERT_TRUE(repo_.load().has_value());
  EXPECT_EQ(diagnostics.take(), "");
  EXPECT_EQ(test::read_file(canonical()), after);
}

// With no canonical file, the load takes the legacy one and writes a canonical copy that includes
// unknown keys. The legacy file itself stays unchanged.
TEST_F(YamlSettingsConfigRepositoryTest, LegacyFileIsReadAndCopiedToTheCanonicalPlace) {
  const std::string legacy = "locale: es\nmine: true\n";
  test::write_file(layout_.legacy_settings_file(), legacy);
  test::CollectedDiagnostics diagnostics;
  EXPECT_EQ(repo_.load().value().locale, SettingsLocale::Es);
  EXPECT_NE(diagnostics.take().find("wrote canonical settings config"), std::string::npos);
  EXPECT_EQ(test::read_file(layout_.legacy_settings_file()), legacy);
  const auto doc = repo_.read_raw_document().value();
  EXPECT_TRUE(doc.find("mine")->as_boolean());
  EXPECT_EQ(doc.find("locale")->text(), "es");

  // Once the canonical file exists, the legacy one is ignored.
  test::write_file(layout_.legacy_settings_file(), "locale: zh\n");
  // The legacy text now says zh, so getting Es proves that the value came from the canonical copy.
  EXPECT_EQ(repo_.load().value().locale, SettingsLocale::Es);
}

// The check takes a text and a layout, not a path, and judges the text by the same rules as a
// load. A foreign data root passes, since a load would accept and correct it.
TEST_F(YamlSettingsConfigRepositoryTest, TheLegacyCheckAcceptsOnlyTextsThatLoadAsTheseSettings) {
  const YamlLegacySettingsCheck check;
  for (const char* ours : {"", "version: 1\n", "~\n", "locale: es\nmine: true\n", "data:\n  root: /elsewhere\n"}) {
    EXPECT_TRUE(check.check(ours, layout_).has_value()) << ours;
  }
  // Messages are matched as fragments, because the full ones also carry a path or parser detail.
  // The last text holds the byte 0xff, which cannot occur in UTF-8, and is reported as a read
  // failure, not a parse failure.
  const struct {
    const char* text;
    const char* message;
  } foreign[] = {
      {"version: 3\n", "unsupported settings config version `3`"},
      {"provider: 5\n", "settings provider must be a string, got "},
      {"- a\n- b\n", "must contain a YAML mapping at the top level"},
      {"version: [1\n", "failed to parse settings config "},
      {"scoring:\n  act_r_decay: 7\n", "act_r_decay must be within 0.01..=1.0, got 7"},
      {"locale: \"\xff\"\n", "failed to read settings config "},
  };
  for (const auto& c : foreign) {
    SCOPED_TRACE(c.text);
    const auto checked = check.check(c.text, layout_);
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().message().find(c.message), std::string::npos) << checked.error().message();
  }
  // Checking reads and writes nothing.
  EXPECT_FALSE(fs::exists(layout_.system_dir()));
}

}  // namespace
}  // namespace qv::settings
