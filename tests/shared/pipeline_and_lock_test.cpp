/*
 * Checks the job status events handed to a sink and the workspace lock that runs a callable. The
 * event tests emit into a recording sink and compare the serialized payload as exact text, so key
 * order and spelling are part of what they pin down. The lock tests rely on the callable's own
 * Result coming back to the caller, through the same error channel that reports a refused lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shared/application/pipeline_job_status_event.hpp"
#include "shared/application/workspace_mutation_lock.hpp"
#include "support/recording_event_sink.hpp"

namespace qv::shared {
namespace {

TEST(PipelineJobStatusEventTest, PayloadKeysInOrder) {
  test::RecordingEventSink sink;
  // Only the failed event carries an error key, and it comes last; the started event below has to
  // omit the key altogether.
  emit_pipeline_job_status_event(
      sink, PipelineJobStatusEventDto::failed("job-1", PipelineJobKind::ConceptExtraction, PipelineJobTrigger::Import,
                                              "provider.unavailable"));
  emit_pipeline_job_status_event(sink, PipelineJobStatusEventDto::started("job-2", PipelineJobKind::ScoreRecalculation,
                                                                          PipelineJobTrigger::Manual));
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "pipeline_job_status");
  EXPECT_EQ(
      events[0].payload.dump(),
      R"({"status":"failed","job_id":"job-1","kind":"concept_extraction","trigger":"import","error":"provider.unavailable"})");
  EXPECT_EQ(events[1].payload.dump(),
            R"({"status":"started","job_id":"job-2","kind":"score_recalculation","trigger":"manual"})");
  EXPECT_EQ(PipelineJobStatusEventDto::completed("j", PipelineJobKind::IncrementalIngest, PipelineJobTrigger::Startup)
                .debug(),
            R"(Completed { job_id: "j", kind: IncrementalIngest, trigger: Startup })");
}

TEST(PipelineJobStatusEventTest, FailedEmitIsNotReportedToTheCaller) {
  test::RecordingEventSink sink;
  sink.fail_every_emit();
  emit_pipeline_job_status_event(
      sink, PipelineJobStatusEventDto::completed("j", PipelineJobKind::IncrementalIngest, PipelineJobTrigger::Save));
  // The emitter returns normally although the sink refused the event, so the empty recording is
  // the only trace of the failure.
  EXPECT_TRUE(sink.events().empty());
}

TEST(PipelineJobStatusEventTest, TextThatIsNotUtf8IsReplacedNotThrownOn) {
  test::RecordingEventSink sink;
  // The byte FF never occurs in UTF-8, and C3 opens a two-byte sequence that ends too early. Each
  // becomes one U+FFFD, the bytes EF BF BD.
  emit_pipeline_job_status_event(sink, PipelineJobStatusEventDto::failed("src-\xFF", PipelineJobKind::ConceptExtraction,
                                                                         PipelineJobTrigger::Save, "code\xC3"));
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["job_id"], "src-\xEF\xBF\xBD");
  EXPECT_EQ(events[0].payload["error"], "code\xEF\xBF\xBD");
}

TEST(WorkspaceMutationLockTest, SerialisesWritersAndReleasesOnError) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto result = with_workspace_mutation_lock([&]() -> Result<int> {
          // fetch_add returns the previous value, so anything but 0 means another thread is inside
          // the callable at this moment.
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          inside.fetch_sub(1);
          // Even rounds leave through the error path, 100 of 200 per thread. A lock kept after an
          // error would make a later round hang or return a different message.
          if (i % 2 == 0) return std::unexpected(DomainError::infrastructure("step failed"));
          return i;
        });
        if (i % 2 == 0) {
          EXPECT_EQ(result.error().message(), "step failed");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(with_workspace_mutation_lock([]() -> Result<void> { return {}; }).has_value());
}

TEST(WorkspaceMutationLockTest, ReentryOnTheSameThreadFailsInsteadOfDeadlocking) {
  auto outer = with_workspace_mutation_lock([]() -> Result<void> {
    EXPECT_TRUE(workspace_mutation_lock_held_by_current_thread());
    auto inner = with_workspace_mutation_lock([]() -> Result<void> { return {}; });
    // The refusal reaches the inner caller as an ordinary error value, so the outer callable can
    // still finish with success.
    EXPECT_EQ(inner.error(),
              DomainError::infrastructure("failed to acquire workspace mutation lock: already held by this thread"));
    return {};
  });
  EXPECT_TRUE(outer.has_value());
  EXPECT_FALSE(workspace_mutation_lock_held_by_current_thread());
}

}  // namespace
}  // namespace qv::shared
