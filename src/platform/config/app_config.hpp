#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// The program's version: what "--version" prints and what update checks compare.
inline constexpr std::string_view kProgramVersion = "0.1.6";

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// The one window of the program.
struct WindowConfig {
  std::string label;
  std::string start_page;  // relative to the program's own origin
  std::string title;
  int width = 0;
  int height = 0;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool page_scripts = true;
  bool file_drops = true;
  bool zoom_hotkeys = false;
};

struct UpdaterConfig {
  bool active = true;
  bool dialog = false;
  std::vector<std::string> endpoints;
  // The minisign public key file, base64 encoded; empty means that no update
  // can ever verify, so none is installed.
  std::string pubkey;
};

// The shell operations one plug-in grants to the page.
struct PluginGrant {
  std::string plugin;
  std::vector<std::string> operations;
};

// Which of the window shell's built-in operations the page of one window may
// call. The program's own commands are never restricted by these rules; a
// shell operation is allowed only when it is granted here, nothing else is.
struct ShellAccessRules {
  std::string window_label;
  std::vector<PluginGrant> grants;
  // The addresses the opener may open: a pattern ends in "*" for any rest; the
  // scheme part is compared without regard to case.
  std::vector<std::string> opener_scope;

  bool allows(std::string_view window, std::string_view plugin, std::string_view operation) const;
  bool opener_scope_allows(std::string_view url) const;
};

inline constexpr int kDefaultIconSize = 32;

// The fixed application configuration, built once before the event loop runs.
struct AppConfig {
  std::string product_name;
  std::string version;
  SemanticVersion parsed_version;
  std::string identifier;
  std::string package_name;
  std::string package_authors;
  std::string package_description;
  std::vector<std::string> bundle_icons;
  // 32 × 32 RGBA pixels, 8 bits a channel.
  std::vector<std::uint8_t> default_icon_rgba;
  WindowConfig window;
  UpdaterConfig updater;
  ShellAccessRules access;
};

// Reads "major.minor.patch" made of decimal numbers only; throws std::invalid_argument.
SemanticVersion parse_semantic_version(const std::string& text);

// Builds the configuration from the program's constants and the build's
// configuration values. Throws when a constant does not parse, which a
// correct build never does.
AppConfig build_app_config();

// Builds the configuration on its own thread with an 8 MiB stack and waits for
// it. A failure to start the thread or an exception while building ends the
// process with one line on standard error and status 101.
AppConfig build_app_config_on_context_thread();

}  // namespace qv::platform
