#pragma once

// Small helpers for tests that run programs through /bin/sh, such as those that
// start a private D-Bus session with its own gnome-keyring daemon.

#include <cstdlib>
#include <string>

namespace qv::test {

// The exit status a private-session script uses when the keyring daemon cannot start.
inline constexpr int kKeyringDaemonUnavailable = 77;

// The text as one single-quoted shell word.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

inline bool on_path(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace qv::test
