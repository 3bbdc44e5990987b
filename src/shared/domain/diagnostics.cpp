#include "shared/domain/diagnostics.hpp"

#include <cstdio>
#include <string>

#include "shared/domain/mutex.hpp"

namespace qv::shared {

namespace {

// The whole line and its newline in one write, so that lines from threads that
// write to standard error themselves do not interleave with it.
void write_to_standard_error(std::string_view line) noexcept {
  try {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stderr);
  } catch (...) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  }
}

class StandardErrorSink final : public DiagnosticSink {
 public:
  void write_line(std::string_view line) override { write_to_standard_error(line); }
};

struct Diagnostics {
  Mutex mutex;
  StandardErrorSink standard_error;
  DiagnosticSink* sink GUARDED_BY(mutex) = &standard_error;
};

// Never destroyed, so that a line reported while the process ends (a thread
// still running after main returned) still finds its sink.
Diagnostics& diagnostics() {
  static auto* const instance = new Diagnostics();
  return *instance;
}

}  // namespace

void report(std::string_view line) noexcept {
  auto& state = diagnostics();
  const MutexLock lock(state.mutex);
  try {
    state.sink->write_line(line);
  } catch (...) {
    write_to_standard_error(line);
  }
}

ScopedDiagnosticSink::ScopedDiagnosticSink(DiagnosticSink& sink) noexcept {
  auto& state = diagnostics();
  const MutexLock lock(state.mutex);
  replaced_ = state.sink;
  state.sink = &sink;
}

ScopedDiagnosticSink::~ScopedDiagnosticSink() {
  auto& state = diagnostics();
  const MutexLock lock(state.mutex);
  state.sink = replaced_;
}

}  // namespace qv::shared
