#pragma once

// The qv-driver executable as a child process, for black-box tests: a run over
// a whole input through files, the clean environment it starts in, and a
// private D-Bus session with a throwaway keyring so that keys the driver saves
// never reach the keyring of whoever runs the tests.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/environment_skip.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

// What one run of the driver wrote: its output lines, parsed, and its
// diagnostic output.
struct DriverRun {
  int exit_status = -1;
  std::vector<nlohmann::json> lines;
  std::string error_output;

  // The answer line of a call, or null when there is none.
  nlohmann::json answer(int id) const;
  // The answer to a line that was not a call (its id is null), or null.
  nlohmann::json answer_without_id() const;
  // The messages sent on a channel named in a call's arguments, in order.
  std::vector<nlohmann::json> channel_messages(std::string_view channel) const;
};

// The start of a shell command that runs a program without the documents and
// configuration directories of the environment, with HOME at home, or unset
// without one.
std::string clean_environment(const std::optional<std::filesystem::path>& home);

// The executable as shell words, reading work/input.jsonl and writing
// work/output.jsonl and its diagnostics to work/error.txt.
std::string redirected_driver(const std::filesystem::path& executable, const std::filesystem::path& work);

// Writes the lines to work/input.jsonl, runs the shell command, which must
// run redirected_driver(..., work), and reads what the driver wrote.
DriverRun run_driver_once(const std::filesystem::path& work, const std::vector<std::string>& input,
                          const std::string& command);

// Whether this machine has the programs of a private keyring session.
bool keyring_session_tools_installed();
inline constexpr const char* kKeyringToolsMissing = "dbus-run-session or gnome-keyring-daemon is not installed";
inline constexpr const char* kKeyringSessionUnavailable = "could not start gnome-keyring in a private D-Bus session";

// The variable that makes the driver keep API keys in memory, never in a keychain.
inline constexpr const char* kDriverKeychainVariable = "QV_DRIVER_KEYCHAIN";

// A temporary home for the driver: HOME is work/home, with the data and
// runtime directories beside it. Its API keys live in the driver's memory (no
// session bus, no keyring daemon; keys a run saves are gone when it ends), or,
// for the tests of the real keychain, in a private D-Bus session whose own
// gnome-keyring daemon is unlocked with a throwaway password.
class DriverHome {
 public:
  enum class Keychain { InMemory, PrivateKeyring };
  explicit DriverHome(Keychain keychain = Keychain::InMemory);

  const TempDir& work() const { return work_; }
  std::filesystem::path home() const { return work_ / "home"; }

  // The shell command that runs `driver` (shell words: the executable and its
  // redirections) with the variables added to its environment, the whole
  // ended after timeout_seconds. With the private keyring it exits with
  // kKeyringDaemonUnavailable when the daemon cannot start.
  std::string command(const std::string& driver, const std::vector<std::pair<std::string, std::string>>& variables,
                      int timeout_seconds) const;

 private:
  Keychain keychain_;
  TempDir work_;
};

// The home of the tests that speak to a real keyring.
class KeyringDriverHome : public DriverHome {
 public:
  KeyringDriverHome() : DriverHome(Keychain::PrivateKeyring) {}
};

}  // namespace qv::test
