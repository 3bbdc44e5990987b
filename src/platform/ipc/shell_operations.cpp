#include "platform/ipc/shell_operations.hpp"

#include <atomic>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace qv::platform {

namespace {

using nlohmann::json;
using shared::DomainError;
namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "plugin:";

std::unexpected<DomainError> invalid(std::string message) {
  return std::unexpected(DomainError::validation(std::move(message)));
}

shared::Result<std::string> string_arg(const json& args, const char* key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return invalid(fmt::format("expected a text argument '{}'", key));
  return found->get<std::string>();
}

std::optional<std::string> optional_string_arg(const json& args, const char* key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

shared::Result<std::vector<std::string>> string_list_arg(const json& args, const char* key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->is_array()) return invalid(fmt::format("expected a list of texts '{}'", key));
  std::vector<std::string> values;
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
    call.responder->resolve(result->dump(-1, ' ', false, json::error_handler_t::replace));
  } else {
    call.responder->reject(json_text(result.error().message()));
  }
}

shared::Result<json> path_basename(const json& args) {
  const auto path = QV_TRY(string_arg(args, "path"));
  std::string name = fs::path(without_trailing_slashes(path)).filename().string();
  if (name.empty() || name == "/") return invalid(fmt::format("'{}' has no file name", path));
  if (const auto ext = optional_string_arg(args, "ext"); ext && !ext->empty() && name.size() > ext->size() &&
                                                          name.ends_with(*ext)) {
    name.resize(name.size() - ext->size());
  }
  return json(name);
}

shared::Result<json> path_dirname(const json& args) {
  const auto path = QV_TRY(string_arg(args, "path"));
  const fs::path trimmed(without_trailing_slashes(path));
  if (trimmed.empty() || trimmed == trimmed.root_path() || !trimmed.has_parent_path()) {
    return invalid(fmt::format("'{}' has no parent directory", path));
  }
  return json(normalized(trimmed.parent_path()));
}

shared::Result<json> path_extname(const json& args) {
  const auto path = QV_TRY(string_arg(args, "path"));
  const auto extension = fs::path(without_trailing_slashes(path)).extension().string();
  if (extension.size() < 2) return invalid(fmt::format("'{}' has no extension", path));
  return json(extension.substr(1));
}

shared::Result<json> path_join(const json& args) {
  const auto parts = QV_TRY(string_list_arg(args, "paths"));
  fs::path joined;
  for (const auto& part : parts) joined /= part;
  return json(normalized(joined));
}

shared::Result<json> path_resolve(const json& args, const fs::path& working_directory) {
  const auto parts = QV_TRY(string_list_arg(args, "paths"));
  fs::path resolved = working_directory;
  for (const auto& part : parts) resolved /= part;  // an absolute part starts over
  return json(normalized(resolved));
}

struct NamedDirectory {
  std::string_view name;
  fs::path StandardDirectories::* member;
  bool per_application;
};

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

// The listener operations serve lifecycle events this platform never raises.
std::optional<shared::Result<json>> answer_app(ShellHost& host, std::string_view operation) {
  const auto& config = host.config();
  if (operation == "name") return json(config.product_name);
  if (operation == "version") return json(config.version);
  if (operation == "identifier") return json(config.identifier);
  if (operation == "shell_version") return json(host.shell_version());
  // The program runs from its build or an installed copy, never from a bundle
  // of its own, so there is no bundle type to report.
  if (operation == "bundle_type") return json(nullptr);
  return std::nullopt;
}

shared::Result<FileDialogOptions> dialog_options(const json& args) {
  const auto found = args.find("options");
  const json& options = found != args.end() && found->is_object() ? *found : args;
  FileDialogOptions parsed;
  parsed.title = optional_string_arg(options, "title").value_or("");
  parsed.directory = bool_arg(options, "directory");
  parsed.multiple = bool_arg(options, "multiple");
  if (auto default_path = optional_string_arg(options, "defaultPath"); default_path && !default_path->empty()) {
    parsed.default_path = fs::path(*default_path);
  }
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
  if (chosen.empty()) return json(nullptr);
  if (!options.multiple) return json(chosen.front().string());
  json paths = json::array();
  for (const auto& path : chosen) paths.push_back(path.string());
  return paths;
}

shared::Result<json> answer_opener(ShellHost& host, std::string_view operation, const json& args) {
  if (operation == "open_url") {
    const auto url = QV_TRY(string_arg(args, "url"));
    if (!host.config().access.opener_scope_allows(url)) return invalid(fmt::format("opening '{}' is not allowed", url));
    QV_TRY(host.opener().open_url(url));
    return json(nullptr);
  }
  std::vector<std::string> paths;
  if (args.contains("paths")) {
    paths = QV_TRY(string_list_arg(args, "paths"));
  } else {
    paths.push_back(QV_TRY(string_arg(args, "path")));
  }
  if (paths.empty()) return invalid("expected a path to reveal");
  for (const auto& text : paths) {
    const fs::path path(text);
    std::error_code error;
    if (!path.is_absolute() || !fs::exists(path, error)) return invalid(fmt::format("'{}' does not exist", text));
  }
  for (const auto& text : paths) QV_TRY(host.reveal_item_in_dir(fs::path(text)));
  return json(nullptr);
}

std::atomic<std::uint64_t> next_listener_id{1};

// Every event reaches the page, which keeps its own listeners; the shell only
// delivers what the page emits and acknowledges listening.
shared::Result<json> answer_event(ShellHost& host, std::string_view window, std::string_view operation,
                                  const json& args) {
  if (operation == "unlisten") return json(nullptr);
  const auto event = QV_TRY(string_arg(args, "event"));
  if (event.empty()) return invalid("an event needs a name");
  if (operation == "listen") return json(next_listener_id.fetch_add(1));
  if (operation == "emit_to") {
    const auto target = args.find("target");
    std::string label;
    if (target != args.end() && target->is_string()) label = target->get<std::string>();
    if (target != args.end() && target->is_object()) label = optional_string_arg(*target, "label").value_or("");
    // There is one window: an event for another target has nobody to reach.
    if (!label.empty() && label != window) return json(nullptr);
  }
  const auto payload = args.find("payload");
  QV_TRY(host.emit(event, payload == args.end() ? "null" : payload->dump()));
  return json(nullptr);
}

}  // namespace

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
  if (!name || !rules.allows(window, name->plugin, name->operation)) return ShellAccess::Refused;
  return ShellAccess::Granted;
}

std::string not_allowed_error(std::string_view command) { return fmt::format("{} not allowed", command); }

std::string not_supported_error(std::string_view command) {
  return fmt::format("{} is not supported on this platform", command);
}

shared::Result<fs::path> resolve_standard_directory(const StandardDirectories& directories, std::string_view name,
                                                    std::string_view identifier) {
  for (const auto& entry : kDirectories) {
    if (entry.name != name) continue;
    const fs::path& base = directories.*entry.member;
    if (base.empty()) {
      return std::unexpected(DomainError::infrastructure(fmt::format("the {} directory is not known", name)));
    }
    return entry.per_application ? base / std::string(identifier) : base;
  }
  return invalid(fmt::format("unknown directory '{}'", name));
}

std::optional<shared::Result<json>> answer_path_operation(std::string_view operation, const json& args,
                                                          const fs::path& working_directory) {
  if (operation == "basename") return path_basename(args);
  if (operation == "dirname") return path_dirname(args);
  if (operation == "extname") return path_extname(args);
  if (operation == "join") return path_join(args);
  if (operation == "resolve") return path_resolve(args, working_directory);
  if (operation == "normalize") {
    auto path = string_arg(args, "path");
    if (!path) return std::unexpected(path.error());
    return json(normalized(*path));
  }
  if (operation == "is_absolute") {
    auto path = string_arg(args, "path");
    if (!path) return std::unexpected(path.error());
    return json(fs::path(*path).is_absolute());
  }
  return std::nullopt;
}

bool answer_shell_operation(ShellHost& host, std::string_view window, const IpcCall& call) {
  const auto access = decide_shell_access(host.config().access, window, call.command);
  if (access == ShellAccess::NotAShellOperation) return false;
  if (access == ShellAccess::Refused) {
    call.responder->reject(json_text(not_allowed_error(call.command)));
    return true;
  }
  const auto name = *parse_shell_operation(call.command);
  const auto& plugin = name.plugin;
  const auto& operation = name.operation;
  const json args = call.args.value_or(json::object());

  std::optional<shared::Result<json>> result;
  if (plugin == "app") {
    result = answer_app(host, operation);
  } else if (plugin == "dialog") {
    result = answer_dialog_open(host, args);
  } else if (plugin == "opener") {
    result = answer_opener(host, operation, args);
  } else if (plugin == "process") {
    auto restarted = host.process().request_restart();
    result = restarted ? shared::Result<json>(json(nullptr)) : std::unexpected(restarted.error());
  } else if (plugin == "event") {
    result = answer_event(host, window, operation, args);
  } else if (plugin == "path" && operation == "resolve_directory") {
    result = [&]() -> shared::Result<json> {
      const auto directories = QV_TRY(host.standard_directories());
      const auto directory = QV_TRY(string_arg(args, "directory"));
      auto resolved = QV_TRY(resolve_standard_directory(directories, directory, host.config().identifier));
      if (const auto below = optional_string_arg(args, "path"); below && !below->empty()) {
        if (fs::path(*below).is_absolute()) return invalid("the path below a directory must be relative");
        resolved /= *below;
      }
      return json(normalized(resolved));
    }();
  } else if (plugin == "path") {
    std::error_code error;
    const auto working_directory = fs::current_path(error);
    result = answer_path_operation(operation, args, error ? fs::path("/") : working_directory);
  } else if (plugin == "updater") {
    // A download runs for a while on this call's worker, its progress going
    // out on the call's channel meanwhile.
    if (auto* updater = host.updater()) result = updater->answer(operation, args, call);
  } else if (plugin == "window" || plugin == "webview") {
    result = host.window_operation(plugin, operation, args);
  }

  if (!result) {
    call.responder->reject(json_text(not_supported_error(call.command)));
  } else {
    answer(call, *result);
  }
  return true;
}

}  // namespace qv::platform
