/*
 * Checks a maintenance run at two levels. The first tests call run_maintenance_steps with fake
 * steps and a recording event store, to pin the bookkeeping: which counters survive a failed step,
 * which errors are recorded and in what order, and what the started and finished events hold. The
 * others call run_knowledge_maintenance on a real workspace database with production services,
 * where only the model's replies, the clock and the duplicate filter are scripted. Scripted
 * replies are used up in order, so a test must queue the level judgements before the theme
 * proposals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/application/maintenance_run.hpp"
#include "maintenance/infrastructure/level_judgement_provider.hpp"
#include "maintenance/infrastructure/maintenance_log_store.hpp"
#include "maintenance/infrastructure/maintenance_run_services.hpp"
#include "maintenance/infrastructure/production_duplicate_judgement_provider.hpp"
#include "maintenance/infrastructure/production_merge_body_generator.hpp"
#include "maintenance/infrastructure/theme_synthesis_provider.hpp"
#include "maintenance_run_fixture.hpp"
#include "support/scripted_extraction_provider.hpp"
#include "support/stepped_clock.hpp"
#include "workspace/infrastructure/fs_archive_file_store.hpp"

namespace qv::maintenance {
namespace {

using run_test::at;

// Answers its times one per read, in turn: after the last one from the first
// again when it cycles, else the last one for ever.
class TimesInTurn final : public qv::test::SteppedClock {
 public:
  // The list must not be empty: cycling would divide by zero, and otherwise at() would throw.
  TimesInTurn(std::vector<shared::Timestamp> times, bool cycle) : times_(std::move(times)), cycle_(cycle) {}
  shared::Timestamp now() const override {
    // The counter is mutable because now() is const, and atomic so that two reads at once still
    // get different positions.
    const std::size_t read = reads_++;
    // With two times, reads 0, 1, 2 give the first, second and first again when cycling. Without
    // cycling, read 5 is cut to index 1 and gives the second.
    return times_.at(cycle_ ? read % times_.size() : std::min(read, times_.size() - 1));
  }

 private:
  std::vector<shared::Timestamp> times_;
  bool cycle_;
  mutable std::atomic<std::size_t> reads_{0};
};

shared::DomainError boom() {
  return shared::DomainError::infrastructure("boom");
}

// Steps that answer fixed counts, or fail where told.
struct FakeSteps final : KnowledgeMaintenanceSteps {
  // Compared with the step name passed to answer(); the empty string matches none, so nothing
  // fails.
  std::string failing;
  // Failures reported inside a purge that itself succeeds, unlike failing, which makes the whole
  // step return an error.
  std::vector<std::string> purge_failures;
  std::vector<std::string> calls;

  template <class T>
  shared::Result<T> answer(const char* step, T value) {
    // Noted before the failure check, so that a step that fails still counts as called.
    calls.emplace_back(step);
    if (failing == step) return std::unexpected(boom());
    return value;
  }
  shared::Result<DuplicateScanCounts> cross_source_dedupe(const KnowledgeMaintenanceRequest&) override {
    // The first two counts are added up in the summary: 1 + 2 gives 3 duplicates detected. The
    // last 3 is the dismissed count.
    return answer("cross_source_dedupe", DuplicateScanCounts{1, 2, 3});
  }
  shared::Result<AutoMergeCounts> auto_merge(const KnowledgeMaintenanceRequest&) override {
    return answer("auto_merge", AutoMergeCounts{4, 5});
  }
  shared::Result<RelationshipCleanupOutcome> cleanup_relationships() override {
    return answer("relationship_cleanup", RelationshipCleanupOutcome{0, 6});
  }
  shared::Result<LevelCleanupOutcome> cleanup_levels(const KnowledgeMaintenanceRequest&) override {
    return answer("level_cleanup", LevelCleanupOutcome{7, 8, 9, 10});
  }
  // Counts what it wrote, whether or not it then fails.
  shared::Result<void> synthesize_missing_themes(const KnowledgeMaintenanceRequest&,
                                                 ThemeSynthesisOutcome& outcome) override {
    // Filled in before the failure check, because the caller must keep these counts even when the
    // step returns an error.
    outcome = ThemeSynthesisOutcome{11, 12, 13};
    // The negation asks whether the result holds an error; the value true is only a filler.
    if (!answer("theme_synthesis", true)) return std::unexpected(boom());
    return {};
  }
  shared::Result<ArchivePurgeCounts> archive_purge() override {
    // The count of 14 travels together with the failures, so a purge that fails in part still
    // reports what it purged.
    return answer("archive_purge", ArchivePurgeCounts{14, purge_failures});
  }
};

struct RecordingEvents final : KnowledgeMaintenanceEventStore {
  std::vector<KnowledgeMaintenanceEvent> appended;
  std::vector<bool> refuse;  // by append number
  shared::Result<void> append(const KnowledgeMaintenanceEvent& event) override {
    const std::size_t number = appended.size();
    // Stored even if it is then refused, so that a test can look at the event the run tried to
    // write.
    appended.push_back(event);
    // Appends beyond the end of the list are accepted, so an empty list refuses nothing.
    if (number < refuse.size() && refuse[number]) return std::unexpected(boom());
    return {};
  }
};

KnowledgeMaintenanceRequest full_request() {
  return KnowledgeMaintenanceRequest{"full", std::nullopt, {}, 0.75};
}

class MaintenanceRunTest : public ::testing::Test {
 protected:
  // The environment points into the fixture and must not outlive it. Each call builds a new one
  // around the same counter, which is why run numbers go on from one run to the next within a
  // test.
  MaintenanceRunEnvironment environment() {
    MaintenanceRunEnvironment env;
    env.clock = &clock_;
    env.run_counter = &counter_;
    env.diagnostics = [this](std::string_view line) { diagnostics_.emplace_back(line); };
    return env;
  }

  // Two times that cycle fit a run that reads the clock once at its start and once at its end. A
  // third read would shift the start of the next run.
  TimesInTurn clock_{{at("2025-06-01T03:00:05.123456Z"), at("2025-06-01T03:00:09Z")}, true};
  std::atomic<std::uint64_t> counter_{0};
  std::vector<std::string> diagnostics_;
};

// The summary of a run in which each fake step succeeds. Keep the numbers in step with FakeSteps;
// relationships_retyped stays at its default there and here.
KnowledgeMaintenanceSummary all_counted() {
  KnowledgeMaintenanceSummary s;
  s.duplicates_detected = 3;  // created + refreshed
  s.dismissed = 3;
  s.merges_applied = 4;
  s.aliases_resolved = 5;
  s.relationships_removed = 6;
  s.levels_changed = 7;
  s.thin_concepts_detected = 8;
  s.example_fold_candidates = 9;
  s.parent_suggestions = 10;
  s.theme_synthesis_candidates = 11;
  s.themes_synthesized = 12;
  s.theme_relationships_created = 13;
  s.archives_purged = 14;
  return s;
}

TEST_F(MaintenanceRunTest, EachFailedStepIsRecordedOnceAndTheRunGoesOn) {
  struct Case {
    const char* failing;
    std::vector<std::string> purge_failures;
    std::vector<bool> refused_appends;
    std::vector<std::string_view> errors;
    // Resets the counters that the case's failure costs, starting from the full summary of
    // all_counted().
    std::function<void(KnowledgeMaintenanceSummary&)> lost;
  };
  const auto nothing = [](KnowledgeMaintenanceSummary&) {};
  // Errors are listed in the order they must be recorded: a refused started event comes before the
  // failed merge. Two purge failures give two entries with the same step and lose no count. A
  // failed theme synthesis loses none either, since its counts are handed over through the outcome
  // argument.
  const std::vector<Case> cases = {
      {"", {}, {}, {}, nothing},
      {"cross_source_dedupe",
       {},
       {},
       {kCrossSourceDedupeStep},
       [](auto& s) { s.duplicates_detected = s.dismissed = 0; }},
      {"auto_merge", {}, {}, {kAutoMergeStep}, [](auto& s) { s.merges_applied = s.aliases_resolved = 0; }},
      {"relationship_cleanup", {}, {}, {kRelationshipCleanupStep}, [](auto& s) { s.relationships_removed = 0; }},
      {"level_cleanup",
       {},
       {},
       {kLevelCleanupStep},
       [](auto& s) {
         s.levels_changed = s.thin_concepts_detected = s.example_fold_candidates = s.parent_suggestions = 0;
         // Theme synthesis is not attempted after a failed level cleanup, so its counters stay at
         // zero as well.
         s.theme_synthesis_candidates = s.themes_synthesized = s.theme_relationships_created = 0;
       }},
      {"theme_synthesis", {}, {}, {kThemeSynthesisStep}, nothing},
      {"archive_purge", {}, {}, {kArchivePurgeStep}, [](auto& s) { s.archives_purged = 0; }},
      {"", {"first refused", "second refused"}, {}, {kArchivePurgeStep, kArchivePurgeStep}, nothing},
      {"auto_merge",
       {},
       {true},
       {kObservabilityStep, kAutoMergeStep},
       [](auto& s) { s.merges_applied = s.aliases_resolved = 0; }},
      {"", {}, {false, true}, {kObservabilityStep}, nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + " purge failures " + std::to_string(c.purge_failures.size()));
    FakeSteps steps;
    steps.failing = c.failing;
    steps.purge_failures = c.purge_failures;
    RecordingEvents events;
    events.refuse = c.refused_appends;
    diagnostics_.clear();
    const KnowledgeMaintenanceSummary summary = run_maintenance_steps(full_request(), steps, events, environment());

    KnowledgeMaintenanceSummary expected = all_counted();
    c.lost(expected);
    for (auto step : c.errors) expected.errors.push_back({step});
    EXPECT_EQ(summary, expected);
    // Each recorded error has its own diagnostic line, including those about the event log itself.
    EXPECT_EQ(diagnostics_.size(), c.errors.size());
    // A refused started event must not keep the run from offering the finished one.
    ASSERT_EQ(events.appended.size(), 2u);
    // The finished line shows a refused started line, never its own refusal.
    KnowledgeMaintenanceSummary logged = expected;
    // Only the case {false, true} has two entries. Its last error arises from appending the
    // finished event, so the returned summary has it but the event cannot. In the case {true} the
    // error is older than the finished event and stays in.
    if (c.refused_appends.size() == 2) logged.errors.pop_back();
    EXPECT_EQ(events.appended[1].summary, logged);
    // Failures of the other steps do not hold theme synthesis back.
    const bool theme_called = std::find(steps.calls.begin(), steps.calls.end(), "theme_synthesis") != steps.calls.end();
    EXPECT_EQ(theme_called, std::string(c.failing) != "level_cleanup");
  }
}

TEST_F(MaintenanceRunTest, AFailedStepWritesOneLineWithTheRunIdAndTheError) {
  FakeSteps steps;
  steps.failing = "relationship_cleanup";
  // The text already names its error kind and must be printed as it is, without a second prefix.
  // The failed step above gets the same prefix from its error object.
  steps.purge_failures = {"infrastructure error: failed to purge archived concept wiki x: denied"};
  RecordingEvents events;
  run_maintenance_steps(full_request(), steps, events, environment());
  EXPECT_EQ(diagnostics_,
            (std::vector<std::string>{
                "[knowledge-maintenance] km-2025-06-01T03-00-05-123456-00-00-0 relationship_cleanup failed: "
                "infrastructure error: boom",
                "[knowledge-maintenance] km-2025-06-01T03-00-05-123456-00-00-0 archive_purge failed: "
                "infrastructure error: failed to purge archived concept wiki x: denied"}));
}

// Both runs start at the same clock time, so only the run number keeps their ids apart.
TEST_F(MaintenanceRunTest, RunsOfOneProcessAreNumberedAndEachPairSharesItsIdAndStart) {
  FakeSteps steps;
  RecordingEvents events;
  run_maintenance_steps(full_request(), steps, events, environment());
  run_maintenance_steps(full_request(), steps, events, environment());
  ASSERT_EQ(events.appended.size(), 4u);
  EXPECT_EQ(events.appended[0].run_id, "km-2025-06-01T03-00-05-123456-00-00-0");
  EXPECT_EQ(events.appended[2].run_id, "km-2025-06-01T03-00-05-123456-00-00-1");
  // Events 0 and 1 belong to the first run, 2 and 3 to the second.
  for (std::size_t pair : {0u, 2u}) {
    const auto& started = events.appended[pair];
    const auto& finished = events.appended[pair + 1];
    EXPECT_EQ(started.event, kMaintenanceStartedEvent);
    EXPECT_EQ(finished.event, kMaintenanceFinishedEvent);
    EXPECT_EQ(finished.run_id, started.run_id);
    EXPECT_EQ(finished.started_at, started.started_at);
    EXPECT_EQ(finished.finished_at, at("2025-06-01T03:00:09Z"));
    EXPECT_FALSE(started.finished_at.has_value());
    EXPECT_FALSE(started.summary.has_value());
  }
}

// The duplicate filter of a workspace without look-alikes.
struct NoPairs final : DuplicateCandidateFilter {
  std::vector<CandidatePair> filter(const std::vector<ConceptSummary>&, const DupeFilterWeights&,
                                    std::uint32_t) const override {
    // With no pair to judge, the duplicate step leaves the scripted replies to the level and theme
    // steps.
    return {};
  }
};

class MaintenanceRunWorkspaceTest : public run_test::MaintenanceRunWorkspace {
 protected:
  // Builds the production services around the fixture's database and scripted model, then does one
  // full run that logs into the given directory. The services and the clock are locals, which is
  // enough because they are needed only until the call returns.
  KnowledgeMaintenanceSummary run(const std::filesystem::path& logs) {
    FsKnowledgeMaintenanceEventStore events(logs);
    workspace::FsArchiveFileStore archive(dir_.path());
    ProductionLevelJudgementProvider levels(llm_, llm::LlmLocale::En);
    ProductionThemeSynthesisProvider themes(llm_, llm::LlmLocale::En);
    NoPairs filter;
    ProductionDuplicateJudgementProvider judge(llm_, llm::LlmLocale::En);
    ProductionMergeBodyGenerator bodies(llm_, llm::LlmLocale::En);
    KnowledgeMaintenanceDependencies dependencies{database_, metadata_, relationships_, files_, archive, records_,
                                                  filter,    judge,     bodies,         levels, themes,  events};
    // This clock does not cycle: the first read gives the start, and each later one gives
    // 03:00:06.25, however often the clock is read in between.
    const TimesInTurn clock({at("2025-06-01T03:00:05Z"), at("2025-06-01T03:00:06.25Z")}, false);
    dependencies.environment.clock = &clock;
    dependencies.environment.run_counter = &counter_;
    dependencies.environment.diagnostics = [this](std::string_view line) { diagnostics_.emplace_back(line); };
    return run_knowledge_maintenance(full_request(), dependencies);
  }

  qv::test::ScriptedExtractionProvider llm_;
  // Starts at 3, so the run ids in these tests end in -3 and show that the number comes from this
  // counter.
  std::atomic<std::uint64_t> counter_{3};
  std::vector<std::string> diagnostics_;
};

TEST_F(MaintenanceRunWorkspaceTest, AnEmptyWorkspaceLogsTwoLinesOfZeros) {
  const auto summary = run(dir_ / ".system/logs");
  EXPECT_EQ(summary, KnowledgeMaintenanceSummary{});
  EXPECT_TRUE(diagnostics_.empty());
  // With no concepts to judge, the model must not be asked at all.
  EXPECT_TRUE(llm_.respond_requests().empty());
  EXPECT_EQ(qv::test::read_file(dir_ / ".system/logs/knowledge-maintenance.jsonl"),
            R"({"event":"knowledgeMaintenanceStarted","runId":"km-2025-06-01T03-00-05-00-00-3","scope":"full",)"
            R"("startedAt":"2025-06-01T03:00:05+00:00"})"
            "\n"
            R"({"event":"knowledgeMaintenanceFinished","runId":"km-2025-06-01T03-00-05-00-00-3","scope":"full",)"
            R"("startedAt":"2025-06-01T03:00:05+00:00","finishedAt":"2025-06-01T03:00:06.250+00:00",)"
            R"("summary":{"duplicatesDetected":0,"dismissed":0,"mergesApplied":0,"aliasesResolved":0,)"
            R"("relationshipsRetyped":0,"relationshipsRemoved":0,"levelsChanged":0,"thinConceptsDetected":0,)"
            R"("exampleFoldCandidates":0,"parentSuggestions":0,"themeSynthesisCandidates":0,"themesSynthesized":0,)"
            R"("themeRelationshipsCreated":0,"archivesPurged":0,"errors":[]}})"
            "\n");
}

TEST_F(MaintenanceRunWorkspaceTest, AnUnusableLogsDirectoryCostsTwoObservabilityEntriesAndNoLine) {
  // The parent of the logs path is a regular file, so the directory cannot be created and both
  // appends fail. The run must still finish and return its summary.
  qv::test::write_file(dir_ / "blocked", "a file where the directory should be");
  const auto summary = run(dir_ / "blocked/logs");
  EXPECT_EQ(summary.errors, (std::vector<KnowledgeMaintenanceError>{{kObservabilityStep}, {kObservabilityStep}}));
  EXPECT_EQ(diagnostics_.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "blocked/logs"));
}

TEST_F(MaintenanceRunWorkspaceTest, ARunRepairsTheHierarchyAndShelvesParentlessIdeasUnderANewTheme) {
  for (int i = 1; i <= 10; ++i) add_concept(fmt::format("i{:02}", i), knowledge::ConceptLevel::Idea);
  add_concept("e01", knowledge::ConceptLevel::Example);
  add_edge("i01", "i02");  // a cycle of two equal edges: the smaller id goes
  add_edge("i02", "i01");
  add_edge("e01", "i03");  // an Example cannot be narrower than an Idea
  std::string judgements = R"({"judgements":[)";
  for (int i = 1; i <= 10; ++i) {
    // The lower-case "example" is deliberate input: it must be understood and stored as "Example".
    // The comma after each entry is right because the e01 entry follows the loop.
    judgements += fmt::format(R"({{"conceptId":"i{:02}","level":"{}"}},)", i, i == 9 ? "example" : "Idea");
  }
  judgements += R"({"conceptId":"e01","level":"Idea"}]})";
  llm_.respond_with(judgements);
  // The spaces around the definition must be gone from the page checked at the end. The three
  // children have no parent at this point: i03 only had e01 below it.
  llm_.respond_with(
      R"({"themes":[{"conceptId":"study-shelf","name":"Study shelf","description":"Ways to study",)"
      R"("definition":"  How the ideas of studying fit together. ","contextDescription":"Groups study ideas.",)"
      R"("tags":["study"],"childConceptIds":["i03","i04","i05"],"confidence":0.9}]})");

  const auto summary = run(dir_ / ".system/logs");

  // The message is evaluated only when the expectation fails, and then there is a diagnostic line
  // to show.
  EXPECT_TRUE(summary.errors.empty()) << diagnostics_.front();
  // One edge of the cycle and the edge from e01. The latter goes although e01 ends the run as an
  // Idea, because relationships are cleaned up while it is still stored as an Example.
  EXPECT_EQ(summary.relationships_removed, 2u);
  // The cycle loses i01--narrower_than--i02, the smaller id, and keeps its other edge. The rest
  // are the new links from the three children to their Theme.
  EXPECT_EQ(edge_ids(),
            (std::vector<std::string>{"i02--narrower_than--i01", "i03--narrower_than--study-shelf",
                                      "i04--narrower_than--study-shelf", "i05--narrower_than--study-shelf"}));
  // Only i09 and e01 change. The nine other judgements repeat the stored level and do not count.
  EXPECT_EQ(summary.levels_changed, 2u);
  EXPECT_EQ(level_of("i09"), "Example");
  EXPECT_EQ(level_of("e01"), "Idea");
  // The new level has to reach the page as well as the database row.
  EXPECT_NE(page_text("i09").find("level: 'Example'"), std::string::npos) << page_text("i09");
  EXPECT_EQ(summary.theme_synthesis_candidates, 1u);
  EXPECT_EQ(summary.themes_synthesized, 1u);
  EXPECT_EQ(summary.theme_relationships_created, 3u);
  EXPECT_EQ(level_of("study-shelf"), "Theme");
  EXPECT_NE(page_text("study-shelf")
                .find("## Definition\nHow the ideas of studying fit together.\n\n## Context\n"
                      "Groups study ideas.\n"),
            std::string::npos);
}

// A synthesis that fails after it wrote a Theme is recorded under its own step,
// with the Theme it wrote counted; the level cleanup before it stands.
TEST_F(MaintenanceRunWorkspaceTest, AThemeSynthesisFailureIsItsOwnStepAndCountsWhatItWrote) {
  for (int i = 1; i <= 10; ++i) add_concept(fmt::format("i{:02}", i), knowledge::ConceptLevel::Idea);
  // Makes the database refuse the second Theme only, so the step fails after the first one has
  // been written.
  exec(
      "CREATE TRIGGER refuse_tray BEFORE INSERT ON concepts WHEN new.concept_id = 'tray-shelf' "
      "BEGIN SELECT RAISE(ABORT, 'row refused'); END;");
  std::string judgements = R"({"judgements":[)";
  for (int i = 1; i <= 10; ++i) {
    // Here the tenth entry is the last, so its comma is left out to keep the JSON valid.
    judgements +=
        fmt::format(R"({{"conceptId":"i{:02}","level":"{}"}}{})", i, i == 9 ? "Example" : "Idea", i == 10 ? "" : ",");
  }
  llm_.respond_with(judgements + "]}");
  // Builds one Theme entry. Doubled braces are literal braces to fmt, and children must arrive as
  // already quoted ids.
  const auto proposal = [](const char* id, const char* children) {
    return fmt::format(
        R"({{"conceptId":"{}","name":"{}","description":"d","definition":"Definition.","contextDescription":"c",)"
        R"("tags":[],"childConceptIds":[{}],"confidence":0.9}})",
        id, id, children);
  };
  // The order matters: study-shelf has to be written before tray-shelf is refused, or there would
  // be no partial result to count.
  llm_.respond_with(R"({"themes":[)" + proposal("study-shelf", R"("i01","i02","i03")") + "," +
                    proposal("tray-shelf", R"("i04","i05","i06")") + "]}");

  const auto summary = run(dir_ / ".system/logs");

  EXPECT_EQ(summary.errors, (std::vector<KnowledgeMaintenanceError>{{kThemeSynthesisStep}}));
  // Stops the test here if the count is wrong, since the next lines index the first entry.
  ASSERT_EQ(diagnostics_.size(), 1u);
  EXPECT_NE(diagnostics_[0].find(" theme_synthesis failed: "), std::string::npos) << diagnostics_[0];
  EXPECT_NE(diagnostics_[0].find("row refused"), std::string::npos) << diagnostics_[0];
  EXPECT_EQ(summary.levels_changed, 1u);
  // Both proposals count as candidates, but only study-shelf counts as synthesized, with its three
  // children as relationships.
  EXPECT_EQ(summary.theme_synthesis_candidates, 2u);
  EXPECT_EQ(summary.themes_synthesized, 1u);
  EXPECT_EQ(summary.theme_relationships_created, 3u);
  EXPECT_EQ(level_of("study-shelf"), "Theme");
  EXPECT_NE(page_text("study-shelf"), "<none>");
  // The refused Theme must not leave a page without a row behind.
  EXPECT_EQ(page_text("tray-shelf"), "<none>");
  const std::string log = qv::test::read_file(dir_ / ".system/logs/knowledge-maintenance.jsonl");
  // The finished event in the log has to carry the partial counts too, not just the returned
  // summary.
  EXPECT_NE(log.find(R"("themeSynthesisCandidates":2,"themesSynthesized":1,"themeRelationshipsCreated":3,)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("errors":[{"step":"theme_synthesis"}])"), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::maintenance
