#pragma once

// What a test can see of a process by its pid.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qv::test {

// True when the process is gone or only a zombie nobody reaped yet (a killed
// grandchild whose new parent has not waited for it).
inline bool process_has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Whether a thread of this process carries the name.
inline bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) return true;
  }
  return false;
}

}  // namespace qv::test
