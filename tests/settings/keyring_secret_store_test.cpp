#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "settings/infrastructure/keyring_secret_store.hpp"
#include "support/environment_skip.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace qv::settings {
namespace {

using Key = SettingsSecretKey;

// A service name of its own, so that a run against a developer's real keyring
// could never touch the application's items.
constexpr std::string_view kTestService = "app.quorvellin.desktop.tests.settings";
constexpr const char* kInsideSessionVariable = "QV_KEYRING_TEST_INSIDE_SESSION";
constexpr int kDaemonUnavailable = test::kKeyringDaemonUnavailable;
// Printed by the session script once the daemon is up, before the checks start.
constexpr const char* kDaemonStartedLine = "keyring-daemon-started";
using test::on_path;
using test::shell_quote;

std::optional<std::string> loaded(const KeyringSecretStore& store, Key key) {
  auto result = store.load(key);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result ? *result : std::nullopt;
}

// The checks themselves, run inside a private D-Bus session with its own
// gnome-keyring daemon.
void exercise_real_keyring() {
  const KeyringSecretStore store(kTestService);
  const KeyringSecretStore other("app.quorvellin.desktop.tests.other");

  EXPECT_FALSE(loaded(store, Key::ClaudeApiKey));
  ASSERT_TRUE(store.remove(Key::ClaudeApiKey).has_value()) << "deleting a missing item succeeds";
  ASSERT_TRUE(store.remove(Key::ClaudeApiKey).has_value());

  ASSERT_TRUE(store.save(Key::ClaudeApiKey, "  sk-ant-1 ").has_value());
  EXPECT_EQ(loaded(store, Key::ClaudeApiKey), "  sk-ant-1 ");
  EXPECT_FALSE(loaded(store, Key::OpenAiApiKey));
  EXPECT_FALSE(loaded(other, Key::ClaudeApiKey)) << "items of another service are separate";

  ASSERT_TRUE(store.save(Key::ClaudeApiKey, "sk-ant-2").has_value());
  EXPECT_EQ(loaded(store, Key::ClaudeApiKey), "sk-ant-2") << "a second save replaces the value";

  ASSERT_TRUE(store.save(Key::WhisperApiKey, " \n\t").has_value());
  EXPECT_FALSE(loaded(store, Key::WhisperApiKey)) << "a blank item counts as not configured";

  const std::string unicode = "ключ-\xE3\x81\x82";
  ASSERT_TRUE(store.save(Key::OpenAiApiKey, unicode).has_value());
  EXPECT_EQ(loaded(store, Key::OpenAiApiKey), unicode);

  ASSERT_TRUE(store.remove(Key::ClaudeApiKey).has_value());
  EXPECT_FALSE(loaded(store, Key::ClaudeApiKey));
  EXPECT_EQ(loaded(store, Key::OpenAiApiKey), unicode);
}

TEST(KeyringSecretStoreTest, StoresLoadsAndDeletesInARealKeyring) {
  if (std::getenv(kInsideSessionVariable)) {
    exercise_real_keyring();
    return;
  }
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) {
    QV_SKIP_UNAVAILABLE() << "dbus-run-session or gnome-keyring-daemon is not installed";
  }
  test::TempDir dir;
  const auto runtime = dir / "run";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The daemon gets a private home, data and runtime directory, so the user's
  // own keyrings are never opened; the login keyring it creates is unlocked with
  // a throwaway password read from standard input.
  const std::string script =
      "printf 'throwaway' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1 || exit " +
      std::to_string(kDaemonUnavailable) + "; echo " + kDaemonStartedLine + "; exec " + shell_quote(self) +
      " --gtest_filter=KeyringSecretStoreTest.StoresLoadsAndDeletesInARealKeyring";
  // The inner run is one test in a process of its own, whichever shard of the program this one is.
  const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX " + std::string(kInsideSessionVariable) +
                              "=1 HOME=" + shell_quote(dir.path()) +
                              " XDG_DATA_HOME=" + shell_quote((dir / "data").string()) +
                              " XDG_RUNTIME_DIR=" + shell_quote(runtime.string()) +
                              " timeout 120 dbus-run-session -- sh -c " + shell_quote(script) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Only a session or daemon that never came up is a reason to skip: once the
  // daemon runs, the checks must start and pass, and a crash is a failure.
  if (code == kDaemonUnavailable || output.find(kDaemonStartedLine) == std::string::npos) {
    QV_SKIP_UNAVAILABLE() << "could not start gnome-keyring in a private D-Bus session:\n" << output;
  }
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("[       OK ] KeyringSecretStoreTest.StoresLoadsAndDeletesInARealKeyring"), std::string::npos)
      << output;
}

TEST(KeyringSecretStoreTest, AnUnreachableKeychainIsReportedWithTheKeyName) {
  if (std::getenv(kInsideSessionVariable)) GTEST_SKIP() << "runs outside the private session only";
  // A session bus address that leads nowhere: every operation fails, with the
  // fixed prefix, the key's name and the keychain layer's own text.
  const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = previous ? previous : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvellin-test-bus", 1);
  const KeyringSecretStore store(kTestService);
  auto load = store.load(Key::ClaudeApiKey);
  auto save = store.save(Key::OpenAiApiKey, "secret-value");
  auto remove = store.remove(Key::WhisperApiKey);
  if (previous) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_FALSE(load);
  EXPECT_TRUE(load.error().message().starts_with("failed to load secure setting ClaudeApiKey: "))
      << load.error().message();
  EXPECT_GT(load.error().message().size(), std::string("failed to load secure setting ClaudeApiKey: ").size());
  ASSERT_FALSE(save);
  EXPECT_TRUE(save.error().message().starts_with("failed to save secure setting OpenAiApiKey: "));
  EXPECT_EQ(save.error().message().find("secret-value"), std::string::npos) << "a key never reaches a message";
  ASSERT_FALSE(remove);
  EXPECT_TRUE(remove.error().message().starts_with("failed to delete secure setting WhisperApiKey: "));
  // No bus at all is told apart from a refusal, so the settings still open and
  // the interface learns that the Secret Service is missing.
  EXPECT_TRUE(is_secret_service_unreachable(load.error())) << load.error().message();
  EXPECT_TRUE(is_secret_service_unreachable(save.error())) << save.error().message();
  EXPECT_EQ(shared::sanitize_domain_error(load.error()), "secure_store.unavailable");
}

TEST(EmptySettingsSecretStoreTest, HoldsNothingAndRefusesChanges) {
  const EmptySettingsSecretStore store;
  for (Key key : kAllSettingsSecretKeys) EXPECT_FALSE(store.load(key).value());
  EXPECT_EQ(store.save(Key::ClaudeApiKey, "x").error().message(), "fast settings load must not write secure settings");
  EXPECT_EQ(store.remove(Key::ClaudeApiKey).error().message(), "fast settings load must not delete secure settings");
  EXPECT_EQ(keychain_account(Key::WhisperApiKey), "whisper-api-key");
  EXPECT_EQ(variant_name(Key::OpenAiApiKey), "OpenAiApiKey");
}

}  // namespace
}  // namespace qv::settings
