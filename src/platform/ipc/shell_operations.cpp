/*
 * Answers the calls whose command starts with "plugin:". The command is split into plugin and
 * operation, checked against the access rules for the calling window, and dispatched by name to a
 * helper that reads the JSON arguments and uses the host's services. The helpers return a result
 * instead of touching the responder, and the dispatcher turns that result into a resolve or a
 * reject. Commands without the prefix are left unanswered for the caller.
 */
#include "platform/ipc/shell_operations.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace qv::platform {

namespace {

using nlohmann::json;
using shared::DomainError;
namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "plugin:";

using shared::invalid;

// A missing key and a value of another type give the same error, and nothing is converted: the
// number 5 is not taken as "5". On a JSON value that is not an object, find() gives end(), so its
// keys count as missing.
shared::Result<std::string> string_arg(const json& args, const char* key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return invalid(fmt::format("expected a text argument '{}'", key));
  return found->get<std::string>();
}

// Unlike string_arg, this ignores a value of the wrong type: {"title": 5} reads as no title.
std::optional<std::string> optional_string_arg(const json& args, const char* key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

shared::Result<std::vector<std::string>> string_list_arg(const json& args, const char* key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->is_array()) return invalid(fmt::format("expected a list of texts '{}'", key));
  std::vector<std::string> values;
  // One item of another type fails the whole list, while an empty list passes.
  for (const auto& item : *found) {
    if (!item.is_string()) return invalid(fmt::format("expected a list of texts '{}'", key));
    values.push_back(item.get<std::string>());
  }
  return values;
}

bool bool_arg(const json& args, const char* key) {
  const auto found = args.find(key);
  return found != args.end() && found->is_boolean() && found->get<bool>();
}

// "a/b/" and "a/b" name the same file; the root keeps its slash.
std::string without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Works on the text alone and never asks the file system, so symbolic links stay unresolved:
// "/home/u/../v/" becomes "/home/v".
std::string normalized(const fs::path& path) {
  if (path.empty()) return ".";
  auto text = without_trailing_slashes(path.lexically_normal().string());
  return text.empty() ? "." : text;
}

std::string json_text(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void answer(const IpcCall& call, const shared::Result<json>& result) {
  if (result) {
    // A path in the result may hold bytes that are not UTF-8. The replace handler turns them into
    // U+FFFD, where the default one would throw and leave the call unsettled.
    call.responder->resolve(result->dump(-1, ' ', false, json::error_handler_t::replace));
  } else {
    call.responder->reject(json_text(result.error().message()));
  }
}

// Ties a name used by the page to a StandardDirectories field through a pointer to member, so one
// constant table serves any instance. With per_application set, the identifier is added below that
// directory.
struct NamedDirectory {
  std::string_view name;
  fs::path StandardDirectories::* member;
  bool per_application;
};

// Names are compared exactly, case included. "data" and "localData" share one field, and so do
// "appData" and "appLocalData".
constexpr NamedDirectory kDirectories[] = {
    {"home", &StandardDirectories::home, false},
    {"document", &StandardDirectories::document, false},
    {"desktop", &StandardDirectories::desktop, false},
    {"download", &StandardDirectories::download, false},
    {"audio", &StandardDirectories::audio, false},
    {"picture", &StandardDirectories::picture, false},
    {"video", &StandardDirectories::video, false},
    {"public", &StandardDirectories::public_share, false},
    {"template", &StandardDirectories::templates, false},
    {"config", &StandardDirectories::config, false},
    {"data", &StandardDirectories::data, false},
    {"localData", &StandardDirectories::data, false},
    {"cache", &StandardDirectories::cache, false},
    {"temp", &StandardDirectories::temp, false},
    {"appConfig", &StandardDirectories::config, true},
    {"appData", &StandardDirectories::data, true},
    {"appLocalData", &StandardDirectories::data, true},
    {"appCache", &StandardDirectories::cache, true},
    // Logs live with the cached files, as the desktop's base directories have no place of their own for them.
    {"appLog", &StandardDirectories::cache, true},
};

shared::Result<FileDialogOptions> dialog_options(const json& args) {
  const auto found = args.find("options");
  // The options may sit under "options" or directly in the arguments. The reference binds to
  // whichever applies, without a copy, and both belong to the caller.
  const json& options = found != args.end() && found->is_object() ? *found : args;
  FileDialogOptions parsed;
  parsed.title = optional_string_arg(options, "title").value_or("");
  parsed.directory = bool_arg(options, "directory");
  parsed.multiple = bool_arg(options, "multiple");
  if (auto default_path = optional_string_arg(options, "defaultPath"); default_path && !default_path->empty()) {
    parsed.default_path = fs::path(*default_path);
  }
  // A null counts as no filters, but any other value that is not a list is an error. One malformed
  // filter fails the call before a dialog opens.
  if (const auto filters = options.find("filters"); filters != options.end() && !filters->is_null()) {
    if (!filters->is_array()) return invalid("dialog filters must be a list");
    for (const auto& filter : *filters) {
      if (!filter.is_object()) return invalid("a dialog filter must have a name and extensions");
      auto name = QV_TRY(string_arg(filter, "name"));
      auto extensions = QV_TRY(string_list_arg(filter, "extensions"));
      parsed.filters.emplace_back(std::move(name), std::move(extensions));
    }
  }
  return parsed;
}

shared::Result<json> answer_dialog_open(ShellHost& host, const json& args) {
  const auto options = QV_TRY(dialog_options(args));
  const auto chosen = QV_TRY(host.dialogs().open_file_dialog(options));
  // No chosen path answers null, even when several were allowed. Otherwise the shape follows the
  // request, not the count: with multiple set, a single path still comes back as a one-item list.
  if (chosen.empty()) return json(nullptr);
  if (!options.multiple) return json(chosen.front().string());
  json paths = json::array();
  for (const auto& path : chosen) paths.push_back(path.string());
  return paths;
}

shared::Result<json> answer_open_url(ShellHost& host, const json& args) {
  const auto url = QV_TRY(string_arg(args, "url"));
  // The configured scope is checked first, so an address outside it never reaches the opener.
  if (!host.config().access.opener_scope_allows(url)) return invalid(fmt::format("opening '{}' is not allowed", url));
  QV_TRY(host.opener().open_url(url));
  return json(nullptr);
}

// Every event reaches the page, which keeps its own listeners; the shell only
// delivers what the page emits.
shared::Result<json> answer_emit(ShellHost& host, const json& args) {
  const auto event = QV_TRY(string_arg(args, "event"));
  if (event.empty()) return invalid("an event needs a name");
  const auto payload = args.find("payload");
  // A missing payload goes out as the JSON text null, just like an explicit null.
  QV_TRY(host.emit(event, payload == args.end() ? "null" : payload->dump()));
  return json(nullptr);
}

shared::Result<json> answer_resolve_directory(ShellHost& host, const json& args) {
  const auto directories = QV_TRY(host.standard_directories());
  const auto directory = QV_TRY(string_arg(args, "directory"));
  auto resolved = QV_TRY(resolve_standard_directory(directories, directory, host.config().identifier));
  if (const auto below = optional_string_arg(args, "path"); below && !below->empty()) {
    // Appending an absolute path with /= would replace the directory instead of extending it:
    // "/home/u" / "/etc" is "/etc".
    if (fs::path(*below).is_absolute()) return invalid("the path below a directory must be relative");
    resolved /= *below;
  }
  return json(normalized(resolved));
}

}  // namespace

// Splits at the first bar, so a later one stays in the operation. "plugin:dialog|open" gives
// "dialog" and "open"; an empty part, as in "plugin:|open" or "plugin:dialog|", gives nothing.
std::optional<ShellOperationName> parse_shell_operation(std::string_view command) {
  if (!command.starts_with(kPrefix)) return std::nullopt;
  const auto rest = command.substr(kPrefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return ShellOperationName{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

ShellAccess decide_shell_access(const ShellAccessRules& rules, std::string_view window, std::string_view command) {
  if (!command.starts_with(kPrefix)) return ShellAccess::NotAShellOperation;
  const auto name = parse_shell_operation(command);
  // A prefixed name that does not split, such as "plugin:dialog", is refused rather than taken for
  // one of the program's commands.
  if (!name || !rules.allows(window, name->plugin, name->operation)) return ShellAccess::Refused;
  return ShellAccess::Granted;
}

std::string not_allowed_error(std::string_view command) {
  return fmt::format("{} not allowed", command);
}

std::string not_supported_error(std::string_view command) {
  return fmt::format("{} is not supported on this platform", command);
}

shared::Result<fs::path> resolve_standard_directory(const StandardDirectories& directories, std::string_view name,
                                                    std::string_view identifier) {
  for (const auto& entry : kDirectories) {
    if (entry.name != name) continue;
    const fs::path& base = directories.*entry.member;
    // An unset directory must fail here: appending the identifier to an empty base would give a
    // path relative to the working directory.
    if (base.empty()) {
      return std::unexpected(DomainError::infrastructure(fmt::format("the {} directory is not known", name)));
    }
    // With config at "/home/u/.config" and the identifier "demo", "appConfig" gives
    // "/home/u/.config/demo" and "config" the base alone.
    return entry.per_application ? base / std::string(identifier) : base;
  }
  return invalid(fmt::format("unknown directory '{}'", name));
}

bool answer_shell_operation(ShellHost& host, std::string_view window, const IpcCall& call) {
  const auto access = decide_shell_access(host.config().access, window, call.command);
  if (access == ShellAccess::NotAShellOperation) return false;
  if (access == ShellAccess::Refused) {
    call.responder->reject(json_text(not_allowed_error(call.command)));
    return true;
  }
  // Dereferenced without a check because Granted is returned only after the same parse has
  // succeeded.
  const auto name = *parse_shell_operation(call.command);
  const auto& plugin = name.plugin;
  const auto& operation = name.operation;
  // A call without arguments reads as an empty object, so a helper reports the key it lacks.
  const json args = call.args.value_or(json::object());

  // Only the granted operations get here; one this shell does not provide
  // (the updater of a shell without one) is answered as not supported.
  std::optional<shared::Result<json>> result;
  if (plugin == "app" && operation == "version") {
    result = json(host.config().version);
  } else if (plugin == "dialog" && operation == "open") {
    result = answer_dialog_open(host, args);
  } else if (plugin == "opener" && operation == "open_url") {
    result = answer_open_url(host, args);
  } else if (plugin == "process" && operation == "restart") {
    auto restarted = host.process().request_restart();
    result = restarted ? shared::Result<json>(json(nullptr)) : std::unexpected(restarted.error());
  } else if (plugin == "event" && operation == "emit") {
    result = answer_emit(host, args);
  } else if (plugin == "path" && operation == "resolve_directory") {
    result = answer_resolve_directory(host, args);
  } else if (plugin == "updater") {
    // A download runs for a while on this call's worker, its progress going
    // out on the call's channel meanwhile.
    if (auto* updater = host.updater()) result = updater->answer(operation, args, call);
  }

  // Still empty when no branch matched or the host has no updater. An operation that ran and
  // failed holds an error instead, which answer() passes on with its own text.
  if (!result) {
    call.responder->reject(json_text(not_supported_error(call.command)));
  } else {
    answer(call, *result);
  }
  return true;
}

}  // namespace qv::platform
