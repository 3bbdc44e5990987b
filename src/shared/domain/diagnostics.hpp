#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qv::shared {

// Where the program's diagnostic lines go. A line arrives whole (no newline at
// its end) and may come from any thread at any time, so a sink serialises
// nothing itself: report() calls it one line at a time.
class DiagnosticSink {
 public:
  virtual void write_line(std::string_view line) = 0;

 protected:
  ~DiagnosticSink() = default;
};

// Writes one diagnostic line, a newline added, to the current sink: standard
// error unless a ScopedDiagnosticSink replaced it. Safe from any thread; when
// the sink fails, the line goes to standard error after all.
void report(std::string_view line) noexcept;

// The same for a line formatted from `format` and its arguments. Should the
// formatting itself fail (memory ran out), the format string is reported as it is.
template <class... Args>
  requires(sizeof...(Args) > 0)
void report(fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    report(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
  } catch (...) {
    const fmt::string_view text = format;
    report(std::string_view(text.data(), text.size()));
  }
}

// Sends every diagnostic line to `sink` while it lives, then back to the sink
// before it. Scopes nest; each ends before the one it replaced.
class ScopedDiagnosticSink {
 public:
  explicit ScopedDiagnosticSink(DiagnosticSink& sink) noexcept;
  ~ScopedDiagnosticSink();
  ScopedDiagnosticSink(const ScopedDiagnosticSink&) = delete;
  ScopedDiagnosticSink& operator=(const ScopedDiagnosticSink&) = delete;

 private:
  DiagnosticSink* replaced_;
};

}  // namespace qv::shared
