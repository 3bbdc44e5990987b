/*
 * Exercises the extraction run that follows a save, with scripted ports in place of a real
 * provider. An order carries the source ids, the workspace, the port, the shared claims and the
 * event target; the runner opens one session, then claims, runs and reports source by source. The
 * tests read back which ids reached the port and which events reached the sink. Most call the
 * runner directly and look at the results once it returns, while the last one hands the order to a
 * worker thread and has to wait for it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "ingest/application/post_save_extraction.hpp"
#include "support/process_state.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace qv::ingest {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Answers per source id: "fails" with a provider error, "throws" with an
// exception, "cooled" as skipped by the cooldown, anything else as processed.
// A workspace without a ".system" directory cannot be opened.
class ScriptedExtraction final : public ConceptExtractionPort, public ConceptExtractionSession {
 public:
  // Mutable because the port's methods are const, yet the tests need a record of the calls.
  mutable std::vector<std::string> requested;
  mutable int sessions = 0;

  shared::Result<std::unique_ptr<const ConceptExtractionSession>> open(
      const std::filesystem::path& workspace_root) const override {
    // A plain file named .system fails this check as well, which the blocked-workspace test relies
    // on. The session count rises only after it passes.
    if (!std::filesystem::is_directory(workspace_root / ".system")) {
      return std::unexpected(shared::DomainError::infrastructure("no database"));
    }
    ++sessions;
    // The caller owns the session it gets, while the test goes on reading this object. So a thin
    // forwarder is handed out, and this object must outlive it.
    return std::make_unique<const Forwarding>(*this);
  }

  shared::Result<RunConceptExtractionForSourceResponse> run_for_source(
      const RunConceptExtractionForSourceRequest& request, shared::Timestamp) const override {
    EXPECT_EQ(request.trigger, DataSourceUpdateTrigger::Explicit);
    // Recorded before the outcome is chosen, so sources that fail or throw are listed too.
    requested.push_back(request.source_id);
    if (request.source_id == "fails") {
      // The text after the colon is there to show that events carry the code
      // "provider.unavailable" and not the message.
      return std::unexpected(shared::DomainError::infrastructure("provider unavailable: secret detail"));
    }
    // Leaves the port as an exception instead of an error result; the runner must turn it into a
    // failed outcome and go on to the next source.
    if (request.source_id == "throws") throw std::runtime_error("boom");
    RunConceptExtractionForSourceResponse response;
    if (request.source_id == "cooled") {
      response.cooldown_skipped_source_ids.push_back(request.source_id);
    } else {
      response.processed_source_ids.push_back(request.source_id);
    }
    // Present in each successful answer so that the exact payload comparison proves the runner
    // leaves this list out of its events.
    response.enqueued_source_ids.push_back("dropped");
    return response;
  }

 private:
  struct Forwarding final : ConceptExtractionSession {
    explicit Forwarding(const ScriptedExtraction& inner) : inner_(inner) {}
    shared::Result<RunConceptExtractionForSourceResponse> run_for_source(
        const RunConceptExtractionForSourceRequest& request, shared::Timestamp now) const override {
      return inner_.run_for_source(request, now);
    }
    const ScriptedExtraction& inner_;
  };
};

class PostSaveExtractionTest : public ::testing::Test {
 protected:
  // Makes the workspace openable by default; a test that wants a failure points the order
  // elsewhere.
  PostSaveExtractionTest() { std::filesystem::create_directories(dir_ / ".system"); }

  // The orders share the fixture's claims through dispatch_. The sink is a plain pointer that may
  // be null, and a non-null one must live until the run ends.
  PostSaveExtractionOrder order(std::vector<std::string> ids, shared::EventSink* events) {
    return PostSaveExtractionOrder{std::move(ids), dir_.path(), extraction_, dispatch_,
                                   PostSaveEventTarget{events, shared::PipelineJobTrigger::Import}};
  }

  test::TempDir dir_;
  std::shared_ptr<ScriptedExtraction> extraction_ = std::make_shared<ScriptedExtraction>();
  SourceScopedExtractionDispatchState dispatch_;
  test::RecordingEventSink sink_;
};

TEST_F(PostSaveExtractionTest, EachSourceGetsItsOwnJobAndOutcomeInOrder) {
  run_post_save_concept_extractions(order({"fails", "throws", "cooled", "done"}, &sink_));
  EXPECT_THAT(extraction_->requested, ElementsAre("fails", "throws", "cooled", "done"));
  EXPECT_EQ(extraction_->sessions, 1);  // one database handle for the whole batch
  const auto events = sink_.events();
  // Four sources, each with a start and an end, and two events at each of these: 4 x 2 x 2 = 16.
  // Source n, counted from zero, starts at index 4n and ends at 4n + 2 and 4n + 3.
  ASSERT_EQ(events.size(), 16u);
  std::vector<std::string> statuses;
  // Steps by pairs: the job event comes first, then the source event with the same status.
  for (std::size_t index = 0; index < events.size(); index += 2) {
    EXPECT_EQ(events[index].name, "pipeline_job_status");
    EXPECT_EQ(events[index + 1].name, "source_scoped_concept_extraction");
    EXPECT_EQ(events[index].payload["status"], events[index + 1].payload["status"]);
    statuses.push_back(events[index].payload["status"]);
  }
  // A source skipped by the cooldown still ends as completed; only the error and the exception
  // give failed.
  EXPECT_THAT(statuses,
              ElementsAre("started", "failed", "started", "failed", "started", "completed", "started", "completed"));
  // Index 2 is the job event that ends "fails". Comparing the whole dump also fixes the order of
  // the keys and rules out extra ones.
  EXPECT_EQ(events[2].payload.dump(),
            R"({"status":"failed","job_id":)" + events[0].payload["job_id"].dump() +
                R"(,"kind":"concept_extraction","trigger":"import","error":"provider.unavailable"})");
  EXPECT_EQ(events[3].payload.dump(), R"({"status":"failed","source_id":"fails","error":"provider.unavailable"})");
  // Index 7 = 4 x 1 + 3, the end of "throws": an exception gets a general code, and its text
  // "boom" is not used.
  EXPECT_EQ(events[7].payload["error"], "infrastructure.unexpected");
  EXPECT_EQ(
      events[11].payload.dump(),
      R"({"status":"completed","source_id":"cooled","processed_source_ids":[],"cooldown_skipped_source_ids":["cooled"]})");
  EXPECT_THAT(events[0].payload["job_id"].get<std::string>(), StartsWith("concept-extraction:fails:"));
  // The prefix is followed by 36 more characters.
  EXPECT_EQ(events[0].payload["job_id"].get<std::string>().size(),
            std::string("concept-extraction:fails:").size() + 36);
  EXPECT_NE(events[0].payload["job_id"], events[4].payload["job_id"]);
  // The ids compared above differ by source name already; two calls for the same "a" show that the
  // ending changes as well.
  EXPECT_NE(post_save_extraction_job_id("a"), post_save_extraction_job_id("a"));
}

TEST_F(PostSaveExtractionTest, ASourceBeingExtractedElsewhereIsSkippedWithoutEvents) {
  // Kept in a local so that the claim lasts for the whole test, as if another run were at work on
  // this source.
  auto held = dispatch_.try_claim("busy");
  ASSERT_TRUE(held.has_value());
  run_post_save_concept_extractions(order({"busy", "free"}, &sink_));
  EXPECT_THAT(extraction_->requested, ElementsAre("free"));
  // All four belong to "free": two at its start and two at its end.
  EXPECT_EQ(sink_.events().size(), 4u);
  EXPECT_FALSE(dispatch_.is_running("free"));  // released after its run
  // Still claimed by this test; skipping the source must not release a claim that the runner does
  // not hold.
  EXPECT_FALSE(dispatch_.try_claim("busy").has_value());
}

TEST_F(PostSaveExtractionTest, NoHandleMeansNoEventsAndAnUnopenableDatabaseTouchesNothing) {
  // Without a sink the extraction still runs; only the reporting falls away.
  run_post_save_concept_extractions(order({"done"}, nullptr));
  EXPECT_THAT(extraction_->requested, ElementsAre("done"));

  // A file where the .system directory should be: the database cannot open.
  test::write_file(dir_ / "blocked" / ".system", "not a directory");
  auto blocked = order({"never"}, &sink_);
  blocked.workspace_root = dir_ / "blocked";
  run_post_save_concept_extractions(blocked);
  // The list carries over from the first run, so "done" alone means that "never" did not reach the
  // port.
  EXPECT_THAT(extraction_->requested, ElementsAre("done"));
  // The first run had no sink and the second could not open its session, so no started event may
  // be sent before opening succeeds.
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(PostSaveExtractionTest, TheSpawnedWorkerRunsOnItsOwnThread) {
  // Shared by the test, the port and the session, so it stays alive whichever of them ends first.
  auto finished = std::make_shared<std::promise<void>>();
  class Signalling final : public ConceptExtractionPort {
   public:
    explicit Signalling(std::shared_ptr<std::promise<void>> done) : done_(std::move(done)) {}
    shared::Result<std::unique_ptr<const ConceptExtractionSession>> open(const std::filesystem::path&) const override {
      return std::make_unique<const Session>(done_);
    }

   private:
    struct Session final : ConceptExtractionSession {
      explicit Session(std::shared_ptr<std::promise<void>> done) : done_(std::move(done)) {}
      shared::Result<RunConceptExtractionForSourceResponse> run_for_source(const RunConceptExtractionForSourceRequest&,
                                                                           shared::Timestamp) const override {
        // A promise can be set only once and throws on a second try, so the order for this port
        // must name a single source.
        done_->set_value();
        return RunConceptExtractionForSourceResponse{};
      }
      std::shared_ptr<std::promise<void>> done_;
    };

    std::shared_ptr<std::promise<void>> done_;
  };
  auto spawned = order({"x"}, nullptr);
  // Replaces the scripted port. The test keeps no pointer to the new one, so the moved order has
  // to keep it alive for the worker.
  spawned.extraction = std::make_shared<Signalling>(finished);
  spawn_post_save_concept_extractions(std::move(spawned));
  // The wait is bounded so that a worker that never runs fails the test instead of hanging it.
  EXPECT_EQ(finished->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The worker goes on after the port returns; the test waits for it to end,
  // so it never runs its thread's exit while the process tears down.
  EXPECT_TRUE(test::wait_until([] { return !test::thread_named("post-save-work"); }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace qv::ingest
