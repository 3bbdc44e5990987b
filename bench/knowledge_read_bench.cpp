// Cost of the knowledge browse commands on a large workspace: "list_concepts"
// with a search text, "list_top_level_concepts" (with its display importance
// for every listed concept), "fetch_concept" and "list_concept_sidebar_counts",
// at 5k and 50k concepts with relationships, scores and reference logs. Prints
// how each grows from the smaller workspace to the larger: the lists should
// grow no faster than the workspace (at most 12x for 10x the concepts) and
// "fetch_concept", which reads one concept by its keys, at most 2x.
//
// QV_BENCH_SCALE (default 1) multiplies both workspaces.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "knowledge/commands/knowledge_browse_commands.hpp"
#include "scoring/infrastructure/sqlite_concept_score_repository.hpp"
#include "scoring/infrastructure/sqlite_day_score_reader.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"

namespace {

using qv::shared::AppDatabase;
using qv::shared::Timestamp;
namespace commands = qv::knowledge::commands;
namespace sqlite = qv::shared::sqlite;

// Only for results that carry a value, since it dereferences them. Results without one go through
// check.
template <class T>
T value_or_throw(qv::shared::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

// Throws out of whichever generation step failed, so no benchmark runs on a half-filled workspace;
// main catches the exception and returns 1.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Supplies default-constructed settings without reading a file, so the scoring cost does not
// depend on any configuration or include loading one.
class DefaultScoringSettings final : public qv::scoring::ScoringSettingsSource {
 public:
  qv::shared::Result<qv::scoring::ScoringSettings> load() const override { return qv::scoring::ScoringSettings{}; }
};

// Concepts whose pages are written to disk, for "fetch_concept".
constexpr int kPagedConcepts = 256;

// The database and the wiki are held by pointer, so their addresses stay the same when the struct
// is moved into g_workspaces. paged_ids lists only concepts that have a page on disk, which is
// what fetch_concept needs.
struct Workspace {
  std::filesystem::path root;
  std::unique_ptr<AppDatabase> database;
  std::unique_ptr<qv::workspace::MarkdownConceptWikiRepository> wiki;
  int concepts = 0;
  std::vector<std::string> paged_ids;
};

// main fills both entries before any benchmark runs, and the benchmarks use at(), which throws for
// a missing key. It is emptied before the directory is deleted.
std::map<int, Workspace> g_workspaces;  // by the benchmark argument: 0 small, 1 large

// Padding to six digits makes text order match numeric order up to 999,999, as "concept-000099"
// sorts before "concept-000100". add_link relies on that when it compares ids as strings.
std::string concept_id(int index) {
  return fmt::format("concept-{:06}", index);
}

// A tenth of the concepts are Themes; the rest alternate Idea and Example. Most
// Ideas sit under a Theme, every Example under an Idea; one Idea in ten stays
// at the top. Every concept has a score row and three reference logs, and a
// few pairs are related or duplicate candidates.
Workspace generate_workspace(const std::filesystem::path& root, int concepts) {
  auto database =
      std::make_unique<AppDatabase>(value_or_throw(AppDatabase::initialize(root / ".system/quorvellin.db")));
  std::filesystem::create_directories(root / "wiki");
  auto done = database->with_transaction([&](sqlite::Connection& connection) -> qv::shared::Result<void> {
    // The fixed seed repeats the same number sequence on every run. Scores and Theme links draw
    // from this one generator, so an added or removed draw changes all the values after it.
    std::mt19937_64 random(42);
    auto concept_row = *connection.prepare(
        "INSERT INTO concepts (concept_id, name, level, description, tags, surprise, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, '2024-05-01T10:00:00+00:00', ?7)");
    auto score = *connection.prepare(
        "INSERT INTO concept_scores (concept_id, storage_strength, cached_importance, cached_at, is_core, "
        "token_count, updated_at) VALUES (?1, ?2, ?3, '2024-05-01T10:00:00+00:00', ?4, ?5, "
        "'2024-05-01T10:00:00+00:00')");
    // The row's id is put together from the bound values as from, type and to, for example
    // "concept-000006--related_to--concept-000007". OR IGNORE skips a row that breaks a uniqueness
    // constraint, and the insert still reports success.
    auto link = *connection.prepare(
        "INSERT OR IGNORE INTO concept_relationships (id, from_id, to_id, relation_type, confidence, created_at, "
        "updated_at) VALUES (?1 || '--' || ?3 || '--' || ?2, ?1, ?2, ?3, ?4, '2024-05-02T10:00:00+00:00', "
        "'2024-05-02T10:00:00+00:00')");
    auto log = *connection.prepare(
        "INSERT INTO reference_logs (concept_id, event_type, referenced_at, retrieval_weight) VALUES (?1, ?2, ?3, ?4)");
    static const char* const kSurprise[] = {"Low", "Medium", "High"};
    static const char* const kWords[] = {"memory", "learning", "Édition", "graph", "retrieval", "spacing", "notes"};
    // At least one Theme is kept even for a tiny scale, because the Theme links below take a
    // random number modulo this count.
    const int themes = std::max(1, concepts / 10);
    for (int i = 0; i < concepts; ++i) {
      const std::string id = concept_id(i);
      // With 5,000 concepts, 0 to 499 are Themes, 500 is an Idea and 501 an Example. Above the
      // Themes, even numbers are Ideas and odd ones Examples, and the link rules below depend on
      // that parity.
      const char* level = i < themes ? "Theme" : (i % 2 == 0 ? "Idea" : "Example");
      // The word indexes run at different speeds so that names, descriptions and tags vary.
      // Concept 23 becomes "Édition graph 23" with "About spacing and memory.", the tag "graph",
      // surprise "High" and an update on 24 May. That word pair returns every 49 concepts, which
      // gives the search benchmark matches at both sizes. Days stay within 1 to 28.
      check(concept_row
                .bind_all(id, fmt::format("{} {} {}", kWords[i % 7], kWords[(i / 7) % 7], i), level,
                          fmt::format("About {} and {}.", kWords[(i + 3) % 7], kWords[(i / 3) % 7]),
                          fmt::format(R"(["{}"])", kWords[i % 5]), kSurprise[i % 3],
                          fmt::format("2024-05-{:02}T10:00:00+00:00", 1 + i % 28))
                .has_value(),
            "bind concept");
      check(concept_row.execute().has_value(), "insert concept");
      // A statement must be reset after it has run before it can take new values. The other three
      // statements follow the same order of bind, execute and reset.
      concept_row.reset();
      // Strength ranges from 0 to 9.99, cached importance from 0 to 0.999 and the token count from
      // 5 to 24. Every fiftieth concept is marked as core.
      check(score.bind_all(id, (random() % 1000) / 100.0, (random() % 1000) / 1000.0, i % 50 == 0, 5 + i % 20)
                .has_value(),
            "bind score");
      check(score.execute().has_value(), "insert score");
      score.reset();
      // One "Mentioned" and two "Linked" events fall on successive days at hours 0, 1 and 2, so a
      // concept's logs never share a timestamp. The day wraps after 28: concept 27 gets days 28, 1
      // and 2.
      for (int n = 0; n < 3; ++n) {
        check(log.bind_all(id, n == 0 ? "Mentioned" : "Linked",
                           fmt::format("2024-05-{:02}T{:02}:00:00+00:00", 1 + (i + n) % 28, n), 1.0)
                  .has_value(),
              "bind log");
        check(log.execute().has_value(), "insert log");
        log.reset();
      }
      const auto add_link = [&](int to, const char* type, std::optional<double> confidence) {
        std::string from = id;
        std::string other = concept_id(to);
        // narrower_than and example_of have a direction and keep it. For the other types the
        // smaller id is stored first, so a pair has one form whichever end adds it: concept 7
        // linking to 6 is stored as from 6 to 7.
        if (std::string_view(type) != "narrower_than" && std::string_view(type) != "example_of" && other < from) {
          std::swap(from, other);
        }
        check(link.bind_all(from, other, type, confidence).has_value(), "bind link");
        auto inserted = link.execute();
        // The conditional matters because the message argument is built before check is entered,
        // and error() may be read only on a failed result.
        check(inserted.has_value(), inserted ? "" : "insert link: " + inserted.error().message);
        link.reset();
      };
      // Ideas whose index is a multiple of 20 are left without a parent: at 5,000 concepts 520
      // stays at the top, while 522 goes under a random Theme.
      if (i >= themes && i % 2 == 0 && i % 20 != 0) add_link(static_cast<int>(random() % themes), "narrower_than", {});
      // The Idea just before an Example is its parent, so 503 goes under 502. The comparison keeps
      // the target from falling among the Themes.
      if (i >= themes && i % 2 == 1) add_link(i - 1 > themes ? i - 1 : themes, "example_of", {});
      // The lower bounds here and on the next line keep concept 0 from pointing at a negative
      // index. Concept 7 is related to 6, and 97 is a duplicate candidate of 95.
      if (i % 7 == 0 && i >= 1) add_link(i - 1, "related_to", {});
      if (i % 97 == 0 && i >= 2) add_link(i - 2, "duplicate_candidate", 0.7);
    }
    return {};
  });
  check(done.has_value(), done ? "" : done.error().message());
  auto connection = value_or_throw(database->connection());
  // Moves the rows from the write-ahead log into the database file and empties the log, then
  // collects the statistics SQLite's planner uses to choose indexes. Without this step the first
  // reads would run against a large log and without those statistics.
  check(connection->execute_batch("PRAGMA wal_checkpoint(TRUNCATE); ANALYZE;").has_value(), "checkpoint failed");

  // Ownership of the database passes to the struct here, so the local pointer is null from this
  // line on.
  Workspace workspace{
      root, std::move(database), std::make_unique<qv::workspace::MarkdownConceptWikiRepository>(root), concepts, {}};
  const auto stamp = value_or_throw(Timestamp::parse_rfc3339("2024-05-01T10:00:00Z"));
  for (int n = 0; n < kPagedConcepts; ++n) {
    // The stride is prime and shares no factor with 5,000 or 50,000, so the 256 indexes are
    // distinct and spread over the whole range: at 5,000 they begin 0, 2919, 838. A scaled size
    // below 256 makes indexes repeat.
    const int index = static_cast<int>((static_cast<long long>(n) * 7919) % concepts);
    const std::string id = concept_id(index);
    auto page = value_or_throw(qv::knowledge::StoredConceptWiki::try_new_with_level(
        value_or_throw(qv::shared::ConceptId::try_new(id)), fmt::format("Concept {}", index),
        qv::knowledge::ConceptLevel::Idea, std::string("A generated concept."), "Medium", {"memory"},
        "## Definition\nGenerated.\n", stamp, stamp));
    value_or_throw(workspace.wiki->save(page));
    workspace.paged_ids.push_back(id);
  }
  return workspace;
}

// SkipWithError marks the run as failed but does not leave the loop, so callers must break when
// this returns true. The commands report errors as plain strings, unlike the Result type used
// elsewhere.
template <class Outcome>
bool failed(benchmark::State& state, const Outcome& outcome) {
  if (outcome) return false;
  state.SkipWithError(outcome.error().c_str());
  return true;
}

void BM_ListConceptsWithSearch(benchmark::State& state) {
  auto& workspace = g_workspaces.at(static_cast<int>(state.range(0)));
  std::size_t listed = 0;
  for (auto _ : state) {
    // The text is in capitals while the stored words are "Édition" and "graph", and its first
    // letter lies outside ASCII, so matching has to cope with case in text that is not pure ASCII.
    auto outcome =
        commands::list_concepts(std::nullopt, std::nullopt, std::string("ÉDITION graph"), *workspace.database);
    if (failed(state, outcome)) break;
    listed = outcome->size();
    benchmark::DoNotOptimize(outcome);
  }
  // Reports the length of the last list beside the time. A count of zero would show that the
  // search was timed without finding anything.
  state.counters["listed"] = static_cast<double>(listed);
}

void BM_ListTopLevelConcepts(benchmark::State& state) {
  auto& workspace = g_workspaces.at(static_cast<int>(state.range(0)));
  const DefaultScoringSettings settings;
  // The reader and the settings are made once, outside the loop, so only the command itself is
  // timed.
  const qv::scoring::SqliteDayScoreReader day_scores(*workspace.database);
  std::size_t listed = 0;
  for (auto _ : state) {
    auto outcome = commands::list_top_level_concepts(std::nullopt, std::nullopt, std::nullopt, *workspace.database,
                                                     day_scores, settings);
    if (failed(state, outcome)) break;
    listed = outcome->size();
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["listed"] = static_cast<double>(listed);
}

void BM_FetchConcept(benchmark::State& state) {
  auto& workspace = g_workspaces.at(static_cast<int>(state.range(0)));
  const DefaultScoringSettings settings;
  const qv::scoring::SqliteConceptScoreRepository scores(*workspace.database);
  const qv::scoring::SqliteDayScoreReader day_scores(*workspace.database);
  std::size_t next = 0;
  for (auto _ : state) {
    // Successive iterations ask for different concepts and start over after the last id, so the
    // result is not the cost of reading one page repeatedly.
    const std::string& id = workspace.paged_ids[next++ % workspace.paged_ids.size()];
    auto outcome = commands::fetch_concept(id, *workspace.wiki, *workspace.database, scores, day_scores, settings);
    if (failed(state, outcome)) break;
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_ListConceptSidebarCounts(benchmark::State& state) {
  auto& workspace = g_workspaces.at(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto outcome = commands::list_concept_sidebar_counts(*workspace.database);
    if (failed(state, outcome)) break;
    benchmark::DoNotOptimize(outcome);
  }
}

// The arguments are keys of g_workspaces, not sizes. They also end the benchmark names, and main
// appends "/1" and "/0" to find the two times again.
BENCHMARK(BM_ListConceptsWithSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListTopLevelConcepts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchConcept)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListConceptSidebarCounts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const double scale = qv::bench::bench_scale();
  const auto made = qv::bench::make_bench_dir();
  if (!made) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = *made;
  int status = 0;
  try {
    // The cast drops fractions after scaling, so a scale of 0.5 gives 2,500 and 25,000 concepts.
    // The ratio between the two stays about ten, which the goals below assume.
    const int sizes[] = {static_cast<int>(5'000 * scale), static_cast<int>(50'000 * scale)};
    for (int i = 0; i < 2; ++i) {
      // Progress goes to stderr because generation takes a while, and stdout keeps the results.
      std::fprintf(stderr, "generating %d concepts in %s\n", sizes[i], dir.c_str());
      g_workspaces.emplace(i, generate_workspace(dir / fmt::format("w{}", i), sizes[i]));
    }
    qv::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const struct {
      const char* name;
      const char* command;
      double goal;
    } goals[] = {
        {"BM_ListConceptsWithSearch", "list_concepts with a search", 12.0},
        {"BM_ListTopLevelConcepts", "list_top_level_concepts", 12.0},
        {"BM_FetchConcept", "fetch_concept", 2.0},
        {"BM_ListConceptSidebarCounts", "list_concept_sidebar_counts", 12.0},
    };
    for (const auto& goal : goals) {
      // Time on the large workspace divided by time on the small one: 3 ms growing to 33 ms prints
      // 11.00x, which meets a goal of 12. A missed goal is only printed and does not change the
      // exit status.
      const double growth =
          reporter.time(fmt::format("{}/1", goal.name)) / reporter.time(fmt::format("{}/0", goal.name));
      std::printf("%s: %d to %d concepts takes %.2fx the time (goal <= %.0fx): %s\n", goal.command, sizes[0], sizes[1],
                  growth, goal.goal, growth <= goal.goal ? "met" : "MISSED");
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    status = 1;
  }
  // The databases and wiki repositories are destroyed before their files are deleted, not at
  // program exit.
  g_workspaces.clear();
  std::filesystem::remove_all(dir);
  return status;
}
