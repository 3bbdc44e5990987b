/*
 * Pins the text of the maintenance log and the way it reaches the disk. The first tests compare
 * run ids and serialized event lines character by character, so a changed key, key order or time
 * format makes them fail. The rest append through a store on a temporary directory, first in the
 * normal case, then with a link, a plain file or a FIFO where the logs directory or the log file
 * belongs. There the append must come back as an error, and what the obstacle holds or points to
 * must stay as it was.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "maintenance/domain/maintenance_log.hpp"
#include "maintenance/infrastructure/maintenance_log_store.hpp"
#include "support/temp_dir.hpp"

namespace qv::maintenance {
namespace {

// The parse result is unwrapped without a check, so pass only well-formed literals.
shared::Timestamp at(const char* text) {
  return shared::Timestamp::parse_rfc3339(text).value();
}

// The id is the start time in UTC with its colons, dot and plus sign turned into dashes, followed
// by the run number. So 05:00:05.000000001+02:00 with number 12 becomes 03-00-05-000000001, then
// -00-00 for the offset, then -12. A fraction of .120 keeps its last zero, and a start without a
// fraction gets no digits for one.
TEST(MaintenanceRunId, FollowsTheStartTimeAndTheRunNumber) {
  struct Case {
    const char* started_at;
    std::uint64_t number;
    const char* run_id;
  };
  const Case cases[] = {
      {"2025-06-01T03:00:05.123456Z", 0, "km-2025-06-01T03-00-05-123456-00-00-0"},
      {"2025-06-01T03:00:05.123456Z", 1, "km-2025-06-01T03-00-05-123456-00-00-1"},
      {"2025-06-01T03:00:05Z", 3, "km-2025-06-01T03-00-05-00-00-3"},
      {"2025-06-01T03:00:05.120Z", 7, "km-2025-06-01T03-00-05-120-00-00-7"},
      {"2025-06-01T05:00:05.000000001+02:00", 12, "km-2025-06-01T03-00-05-000000001-00-00-12"},
  };
  for (const auto& c : cases) EXPECT_EQ(maintenance_run_id(at(c.started_at), c.number), c.run_id) << c.started_at;
}

TEST(MaintenanceEventLine, StartedLineHasOnlyItsFourKeys) {
  // The two empty optionals, finish time and summary, must drop their keys instead of writing
  // null.
  const KnowledgeMaintenanceEvent started{kMaintenanceStartedEvent,
                                          "km-2025-06-01T03-00-05-123456-00-00-0",
                                          "full",
                                          at("2025-06-01T03:00:05.123456Z"),
                                          std::nullopt,
                                          std::nullopt};
  EXPECT_EQ(serialize_maintenance_event(started).value(),
            R"({"event":"knowledgeMaintenanceStarted","runId":"km-2025-06-01T03-00-05-123456-00-00-0",)"
            R"("scope":"full","startedAt":"2025-06-01T03:00:05.123456+00:00"})");
}

TEST(MaintenanceEventLine, FinishedLineCarriesEveryCounterInOrderAndTheErrors) {
  // Each counter set here has its own number, so two swapped fields cannot pass.
  // relationships_retyped is left alone and still appears as 0 in the expected text: a zero
  // counter is written, not skipped.
  KnowledgeMaintenanceSummary summary;
  summary.duplicates_detected = 1;
  summary.dismissed = 2;
  summary.merges_applied = 3;
  summary.aliases_resolved = 4;
  summary.relationships_removed = 6;
  summary.levels_changed = 7;
  summary.thin_concepts_detected = 8;
  summary.example_fold_candidates = 9;
  summary.parent_suggestions = 10;
  summary.theme_synthesis_candidates = 11;
  summary.themes_synthesized = 12;
  summary.theme_relationships_created = 13;
  summary.archives_purged = 14;
  // The repeated step has to stay as two entries, in the order given.
  summary.errors = {{kObservabilityStep}, {kArchivePurgeStep}, {kArchivePurgeStep}};
  const KnowledgeMaintenanceEvent finished{kMaintenanceFinishedEvent,  "km-2025-06-01T03-00-05-00-00-3", "full",
                                           at("2025-06-01T03:00:05Z"), at("2025-06-01T03:01:00.5Z"),     summary};
  // The finish time given as .5 is printed as .500, while the start, which has no fraction, is
  // printed without one.
  EXPECT_EQ(serialize_maintenance_event(finished).value(),
            R"({"event":"knowledgeMaintenanceFinished","runId":"km-2025-06-01T03-00-05-00-00-3","scope":"full",)"
            R"("startedAt":"2025-06-01T03:00:05+00:00","finishedAt":"2025-06-01T03:01:00.500+00:00",)"
            R"("summary":{"duplicatesDetected":1,"dismissed":2,"mergesApplied":3,"aliasesResolved":4,)"
            R"("relationshipsRetyped":0,"relationshipsRemoved":6,"levelsChanged":7,"thinConceptsDetected":8,)"
            R"("exampleFoldCandidates":9,"parentSuggestions":10,"themeSynthesisCandidates":11,)"
            R"("themesSynthesized":12,"themeRelationshipsCreated":13,"archivesPurged":14,)"
            R"("errors":[{"step":"observability"},{"step":"archive_purge"},{"step":"archive_purge"}]}})");
}

TEST(MaintenanceEventLine, ScopeThatIsNoUtf8FailsToSerialize) {
  // The byte 0xff cannot occur in UTF-8, so the line cannot be built. The failure has to come back
  // as an error value, not as an exception.
  const KnowledgeMaintenanceEvent started{kMaintenanceStartedEvent,   "km-x",       "\xff",
                                          at("2025-06-01T03:00:05Z"), std::nullopt, std::nullopt};
  const auto line = serialize_maintenance_event(started);
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(line.error().message().starts_with("failed to serialize knowledge maintenance event: "));
}

// Gives each store test its own directory, and started events that differ only in their run id.
class MaintenanceLogStoreTest : public ::testing::Test {
 protected:
  KnowledgeMaintenanceEvent event(const char* run_id) {
    return {kMaintenanceStartedEvent, run_id, "full", at("2025-06-01T03:00:05Z"), std::nullopt, std::nullopt};
  }
  qv::test::TempDir dir_;
};

TEST_F(MaintenanceLogStoreTest, AppendsOneLinePerEventCreatingTheDirectory) {
  // This makes .system but not logs, so the first append has to create that directory itself.
  qv::test::write_file(dir_ / ".system/keep", "");
  FsKnowledgeMaintenanceEventStore store(dir_ / ".system/logs");
  ASSERT_TRUE(store.append(event("km-a")).has_value());
  ASSERT_TRUE(store.append(event("km-b")).has_value());
  // Comparing the whole file shows that the second append adds to the first, and that the last
  // line ends with a newline too.
  EXPECT_EQ(
      qv::test::read_file(dir_ / ".system/logs/knowledge-maintenance.jsonl"),
      R"({"event":"knowledgeMaintenanceStarted","runId":"km-a","scope":"full","startedAt":"2025-06-01T03:00:05+00:00"})"
      "\n"
      R"({"event":"knowledgeMaintenanceStarted","runId":"km-b","scope":"full","startedAt":"2025-06-01T03:00:05+00:00"})"
      "\n");
}

TEST_F(MaintenanceLogStoreTest, NeverWritesThroughALink) {
  struct Case {
    const char* name;
    bool link_directory;
    const char* message_start;
  };
  const Case cases[] = {
      {"directory", true, "failed to create knowledge maintenance logs directory: "},
      {"file", false, "failed to open knowledge maintenance event log: "},
  };
  for (const auto& c : cases) {
    // Each case gets its own root, so the link of one cannot disturb the other.
    qv::test::TempDir root;
    std::filesystem::create_directories(root / "elsewhere");
    std::filesystem::create_directories(root / ".system");
    if (c.link_directory) {
      // If the store followed this link, the log would land in elsewhere, where the emptiness
      // check below would find it.
      std::filesystem::create_directory_symlink(root / "elsewhere", root / ".system/logs");
    } else {
      std::filesystem::create_directories(root / ".system/logs");
      // The link dangles. An open that follows it and creates the file would make target.jsonl, so
      // even an append that wrote no bytes would be noticed.
      std::filesystem::create_symlink(root / "elsewhere/target.jsonl",
                                      root / ".system/logs/knowledge-maintenance.jsonl");
    }
    FsKnowledgeMaintenanceEventStore store(root / ".system/logs");
    const auto appended = store.append(event("km-a"));
    ASSERT_FALSE(appended.has_value()) << c.name;
    EXPECT_TRUE(appended.error().is_infrastructure());
    EXPECT_TRUE(appended.error().message().starts_with(c.message_start)) << appended.error().message();
    EXPECT_TRUE(std::filesystem::is_empty(root / "elsewhere")) << c.name;
  }
}

TEST_F(MaintenanceLogStoreTest, ALogsPathTakenByAFileIsRefused) {
  qv::test::write_file(dir_ / ".system/logs", "not a directory");
  FsKnowledgeMaintenanceEventStore store(dir_ / ".system/logs");
  const auto appended = store.append(event("km-a"));
  ASSERT_FALSE(appended.has_value());
  EXPECT_TRUE(appended.error().message().starts_with("failed to create knowledge maintenance logs directory: "));
  // The refusal must not replace or truncate the file that is in the way.
  EXPECT_EQ(qv::test::read_file(dir_ / ".system/logs"), "not a directory");
}

// A FIFO in the log's place: with a reader, the line must not go into it; with
// none, the append must fail at once instead of waiting for one.
TEST_F(MaintenanceLogStoreTest, ALogThatIsNotARegularFileIsRefusedWithoutWaiting) {
  std::filesystem::create_directories(dir_ / ".system/logs");
  const auto fifo = dir_ / ".system/logs/knowledge-maintenance.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FsKnowledgeMaintenanceEventStore store(dir_ / ".system/logs");
  {
    // Without O_NONBLOCK this open would itself wait for a writer and hang the test.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const auto appended = store.append(event("km-a"));
    char byte = 0;
    // Read and close before the first assertion on the result, which may leave the test early. The
    // read gives 0 or -1 when nothing was written, and 1 if a byte of the line got in.
    const auto read_count = ::read(reader, &byte, 1);
    ::close(reader);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().message(),
              "failed to open knowledge maintenance event log: '" + fifo.string() + "' is not a regular file");
    EXPECT_LE(read_count, 0) << "a line was written into the FIFO";
  }
  // The reader is closed by now, so a plain blocking open for writing would wait here for good.
  // Only the start of the message is checked, since the reason may differ from the one given when
  // a reader was there.
  const auto without_reader = store.append(event("km-b"));
  ASSERT_FALSE(without_reader.has_value());
  EXPECT_TRUE(without_reader.error().message().starts_with("failed to open knowledge maintenance event log: "))
      << without_reader.error().message();
}

}  // namespace
}  // namespace qv::maintenance
