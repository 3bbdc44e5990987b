/*
 * Pins how the merge functions build a data source record from a stored note and an optional
 * existing record. Without a record, the note supplies the id and the times. With one, the
 * record's id and marks carry over while the note supplies the content, and the types have to
 * match. The three source kinds differ in whether the original path, the url and the policy come
 * from the note or from the record.
 */
#include <gtest/gtest.h>

#include "ingest/domain/data_source_merge.hpp"
#include "ingest_test_support.hpp"
#include "shared/domain/content_hash.hpp"

namespace qv::ingest {
namespace {

using test_support::at;
using test_support::record_of;

// The id and times are fixed, so a test can tell whether a value came from the note or from the
// existing record.
StoredImportedFile imported(std::string body, PipelinePolicy policy = PipelinePolicy::Normal) {
  return StoredImportedFile::try_new(shared::SourceId::from_string("note-id"), " Title ", body, policy, "/x/a.md",
                                     at(100), at(200))
      .value();
}

TEST(DataSourceMergeTest, NewImportedFileRecordHashesAndCountsTheCanonicalBody) {
  // The CRLF becomes a single LF before hashing and counting. What remains is é and a newline: 2
  // characters, though 3 bytes in UTF-8.
  const auto record = merge_imported_file_data_source_record(std::nullopt, imported("é\r\n"), "notes/a.md").value();
  EXPECT_EQ(record.source_id.as_str(), "note-id");
  EXPECT_EQ(record.source_type, DataSourceType::ImportedFile);
  EXPECT_EQ(record.char_count, 2);
  EXPECT_EQ(record.content_hash, shared::sha256_hex("é\n"));
  EXPECT_EQ(record.title, " Title ");
  EXPECT_EQ(record.original_path, "/x/a.md");
  EXPECT_EQ(record.file_path, "notes/a.md");
  EXPECT_EQ(record.created_at, at(100));
  EXPECT_EQ(record.updated_at, at(200));
  EXPECT_EQ(record.pipeline_policy_state, PipelinePolicyState::Normal);
  EXPECT_TRUE(record.is_pending());
}

TEST(DataSourceMergeTest, MergingOntoADeletedRecordRevivesItAndKeepsItsMarks) {
  auto existing = record_of("kept-id", DataSourceType::ImportedFile);
  existing.pipeline_policy_state = PipelinePolicyState::Inherit;
  // The hash covers "abc" plus a newline, because the canonical body ends in one. The imported
  // "abc" therefore hashes the same and counts 4 characters.
  existing.last_processed_hash = shared::sha256_hex("abc\n").value();
  existing.last_processed_at = at(50);
  existing.last_checked_at = at(60);
  // An imported file has no url, so the merge has to clear this one and not carry it over.
  existing.url = "https://stale.test";
  existing.deleted_at = at(70);
  const auto record =
      merge_imported_file_data_source_record(existing, imported("abc", PipelinePolicy::MemoOnly), "notes/b.md").value();
  // The record's id wins over the note's own "note-id".
  EXPECT_EQ(record.source_id.as_str(), "kept-id");
  EXPECT_EQ(record.created_at, existing.created_at);
  EXPECT_EQ(record.last_processed_at, at(50));
  EXPECT_EQ(record.last_checked_at, at(60));
  EXPECT_FALSE(record.deleted_at.has_value());
  EXPECT_FALSE(record.url.has_value());
  EXPECT_EQ(record.pipeline_policy_state, PipelinePolicyState::MemoOnly);
  EXPECT_EQ(record.pipeline_policy, PipelinePolicy::MemoOnly);
  // Same body as last extracted: not pending (and MemoOnly never is).
  EXPECT_EQ(record.content_hash, *record.last_processed_hash);
  EXPECT_EQ(record.char_count, 4);
}

TEST(DataSourceMergeTest, ARecordOfAnotherTypeIsRefusedNamingItsId) {
  const auto journal = record_of("j", DataSourceType::JournalEntry);
  EXPECT_EQ(merge_imported_file_data_source_record(journal, imported("x"), "notes/a.md").error().message(),
            "data source 'j' is not an ImportedFile");
  const auto entry =
      StoredJournalEntry::try_new_with_policy_state(shared::SourceId::from_string("e"), "T", "b",
                                                    PipelinePolicyState::Inherit, PipelinePolicy::Normal, at(1), at(2))
          .value();
  EXPECT_EQ(merge_journal_entry_data_source_record(record_of("w", DataSourceType::WebSnapshot), entry, "notes/e.md")
                .error()
                .message(),
            "data source 'w' is not a JournalEntry");
  // A journal entry carries neither an original path nor a url, so the merge keeps what the record
  // had, unlike the imported file above.
  auto kept = record_of("k", DataSourceType::JournalEntry);
  kept.original_path = "/orig";
  kept.url = "https://kept.test";
  const auto merged = merge_journal_entry_data_source_record(kept, entry, "notes/e.md").value();
  EXPECT_EQ(merged.original_path, "/orig");
  EXPECT_EQ(merged.url, "https://kept.test");
  EXPECT_EQ(merged.pipeline_policy_state, PipelinePolicyState::Inherit);
}

TEST(DataSourceMergeTest, AWebSnapshotKeepsThePolicyOfItsRecordUnlessTheNoteMergeSetsOne) {
  const auto snapshot = StoredWebSnapshot::try_new(shared::SourceId::from_string("s"), "T", "b", PipelinePolicy::Normal,
                                                   "https://page.test", at(1), at(1), at(2))
                            .value();
  // The record says MemoOnly and the snapshot Normal, so the result shows which side won. The
  // original path also stays, while the url comes from the snapshot.
  auto existing = record_of("s", DataSourceType::WebSnapshot);
  existing.pipeline_policy_state = PipelinePolicyState::MemoOnly;
  existing.pipeline_policy = PipelinePolicy::MemoOnly;
  existing.original_path = "/kept";
  const auto merged = merge_web_snapshot_data_source_record(existing, snapshot, "notes/s.md").value();
  EXPECT_EQ(merged.pipeline_policy, PipelinePolicy::MemoOnly);
  EXPECT_EQ(merged.original_path, "/kept");
  EXPECT_EQ(merged.url, "https://page.test");
  // The note variant takes the policy as arguments, and these override the record.
  const auto chosen = merge_web_snapshot_note_data_source_record(existing, snapshot, "notes/s.md",
                                                                 PipelinePolicyState::Normal, PipelinePolicy::Normal)
                          .value();
  EXPECT_EQ(chosen.pipeline_policy, PipelinePolicy::Normal);
  // With no record to keep a policy from, the result is Normal.
  EXPECT_EQ(merge_web_snapshot_data_source_record(std::nullopt, snapshot, "notes/s.md").value().pipeline_policy_state,
            PipelinePolicyState::Normal);
}

}  // namespace
}  // namespace qv::ingest
