#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::ingest {

// Turns the text of an agent session log into the body of its note. It never
// fails: a log that cannot be rendered gets a body that keeps the raw log.
class SessionLogRenderer {
 public:
  struct Log {
    std::filesystem::path path;
    std::string_view raw_text;
  };

  virtual ~SessionLogRenderer() = default;
  virtual std::string render(const std::filesystem::path& log_path, std::string_view raw_text) const = 0;

  // The bodies of several logs, in their order, each the one render() gives
  // it; one after the other unless a renderer knows a cheaper way.
  virtual std::vector<std::string> render_all(std::span<const Log> logs) const {
    std::vector<std::string> bodies;
    bodies.reserve(logs.size());
    for (const auto& log : logs) bodies.push_back(render(log.path, log.raw_text));
    return bodies;
  }
};

}  // namespace qv::ingest
