// What the program writes it must read back: every file is read through one
// reader that refuses more than 10 MiB, so a save that would write more, or a
// field far larger than its kind ever is, is refused before anything is
// written, and a start that meets a file too large to read still opens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "support/collected_diagnostics.hpp"
#include "support/driver/driver_test_fixture.hpp"
#include "support/temp_dir.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kTenMegabytes(10 * 1000 * 1000, 'x');

class WrittenLimitsDriverTest : public DriverTest {
 protected:
  // Every file below the workspace but the database's, with its bytes.
  std::vector<std::string> disk() const {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(workspace())) {
      const std::string relative = entry.path().lexically_relative(workspace()).string();
      if (relative.starts_with(".system/quorvellin.db") || relative.starts_with(".system/logs")) continue;
      entries.push_back(relative + (entry.is_regular_file() ? "=" + read_file(entry.path()) : "/"));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    const auto live = ingest::SqliteDataSourceRepository(*database_).list_note_backed().value();
    for (const auto& row : live) {
      out.push_back(row.source_id.as_str() + "|" + *row.file_path + "|" + row.updated_at.to_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A 10 MB body or title answered ok and left a note that could never be read
// again ("filesystem.access_failed", and unreadable after a restart as well).
TEST_F(WrittenLimitsDriverTest, NoteSavesRefuseTextsTooLargeToReadBackAndChangeNothing) {
  const std::string journal =
      ok("save_journal_entry", {{"draft", {{"text", "journal"}, {"title", "Day"}, {"folderPath", "notes"}}}});
  write_file(home_.path() / "outside" / "in.md", "imported\n");
  const std::string imported =
      ok("import_file", {{"path", (home_.path() / "outside" / "in.md").string()}, {"pipelinePolicy", "memo_only"}});
  const auto before_disk = disk();
  const auto before_rows = rows();
  const std::vector<std::tuple<std::string, json>> calls = {
      {"save_journal_entry", {{"draft", {{"text", kTenMegabytes}, {"title", "New"}, {"folderPath", "notes"}}}}},
      {"save_journal_entry", {{"draft", {{"text", "short"}, {"title", kTenMegabytes}, {"folderPath", "notes"}}}}},
      {"save_journal_entry", {{"draft", {{"sourceId", journal}, {"text", kTenMegabytes}}}}},
      {"save_journal_entry", {{"draft", {{"sourceId", journal}, {"text", "x"}, {"title", std::string(2000, 't')}}}}},
      {"save_imported_file_note", {{"draft", {{"sourceId", imported}, {"body", kTenMegabytes}}}}},
      {"save_imported_file_note", {{"draft", {{"sourceId", imported}, {"body", "x"}, {"title", kTenMegabytes}}}}},
      {"save_web_snapshot_note", {{"draft", {{"sourceId", journal}, {"body", kTenMegabytes}}}}},
      {"save_url_snapshot",
       {{"request",
         {{"url", "https://example.invalid/" + kTenMegabytes},
          {"title", "T"},
          {"summary", "S"},
          {"targetFolderPath", "notes"}}}}},
      {"save_url_snapshot",
       {{"request",
         {{"url", "https://example.invalid/a"},
          {"title", kTenMegabytes},
          {"summary", "S"},
          {"targetFolderPath", "notes"}}}}},
      {"save_url_snapshot",
       {{"request",
         {{"url", "https://example.invalid/a"},
          {"title", "T"},
          {"summary", kTenMegabytes},
          {"targetFolderPath", "notes"}}}}},
  };
  // A captured page's refusals name the field that is too long.
  std::vector<std::string> refusals(7, "validation.request.invalid");
  refusals.insert(refusals.end(), {"validation.url_snapshot_url.too_long", "validation.url_snapshot_title.too_long",
                                   "validation.url_snapshot_summary.too_long"});
  ASSERT_EQ(refusals.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& [command, args] = calls[i];
    auto reply = driver_->call(command, args);
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.error_text(), refusals[i]) << command;
  }
  EXPECT_EQ(disk(), before_disk);
  EXPECT_EQ(rows(), before_rows);

  // The largest body a note takes is saved and read back whole, after a restart too.
  const std::string largest(8 * 1024 * 1024, 'y');
  ok("save_journal_entry", {{"draft", {{"sourceId", journal}, {"text", largest}}}});
  EXPECT_TRUE(ok("fetch_note_by_source_id", {{"sourceId", journal}})["body"].get<std::string>().starts_with(largest));
  driver_.reset();
  driver_ = started_driver(home_.path());
  EXPECT_TRUE(ok("fetch_note_by_source_id", {{"sourceId", journal}})["body"].get<std::string>().starts_with(largest));
}

// The schema save wrote SCHEMA.md, then failed to read it back and answered an
// error with the file already replaced.
TEST_F(WrittenLimitsDriverTest, ASchemaTooLargeIsRefusedBeforeSchemaMdIsReplaced) {
  const std::string before = read_file(workspace() / "SCHEMA.md");
  for (const std::string& body : {kTenMegabytes, std::string(1024 * 1024 + 1, 's')}) {
    auto reply = driver_->call("save_workspace_schema", {{"request", {{"body", body}}}});
    EXPECT_EQ(reply.error_text(), "validation.request.invalid");
    EXPECT_EQ(read_file(workspace() / "SCHEMA.md"), before);
  }
  EXPECT_EQ(ok("load_workspace_schema")["body"], before);
}

// A 10 MB branch, remote or model path wrote a settings file that every later
// load, save and start refused.
TEST_F(WrittenLimitsDriverTest, SettingsValuesFarLargerThanTheirKindAreRefusedAndTheNextStartLoadsTheFile) {
  const fs::path file = workspace() / ".system" / "config.yaml";
  const json loaded = ok("load_settings_fast");
  const std::string before = read_file(file);
  // A path past the bound of every path argument is refused when the call is decoded.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"gitSync", "branch", std::string(300, 'b'), "validation.request.invalid"},
      {"gitSync", "remoteUrl", "https://host.invalid/" + kTenMegabytes, "validation.request.invalid"},
      {"", "localWhisperModelPath", "/" + std::string(5000, 'p'),
       "invalid args `localWhisperModelPath` for command `save_settings`: a path of at most 4096 bytes, got 5001 "
       "bytes"},
  };
  for (const auto& [section, key, value, refusal] : cases) {
    json settings = loaded;
    (section.empty() ? settings : settings[section])[key] = value;
    auto reply = driver_->call("save_settings", {{"settings", settings}});
    EXPECT_EQ(reply.error_text(), refusal) << key;
    EXPECT_EQ(read_file(file), before) << key;
  }
  driver_.reset();
  driver_ = started_driver(home_.path());
  EXPECT_EQ(ok("load_settings_fast"), loaded);
}

// A settings file or registry too large to read stopped every start. The start
// says so, opens with the defaults in memory and leaves the file as it is,
// and no later save replaces it.
TEST(WrittenLimitsStart, AFileTooLargeToReadIsLeftAloneAndTheProgramStartsWithDefaults) {
  TempDir home;
  started_driver(home.path());
  const fs::path workspace = home / "Documents" / "quorvellin";
  const fs::path settings = workspace / ".system" / "config.yaml";
  const fs::path registry = home / ".quorvellin" / "config.yaml";
  const std::string oversized_settings = "version: 1\n# " + std::string(11 * 1024 * 1024, 'c') + "\n";
  const std::string oversized_registry = read_file(registry) + "# " + std::string(11 * 1024 * 1024, 'r') + "\n";
  write_file(settings, oversized_settings);
  write_file(registry, oversized_registry);

  auto driver = driver_for_home(home.path());
  test::CollectedDiagnostics diagnostics;
  const auto started = driver->start();
  const std::string said = diagnostics.take();
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_THAT(said, ::testing::HasSubstr("settings config " + settings.string() + " is larger than 10 MiB"));
  EXPECT_THAT(said, ::testing::HasSubstr("workspace registry " + registry.string() + " is larger than 10 MiB"));
  auto layout = driver->shell().state().try_get<workspace::WorkspaceLayout>();
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->root(), workspace);

  const auto journal =
      driver->call("save_journal_entry", {{"draft", {{"text", "still works"}, {"folderPath", "notes"}}}});
  EXPECT_TRUE(journal.ok) << journal.error_text();
  // The screens are told which file is too large, so that the user knows what to mend.
  EXPECT_EQ(driver->call("load_settings_fast").error_text(), "filesystem.settings_too_large");
  EXPECT_EQ(driver->call("create_workspace", {{"rootPath", (home / "ws2").string()}}).error_text(),
            "filesystem.registry_too_large");
  EXPECT_EQ(driver->call("list_workspaces").error_text(), "filesystem.registry_too_large");
  EXPECT_TRUE(read_file(settings) == oversized_settings);
  EXPECT_TRUE(read_file(registry) == oversized_registry);
}

// A registry grown by hand to its limit takes no further entry; a display
// name is bounded on its own.
TEST_F(WrittenLimitsDriverTest, TheRegistryNeverGrowsPastWhatTheNextStartReads) {
  const fs::path registry = home_.path() / ".quorvellin" / "config.yaml";
  EXPECT_EQ(driver_
                ->call("create_workspace",
                       {{"rootPath", (home_.path() / "named").string()}, {"displayName", std::string(300, 'n')}})
                .error_text(),
            "validation.request.invalid");
  EXPECT_FALSE(fs::exists(home_.path() / "named"));

  std::string text = read_file(registry);
  // A few entries with long names written by hand, to just past the limit:
  // still read at the start, but no save may grow it further.
  for (int entry = 0; text.size() < 1024 * 1024 + 1000; ++entry) {
    const std::size_t room = std::min<std::size_t>(100000, 1024 * 1024 + 1000 - text.size());
    text += "- root_path: /gone/" + std::to_string(entry) + "\n  display_name: " + std::string(room, 'g') + "\n";
  }
  write_file(registry, text);
  auto grown = driver_->call("create_workspace",
                             {{"rootPath", (home_.path() / "ws2").string()}, {"displayName", std::string(200, 'w')}});
  EXPECT_EQ(grown.error_text(), "validation.request.invalid");
  EXPECT_TRUE(read_file(registry) == text);
  EXPECT_FALSE(fs::exists(home_.path() / "ws2"));
  driver_.reset();
  driver_ = started_driver(home_.path());
  EXPECT_TRUE(driver_->call("list_workspaces").ok);
}

// A deeply nested value (a dream schedule written as nested YAML) ended the
// process at start. The readers bound the nesting: the start answers an error
// for the settings file and for the registry, and the process goes on.
TEST(WrittenLimitsStart, DeeplyNestedYamlInTheSettingsOrTheRegistryIsRefusedWithoutEndingTheProcess) {
  const std::vector<std::string> values = {
      std::string(100000, '[') + std::string(100000, ']'),
      std::string(100000, '{') + std::string(100000, '}'),
      [] {
        std::string nested;
        for (int level = 0; level < 3000; ++level) nested += "\n" + std::string(level + 4, ' ') + "a:";
        return nested + " x";
      }(),
      [] {
        std::string nested = "\n  ";
        for (int level = 0; level < 20000; ++level) nested += "- ";
        return nested + "x";
      }(),
  };
  for (const std::string& value : values) {
    for (const bool in_registry : {false, true}) {
      TempDir home;
      started_driver(home.path());
      const fs::path file = in_registry ? home / ".quorvellin" / "config.yaml"
                                        : home / "Documents" / "quorvellin" / ".system" / "config.yaml";
      const std::string text =
          in_registry ? read_file(file) + "nested: " + value + "\n" : "version: 1\ndream:\n  schedule: " + value + "\n";
      write_file(file, text);
      auto driver = driver_for_home(home.path());
      const auto started = driver->start();
      ASSERT_FALSE(started) << value.substr(0, 20);
      EXPECT_THAT(started.error().display(), ::testing::HasSubstr("too deeply nested")) << value.substr(0, 20);
      EXPECT_TRUE(read_file(file) == text);
    }
  }
}

}  // namespace
}  // namespace qv::test
