// Cost of extracting one 10 KB note whose answer proposes 20 concepts, with a
// provider that answers at once, split into its phases: preflight (the source
// read and checked), validation of the answer, persistence (pages, rows and
// relationships) and finalization (the concept uses scored and the source
// marked, in one transaction); and the prompt build (the request with the
// existing concepts within the prompt's budget and their pending annotations,
// rendered as the Claude adapter's prompt) with its size. Runs on an empty
// workspace and on one with 5k existing concepts, and prints each phase and how
// it grows between the two; the prompt build also runs at 50k.
//
// All times are in microseconds. QV_BENCH_SCALE (default 1) multiplies the
// number of existing concepts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "extraction/application/extract_concepts.hpp"
#include "extraction/application/extraction_result_validator.hpp"
#include "extraction/application/persist_extracted_concepts.hpp"
#include "extraction/application/source_scoped_extraction.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "knowledge/infrastructure/sqlite_annotation_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_alias_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_relationship_repository.hpp"
#include "knowledge/infrastructure/sqlite_prompt_concept_catalog.hpp"
#include "lib/knowledge_scoring.hpp"
#include "llm/infrastructure/claude_api_answers.hpp"
#include "shared/domain/content_hash.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"

namespace {

namespace knowledge = qv::knowledge;
namespace extraction = qv::extraction;
namespace ingest = qv::ingest;
namespace llm = qv::llm;
using qv::shared::AppDatabase;
using qv::shared::Timestamp;
namespace sqlite = qv::shared::sqlite;

// Unwraps a Result or throws its display text. The throw leaves the benchmark loop and reaches the
// catch in main, so a failed step ends the whole run with status 1 instead of being timed as if it
// had worked. The value is moved out, which also suits types that cannot be copied.
template <class T>
T value_or_throw(qv::shared::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().display());
  return std::move(*result);
}
// The counterpart of value_or_throw for Result<void>, which holds no value to move out.
void check(qv::shared::Result<void> result) {
  if (!result) throw std::runtime_error(result.error().display());
}

// Shared by twenty_concepts and Workspace::reset, so the pages that reset removes match the ids
// the answer proposes.
constexpr int kProposed = 20;
// One fixed time for the stored note and the phases that take a time, so the data does not vary
// with the clock. It is parsed before main starts, outside main's try block.
const Timestamp kNow = Timestamp::parse_rfc3339("2024-06-01T00:00:00Z").value();

// Pads to two digits: 3 gives "extracted-concept-03". The "extracted-" prefix is what the LIKE
// patterns in Workspace::reset match, and the id plus ".md" is the page name it removes, so a
// change here must be made there too.
std::string proposed_id(int i) {
  return fmt::format("extracted-concept-{:02}", i);
}

// A provider that answers at once with the same 20 concepts.
class InstantProvider final : public llm::LlmProvider {
 public:
  explicit InstantProvider(llm::ExtractConceptsResponse answer) : answer_(std::move(answer)) {}
  llm::LlmProviderKind provider_kind() const override { return llm::LlmProviderKind::Mock; }
  // Ignores the request and returns a copy of the stored answer, so one provider can serve
  // repeated iterations.
  llm::LlmResult<llm::ExtractConceptsResponse> extract(const llm::ExtractConceptsRequest&) override { return answer_; }
  llm::LlmResult<llm::SummarizeTextResponse> summarize(const llm::SummarizeTextRequest&) override {
    // An error rather than an invented answer, so a call that ends up here cannot pass for a
    // successful one.
    return std::unexpected(llm::LlmProviderError::validation("not used"));
  }
  llm::LlmResult<llm::RespondResponse> respond(const llm::RespondRequest&) override {
    return std::unexpected(llm::LlmProviderError::validation("not used"));
  }

 private:
  llm::ExtractConceptsResponse answer_;
};

// Builds a fixed answer of 4 themes (0, 5, 10 and 15) and 16 ideas, with 19 links and 16
// relationships. Nothing in it is random, so both workspaces are measured with the same input.
llm::ExtractConceptsResponse twenty_concepts() {
  llm::ExtractConceptsResponse answer;
  for (int i = 0; i < kProposed; ++i) {
    llm::LlmExtractedConcept item;
    item.concept_id = proposed_id(i);
    item.name = fmt::format("Extracted Concept {}", i);
    item.level = i % 5 == 0 ? "Theme" : "Idea";
    item.definition = fmt::format(
        "Concept {} is a generated definition that spans a sentence or two of text, "
        "long enough to stand alone as a page of the wiki.",
        i);
    item.context_description = fmt::format("The note discusses concept {} in its section {}.", i, i % 7);
    // The source id matches the journal entry that the Workspace constructor stores.
    item.citations = {{"bench-note", fmt::format("sentence {} of the note", i)},
                      {"bench-note", fmt::format("another quote {}", i)}};
    item.tags = {"bench", fmt::format("group-{}", i % 4)};
    answer.concepts.push_back(std::move(item));
    // Chains each concept to the one before it. Concept 0 has no predecessor, which leaves 19
    // links.
    if (i > 0) answer.links.push_back({proposed_id(i), proposed_id(i - 1), "they follow each other"});
    // Integer division rounds down to the theme that opens the group of five: for 13, 13 / 5 * 5
    // is 10, so idea 13 is narrower than theme 10. Themes are skipped because the same sum gives
    // their own index, and they would relate to themselves.
    if (i % 5 != 0) {
      answer.relationships.push_back({proposed_id(i), proposed_id(i / 5 * 5), "narrower_than", std::nullopt, "part"});
    }
  }
  return answer;
}

// One generated workspace with its stores.
struct Workspace {
  // Opens the database and its stores, then writes one note of about 10 KB, its data source record
  // and the given number of existing concepts with scores. Any failure throws, so a constructed
  // workspace is complete.
  explicit Workspace(const std::filesystem::path& root, int existing)
      : root(root),
        database(value_or_throw(AppDatabase::initialize(root / ".system/quorvellin.db"))),
        data_sources(database),
        metadata(database),
        relationships(database),
        annotations(database),
        aliases(database),
        prompt_concepts(database),
        journal(root),
        imported(root),
        snapshots(root),
        wiki(root),
        existing(existing) {
    std::filesystem::create_directories(root / "wiki");
    std::string body;
    // Stops at the first sentence that brings the text to 10,240 bytes or more, so it can run over
    // by part of a sentence. A paragraph break follows every eighth sentence (i = 7, 15, 23 and so
    // on).
    for (int i = 0; body.size() < 10 * 1024; ++i) {
      body += fmt::format("Sentence {} of the note talks about spacing, recall and the concepts around them. ", i);
      if (i % 8 == 7) body += "\n\n";
    }
    auto entry = value_or_throw(ingest::StoredJournalEntry::try_new_with_policy_state(
        qv::shared::SourceId::from_string("bench-note"), "Bench note", body, ingest::PipelinePolicyState::Normal,
        ingest::PipelinePolicy::Normal, kNow, kNow));
    record.source_id = entry.id();
    record.source_type = ingest::DataSourceType::JournalEntry;
    record.pipeline_policy_state = ingest::PipelinePolicyState::Normal;
    // Hashed from the entry, not from the local string, so the record describes the text that is
    // handed to the journal.
    record.content_hash = value_or_throw(qv::shared::sha256_hex(entry.body()));
    // The save returns the path the record needs, so the entry has to be written before the record
    // is stored.
    record.file_path = value_or_throw(journal.save(entry));
    // The generated text is plain ASCII, so its size in bytes equals its number of characters.
    record.char_count = static_cast<std::int64_t>(body.size());
    record.created_at = kNow;
    record.updated_at = kNow;
    check(data_sources.save(record));
    // One transaction covers all the inserts. Committing row by row would make the setup of the
    // largest workspace, 100,000 rows at the default scale, far slower.
    check(database.with_transaction([&](sqlite::Connection& connection) -> qv::shared::Result<void> {
      auto concept_row = *connection.prepare(
          "INSERT INTO concepts (concept_id, name, level, description, tags, surprise, created_at, updated_at) "
          "VALUES (?1, ?2, 'Idea', 'A generated concept with a short description.', '[]', 'Low', "
          "'2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00+00:00')");
      auto score = *connection.prepare(
          "INSERT INTO concept_scores (concept_id, storage_strength, cached_importance, cached_at, token_count, "
          "updated_at) VALUES (?1, 1.0, 0.5, '2024-05-01T10:00:00+00:00', 10, '2024-05-01T10:00:00+00:00')");
      for (int i = 0; i < existing; ++i) {
        // Index 42 gives "existing-000042". The prefix differs from that of the proposed ids, so
        // reset leaves these rows in place.
        const std::string id = fmt::format("existing-{:06}", i);
        if (!concept_row.bind_all(id, fmt::format("Existing {}", i)) || !concept_row.execute()) {
          throw std::runtime_error("insert concept");
        }
        // A SQLite statement that has been stepped must be reset before new values can be bound to
        // it for the next row.
        concept_row.reset();
        if (!score.bind_all(id) || !score.execute()) throw std::runtime_error("insert score");
        score.reset();
      }
      return {};
    }));
  }

  // The braces fill the struct by position, so the order of the stores matters here and in
  // readers().
  extraction::ExtractionRepositories repositories() const {
    return {wiki, metadata, annotations, relationships, aliases, prompt_concepts};
  }
  extraction::PendingSourceReaders readers() const { return {journal, imported, snapshots, root}; }

  // Puts the workspace back as it was before an extraction.
  void reset() {
    // Removing a file that does not exist returns false without throwing, so reset also works
    // before the first extraction.
    for (int i = 0; i < kProposed; ++i) std::filesystem::remove(root / "wiki" / (proposed_id(i) + ".md"));
    auto connection = value_or_throw(database.connection());
    // Rows that name a concept are deleted before the concept itself, so no foreign key is left
    // pointing at a missing row. The final update clears the processed marks so that the next
    // preflight can find the note ready again; it needs no WHERE because the workspace holds a
    // single source.
    if (!connection->execute_batch("DELETE FROM concept_relationships WHERE from_id LIKE 'extracted-%';"
                                   "DELETE FROM reference_logs WHERE concept_id LIKE 'extracted-%';"
                                   "DELETE FROM concept_scores WHERE concept_id LIKE 'extracted-%';"
                                   "DELETE FROM concepts WHERE concept_id LIKE 'extracted-%';"
                                   "UPDATE data_sources SET last_processed_hash = NULL, last_processed_at = NULL;")) {
      throw std::runtime_error("reset failed");
    }
  }

  // Members are initialized in declaration order and destroyed in reverse, so the database must
  // stay declared ahead of the stores built from it.
  std::filesystem::path root;
  AppDatabase database;
  ingest::SqliteDataSourceRepository data_sources;
  knowledge::SqliteConceptMetadataRepository metadata;
  knowledge::SqliteConceptRelationshipRepository relationships;
  knowledge::SqliteAnnotationRepository annotations;
  knowledge::SqliteConceptAliasRepository aliases;
  knowledge::SqlitePromptConceptCatalog prompt_concepts;
  qv::workspace::MarkdownJournalEntryRepository journal;
  qv::workspace::MarkdownImportedFileRepository imported;
  qv::workspace::MarkdownWebSnapshotRepository snapshots;
  qv::workspace::MarkdownConceptWikiRepository wiki;
  ingest::DataSourceRecord record;
  int existing;
};

std::map<int, std::unique_ptr<Workspace>> g_workspaces;  // 0 empty, 1 with existing concepts, 2 with ten times as many
// Filled by BM_PromptBuild under the same keys as g_workspaces and read by main after the runs. A
// case that was filtered out reads as 0 bytes.
std::map<int, std::size_t> g_prompt_bytes;

// Runs the preflight and takes the document out of its result. Any outcome other than ready makes
// std::get throw, so callers depend on the note being unprocessed, which is why the cases that
// change the workspace reset it.
extraction::PendingSourceDocument ready_document(Workspace& workspace) {
  auto preflight = value_or_throw(extraction::preflight_source_concept_extraction_at(
      ingest::DataSourceUpdateTrigger::Dream, "bench-note", workspace.data_sources, workspace.readers(), kNow));
  return std::get<extraction::SourceExtractionReady>(std::move(preflight)).document;
}

// Repeats without a reset, relying on the preflight leaving the note ready for the next iteration.
void BM_Preflight(benchmark::State& state) {
  auto& workspace = *g_workspaces.at(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ready_document(workspace));
}

void BM_Validation(benchmark::State& state) {
  auto& workspace = *g_workspaces.at(static_cast<int>(state.range(0)));
  // Built once outside the loop, so building the answer is not part of the measured time.
  const auto answer = twenty_concepts();
  for (auto _ : state) {
    benchmark::DoNotOptimize(value_or_throw(
        extraction::validate_extraction_result(answer, workspace.metadata, &workspace.relationships, kNow)));
  }
}

// Times the writing of pages and rows plus the saving of relationships. Resetting and validating
// happen while the clock is paused, because each iteration must start without the proposed
// concepts and consumes its own validated result.
void BM_Persistence(benchmark::State& state) {
  auto& workspace = *g_workspaces.at(static_cast<int>(state.range(0)));
  const auto answer = twenty_concepts();
  for (auto _ : state) {
    state.PauseTiming();
    workspace.reset();
    auto validated = value_or_throw(
        extraction::validate_extraction_result(answer, workspace.metadata, &workspace.relationships, kNow));
    // Copied before the validated result is moved into the persistence call, since the loop below
    // still needs the relationships afterwards.
    auto relationships = validated.relationships;
    state.ResumeTiming();
    auto outcome = value_or_throw(extraction::persist_extracted_concepts(
        std::move(validated), "bench-note", workspace.repositories(), {}, llm::LlmLocale::En));
    for (const auto& relationship : relationships) check(workspace.relationships.save(relationship));
    benchmark::DoNotOptimize(outcome);
  }
  // The last iteration leaves its pages and rows behind; clearing them gives the next case the
  // original workspace.
  workspace.reset();
}

// Times the finalization alone. The reset, preflight and extraction that lead up to it run while
// the clock is paused, and they must be repeated because finalizing consumes the outcome and marks
// the source as processed.
void BM_Finalization(benchmark::State& state) {
  auto& workspace = *g_workspaces.at(static_cast<int>(state.range(0)));
  InstantProvider provider(twenty_concepts());
  const auto scoring = qv::lib::make_knowledge_scoring_event_recorder(
      value_or_throw(qv::scoring::ScoringParameters::from_settings(0.5, 0.6, 0.3)));
  for (auto _ : state) {
    state.PauseTiming();
    workspace.reset();
    const auto document = ready_document(workspace);
    auto outcome = value_or_throw(
        extraction::extract_concepts_from_source(document, provider, workspace.repositories(), {}, llm::LlmLocale::En));
    state.ResumeTiming();
    check(extraction::finalize_source_extraction_or_rollback(workspace.database, document, std::move(outcome),
                                                             workspace.repositories(), *scoring,
                                                             ingest::mark_processed_with_connection, kNow, "bench"));
  }
  workspace.reset();
}

// The request as the extraction builds it, rendered as the prompt.
void BM_PromptBuild(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  auto& workspace = *g_workspaces.at(index);
  // Read once before the loop, so the preflight does not count towards the prompt build.
  const auto document = ready_document(workspace);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Prepared anew in each iteration, so gathering the existing concepts is timed together with
    // rendering the prompt.
    const auto prepared = value_or_throw(extraction::prepare_extract_request(
        document, workspace.repositories(), {std::string("policy"), {}}, llm::LlmLocale::En));
    const auto& request = prepared.request;
    const auto prompt = llm::build_extract_prompt(request);
    bytes = prompt.size();
    benchmark::DoNotOptimize(prompt);
  }
  // The library may call this function several times while it settles the iteration count. The
  // later call overwrites the entry, which is harmless because the input stays the same.
  g_prompt_bytes[index] = bytes;
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}

// The argument is a key of g_workspaces and becomes part of the run's name, as in
// "BM_Preflight/0", which main looks up. The reporter returns times in the unit set here, so a
// different unit would make main's "us" figures and totals wrong.
BENCHMARK(BM_Preflight)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Validation)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Persistence)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Finalization)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PromptBuild)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

// Generates all three workspaces before any case runs, even when a filter selects few of them,
// then prints the phases and their growth from the times the reporter kept.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto made = qv::bench::make_bench_dir();
  if (!made) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = *made;
  // The product is cut to a whole number: a scale of 0.5 gives 2,500 existing concepts, and a
  // scale of 0 gives none.
  const int existing = static_cast<int>(5'000 * qv::bench::bench_scale());
  int status = 0;
  try {
    std::fprintf(stderr, "generating workspaces with 0 and %d existing concepts in %s\n", existing, dir.c_str());
    g_workspaces.emplace(0, std::make_unique<Workspace>(dir / "w0", 0));
    g_workspaces.emplace(1, std::make_unique<Workspace>(dir / "w1", existing));
    g_workspaces.emplace(2, std::make_unique<Workspace>(dir / "w2", existing * 10));
    qv::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Index 0 sums the empty workspace and index 1 the one with existing concepts. The four phases
    // have no run on the third workspace.
    double total[2] = {0, 0};
    for (const char* name : {"BM_Preflight", "BM_Validation", "BM_Persistence", "BM_Finalization"}) {
      // A phase left out by a filter gives NaN, which carries through into the totals and prints
      // as such.
      const double empty = reporter.time(fmt::format("{}/0", name));
      const double full = reporter.time(fmt::format("{}/1", name));
      total[0] += empty;
      total[1] += full;
      std::printf("%s: %.0f us with 0 existing concepts, %.0f us with %d (%.2fx)\n", name, empty, full, existing,
                  full / empty);
    }
    std::printf("one extraction without the provider: %.0f us with 0 existing concepts, %.0f us with %d (%.2fx)\n",
                total[0], total[1], existing, total[1] / total[0]);
    for (int index : {0, 1, 2}) {
      std::printf("prompt build with %d existing concepts: %.0f us and %zu bytes\n",
                  index == 0 ? 0 : (index == 1 ? existing : existing * 10),
                  reporter.time(fmt::format("BM_PromptBuild/{}", index)), g_prompt_bytes[index]);
    }
    // The goal is printed for the reader and does not affect the exit status. Dividing as double
    // means that missing sizes, 0 / 0, give NaN instead of an integer division by zero.
    std::printf("prompt build %d/%d: %.2fx the time and %.2fx the bytes (goal <= 2x both)\n", existing * 10, existing,
                reporter.time("BM_PromptBuild/2") / reporter.time("BM_PromptBuild/1"),
                static_cast<double>(g_prompt_bytes[2]) / static_cast<double>(g_prompt_bytes[1]));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    status = 1;
  }
  // Destroys the workspaces and their databases while the files still exist, before the directory
  // is removed.
  g_workspaces.clear();
  std::filesystem::remove_all(dir);
  return status;
}
