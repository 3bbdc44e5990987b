#pragma once

// What the benchmark programs share: the workspace size factor, a private
// directory for the generated workspace and a reporter that keeps each run's
// time so a program can print its ratios at the end.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::bench {

// QV_BENCH_SCALE, 1 when unset: multiplies the size of the generated workspace.
inline double bench_scale() {
  const char* text = std::getenv("QV_BENCH_SCALE");
  return text != nullptr ? std::atof(text) : 1.0;
}

// A new directory of its own under the temporary directory, or none when it cannot be made.
inline std::optional<std::filesystem::path> make_bench_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

// Keeps the mean real time of each run, by its full name ("BM_X/1" for an argument).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // NaN for a run that did not happen.
  double time(const std::string& name) const {
    const auto found = times_.find(name);
    return found == times_.end() ? std::nan("") : found->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace qv::bench
