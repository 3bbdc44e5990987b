/*
 * Tests how a concept extraction for one source is claimed, started and reported, with a scripted
 * extraction in place of the real one. The trigger claims the source id and hands a worker body to
 * a spawner; the body runs the extraction, releases the claim and emits the events. The tests pass
 * in their own spawners, or call the worker directly, so everything happens on the test's thread
 * in a known order.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "lib/extraction_wiring.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_dir.hpp"

namespace qv::lib {
namespace {

using ingest::DataSourceUpdateTrigger;
using ingest::RunConceptExtractionForSourceResponse;

// Answers every run with the scripted outcome, or throws; or cannot open the
// workspace at all.
class ScriptedExtraction final : public ingest::ConceptExtractionPort, public ingest::ConceptExtractionSession {
 public:
  // Fails returns an error from the run, Throws leaves it by an exception, and Unopenable already
  // fails in open, before there is a session.
  enum class Mode { Processed, Fails, Throws, Unopenable };
  explicit ScriptedExtraction(Mode mode) : mode_(mode) {}
  shared::Result<std::unique_ptr<const ingest::ConceptExtractionSession>> open(
      const std::filesystem::path&) const override {
    if (mode_ == Mode::Unopenable) {
      return std::unexpected(shared::DomainError::infrastructure_with_code("database.file_gone", "gone"));
    }
    // The caller owns the session it gets, so this builds a new object with the same mode instead
    // of handing out itself.
    return std::make_unique<const ScriptedExtraction>(mode_);
  }
  shared::Result<RunConceptExtractionForSourceResponse> run_for_source(
      const ingest::RunConceptExtractionForSourceRequest& request, shared::Timestamp) const override {
    if (mode_ == Mode::Throws) throw std::runtime_error("boom");
    if (mode_ == Mode::Fails) {
      // The worker reports codes, not messages: this text is expected to come out as
      // "validation.source_id.empty".
      return std::unexpected(shared::DomainError::validation("concept extraction source_id must not be empty"));
    }
    RunConceptExtractionForSourceResponse response;
    response.processed_source_ids = {request.source_id};
    return response;
  }

 private:
  Mode mode_;
};

class SourceScopedTrigger : public ::testing::Test {
 protected:
  SourceScopedTrigger()
      : layout_(workspace::WorkspaceLayout::create(dir_.path()).value()),
        settings_(settings::PersistedSettingsConfig{}) {}

  // Runs the real trigger against the fixture's state. The factory lambda reads mode_ when it is
  // called, so a test can change the mode before triggering.
  shared::CommandResult<extraction::RunConceptExtractionForSourceResponseDto> trigger(
      const std::string& id, DataSourceUpdateTrigger kind, const SourceScopedWorkerSpawner& spawn) {
    return run_trigger_source_scoped_concept_extraction(
        {id, kind}, events_, layout_, dispatch_, settings_,
        [this](settings::PersistedSettingsConfig) { return std::make_shared<const ScriptedExtraction>(mode_); }, spawn);
  }
  // Keeps the worker's body instead of starting it.
  SourceScopedWorkerSpawner keep() {
    // Holding the body back keeps the claim open until the test calls it, which makes "still
    // running" a state the test can check without timing.
    return [this](std::function<void()> body) { bodies_.push_back(std::move(body)); };
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& event : events_.events()) {
      out.push_back(event.name + ":" + event.payload["status"].get<std::string>());
    }
    return out;
  }

  // Members are initialised in declaration order and layout_ is created from this directory, so
  // dir_ must stay above it.
  qv::test::TempDir dir_;
  workspace::WorkspaceLayout layout_;
  settings::SettingsRuntimeState settings_;
  ingest::SourceScopedExtractionDispatchState dispatch_;
  qv::test::RecordingEventSink events_;
  ScriptedExtraction::Mode mode_ = ScriptedExtraction::Mode::Processed;
  std::vector<std::function<void()>> bodies_;
};

TEST_F(SourceScopedTrigger, OneWorkerPerSourceUntilItEnds) {
  // The id is trimmed before it is claimed, so "  s1 " and "s1" below compete for the same claim.
  auto first = trigger("  s1 ", DataSourceUpdateTrigger::Explicit, keep());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->response.enqueued_source_ids, std::vector<std::string>{"s1"});
  auto second = trigger("s1", DataSourceUpdateTrigger::Idle, keep());
  ASSERT_TRUE(second.has_value());
  // An id already claimed is a normal answer, not an error, and a different trigger kind does not
  // get a second worker.
  EXPECT_EQ(second->response.already_running_source_ids, std::vector<std::string>{"s1"});
  ASSERT_EQ(bodies_.size(), 1u);
  // The trigger itself emits nothing; even the "started" events come from the worker body.
  EXPECT_TRUE(events_.events().empty());

  bodies_[0]();
  EXPECT_FALSE(dispatch_.is_running("s1"));
  EXPECT_EQ(names(),
            (std::vector<std::string>{"pipeline_job_status:started", "source_scoped_concept_extraction:started",
                                      "pipeline_job_status:completed", "source_scoped_concept_extraction:completed"}));
  // Events name the trigger in their own terms: Explicit is sent as "manual".
  EXPECT_EQ(events_.events()[0].payload["trigger"], "manual");
  EXPECT_EQ(events_.events()[3].payload["processed_source_ids"], nlohmann::ordered_json::array({"s1"}));
  // With the body finished, the same id can be claimed again.
  EXPECT_TRUE(trigger("s1", DataSourceUpdateTrigger::Explicit, keep())->response.enqueued_source_ids.size() == 1);
}

TEST_F(SourceScopedTrigger, BlankIdsAndThreadsThatCannotStartAnswerWithCodes) {
  EXPECT_EQ(trigger(" \t ", DataSourceUpdateTrigger::Explicit, keep()).error(), "validation.source_id.empty");
  // Stands in for a system that has no threads left: std::thread reports that with this same
  // error.
  const auto refuse = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_EQ(trigger("s2", DataSourceUpdateTrigger::Explicit, refuse).error(), "infrastructure.unexpected");
  // The claim was taken before the spawner threw, so it has to be given back, or s2 would count as
  // running with no worker to end it.
  EXPECT_FALSE(dispatch_.is_running("s2"));
  EXPECT_TRUE(events_.events().empty());
}

// Failed and unexpected runs, and a database that does not open: the id is
// free before the failure is reported; the dream's trigger sends no pipeline
// job events.
TEST_F(SourceScopedTrigger, FailuresAreReportedAsCodesAfterTheIdIsReleased) {
  struct Case {
    ScriptedExtraction::Mode mode;
    DataSourceUpdateTrigger trigger;
    std::vector<std::string> names;
    std::string code;
  };
  // Idle and Explicit report on both channels, with the pipeline job event first; Dream reports on
  // the extraction channel alone. Each row also pairs a way of failing with the code expected in
  // the last event.
  const std::vector<Case> cases{
      {ScriptedExtraction::Mode::Fails,
       DataSourceUpdateTrigger::Idle,
       {"pipeline_job_status:started", "source_scoped_concept_extraction:started", "pipeline_job_status:failed",
        "source_scoped_concept_extraction:failed"},
       "validation.source_id.empty"},
      {ScriptedExtraction::Mode::Throws,
       DataSourceUpdateTrigger::Dream,
       {"source_scoped_concept_extraction:started", "source_scoped_concept_extraction:failed"},
       "infrastructure.unexpected"},
      {ScriptedExtraction::Mode::Unopenable,
       DataSourceUpdateTrigger::Explicit,
       {"pipeline_job_status:started", "source_scoped_concept_extraction:started", "pipeline_job_status:failed",
        "source_scoped_concept_extraction:failed"},
       "database.file_gone"},
  };
  for (const auto& item : cases) {
    qv::test::RecordingEventSink sink;
    mode_ = item.mode;
    bool released_before_events = false;
    // The worker is called without the trigger here, so the test takes the claim that the trigger
    // would have passed on.
    auto claim = dispatch_.try_claim("s3");
    ASSERT_TRUE(claim.has_value());
    // Wraps the recording sink to look at the dispatch state at the moment an event is sent.
    // Checking after the worker returns could not tell whether the release came before the report.
    struct Watch final : shared::EventSink {
      Watch(shared::EventSink& inner, const ingest::SourceScopedExtractionDispatchState& state, bool& released)
          : inner_(inner), state_(state), released_(released) {}
      shared::Result<void> emit(std::string_view name, std::string_view payload) override {
        // Payloads without "failed" leave the flag alone. Where two failure events are sent, the
        // flag holds what was seen at the second.
        if (payload.find("failed") != std::string_view::npos) released_ = !state_.is_running("s3");
        return inner_.emit(name, payload);
      }
      shared::EventSink& inner_;
      const ingest::SourceScopedExtractionDispatchState& state_;
      bool& released_;
    } watch(sink, dispatch_, released_before_events);
    // Runs to its end on this thread, and the claim is moved in, so releasing s3 is the worker's
    // job. An id left claimed would also make try_claim fail for the next case.
    run_source_scoped_concept_extraction_worker(
        {"s3", item.trigger, dir_.path(), std::make_shared<const ScriptedExtraction>(item.mode), &watch},
        std::move(claim));
    std::vector<std::string> seen;
    for (const auto& event : sink.events())
      seen.push_back(event.name + ":" + event.payload["status"].get<std::string>());
    EXPECT_EQ(seen, item.names);
    EXPECT_EQ(sink.events().back().payload["error"], item.code);
    // The flag starts out false, so this also fails if no failure event was sent.
    EXPECT_TRUE(released_before_events);
  }
}

}  // namespace
}  // namespace qv::lib
