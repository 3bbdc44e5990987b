// Cost of the duplicate candidate filter, which compares every pair of active
// concepts: 2k, 5k and 10k concepts with generated names of two to four words
// and one to three tags each. The pass is quadratic, so 10k should take about
// four times 5k (goal: at most 4.5x); what it keeps is bounded by top_k, which
// the "kept" counter shows.
//
// QV_BENCH_SCALE (default 1) multiplies the concept counts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "maintenance/domain/duplicate_candidate_filter.hpp"

namespace {

namespace maintenance = qv::maintenance;

// Times the pairwise filter on three generated concept sets and reports how the time grows between
// them. main creates the sets before the benchmarks run, and each run looks its set up by index,
// because the sizes depend on a scale known only at run time while the arguments are fixed at
// registration. The ratios are taken from the reporter, so they must follow the run.
const char* const kWords[] = {
    "spaced",     "repetition",    "memory",    "palace",        "learning",    "active",    "recall",    "interleaved",
    "practice",   "retrieval",     "cognitive", "load",          "working",     "long",      "term",      "attention",
    "habit",      "formation",     "deep",      "focus",         "note",        "taking",    "zettel",    "kasten",
    "mind",       "mapping",       "feynman",   "technique",     "elaborative", "rehearsal", "chunking",  "schema",
    "transfer",   "metacognition", "sleep",     "consolidation", "testing",     "effect",    "desirable", "difficulty",
    "forgetting", "curve",         "priming",   "context",       "dependent",   "encoding",  "dual",      "coding",
    "method",     "loci",          "flashcard", "system",        "reading",     "summary",   "question",  "generation"};
constexpr int kTagCount = 150;

std::map<int, std::vector<maintenance::ConceptSummary>> g_sets;

// The seed is the count, so a size gets the same concepts again with the same standard library;
// another library's distributions may draw differently. Each size is drawn from its own seed, so a
// smaller set need not be the start of a larger one.
std::vector<maintenance::ConceptSummary> generate(int count) {
  std::mt19937 random(static_cast<unsigned>(count));
  std::uniform_int_distribution<int> word(0, static_cast<int>(std::size(kWords)) - 1);
  std::uniform_int_distribution<int> words(2, 4);
  std::uniform_int_distribution<int> tags(1, 3);
  std::uniform_int_distribution<int> tag(0, kTagCount - 1);
  std::vector<maintenance::ConceptSummary> concepts;
  concepts.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string name;
    for (int w = words(random); w > 0; --w) {
      std::string next = kWords[word(random)];
      // Capitalises the first word: 'm' - 'a' + 'A' is 'M'. This relies on each entry of kWords
      // starting with a lower-case ASCII letter.
      if (name.empty()) next[0] = static_cast<char>(next[0] - 'a' + 'A');
      if (!name.empty()) name += ' ';
      name += next;
    }
    std::vector<std::string> concept_tags;
    for (int t = tags(random); t > 0; --t) concept_tags.push_back(fmt::format("topic-{}", tag(random)));
    // Padding to six digits keeps the text order of the ids equal to their number order:
    // concept-000002 comes before concept-000010.
    concepts.push_back(maintenance::ConceptSummary{fmt::format("concept-{:06}", i), std::move(name),
                                                   std::move(concept_tags), std::nullopt,
                                                   qv::knowledge::ConceptLevel::Idea});
  }
  return concepts;
}

void BM_DuplicateCandidateFilter(benchmark::State& state) {
  // at throws if main has not filled this index, where operator[] would quietly add an empty set.
  const auto& concepts = g_sets.at(static_cast<int>(state.range(0)));
  const auto weights = maintenance::DupeFilterWeights::try_new(0.7, 0.3).value();
  const maintenance::AlgorithmicDuplicateCandidateFilter filter;
  std::size_t kept = 0;
  for (auto _ : state) {
    auto pairs = filter.filter(concepts, weights, 200);
    kept = pairs.size();
    benchmark::DoNotOptimize(pairs);
  }
  // The benchmark name shows just the index 0, 1 or 2, so the real size is reported here.
  state.counters["concepts"] = static_cast<double>(concepts.size());
  state.counters["kept"] = static_cast<double>(kept);
}
// One filter pass per repetition, three repetitions; both settings become part of the names that
// main looks up.
BENCHMARK(BM_DuplicateCandidateFilter)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const double scale = qv::bench::bench_scale();
  // The casts drop fractions: a scale of 0.25 gives 500, 1,250 and 2,500 concepts.
  const int sizes[] = {static_cast<int>(2'000 * scale), static_cast<int>(5'000 * scale),
                       static_cast<int>(10'000 * scale)};
  for (int i = 0; i < 3; ++i) g_sets.emplace(i, generate(sizes[i]));
  qv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // 10,000 concepts make 49,995,000 pairs and 5,000 make 12,497,500, so quadratic work gives about
  // 4.0 and the goal leaves some 12% above it.
  qv::bench::report_ratio(reporter, "filter 10k / 5k concepts", "BM_DuplicateCandidateFilter/2/iterations:1/repeats:3",
                          "BM_DuplicateCandidateFilter/1/iterations:1/repeats:3", 4.5);
  qv::bench::report_ratio(reporter, "filter 5k / 2k concepts (6.25x the pairs)",
                          "BM_DuplicateCandidateFilter/1/iterations:1/repeats:3",
                          "BM_DuplicateCandidateFilter/0/iterations:1/repeats:3", 7.0);
  return 0;
}
