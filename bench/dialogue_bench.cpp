// The dialogue's two costs that grow with the workspace: a turn, whose context
// search reads the whole wiki, beside one wiki search of the same wiki (an
// instant responder, so only the turn's own work is measured); and the dream's
// ingest of every session when none has new exchanges.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "dialogue/application/handle_query.hpp"
#include "dialogue/application/incremental_ingest.hpp"
#include "dialogue/infrastructure/sqlite_conversation_log_repository.hpp"
#include "dialogue/infrastructure/sqlite_dialogue_history_writer.hpp"
#include "dialogue/infrastructure/sqlite_session_repository.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "lib/filesystem_mentioned_source_repository.hpp"
#include "scoring/application/transaction_score_updater.hpp"
#include "scoring/infrastructure/sqlite_concept_score_repository.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"
#include "workspace/infrastructure/markdown_frontmatter_codec.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv;

// Measures how a wiki search, a full dialogue turn and an ingest with nothing to do grow with the
// data, on generated folders and databases below g_dir. The fixtures are built on first use and
// kept for the rest of the run, so a search and a turn with the same page count read the same
// wiki. Setup stays outside the timed loops, and a failed call throws instead of being timed as a
// success. main then reports ratios by benchmark name.
constexpr const char* kQuery = "gradient descent";
fs::path g_dir;

template <class T>
T value_or_throw(shared::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().display());
  // *result is an lvalue, so without the move the value would be copied, and a type that cannot be
  // copied would not compile.
  return std::move(*result);
}
// A void result has no value to move out, so value_or_throw cannot serve it.
inline void check(shared::Result<void> result) {
  if (!result) throw std::runtime_error(result.error().display());
}

// A workspace of `pages` generated wiki pages of about 4 KB (one in fifty
// mentions the query) with its database and one session.
struct DialogueWorkspace {
  // The initialisers run in the order the fields are declared: root first, because the other two
  // are made from it. The comma expression creates root and its wiki folder before the database is
  // opened, and the pages written below need that folder.
  explicit DialogueWorkspace(int pages)
      : root(g_dir / ("wiki-" + std::to_string(pages))),
        database((fs::create_directories(root / "wiki"),
                  value_or_throw(shared::AppDatabase::initialize(root / ".system" / "quorvellin.db")))),
        layout(value_or_throw(workspace::WorkspaceLayout::create(root))) {
    // Neither word of the query is in this list, so only the pages that are given it below contain
    // it.
    static const std::vector<std::string> words = {"model",  "signal", "network", "memory", "learning", "context",
                                                   "vector", "policy", "concept", "theory", "example",  "evidence"};
    // Seeding with the page count gives the same pages for the same size on every run.
    std::mt19937 random(static_cast<unsigned>(pages));
    const workspace::MarkdownFrontmatterCodec codec;
    const auto created = shared::Timestamp::from_unix_seconds(1'700'000'000);
    for (int i = 0; i < pages; ++i) {
      // The heading counts towards the length. Filling stops with the first word that reaches
      // 3,600 characters, and the longest word adds 9 with its space, so a body ends at 3,600 to
      // 3,608.
      std::string body = "## Definition\n";
      // Pages 0, 50, 100 and so on: 20 of 1,000 pages, 200 of 10,000.
      if (i % 50 == 0) body += "gradient descent ";
      while (body.size() < 3600) body += words[random() % words.size()] + " ";
      const std::string id = "concept-" + std::to_string(i);
      auto page = value_or_throw(knowledge::StoredConceptWiki::try_new_with_level(
          value_or_throw(shared::ConceptId::try_new(id)), "Concept " + std::to_string(i), knowledge::ConceptLevel::Idea,
          std::nullopt, "medium", {}, body, created, created));
      std::ofstream(root / "wiki" / (id + ".md"), std::ios::binary)
          << value_or_throw(codec.render(workspace::markdown_document_from_concept(page)));
    }
    // BM_DialogueTurn sends its queries to this session id, so the two strings must stay equal.
    check(dialogue::SqliteSessionRepository(database).save_session({"session", "Bench", {}, -1, created, created}));
  }

  fs::path root;
  shared::AppDatabase database;
  workspace::WorkspaceLayout layout;
};

// Google Benchmark may call a benchmark function several times while it settles on an iteration
// count, so each size is built once and kept in the static map.
DialogueWorkspace& workspace_with(int pages) {
  static std::map<int, std::unique_ptr<DialogueWorkspace>> workspaces;
  auto& slot = workspaces[pages];
  if (!slot) slot = std::make_unique<DialogueWorkspace>(pages);
  return *slot;
}

class InstantResponder final : public dialogue::DialogueResponder {
 public:
  shared::Result<dialogue::DialogueResponderOutput> respond(const llm::RespondRequest&,
                                                            llm::LlmStreamEventSink&) override {
    dialogue::DialogueResponderOutput output;
    output.answer_text = "An answer.";
    output.provider_kind = llm::LlmProviderKind::ClaudeApi;
    return output;
  }
};

class NullSink final : public llm::LlmStreamEventSink {
 public:
  // Accepts each event and drops it, so delivery neither fails nor adds output to the measured
  // turn.
  llm::LlmResult<void> send(llm::LlmStreamEvent) override { return {}; }
};

void BM_WikiSearch(benchmark::State& state) {
  auto& workspace = workspace_with(static_cast<int>(state.range(0)));
  const workspace::MarkdownConceptWikiRepository wiki(workspace.root);
  for (auto _ : state) benchmark::DoNotOptimize(value_or_throw(wiki.search(kQuery, 3)));
}
BENCHMARK(BM_WikiSearch)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_DialogueTurn(benchmark::State& state) {
  auto& workspace = workspace_with(static_cast<int>(state.range(0)));
  const dialogue::SqliteSessionRepository sessions(workspace.database);
  const scoring::SqliteConceptScoreRepository scores(workspace.database);
  const workspace::MarkdownConceptWikiRepository wiki(workspace.root);
  const lib::FilesystemMentionedSourceRepository sources(workspace.layout, workspace.database);
  const scoring::TransactionScoreUpdater score_updater;
  const dialogue::SqliteDialogueHistoryWriter history(
      workspace.database, score_updater, value_or_throw(scoring::ScoringParameters::from_settings(0.5, 0.6, 0.3)));
  const dialogue::DialogueTurnPorts ports{
      sessions, scores, wiki, sources, history, 1'000'000, llm::LlmProviderKind::ClaudeApi, false};
  InstantResponder responder;
  NullSink sink;
  for (auto _ : state) {
    dialogue::HandleDialogueQueryRequest request;
    request.query = kQuery;
    request.session_id = "session";
    request.now = shared::Timestamp::now();
    benchmark::DoNotOptimize(value_or_throw(dialogue::handle_dialogue_query(responder, ports, request, sink)));
  }
}
BENCHMARK(BM_DialogueTurn)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// `sessions` sessions of one exchange each, all already ingested.
struct IngestedSessions {
  explicit IngestedSessions(int count)
      : root(g_dir / ("sessions-" + std::to_string(count))),
        database(value_or_throw(shared::AppDatabase::initialize(root / ".system" / "quorvellin.db"))) {
    // One transaction holds all the inserts, 20,000 rows for 10,000 sessions, so setup does not
    // pay for a commit per row.
    check(database.with_transaction([&](shared::sqlite::Connection& connection) -> shared::Result<void> {
      const auto at = shared::Timestamp::from_unix_seconds(1'700'000'000).to_string();
      for (int i = 0; i < count; ++i) {
        const std::string id = "session-" + std::to_string(i);
        // The last ingested index is 0 and the only exchange below also has index 0, so no session
        // has anything after it to ingest. ?2 is used twice, for both times.
        QV_TRY(shared::sqlite::with_context(
            connection.execute("INSERT INTO conversation_sessions (id, title, last_ingested_exchange_index, "
                               "started_at, updated_at) VALUES (?1, 'T', 0, ?2, ?2)",
                               id, at),
            "insert session"));
        QV_TRY(shared::sqlite::with_context(
            connection.execute("INSERT INTO exchanges (session_id, exchange_index, query_text, answer_text, "
                               "asked_at) VALUES (?1, 0, 'q', 'a', ?2)",
                               id, at),
            "insert exchange"));
      }
      return {};
    }));
  }
  fs::path root;
  shared::AppDatabase database;
};

void BM_IngestAllNothingNew(benchmark::State& state) {
  static std::map<int, std::unique_ptr<IngestedSessions>> prepared;
  auto& slot = prepared[static_cast<int>(state.range(0))];
  if (!slot) slot = std::make_unique<IngestedSessions>(static_cast<int>(state.range(0)));
  const dialogue::SqliteSessionRepository sessions(slot->database);
  const dialogue::SqliteConversationLogRepository logs(slot->database, ingest::save_with_connection);
  for (auto _ : state) {
    const auto result =
        value_or_throw(dialogue::ingest_all_conversation_logs(sessions, logs, shared::Timestamp::now()));
    // Guards what is measured: if a session had been ingested, the time would belong to a
    // different path.
    if (!result.ingested_sessions.empty()) throw std::runtime_error("sessions had new exchanges");
  }
}
BENCHMARK(BM_IngestAllNothingNew)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::run_in_bench_dir(argc, argv, g_dir, [](qv::bench::RatioReporter& reporter) {
    using qv::bench::report_ratio;
    // The names must match the registered ones, function name and argument. A goal of 1.5 lets a
    // turn take 60 ms where the search alone takes 40.
    report_ratio(reporter, "dialogue turn / wiki search, 1,000 pages", "BM_DialogueTurn/1000", "BM_WikiSearch/1000",
                 1.5);
    report_ratio(reporter, "dialogue turn / wiki search, 10,000 pages", "BM_DialogueTurn/10000", "BM_WikiSearch/10000",
                 1.5);
    // Ten times the sessions should cost about ten times as much when the work is linear; 12
    // leaves 20% above that, while quadratic growth would come near 100.
    report_ratio(reporter, "ingest of all sessions with nothing new, 10k / 1k sessions", "BM_IngestAllNothingNew/10000",
                 "BM_IngestAllNothingNew/1000", 12.0);
  });
}
