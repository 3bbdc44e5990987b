#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::ingest {

// Turns the text of an agent session log into the body of its note. It never
// fails: a log that cannot be rendered gets a body that keeps the raw log.
class SessionLogRenderer {
 public:
  virtual ~SessionLogRenderer() = default;
  virtual std::string render(const std::filesystem::path& log_path, std::string_view raw_text) const = 0;
};

}  // namespace qv::ingest
