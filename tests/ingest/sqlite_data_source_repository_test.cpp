/*
 * Runs the SQLite data source repository, its folder policies and the note record store against
 * the database that the fixture supplies. Tests build records with record_of, save them, then read
 * them back and compare whole records, so a field dropped on the way in or out shows up. Where a
 * state cannot be reached through the repository, raw SQL writes it. The later tests go through a
 * note transaction instead: they hand a work function to the store, then look at the connection or
 * the rows it leaves behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "ingest/infrastructure/sqlite_note_record_store.hpp"
#include "ingest_test_support.hpp"

namespace qv::ingest {
namespace {

using test_support::at;
using test_support::record_of;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Every call to repo() builds a new repository over the same database_, so nothing held in a
// repository object carries over from one step to the next. What a test reads back has to come
// from the database.
class SqliteDataSourceRepositoryTest : public test_support::DatabaseFixture {
 protected:
  SqliteDataSourceRepository repo() const { return SqliteDataSourceRepository(*database_); }

  // ASSERT_TRUE returns from this helper only, not from the test that called it. After a failed
  // save the test is marked as failed but runs on, so later failures in the same test may only be
  // consequences.
  void save(const DataSourceRecord& record) {
    auto saved = repo().save(record);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }

  // Uses EXPECT because the ASSERT macros need a function that returns void. A failed listing
  // gives an empty vector, but the EXPECT has already failed the test, so an error cannot pass for
  // an expected empty list.
  std::vector<std::string> listed_ids(const NoteBackedDataSourceQuery& query) {
    auto items = repo().list_note_backed_summaries(query);
    EXPECT_TRUE(items.has_value()) << items.error().message();
    std::vector<std::string> ids;
    if (items) {
      for (const auto& item : *items) ids.push_back(item.source_id.as_str());
    }
    return ids;
  }
};

TEST_F(SqliteDataSourceRepositoryTest, SaveOverwritesEverythingButCreatedAtAndRevivesADeletedRow) {
  auto record = record_of("a", DataSourceType::JournalEntry);
  // The row starts out deleted so that the second save, which clears deleted_at, can show a save
  // bringing it back.
  record.deleted_at = at(1'650'000'000);
  save(record);
  EXPECT_EQ(repo().find_by_id(record.source_id).value(), record);

  // The copy keeps the same source_id, so saving it meets the stored row instead of adding one.
  auto changed = record;
  changed.source_type = DataSourceType::ImportedFile;
  changed.original_path = "/outside/a.md";
  changed.created_at = at(1'700'000'999);
  changed.deleted_at.reset();
  changed.last_processed_hash = "old";
  // A quarter of a second past the whole second: the comparison below fails if storage cuts
  // timestamps to seconds.
  changed.last_processed_at = shared::Timestamp::from_unix_nanos(1'700'000'000'250'000'000);
  changed.is_directory = true;
  save(changed);
  // The first value() unwraps the result of the query, the second the optional row; an unknown id
  // would be a successful result holding no row.
  auto found = repo().find_by_id(record.source_id).value().value();
  EXPECT_EQ(found.created_at, record.created_at);
  // created_at is the one field meant to differ. Once it is levelled, a single comparison covers
  // all the others, including any added to the record later.
  found.created_at = changed.created_at;
  EXPECT_EQ(found, changed);
  EXPECT_TRUE(found.is_live());
}

// Each edit lands as save_edit would land it: what the edit changed, over
// whatever another writer stored since the read.
TEST_F(SqliteDataSourceRepositoryTest, SaveEditsWriteWhatEachEditChangedOverTheCurrentRow) {
  auto checked = record_of("checked", DataSourceType::WatchedFile);
  checked.original_path = "/outside/checked.md";
  auto everything = record_of("everything", DataSourceType::JournalEntry);
  auto untouched = record_of("untouched", DataSourceType::JournalEntry);
  for (const auto& record : {checked, everything, untouched}) save(record);
  // These two marks play the other writer. They reach the table after checked and untouched were
  // built, so the copies used as the read side of the edits below are already out of date.
  ASSERT_TRUE(repo().mark_processed(checked.source_id, "extracted", at(1'750'000'000)).has_value());
  ASSERT_TRUE(repo().mark_deleted_by_id(untouched.source_id, at(1'760'000'000)).has_value());

  // Each edit pairs the record as it was read with the record as edited. The difference between
  // the two is what counts as changed, so a field that is equal in both must not overwrite a newer
  // stored value.
  std::vector<DataSourceEdit> edits;
  // The check time moves; the processing marks stored since the read stay.
  edits.push_back({checked, checked});
  edits.back().edited.last_checked_at = at(1'800'000'000);
  // Every field the upsert writes; created_at stays as stored.
  edits.push_back({everything, everything});
  // The reference points into the vector and may dangle after the next push_back, so all the
  // changes to this edit are made before another one is added.
  auto& all = edits.back().edited;
  all.source_type = DataSourceType::ImportedFile;
  all.pipeline_policy_state = PipelinePolicyState::MemoOnly;
  all.pipeline_policy = PipelinePolicy::MemoOnly;
  all.content_hash = "new";
  all.last_processed_hash = "old";
  all.last_processed_at = shared::Timestamp::from_unix_nanos(1'700'000'000'250'000'000);
  // Clearing a field is a change too: file_path and title must end up null, not keep their stored
  // values because the edit has nothing to put there.
  all.file_path.reset();
  all.original_path = "/outside/everything.md";
  all.url = "https://example.org/";
  all.title.reset();
  all.char_count = 42;
  all.last_checked_at = at(1'800'000'001);
  all.is_directory = true;
  all.created_at = at(1'700'000'999);
  all.updated_at = at(1'800'000'002);
  all.deleted_at = at(1'800'000'003);
  // No change: the deletion stored since the read stays.
  edits.push_back({untouched, untouched});
  // No row: the edit stands as it is, changed or not.
  for (const std::string id : {"gone", "new"}) {
    // Neither id has been saved. "gone" has equal read and edited sides, "new" differs in its
    // title, and both are expected to be stored as complete rows.
    auto missing = record_of(id, DataSourceType::JournalEntry);
    edits.push_back({missing, missing});
    if (id == "new") edits.back().edited.title = "a new title";
  }

  // The expectations are worked out before save_edits runs, because they depend on the rows as
  // they stand now, with the marks of the other writer in them.
  std::vector<DataSourceRecord> expected;
  for (const auto& edit : edits) {
    const auto current = repo().find_by_id(edit.edited.source_id).value();
    auto landed = rebase_data_source_edit(edit.read, edit.edited, current);
    // The upsert leaves a stored created_at alone, so the expectation takes it from the current
    // row. For "gone" and "new" there is no current row and the created_at of the edit stands.
    if (current) landed.created_at = current->created_at;
    expected.push_back(landed);
  }
  ASSERT_TRUE(repo().save_edits(edits).has_value());
  for (const auto& record : expected) EXPECT_EQ(repo().find_by_id(record.source_id).value(), record);
  // Checked against literals as well, since the expectations above came from
  // rebase_data_source_edit: a mistake there could make the loop agree with a lost mark.
  EXPECT_EQ(repo().find_by_id(checked.source_id).value()->last_processed_hash, "extracted");
  EXPECT_EQ(repo().find_by_id(untouched.source_id).value()->deleted_at, at(1'760'000'000));
}

TEST_F(SqliteDataSourceRepositoryTest, SaveEditsWriteAllOrNone) {
  auto first = record_of("first", DataSourceType::WatchedFile);
  first.original_path = "/outside/first.md";
  auto second = record_of("second", DataSourceType::WatchedFile);
  second.original_path = "/outside/second.md";
  save(first);
  save(second);
  // Order matters here. The harmless edit comes first, so it may already be written when the
  // second one fails, and only a rollback of the whole batch can restore it.
  std::vector<DataSourceEdit> edits{{first, first}, {second, second}};
  edits[0].edited.last_checked_at = at(1'800'000'000);
  // The second takes the first's watched path, which the unique index refuses.
  edits[1].edited.original_path = first.original_path;
  const auto failed = repo().save_edits(edits);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), StartsWith("failed to save data source record: "));
  // The new check time was valid by itself, yet the first row must read exactly as it did before
  // the batch.
  EXPECT_EQ(repo().find_by_id(first.source_id).value(), first);
  EXPECT_EQ(repo().find_by_id(second.source_id).value(), second);
}

// A deleted row is only marked, so it still holds its url or path in the unique indexes. A caller
// that wants to reuse an address has to find that row first, through a lookup that includes
// deleted rows, and save under its id.
TEST_F(SqliteDataSourceRepositoryTest, UniqueAddressesCountDeletedRowsWhichTheInclusiveLookupsSee) {
  auto snapshot = record_of("s1", DataSourceType::WebSnapshot);
  snapshot.url = "https://example.test/page";
  snapshot.deleted_at = at(1'700'000'100);
  save(snapshot);
  auto other = record_of("s2", DataSourceType::WebSnapshot);
  other.url = snapshot.url;
  // The id is different, so this is an insert and not an update of s1. It clashes on the url
  // alone, with a row that is already deleted.
  auto failed = repo().save(other);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), StartsWith("failed to save data source record: "));
  EXPECT_THAT(failed.error().message(), HasSubstr("UNIQUE"));
  // The lookup by url returns the deleted row, which tells a caller who owns the address.
  EXPECT_EQ(repo().find_by_url(DataSourceType::WebSnapshot, *snapshot.url).value()->source_id, snapshot.source_id);

  auto imported = record_of("i1", DataSourceType::ImportedFile);
  imported.original_path = "/x/a.md";
  imported.deleted_at = at(1'700'000'100);
  save(imported);
  // The plain lookup by path skips deleted rows; only the variant named for it finds i1.
  EXPECT_FALSE(repo().find_by_original_path(DataSourceType::ImportedFile, "/x/a.md").value().has_value());
  EXPECT_EQ(repo().find_by_original_path_including_deleted(DataSourceType::ImportedFile, "/x/a.md").value()->source_id,
            imported.source_id);
  // The type is part of the key: the same path under WatchedFile finds nothing, even with deleted
  // rows included.
  EXPECT_FALSE(
      repo().find_by_original_path_including_deleted(DataSourceType::WatchedFile, "/x/a.md").value().has_value());
}

// SQLite uses a partial index only when the WHERE clause of the query implies the condition of the
// index. These checks pin query shapes for which the planner does so; a small rewording could turn
// the lookup into a table scan without changing its answers.
TEST_F(SqliteDataSourceRepositoryTest, TypeAndPathLookupsUseThePartialUniqueIndexes) {
  auto connection = database_->connection().value();
  const auto plan = [&](std::string_view sql) {
    auto statement = connection->prepare(std::string("EXPLAIN QUERY PLAN ") + std::string(sql)).value();
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail, which names the index in use. The
    // rows are joined so that a plan with several steps can be searched as one text.
    std::string text;
    while (statement.step().value()) text += statement.column_text(3) + "\n";
    return text;
  };
  // The type is written into the SQL as a literal, because the planner cannot in general tell that
  // a bound value satisfies an index condition. ?1 is only tested for null and takes no part in
  // choosing the type.
  EXPECT_THAT(plan("SELECT source_id FROM data_sources WHERE source_type = 'ImportedFile' AND ?1 IS NOT NULL AND "
                   "original_path = ?2"),
              HasSubstr("idx_data_sources_original_path"));
  EXPECT_THAT(plan("SELECT source_id FROM data_sources WHERE file_path = ?1 AND deleted_at IS NULL"),
              HasSubstr("idx_data_sources_file_path"));
}

TEST_F(SqliteDataSourceRepositoryTest, DeletionAndProcessingMarks) {
  const auto unknown = shared::SourceId::from_string("nobody");
  // Deleting an unknown id succeeds and does nothing, while marking it processed is an error: the
  // goal of a deletion is already met, but a processing mark would be lost.
  EXPECT_TRUE(repo().mark_deleted_by_id(unknown, at(1)).has_value());
  auto missing = repo().mark_processed(unknown, "h", at(1));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "data source 'nobody' was not found while marking processed");

  auto record = record_of("a", DataSourceType::JournalEntry);
  save(record);
  ASSERT_TRUE(repo().mark_deleted_by_id(record.source_id, at(1'800'000'000)).has_value());
  // The row is already deleted when this mark arrives, and the mark is still stored. It must
  // neither revive the row nor move updated_at, which stays at 1'800'000'000 from the deletion
  // although the mark carries 1'900'000'000.
  ASSERT_TRUE(repo().mark_processed(record.source_id, record.content_hash, at(1'900'000'000)).has_value());
  const auto found = repo().find_by_id(record.source_id).value().value();
  EXPECT_EQ(found.deleted_at, at(1'800'000'000));
  EXPECT_EQ(found.updated_at, at(1'800'000'000));
  EXPECT_EQ(found.last_processed_hash, record.content_hash);
  EXPECT_EQ(found.last_processed_at, at(1'900'000'000));
  // The record still has its file_path, but the lookup by path answers for live rows only.
  EXPECT_FALSE(repo().find_by_file_path(*record.file_path).value().has_value());
}

// Each record left out fails one condition: memo by its policy, done because its processed hash
// equals its content hash, deleted by its mark. All three carry time 10, so if one slipped through
// it would come first in the list.
TEST_F(SqliteDataSourceRepositoryTest, UnprocessedAreLiveNormalAndChangedOldestFirst) {
  auto memo = record_of("memo", DataSourceType::JournalEntry, 10);
  memo.pipeline_policy = PipelinePolicy::MemoOnly;
  auto done = record_of("done", DataSourceType::JournalEntry, 10);
  done.last_processed_hash = done.content_hash;
  auto changed = record_of("changed", DataSourceType::JournalEntry, 30);
  changed.last_processed_hash = "before";
  auto deleted = record_of("deleted", DataSourceType::JournalEntry, 10);
  deleted.deleted_at = at(40);
  // b is saved before a, both with time 20, so the expected order a, b shows that equal times are
  // settled by id and not by insertion.
  for (const auto& r : {memo, done, changed, deleted, record_of("b", DataSourceType::WatchedFile, 20),
                        record_of("a", DataSourceType::ConversationLog, 20)}) {
    save(r);
  }
  auto pending = repo().find_unprocessed().value();
  std::vector<std::string> ids;
  for (const auto& r : pending) ids.push_back(r.source_id.as_str());
  EXPECT_THAT(ids, ElementsAre("a", "b", "changed"));
  // memo, done and changed are the live journal entries. The note-backed list also has three
  // because neither the watched file nor the conversation log counts as a note there.
  EXPECT_THAT(repo().list_by_type(DataSourceType::JournalEntry).value(), ::testing::SizeIs(3));
  EXPECT_THAT(repo().list_note_backed().value(), ::testing::SizeIs(3));
}

TEST_F(SqliteDataSourceRepositoryTest, AStoredTextThatDoesNotParseFailsEveryListThatMeetsIt) {
  save(record_of("bad", DataSourceType::JournalEntry));
  // Written by raw SQL because save takes an enum and could not produce the trailing space.
  exec("UPDATE data_sources SET source_type = 'JournalEntry ' WHERE source_id = 'bad'");
  auto listed = repo().list_by_type(DataSourceType::JournalEntry);
  ASSERT_TRUE(listed.has_value());  // the row no longer has that type
  auto pending = repo().find_unprocessed();
  // One unreadable row fails the whole list. It is not skipped, so a damaged source cannot
  // silently drop out of processing.
  ASSERT_FALSE(pending.has_value());
  EXPECT_THAT(pending.error().message(), StartsWith("failed to decode unprocessed data source row: "));
  EXPECT_THAT(pending.error().message(), EndsWith("unknown data source type 'JournalEntry '"));
  auto one = repo().find_by_id(shared::SourceId::from_string("bad"));
  ASSERT_FALSE(one.has_value());
  EXPECT_THAT(one.error().message(), StartsWith("failed to query data source by id: "));
  // The type is put right again in the same statement, so the timestamp is the only thing left
  // that can fail to decode.
  exec("UPDATE data_sources SET source_type = 'JournalEntry', updated_at = 'yesterday' WHERE source_id = 'bad'");
  auto listing = repo().list_note_backed_summaries({});
  ASSERT_FALSE(listing.has_value());
  EXPECT_THAT(listing.error().message(), StartsWith("failed to decode note-backed data source summary row: "));
  EXPECT_THAT(listing.error().message(), HasSubstr("failed to parse sqlite timestamp 'yesterday'"));
}

// The nearest policy is found by stepping up whole path segments. For notes/a/b/ there is no
// policy at notes/a/b, so notes/a answers with MemoOnly; for notes/ab the next step is notes,
// which gives Normal, although the text starts with notes/a.
TEST_F(SqliteDataSourceRepositoryTest, NearestFolderPolicyComparesWholeSegments) {
  ASSERT_TRUE(repo().save(NoteFolderPolicyRecord{"notes", PipelinePolicy::Normal, at(1)}).has_value());
  ASSERT_TRUE(repo().save(NoteFolderPolicyRecord{"notes/a", PipelinePolicy::MemoOnly, at(1)}).has_value());
  // Stored with a trailing slash, and kept that way. The looked-up path is tidied but the stored
  // one is not, so this policy does not match notes/x, which falls through to notes and gets
  // Normal.
  ASSERT_TRUE(repo().save(NoteFolderPolicyRecord{"notes/x/", PipelinePolicy::MemoOnly, at(1)}).has_value());
  const std::vector<std::pair<std::string, std::optional<PipelinePolicy>>> cases = {
      {"notes/a/b/", PipelinePolicy::MemoOnly},
      {"notes/ab", PipelinePolicy::Normal},
      {"  notes/a  ", PipelinePolicy::MemoOnly},
      {"notes//a", PipelinePolicy::MemoOnly},
      {"notes/x", PipelinePolicy::Normal},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"wiki/a", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(repo().find_nearest_policy(path).value(), expected) << path;
  }
  // Saving an existing path replaces its policy and time instead of adding a second row.
  ASSERT_TRUE(repo().save(NoteFolderPolicyRecord{"notes/a", PipelinePolicy::Normal, at(2)}).has_value());
  // Removing notes leaves the policies below it in place, and removing a folder that has none
  // succeeds. Two rows remain: notes/a and notes/x/.
  ASSERT_TRUE(repo().remove("notes").has_value());
  ASSERT_TRUE(repo().remove("notes/none").has_value());
  const auto all = repo().list_all().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (NoteFolderPolicyRecord{"notes/a", PipelinePolicy::Normal, at(2)}));
}

// This and the next three helpers set one field of the query and leave the others at their
// defaults, so a listing that uses one of them shows the effect of that filter alone.
NoteBackedDataSourceQuery in_folder(std::string folder) {
  NoteBackedDataSourceQuery query;
  query.folder_path = std::move(folder);
  return query;
}
NoteBackedDataSourceQuery matching(std::string text) {
  NoteBackedDataSourceQuery query;
  query.query = std::move(text);
  return query;
}
NoteBackedDataSourceQuery at_most(std::size_t limit) {
  NoteBackedDataSourceQuery query;
  query.limit = limit;
  return query;
}
NoteBackedDataSourceQuery of_type(NoteBackedTypeFilter filter) {
  NoteBackedDataSourceQuery query;
  query.filter_type = filter;
  return query;
}

TEST_F(SqliteDataSourceRepositoryTest, ListingFiltersByExactFolderAndUnicodeCaseFoldedText) {
  // The path and title are chosen per note because both take part in the filters below; updated
  // decides the position in the listing.
  const auto note = [&](std::string id, std::string path, std::string title, std::int64_t updated) {
    auto r = record_of(id, DataSourceType::JournalEntry, updated);
    r.file_path = std::move(path);
    r.title = std::move(title);
    save(r);
  };
  note("n1", "notes/a_b/one.md", "Plain", 10);
  note("n2", "notes/axb/two.md", "Plain", 20);
  note("n3", "notes/projects/three.md", "ÄRGER über Straße", 30);
  note("n4", "notes/Projects/four.md", "100% sure", 40);
  note("n5", "notes/Projects/sub/five.md", "Ελληνικά", 40);
  // The newest record at this point, so it would head the list if watched files were not left out.
  auto watched = record_of("w", DataSourceType::WatchedFile, 50);
  save(watched);

  // Newest first. n4 and n5 share time 40 and fall back to id order.
  EXPECT_THAT(listed_ids({}), ElementsAre("n4", "n5", "n3", "n2", "n1"));
  // The underscore is an ordinary character here. Taken as a LIKE wildcard, a_b would also match
  // axb and bring in n2.
  EXPECT_THAT(listed_ids(in_folder("notes/a_b")), ElementsAre("n1"));
  // Folders below the named one are included, hence n5 from notes/Projects/sub. Case counts for
  // folders, unlike for text: notes/projects is a different folder.
  EXPECT_THAT(listed_ids(in_folder("notes/Projects")), ElementsAre("n4", "n5"));
  EXPECT_THAT(listed_ids(in_folder("notes/projects")), ElementsAre("n3"));
  // Full Unicode case folding turns ß into ss, so STRASSE finds Straße. Folding ASCII letters
  // alone would miss this one and the Greek title below.
  EXPECT_THAT(listed_ids(matching("ärger ÜBER STRASSE")), ElementsAre("n3"));
  EXPECT_THAT(listed_ids(matching("ελληνικά")), ElementsAre("n5"));
  // The percent sign is literal as well; as a wildcard this text would match any note with a 0 in
  // it.
  EXPECT_THAT(listed_ids(matching("0%")), ElementsAre("n4"));
  // The title of n1 is "Plain", so the match comes from its path: the text filter looks beyond
  // titles.
  EXPECT_THAT(listed_ids(matching("a_b")), ElementsAre("n1"));
  // Neither the title nor the path of n2 contains this text, so the match comes from another
  // field, such as the id.
  EXPECT_THAT(listed_ids(matching("N2")), ElementsAre("n2"));
  // A limit of zero means no rows. It is not the same as an unset limit, which lists everything.
  EXPECT_THAT(listed_ids(at_most(0)), ElementsAre());
  EXPECT_THAT(listed_ids(of_type(NoteBackedTypeFilter::WebSnapshot)), ElementsAre());
  EXPECT_THAT(listed_ids(at_most(2)), ElementsAre("n4", "n5"));

  // Below the notes root: every note there, in the listing's order and cut by
  // its limit; a path that only starts like it is not below it.
  note("n6", "notes-old/six.md", "Plain", 60);
  NoteBackedDataSourceQuery root = in_folder("notes");
  EXPECT_THAT(listed_ids(root), ElementsAre("n4", "n5", "n3", "n2", "n1"));
  root.limit = 2;
  EXPECT_THAT(listed_ids(root), ElementsAre("n4", "n5"));
  root.limit.reset();
  // With folder_only set, only notes lying directly in the folder count. Each note below notes
  // sits in a subfolder, so nothing is left.
  root.folder_only = true;
  EXPECT_THAT(listed_ids(root), ElementsAre());

  // The largest size_t does not fit a signed 64-bit integer. Converted blindly it would become -1,
  // which SQLite reads as no limit at all, so it has to be refused as a validation error.
  auto overflow = repo().list_note_backed_summaries(at_most(std::numeric_limits<std::size_t>::max()));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_TRUE(overflow.error().is_validation());
  EXPECT_EQ(overflow.error().message(), "note list limit overflowed i64");
}

TEST_F(SqliteDataSourceRepositoryTest, SummariesByIdsSkipDeletedAndFallBackToTheOriginalPath) {
  auto watched = record_of("w", DataSourceType::WatchedFile);
  watched.original_path = "/outside/dir";
  save(watched);
  auto top = record_of("t", DataSourceType::JournalEntry);
  top.file_path = "/root.md";
  save(top);
  save(record_of("n", DataSourceType::JournalEntry));
  auto gone = record_of("gone", DataSourceType::JournalEntry);
  gone.deleted_at = at(5);
  save(gone);
  std::vector<shared::SourceId> ids;
  // n is asked for twice but comes back once; gone is deleted and unknown was never stored, and
  // both are left out without an error. The matcher ignores order, so callers should not count on
  // getting the order of their ids.
  for (const char* id : {"w", "t", "n", "n", "gone", "unknown"}) ids.push_back(shared::SourceId::from_string(id));
  // The folder comes from file_path alone. w shows its original path but has no folder, although
  // /outside/dir has a parent; /root.md has nothing before its last slash and so no folder either.
  EXPECT_THAT(repo().find_summaries_by_ids(ids).value(),
              UnorderedElementsAre(DataSourceSummary{shared::SourceId::from_string("w"), DataSourceType::WatchedFile,
                                                     "title w", "/outside/dir", std::nullopt},
                                   DataSourceSummary{shared::SourceId::from_string("t"), DataSourceType::JournalEntry,
                                                     "title t", "/root.md", std::nullopt},
                                   DataSourceSummary{shared::SourceId::from_string("n"), DataSourceType::JournalEntry,
                                                     "title n", "notes/n.md", "notes"}));
  EXPECT_TRUE(repo().find_summaries_by_ids({}).value().empty());
}

// The note-record transaction enlarges its connection's page cache for itself
// only: whether the work commits by itself, leaves the commit to the store or
// fails, the pooled connection goes back with the cache it had.
TEST_F(SqliteDataSourceRepositoryTest, ANoteTransactionGivesItsConnectionBackWithThePageCacheItHad) {
  // The connection and the statement live only inside the lambda, so the connection is released
  // before the next transaction starts and this reading does not hold on to it.
  const auto cache_size = [&] {
    auto connection = database_->connection().value();
    auto statement = connection->prepare("PRAGMA cache_size").value();
    EXPECT_TRUE(statement.step().value());
    return statement.column_int64(0);
  };
  const std::int64_t before = cache_size();
  const SqliteNoteRecordStore store(*database_);
  const std::vector<std::pair<std::string, std::function<shared::Result<void>(NoteRecordWriter&)>>> works = {
      {"commits by itself", [](NoteRecordWriter& writer) { return writer.commit(); }},
      {"leaves the commit", [](NoteRecordWriter&) -> shared::Result<void> { return {}; }},
      {"fails",
       [](NoteRecordWriter&) -> shared::Result<void> {
         return std::unexpected(shared::DomainError::infrastructure("stopped"));
       }},
  };
  // The cache is read after each piece of work, not once at the end, so a size left behind is
  // reported under the name of the work that left it.
  for (const auto& [name, work] : works) {
    EXPECT_EQ(store.with_transaction(work).has_value(), name != "fails") << name;
    EXPECT_EQ(cache_size(), before) << name;
  }
}

// The refresh's updates in table order, some next to each other with the same
// change: only the rows given a policy change, each as one update would have
// changed it. Between them lie rows the listing left out (a watched file, a
// deleted note), an explicit note, and an inheriting one that keeps its policy
// though it holds the policy the others leave.
TEST_F(SqliteDataSourceRepositoryTest, InheritedPolicyUpdatesChangeOnlyTheRowsGivenAChange) {
  // change is what the update is told to do with the row, with no value meaning leave it alone;
  // expected is the policy the row must hold afterwards.
  struct Row {
    const char* id;
    DataSourceType type;
    PipelinePolicyState state;
    PipelinePolicy policy;
    bool deleted;
    std::optional<PipelinePolicy> change;
    PipelinePolicy expected;
  };
  const PipelinePolicy normal = PipelinePolicy::Normal;
  const PipelinePolicy memo = PipelinePolicy::MemoOnly;
  // The order is what is being tested. a1 and a2 are neighbours with the same change, while m10
  // sits between a9 and a11 with the opposite one: were a9 to a11 treated as one stretch, m10
  // would end as MemoOnly instead of Normal.
  const std::vector<Row> rows = {
      {"a1", DataSourceType::JournalEntry, PipelinePolicyState::Inherit, normal, false, memo, memo},
      {"a2", DataSourceType::JournalEntry, PipelinePolicyState::Inherit, normal, false, memo, memo},
      {"b3", DataSourceType::JournalEntry, PipelinePolicyState::Inherit, normal, false, std::nullopt, normal},
      {"a4", DataSourceType::ImportedFile, PipelinePolicyState::Inherit, normal, false, memo, memo},
      {"e5", DataSourceType::JournalEntry, PipelinePolicyState::Normal, normal, false, std::nullopt, normal},
      {"w6", DataSourceType::WatchedFile, PipelinePolicyState::Inherit, normal, false, std::nullopt, normal},
      {"d7", DataSourceType::JournalEntry, PipelinePolicyState::Inherit, normal, true, std::nullopt, normal},
      {"c8", DataSourceType::WebSnapshot, PipelinePolicyState::Inherit, memo, false, std::nullopt, memo},
      {"a9", DataSourceType::JournalEntry, PipelinePolicyState::Inherit, normal, false, memo, memo},
      {"m10", DataSourceType::JournalEntry, PipelinePolicyState::Inherit, memo, false, normal, normal},
      {"a11", DataSourceType::JournalEntry, PipelinePolicyState::Inherit, normal, false, memo, memo},
  };
  for (const auto& row : rows) {
    auto record = record_of(row.id, row.type);
    if (row.type == DataSourceType::ImportedFile) record.original_path = std::string("/in/") + row.id + ".md";
    if (row.type == DataSourceType::WebSnapshot) record.url = std::string("https://example.org/") + row.id;
    record.pipeline_policy_state = row.state;
    record.pipeline_policy = row.policy;
    ASSERT_TRUE(repo().save(record).has_value()) << row.id;
    // Deleting also moves updated_at to 1'700'000'100, which the final check expects for this row.
    if (row.deleted) ASSERT_TRUE(repo().mark_deleted_by_id(record.source_id, at(1'700'000'100)).has_value());
  }

  const SqliteNoteRecordStore store(*database_);
  ASSERT_TRUE(store
                  .with_transaction([&](NoteRecordWriter& writer) -> shared::Result<void> {
                    const auto listed = QV_TRY(writer.list_note_policies());
                    // Changes are matched to listed by position, and start without a value, so a
                    // row that gets no entry stays as it is.
                    std::vector<std::optional<PipelinePolicy>> changes(listed.size());
                    for (std::size_t index = 0; index < listed.size(); ++index) {
                      // Matched by id because the positions differ: the listing leaves out w6 and
                      // d7, so c8 stands earlier in it than in rows.
                      for (const auto& row : rows) {
                        if (listed[index].source_id.as_str() == row.id) changes[index] = row.change;
                      }
                    }
                    // The work returns without committing and leaves that to the store. The reads
                    // below go through the repository and see the result only because it did.
                    return writer.update_inherited_policies(listed, changes);
                  })
                  .has_value());

  for (const auto& row : rows) {
    const auto stored = repo().find_by_id(shared::SourceId::from_string(row.id)).value();
    ASSERT_TRUE(stored.has_value()) << row.id;
    EXPECT_EQ(stored->pipeline_policy, row.expected) << row.id;
    EXPECT_EQ(stored->pipeline_policy_state, row.state) << row.id;
    // An inherited policy change does not count as an edit of the note: updated_at keeps the value
    // from the save, or from the deletion.
    EXPECT_EQ(stored->updated_at, row.deleted ? at(1'700'000'100) : at(1'700'000'000)) << row.id;
  }
}

}  // namespace
}  // namespace qv::ingest
