/*
 * Finds the home and documents directories from environment variables, falling back to the
 * user-dirs file and then to a fixed name under home. HOME is needed only when XDG_DOCUMENTS_DIR
 * gives no answer.
 */
#include "support/driver/environment_paths.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace qv::test {

namespace {

// An empty variable counts as unset, so HOME="" leads to the same error as no HOME.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The XDG_DOCUMENTS_DIR line of a user-dirs file: XDG_DOCUMENTS_DIR="$HOME/Documents".
std::optional<std::filesystem::path> documents_from_user_dirs(const std::filesystem::path& file,
                                                              const std::filesystem::path& home) {
  std::ifstream in(file);
  std::string line;
  constexpr std::string_view kPrefix = "XDG_DOCUMENTS_DIR=\"";
  while (std::getline(in, line)) {
    if (!line.starts_with(kPrefix) || !line.ends_with('"')) continue;
    // Takes what stands between the quotes: for XDG_DOCUMENTS_DIR="$HOME/Docs", 30 characters less
    // the prefix of 19 and the closing quote leaves the 10 of $HOME/Docs.
    std::string value = line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1);
    // Without relative_path, the remaining "/Docs" would be absolute, and joining it would discard
    // home.
    if (value.starts_with("$HOME")) return home / std::filesystem::path(value.substr(5)).relative_path();
    if (value.starts_with('/')) return std::filesystem::path(value);
  }
  // Also reached when the file cannot be opened, as getline then fails at once.
  return std::nullopt;
}

}  // namespace

shared::Result<std::filesystem::path> EnvironmentPathResolver::home_dir() const {
  auto home = environment("HOME");
  if (!home) return std::unexpected(shared::DomainError::infrastructure("HOME is not set"));
  return std::filesystem::path(*home);
}

shared::Result<std::filesystem::path> EnvironmentPathResolver::documents_dir() const {
  if (auto documents = environment("XDG_DOCUMENTS_DIR")) return std::filesystem::path(*documents);
  auto home = home_dir();
  if (!home) return std::unexpected(std::move(home).error());
  const auto config_home = environment("XDG_CONFIG_HOME");
  const auto user_dirs = (config_home ? std::filesystem::path(*config_home) : *home / ".config") / "user-dirs.dirs";
  if (auto documents = documents_from_user_dirs(user_dirs, *home)) return *documents;
  return *home / "Documents";
}

}  // namespace qv::test
