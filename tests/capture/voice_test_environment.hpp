#pragma once

// The process environment of a voice test: private audio directories under a
// temporary runtime directory, and PATH and the whisper-cli variable as the
// test wants them, put back afterwards.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "shared/domain/domain_error.hpp"
#include "support/temp_dir.hpp"

namespace qv::shared {
// Failures show the error's text rather than its bytes.
inline void PrintTo(const DomainError& error, std::ostream* out) {
  *out << error.debug();
}
}  // namespace qv::shared

namespace qv::capture::test {

class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// PATH with these directories in front of the system's own tools.
inline std::string path_with(const std::vector<std::filesystem::path>& directories) {
  std::string path;
  for (const auto& directory : directories) path += directory.string() + ":";
  return path + "/usr/bin:/bin";
}

class PrivateRuntimeDirectory {
 public:
  PrivateRuntimeDirectory() : runtime_("XDG_RUNTIME_DIR", (dir_ / "runtime").string()) {
    std::filesystem::create_directories(dir_ / "runtime");
  }
  std::filesystem::path base() const { return dir_ / "runtime" / "quorvellin"; }
  std::filesystem::path live() const { return base() / "audio-live"; }
  std::filesystem::path store() const { return base() / "audio"; }

 private:
  qv::test::TempDir dir_;
  ScopedVariable runtime_;
};

inline std::size_t files_in(const std::filesystem::path& directory) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) ++count;
  return count;
}

}  // namespace qv::capture::test
