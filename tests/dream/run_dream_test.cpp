/*
 * Runs the whole dream sequence with fake steps to pin down the order of the steps, the stop at
 * the first failure and the timestamp handed to each. One fake object stands behind all five ports
 * and writes to a single journal, so the order across ports can be compared as one list. Standard
 * error is collected during each run, because a failed maintenance also has to leave a line there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dream/application/run_dream.hpp"
#include "support/collected_diagnostics.hpp"

namespace qv::dream {
namespace {

using shared::DomainError;
using shared::Result;
using shared::Timestamp;

// Every fake step writes its name and timestamp to one journal and fails when told.
struct Journal {
  std::vector<std::string> steps;
  std::vector<Timestamp> times;
  // Name of the step that should fail; a value that matches no step lets the whole run succeed.
  std::string failing;

  template <class T>
  Result<T> step(const std::string& name, Timestamp at) {
    // Recorded before the failure check, so a failing step still appears as the last entry in the
    // journal.
    steps.push_back(name);
    times.push_back(at);
    if (name == failing) return std::unexpected(DomainError::infrastructure(name + " broke"));
    // A successful step returns a default-constructed outcome; these tests look at the flow and
    // not at the content.
    return T{};
  }
};

struct FakeSteps final : DreamCoreReevaluationPort,
                         DreamConversationIngestPort,
                         DreamWatchedFileReconciliationPort,
                         PendingExtractionStep,
                         DreamKnowledgeMaintenancePort {
  explicit FakeSteps(Journal& j) : journal(j) {}
  Result<DreamCoreReevaluation> reevaluate_core(Timestamp at) override {
    return journal.step<DreamCoreReevaluation>("core", at);
  }
  Result<DreamConversationIncrementalIngest> run_incremental_ingest(Timestamp at) override {
    return journal.step<DreamConversationIncrementalIngest>("conversations", at);
  }
  Result<DreamWatchedFileReconciliation> reconcile_watched_files(Timestamp at) override {
    return journal.step<DreamWatchedFileReconciliation>("watched", at);
  }
  Result<PendingExtractionStepOutcome> process_pending_sources(Timestamp at) override {
    return journal.step<PendingExtractionStepOutcome>("pending", at);
  }
  Result<DreamKnowledgeMaintenance> run_knowledge_maintenance(Timestamp at) override {
    return journal.step<DreamKnowledgeMaintenance>("maintenance", at);
  }
  // Held by reference, so the journal must outlive the steps and can be read by the test after the
  // run.
  Journal& journal;
};

TEST(RunDreamTest, RunsTheStepsInOrderAndFailsWithTheFirstFailingStep) {
  const auto at = Timestamp::from_unix_seconds(1'700'000'000);
  struct Case {
    const char* failing;
    std::vector<std::string> steps;
    const char* error;  // empty when the run succeeds
  };
  // In the failing cases the list ends with the step that failed, which proves that nothing after
  // it was started. The expected error is the step's own, with the prefix that display() adds for
  // its kind: "core broke" becomes "infrastructure error: core broke".
  const Case cases[] = {
      {"", {"core", "conversations", "watched", "pending", "maintenance"}, ""},
      {"core", {"core"}, "infrastructure error: core broke"},
      {"watched", {"core", "conversations", "watched"}, "infrastructure error: watched broke"},
      {"pending", {"core", "conversations", "watched", "pending"}, "infrastructure error: pending broke"},
      // A failed maintenance, the last step, is a line on standard error and a failed run.
      {"maintenance",
       {"core", "conversations", "watched", "pending", "maintenance"},
       "infrastructure error: maintenance broke"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so steps from an earlier run cannot leak into the comparison.
    Journal journal;
    journal.failing = c.failing;
    FakeSteps steps(journal);
    // Created before run_dream() so that it is in place when the run writes its line.
    test::CollectedDiagnostics diagnostics;
    auto outcome = run_dream(at, DreamPorts{steps, steps, steps, steps, steps});
    const auto err = diagnostics.take();
    EXPECT_EQ(journal.steps, c.steps) << c.failing;
    // Each step must get the start time of the run and not read a clock of its own.
    for (const auto& t : journal.times) EXPECT_EQ(t, at) << c.failing;
    // Tests the first character: an empty text means that success is expected.
    if (*c.error) {
      ASSERT_FALSE(outcome.has_value()) << c.failing;
      EXPECT_EQ(outcome.error().display(), c.error);
    } else {
      ASSERT_TRUE(outcome.has_value()) << c.failing;
      EXPECT_TRUE(outcome->maintenance.has_value());
    }
    // Only a maintenance failure writes a line of its own; the other failures are reported through
    // the returned error alone, so nothing may be collected for them.
    EXPECT_EQ(err, std::string(c.failing) == "maintenance"
                       ? "[dream] knowledge maintenance failed after pending source processing\n"
                       : "");
  }
}

}  // namespace
}  // namespace qv::dream
