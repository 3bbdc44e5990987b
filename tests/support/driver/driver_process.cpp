/*
 * Runs a driver executable through the shell, with its input, output and diagnostics in files of
 * one work directory, and parses what it wrote. The command is built from the inside out:
 * redirected_driver adds the redirections, DriverHome::command wraps them in an environment and a
 * time limit, and run_driver_once executes the result. The redirections and run_driver_once must
 * be given the same work directory, because they share nothing but its file names.
 */
#include "support/driver/driver_process.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "support/shell_command.hpp"

namespace qv::test {

using nlohmann::json;

json DriverRun::answer(int id) const {
  for (const auto& line : lines) {
    // The contains check has to come first: on a const json object, operator[] must not be given a
    // missing key.
    if (line.contains("id") && line["id"] == id) return line;
  }
  return nullptr;
}

json DriverRun::answer_without_id() const {
  for (const auto& line : lines) {
    if (line.contains("id") && line["id"].is_null()) return line;
  }
  return nullptr;
}

std::vector<json> DriverRun::channel_messages(std::string_view channel) const {
  std::vector<json> messages;
  for (const auto& line : lines) {
    if (line.contains("channel") && line["channel"] == std::string(channel)) messages.push_back(line["message"]);
  }
  return messages;
}

std::string clean_environment(const std::optional<std::filesystem::path>& home) {
  std::string command = "env -u XDG_DOCUMENTS_DIR -u XDG_CONFIG_HOME ";
  command += home ? "HOME=" + shell_quote(home->string()) + " " : std::string("-u HOME ");
  return command;
}

std::string redirected_driver(const std::filesystem::path& executable, const std::filesystem::path& work) {
  return shell_quote(executable.string()) + " < " + shell_quote((work / "input.jsonl").string()) + " > " +
         shell_quote((work / "output.jsonl").string()) + " 2> " + shell_quote((work / "error.txt").string());
}

DriverRun run_driver_once(const std::filesystem::path& work, const std::vector<std::string>& input,
                          const std::string& command) {
  std::string text;
  for (const auto& line : input) text += line + "\n";
  write_file(work / "input.jsonl", text);
  const int status = std::system(command.c_str());
  DriverRun run;
  // A shell ended by a signal gives -1. When the time limit of DriverHome::command expires,
  // timeout exits with 124, and that is the status seen here.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream output(read_file(work / "output.jsonl"));
  // A line that is not complete JSON, even an empty one, makes parse throw, so no DriverRun is
  // returned.
  for (std::string line; std::getline(output, line);) run.lines.push_back(json::parse(line));
  run.error_output = read_file(work / "error.txt");
  return run;
}

bool keyring_session_tools_installed() {
  return on_path("dbus-run-session") && on_path("gnome-keyring-daemon");
}

DriverHome::DriverHome(Keychain keychain) : keychain_(keychain) {
  std::filesystem::create_directories(home());
  // The session bus and the daemon expect a runtime directory of the user's alone.
  const auto runtime = work_ / "run";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
}

std::string DriverHome::command(const std::string& driver,
                                const std::vector<std::pair<std::string, std::string>>& variables,
                                int timeout_seconds) const {
  std::string command = "exec " + clean_environment(home()) +
                        "XDG_DATA_HOME=" + shell_quote((work_ / "data").string()) +
                        " XDG_RUNTIME_DIR=" + shell_quote((work_ / "run").string()) + " ";
  if (keychain_ == Keychain::InMemory) command += std::string(kDriverKeychainVariable) + "=memory ";
  // These are arguments of env, so they must stand before the program it runs, timeout. A later
  // assignment wins: a HOME given here replaces the one set above.
  for (const auto& [name, value] : variables) command += name + "=" + shell_quote(value) + " ";
  command += "timeout " + std::to_string(timeout_seconds) + " ";
  // The driver words hold redirections, so an inner shell has to read them; the second quoting
  // carries them whole through the outer one.
  if (keychain_ == Keychain::InMemory) return command + "sh -c " + shell_quote("exec " + driver);
  const std::string script =
      "printf 'throwaway' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1 || exit " +
      std::to_string(kKeyringDaemonUnavailable) + "; exec " + driver;
  return command + "dbus-run-session -- sh -c " + shell_quote(script);
}

}  // namespace qv::test
