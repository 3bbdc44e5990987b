// Wiki search over generated wiki folders of 1,000 and 10,000 pages of about
// 4 KB each, beside ripgrep counting matches over the same folder. The search
// lists, reads, parses and scores every page on each call; the counter
// ratio_vs_rg says how many times longer that takes than `rg -c` (the
// processor time of both is shown beside it), and the
// program ends with that ratio at each size beside its goal (no longer than
// ripgrep), the median over the repetitions when there are several.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"
#include "workspace/infrastructure/markdown_frontmatter_codec.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qv::workspace::MarkdownConceptWikiRepository;

constexpr const char* kQuery = "gradient descent";

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = {
      "model",    "signal",  "network", "memory",   "learning", "context", "retrieval", "vector",  "policy",
      "concept",  "theory",  "example", "evidence", "history",  "storage", "surprise",  "budget",  "score",
      "schedule", "session", "query",   "answer",   "source",   "note",    "wiki",      "archive", "merge",
      "theme",    "idea",    "loss",    "function", "weight",   "update",  "step",      "rate",    "batch"};
  return words;
}

// A workspace whose wiki holds `pages` generated pages; one page in fifty
// mentions the query, so the search has a few dozen to a few hundred hits.
class GeneratedWorkspace {
 public:
  explicit GeneratedWorkspace(int pages) {
    std::string pattern = (fs::temp_directory_path() / "qv-wiki-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directories(root_ / "wiki");
    std::mt19937 random(static_cast<unsigned>(pages));
    const auto& words = vocabulary();
    qv::workspace::MarkdownFrontmatterCodec codec;
    const auto created = qv::shared::Timestamp::from_unix_seconds(1'700'000'000);
    for (int i = 0; i < pages; ++i) {
      std::string body = "## Definition\n";
      while (body.size() < 3600) {
        for (int w = 0; w < 12; ++w) {
          body += words[random() % words.size()];
          body.push_back(' ');
        }
        if (i % 50 == 0 && body.size() < 200) body += "gradient descent ";
        body.back() = '\n';
      }
      body += "\n## History\n- 2024-01-01T00:00:00Z created\n";
      const std::string id = "concept-" + std::to_string(i);
      auto page = qv::knowledge::StoredConceptWiki::try_new_with_level(
          qv::shared::ConceptId::try_new(id).value(), "Concept " + std::to_string(i), qv::knowledge::ConceptLevel::Idea,
          std::string("A generated concept about ") + words[random() % words.size()], "medium",
          {words[random() % words.size()], words[random() % words.size()]}, body, created, created);
      const std::string text = codec.render(qv::workspace::markdown_document_from_concept(page.value())).value();
      std::ofstream(root_ / "wiki" / (id + ".md"), std::ios::binary) << text;
    }
  }
  ~GeneratedWorkspace() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  GeneratedWorkspace(const GeneratedWorkspace&) = delete;
  GeneratedWorkspace& operator=(const GeneratedWorkspace&) = delete;

  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

const GeneratedWorkspace& workspace_with(int pages) {
  static std::map<int, std::unique_ptr<GeneratedWorkspace>> workspaces;
  auto& slot = workspaces[pages];
  if (!slot) slot = std::make_unique<GeneratedWorkspace>(pages);
  return *slot;
}

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct RipgrepRun {
  double seconds;
  double cpu_seconds;
};

// Wall and processor seconds of one `rg -c -i -F query dir` run (output
// discarded); negative seconds when ripgrep cannot be run.
RipgrepRun time_ripgrep(const fs::path& directory) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string dir = directory.string();
  std::string query = kQuery;
  char rg[] = "rg";
  char count[] = "-c";
  char ignore_case[] = "-i";
  char fixed[] = "-F";
  char* argv[] = {rg, count, ignore_case, fixed, query.data(), dir.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "rg", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-1, -1};
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // rg exits 0 with matches and 1 without; anything else means it did not run.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return {-1, -1};
  return {std::chrono::duration<double>(elapsed).count(), cpu_seconds(usage)};
}

void BM_WikiSearch(benchmark::State& state) {
  const auto& workspace = workspace_with(static_cast<int>(state.range(0)));
  const MarkdownConceptWikiRepository repository(workspace.root());
  size_t hits = 0;
  rusage usage_before{};
  ::getrusage(RUSAGE_SELF, &usage_before);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto found = repository.search(kQuery, 10);
    if (!found) {
      state.SkipWithError(found.error().message().c_str());
      return;
    }
    hits = found->size();
    benchmark::DoNotOptimize(found);
  }
  const double search_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
  rusage usage_after{};
  ::getrusage(RUSAGE_SELF, &usage_after);
  const double search_cpu_seconds = (cpu_seconds(usage_after) - cpu_seconds(usage_before)) / state.iterations();

  // The best of a few ripgrep runs, so that its process start is not weighed twice.
  double rg_seconds = -1;
  double rg_cpu_seconds = -1;
  for (int run = 0; run < 5; ++run) {
    const RipgrepRun rg = time_ripgrep(workspace.root() / "wiki");
    if (rg.seconds >= 0 && (rg_seconds < 0 || rg.seconds < rg_seconds)) rg_seconds = rg.seconds;
    if (rg.seconds >= 0 && (rg_cpu_seconds < 0 || rg.cpu_seconds < rg_cpu_seconds)) rg_cpu_seconds = rg.cpu_seconds;
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["search_ms"] = search_seconds * 1e3;
  // Processor time (all threads; for ripgrep its whole process) tells less of
  // the machine's other work than the wall time the goal is about.
  state.counters["search_cpu_ms"] = search_cpu_seconds * 1e3;
  if (rg_seconds > 0) {
    state.counters["rg_ms"] = rg_seconds * 1e3;
    state.counters["rg_cpu_ms"] = rg_cpu_seconds * 1e3;
    state.counters["ratio_vs_rg"] = search_seconds / rg_seconds;
  } else {
    state.SetLabel("ripgrep not available: no ratio");
  }
}

BENCHMARK(BM_WikiSearch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each case's ratio_vs_rg: the median aggregate's where there is one,
// else the median of the runs reported.
class RipgrepRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto ratio = run.counters.find("ratio_vs_rg");
      if (run.error_occurred || ratio == run.counters.end()) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Iteration) {
        samples_[name].push_back(ratio->second.value);
      } else if (run.aggregate_name == "median") {
        medians_[name] = ratio->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // NaN for a case that did not run or had no ripgrep to compare with.
  double ratio(const std::string& name) const {
    if (const auto found = medians_.find(name); found != medians_.end()) return found->second;
    const auto found = samples_.find(name);
    return found == samples_.end() ? std::nan("") : qv::bench::median(found->second);
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RipgrepRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  constexpr double kGoal = 1.0;
  for (const char* pages : {"1000", "10000"}) {
    const double ratio = reporter.ratio(std::string("BM_WikiSearch/") + pages + "/real_time");
    if (std::isnan(ratio)) {
      std::printf("wiki search / ripgrep, %s pages: not measured\n", pages);
    } else {
      std::printf("wiki search / ripgrep, %s pages: %.2f (goal <= %.1f)%s\n", pages, ratio, kGoal,
                  ratio <= kGoal ? "" : "  MISSED");
    }
  }
  benchmark::Shutdown();
  return 0;
}
