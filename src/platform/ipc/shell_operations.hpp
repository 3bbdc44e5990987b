#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/config/app_config.hpp"
#include "platform/shell/ipc.hpp"
#include "platform/shell/shell_services.hpp"
#include "platform/updater/updater_operations.hpp"
#include "shared/domain/result.hpp"

namespace qv::platform {

// The page calls one of the shell's built-in operations as
// "plugin:<plugin>|<operation>"; every other name is one of the program's own
// commands.
struct ShellOperationName {
  std::string plugin;
  std::string operation;
};

std::optional<ShellOperationName> parse_shell_operation(std::string_view command);

enum class ShellAccess {
  NotAShellOperation,  // one of the program's commands: never restricted here
  Refused,             // not granted to the calling window
  Granted,
};

ShellAccess decide_shell_access(const ShellAccessRules& rules, std::string_view window, std::string_view command);

// The error texts the page gets for a refused or an unavailable operation.
std::string not_allowed_error(std::string_view command);
std::string not_supported_error(std::string_view command);

// The user's and the desktop's standard directories.
struct StandardDirectories {
  std::filesystem::path home;
  std::filesystem::path document;
  std::filesystem::path desktop;
  std::filesystem::path download;
  std::filesystem::path audio;
  std::filesystem::path picture;
  std::filesystem::path video;
  std::filesystem::path public_share;
  std::filesystem::path templates;
  // The XDG base directories: configuration, data and cache.
  std::filesystem::path config;
  std::filesystem::path data;
  std::filesystem::path cache;
  std::filesystem::path temp;
};

// A directory by the page's name for it: "home", "document", "desktop",
// "download", "audio", "picture", "video", "public", "template", "config",
// "data", "localData", "cache", "temp", and the program's own "appConfig",
// "appData", "appLocalData", "appCache" and "appLog" (the XDG directory with
// the application identifier below it).
shared::Result<std::filesystem::path> resolve_standard_directory(const StandardDirectories& directories,
                                                                 std::string_view name, std::string_view identifier);

// What the shell-operation route needs of the running shell; callable from any
// thread.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  virtual const AppConfig& config() const = 0;
  virtual shared::Result<StandardDirectories> standard_directories() const = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Opener& opener() = 0;
  virtual ProcessControl& process() = 0;
  virtual shared::Result<void> emit(std::string_view event, std::string_view payload_json) = 0;
  // The self-updater's operations; none in a shell without one.
  virtual UpdaterOperations* updater() { return nullptr; }
};

// Answers a shell operation called from the given window and returns true, or
// returns false for any other name (one of the program's commands), which the
// caller hands on. A refused operation is answered "… not allowed"; a granted
// one this shell does not provide is answered "… not supported on this platform".
bool answer_shell_operation(ShellHost& host, std::string_view window, const IpcCall& call);

}  // namespace qv::platform
