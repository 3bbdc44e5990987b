#pragma once

// A private copy of a stand-in command-line tool (tests/support/cli_standins)
// with the files that script its answers and the records of its calls.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace qv::test {

class CliStandIn {
 public:
  // tool: "claude" or "codex".
  explicit CliStandIn(std::string_view tool) : executable_(dir_.path() / std::string(tool)) {
    std::filesystem::copy_file(std::filesystem::path(QV_CLI_STANDIN_DIR) / std::string(tool), executable_);
  }

  const std::filesystem::path& executable() const { return executable_; }
  const std::filesystem::path& directory() const { return dir_.path(); }

  // Writes one answer file, for example "run.stdout", "run.2.exit" or "version.stdout".
  void script(std::string_view file, std::string_view content) const { write_file(dir_ / file, content); }

  int calls(std::string_view kind) const {
    std::ifstream in(dir_ / (std::string(kind) + ".count"));
    int count = 0;
    in >> count;
    return count;
  }
  // What call n of the kind kept: "stdin", "path", "schema", "workdir".
  std::string recorded(std::string_view kind, int n, std::string_view what) const {
    return read_file(dir_ / (std::string(kind) + "." + std::to_string(n) + "." + std::string(what)));
  }
  std::vector<std::string> args(std::string_view kind, int n = 1) const {
    const auto text = recorded(kind, n, "args");
    std::vector<std::string> out;
    std::string current;
    for (const char c : text) {
      if (c == '\0') {
        out.push_back(std::move(current));
        current.clear();
      } else {
        current += c;
      }
    }
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path executable_;
};

}  // namespace qv::test
