#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/diagnostics.hpp"

namespace qv::test {

// Collects every diagnostic line reported, from any thread, while it lives, in
// place of standard error.
class CollectedDiagnostics final : public shared::DiagnosticSink {
 public:
  CollectedDiagnostics() : scope_(*this) {}

  void write_line(std::string_view line) override {
    const std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }

  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

  // The lines as standard error would have shown them, each ending in a newline.
  std::string text() const {
    const std::lock_guard lock(mutex_);
    return joined();
  }

  // Forgets what was collected so far.
  void clear() {
    const std::lock_guard lock(mutex_);
    lines_.clear();
  }

  // text(), and the lines are forgotten: what follows is collected afresh.
  std::string take() {
    const std::lock_guard lock(mutex_);
    std::string all = joined();
    lines_.clear();
    return all;
  }

 private:
  std::string joined() const {
    std::string all;
    for (const auto& line : lines_) all.append(line).push_back('\n');
    return all;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  shared::ScopedDiagnosticSink scope_;
};

}  // namespace qv::test
