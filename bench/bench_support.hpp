#pragma once

// What the benchmark programs share: the workspace size factor, a private
// directory for the generated workspace and a reporter that keeps each run's
// time so a program can print its ratios at the end.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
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

// The median of the values (the mean of the middle two for an even count).
inline double median(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Keeps the real time of each run by its full name ("BM_X/1" for an argument)
// and answers the median over the repetitions: the benchmark's own median
// where it reported one (--benchmark_repetitions with aggregates only), else
// the median of the repetitions it reported, so no single noisy repetition
// decides a printed ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Iteration) {
        samples_[name].push_back(run.GetAdjustedRealTime());
      } else if (run.aggregate_name == "median") {
        medians_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // NaN for a run that did not happen.
  double time(const std::string& name) const {
    if (const auto found = medians_.find(name); found != medians_.end()) return found->second;
    const auto found = samples_.find(name);
    if (found == samples_.end() || found->second.empty()) return std::nan("");
    return median(found->second);
  }

  // time(a) / time(b), or none when either is missing.
  std::optional<double> ratio(const std::string& a, const std::string& b) const {
    const double x = time(a);
    const double y = time(b);
    if (std::isnan(x) || std::isnan(y) || y <= 0) return std::nullopt;
    return x / y;
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
  std::map<std::string, double> medians_;
};

// Prints "label: ratio (goal <= goal)", marked MISSED above the goal, or "not
// measured" when either run is missing.
inline void report_ratio(const RatioReporter& reporter, const char* label, const std::string& a, const std::string& b,
                         double goal) {
  const auto value = reporter.ratio(a, b);
  if (!value) {
    std::printf("%s: not measured\n", label);
    return;
  }
  std::printf("%s: %.2f (goal <= %.1f)%s\n", label, *value, goal, *value <= goal ? "" : "  MISSED");
}

// The main of a benchmark program that works in a temporary directory: makes the
// directory (stored in `dir` for the cases), runs the cases the command line
// names, lets `report` print the ratios from what they measured, and removes the
// directory again. Returns the program's exit status.
template <class Report>
int run_in_bench_dir(int argc, char** argv, std::filesystem::path& dir, Report report) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto made = make_bench_dir();
  if (!made) {
    std::perror("mkdtemp");
    return 1;
  }
  dir = *made;
  int status = 0;
  try {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    report(reporter);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  benchmark::Shutdown();
  return status;
}

}  // namespace qv::bench
