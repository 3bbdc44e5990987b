#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/domain/session_log_renderer_port.hpp"

namespace qv::ingest {

// The Python source of the transcript renderer carried inside the program.
std::string_view embedded_session_log_renderer_script();

// How the renderer shows up in a fallback body when the carried script ran.
inline constexpr std::string_view kEmbeddedSessionLogRendererName = "embedded session_jsonl_to_markdown.py";

// A renderer still running after this long is killed.
inline constexpr std::chrono::milliseconds kSessionLogRendererTimeout{60'000};

struct SessionLogRendererOptions {
  // An outside script chosen by the user in place of the carried one.
  std::optional<std::filesystem::path> script_override;
  // A name looked up on the search path, or an absolute path.
  std::string interpreter = "python3";
  // The search path the interpreter is looked up on.
  std::string search_path;
  std::chrono::milliseconds timeout = kSessionLogRendererTimeout;
};

// QUORVELLIN_SESSION_JSONL_RENDERER, QUORVELLIN_SESSION_JSONL_RENDERER_PYTHON and PATH.
SessionLogRendererOptions session_log_renderer_options_from_environment();

// The interpreter's absolute path: an absolute name as it is, a bare name
// looked up on the absolute entries of the search path (empty and relative
// entries would resolve against whatever the working directory is). None when
// nothing executable is found or the name is relative with a "/".
std::optional<std::filesystem::path> resolve_session_log_interpreter(std::string_view interpreter,
                                                                     std::string_view search_path);

// The body a log gets when it could not be rendered: the reason and the raw log
// inside a fence longer than any run of backquotes in it.
std::string session_log_renderer_fallback_body(std::string_view renderer, std::string_view reason,
                                               std::string_view raw_text);

// The renderer of the program: the user's override script when one is set,
// else the carried script, each run as a child process.
class PythonSessionLogRenderer final : public SessionLogRenderer {
 public:
  explicit PythonSessionLogRenderer(SessionLogRendererOptions options = session_log_renderer_options_from_environment())
      : options_(std::move(options)) {}
  std::string render(const std::filesystem::path& log_path, std::string_view raw_text) const override;
  // With the carried script, all the logs in one interpreter run; a log the
  // run did not answer (it ended early or ran out of time) gets a run of its
  // own. A script of the user's own runs once per log.
  std::vector<std::string> render_all(std::span<const Log> logs) const override;

 private:
  SessionLogRendererOptions options_;
};

}  // namespace qv::ingest
