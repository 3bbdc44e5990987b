// First render and main-process memory of the program at start, beside a
// minimal WebKitGTK program of ours that shows a tiny page, both started under
// Xvfb through a WebDriver automation session the same way, in alternation:
//   - first render: from the moment the process starts (a launcher script
//     notes the time and its pid, then execs the program) to the page's
//     first-contentful-paint, as the page's own paint timing reports it;
//   - peak memory: VmHWM of the main process once the page has settled.
// The program runs on a fresh workspace and on one with 10k sources, 5k
// concepts and 500k reference logs (times QV_BENCH_SCALE); QV_STARTUP_ROUNDS
// (default 10) rounds after one warm-up round. Prints medians and ratios.
// Then launch to a filled window at scale (filled_window.hpp). An argument
// "first-render" or "filled-window" runs only that part.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "e2e/webdriver_session.hpp"
#include "filled_window.hpp"
#include "window_bench.hpp"
#include "workspace_generator.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::test::e2e::VirtualDisplay;
using qv::test::e2e::WebDriverSession;

struct Sample {
  // Process start to the page's navigation start (the window, the web
  // process and the request for the page), and on to its first paint.
  double navigation_ms = 0;
  double first_render_ms = 0;
  double peak_mib = 0;
};

struct Variant {
  std::string label;
  fs::path binary;
  // The program's frame shows when its backend has answered; the page is
  // settled only then.
  bool wait_for_backend = false;
  // Reused between runs (the large workspace) or made new for each run.
  std::optional<fs::path> kept_home;
  std::vector<Sample> samples;
};

constexpr const char* kFirstPaint =
    "const p = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');"
    "return p ? [performance.timeOrigin, p.startTime] : null;";

constexpr const char* kBackendAnswered =
    "const f = document.querySelector('.app-frame');"
    "return !!f && f.dataset.backend !== 'checking';";

// A launcher that writes its pid (the program's, after exec) and the time in
// nanoseconds since the epoch to $QV_STARTUP_STAMP before it execs the binary.
fs::path write_launcher(const fs::path& dir, const std::string& name, const fs::path& binary) {
  const fs::path launcher = dir / ("launch-" + name + ".sh");
  std::ofstream(launcher) << "#!/bin/sh\necho \"$$ $(date +%s%N)\" > \"$QV_STARTUP_STAMP\"\nexec '" << binary.string()
                          << "' \"$@\"\n";
  fs::permissions(launcher, fs::perms::owner_all);
  return launcher;
}

double peak_mib(long pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return std::nan("");
}

// The WebKit caches and the per-user directory go; the workspace stays.
void clear_kept_home(const fs::path& home) {
  for (const char* dir : {"config", "data", "cache", "runtime"}) fs::remove_all(home / dir);
}

Sample run_once(const std::string& display, const Variant& variant, const fs::path& launcher, const fs::path& dir,
                int run) {
  const fs::path run_dir = dir / fmt::format("run-{}", run);
  fs::create_directories(run_dir);
  const fs::path home = variant.kept_home.value_or(run_dir / "home");
  if (variant.kept_home) clear_kept_home(home);
  const fs::path stamp = run_dir / "stamp";
  Sample sample;
  {
    WebDriverSession session({display, launcher, home, run_dir, {{"QV_STARTUP_STAMP", stamp.string()}}});
    const auto painted = session.wait_for(kFirstPaint, 30s);
    if (!painted.is_array()) throw std::runtime_error(variant.label + ": no first-contentful-paint was reported");
    if (variant.wait_for_backend && session.wait_for(kBackendAnswered, 30s) != nlohmann::json(true)) {
      throw std::runtime_error(variant.label + ": the backend did not answer");
    }
    std::this_thread::sleep_for(300ms);
    long pid = 0;
    long long started_ns = 0;
    std::ifstream(stamp) >> pid >> started_ns;
    if (pid <= 0) throw std::runtime_error(variant.label + ": the launcher wrote no stamp");
    const double started_ms = static_cast<double>(started_ns) / 1e6;
    sample.navigation_ms = painted[0].get<double>() - started_ms;
    sample.first_render_ms = painted[0].get<double>() + painted[1].get<double>() - started_ms;
    sample.peak_mib = peak_mib(pid);
  }
  fs::remove_all(run_dir);
  return sample;
}

void generate_large_workspace(const fs::path& home, double scale) {
  const fs::path workspace = home / "Documents" / "quorvellin";
  std::fprintf(stderr, "generating the large workspace (scale %.3g) in %s\n", scale, workspace.c_str());
  qv::bench::generate_workspace(workspace / ".system" / "quorvellin.db", scale);
  // The notes the generated sources point at.
  fs::create_directories(workspace / "notes" / "journal");
  const int sources = static_cast<int>(10'000 * scale);
  for (int i = 0; i < sources; ++i) {
    std::ofstream(workspace / "notes" / "journal" / fmt::format("{:08}.md", i)) << fmt::format("# Note {}\n", i);
  }
}

std::vector<double> values_of(const std::vector<Sample>& samples, double Sample::* field) {
  std::vector<double> values;
  for (const auto& sample : samples) values.push_back(sample.*field);
  std::sort(values.begin(), values.end());
  return values;
}

double median_of(const std::vector<Sample>& samples, double Sample::* field) {
  return qv::bench::median(values_of(samples, field));
}

// The value a quarter of the way in from either end (nearest rank), to show
// how far the runs spread around the median.
std::pair<double, double> quartiles_of(const std::vector<Sample>& samples, double Sample::* field) {
  const auto values = values_of(samples, field);
  if (values.empty()) return {std::nan(""), std::nan("")};
  const std::size_t quarter = values.size() / 4;
  return {values[quarter], values[values.size() - 1 - quarter]};
}

void print_ratio(const char* label, double value, double base, double goal) {
  const double ratio = value / base;
  std::printf("%s: %.3fx (goal <= %.2fx)%s\n", label, ratio, goal, ratio <= goal ? "" : "  MISSED");
}

void first_render_bench(const fs::path& dir, VirtualDisplay& display, int rounds) {
  const fs::path large_home = dir / "large-home";
  generate_large_workspace(large_home, qv::bench::bench_scale());
  std::vector<Variant> variants = {
      {"minimal WebKitGTK program", QV_STARTUP_MINIMAL, false, std::nullopt, {}},
      {"program, fresh workspace", QV_STARTUP_PROGRAM, true, std::nullopt, {}},
      {"program, large workspace", QV_STARTUP_PROGRAM, true, large_home, {}},
  };
  std::vector<fs::path> launchers;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    launchers.push_back(write_launcher(dir, std::to_string(i), variants[i].binary));
  }

  int run = 0;
  // The first round warms the disk cache and brings the large workspace's
  // database into shape; it is not counted.
  for (int round = 0; round <= rounds; ++round) {
    for (std::size_t k = 0; k < variants.size(); ++k) {
      // Each round starts with the next variant, so none always runs first.
      const std::size_t i = (k + static_cast<std::size_t>(round)) % variants.size();
      const Sample sample = run_once(display.name(), variants[i], launchers[i], dir, run++);
      std::fprintf(stderr, "round %d, %s: navigation start %.1f ms, first render %.1f ms, peak %.1f MiB\n", round,
                   variants[i].label.c_str(), sample.navigation_ms, sample.first_render_ms, sample.peak_mib);
      if (round > 0) variants[i].samples.push_back(sample);
    }
  }

  std::printf("start-up, medians of %d alternating rounds under Xvfb:\n", rounds);
  for (const auto& variant : variants) {
    const auto [low, high] = quartiles_of(variant.samples, &Sample::first_render_ms);
    std::printf(
        "  %-28s navigation start %6.1f ms   first render %6.1f ms (quartiles %.1f-%.1f)   main-process peak %6.1f "
        "MiB\n",
        variant.label.c_str(), median_of(variant.samples, &Sample::navigation_ms),
        median_of(variant.samples, &Sample::first_render_ms), low, high, median_of(variant.samples, &Sample::peak_mib));
  }
  const double minimal_render = median_of(variants[0].samples, &Sample::first_render_ms);
  const double fresh_render = median_of(variants[1].samples, &Sample::first_render_ms);
  const double large_render = median_of(variants[2].samples, &Sample::first_render_ms);
  print_ratio("first render, program (fresh workspace) / minimal program", fresh_render, minimal_render, 1.05);
  print_ratio("first render, large workspace / fresh workspace", large_render, fresh_render, 1.05);
  print_ratio("main-process peak memory, program (fresh workspace) / minimal program",
              median_of(variants[1].samples, &Sample::peak_mib), median_of(variants[0].samples, &Sample::peak_mib),
              1.10);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (!only.empty() && only != "first-render" && only != "filled-window") {
    std::fprintf(stderr, "usage: %s [first-render|filled-window]\n", argv[0]);
    return 2;
  }
  const char* rounds_text = std::getenv("QV_STARTUP_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 10;
  return qv::bench::run_window_bench([&](const fs::path& dir, VirtualDisplay& display) {
    if (only != "filled-window") first_render_bench(dir, display, rounds);
    if (only != "first-render") qv::bench::run_filled_window_bench(dir, display, QV_STARTUP_PROGRAM);
  });
}
