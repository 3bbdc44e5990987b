/*
 * Checks the building blocks of startup reconciliation one at a time: reading typed frontmatter,
 * turning note and wiki files into records, matching an imported note to a stored record,
 * resolving inherited policies, merging and classifying changes. The parsing tests write real
 * files into the fixture's workspace and read them back through the functions under test, while
 * the merge and classification tests run on records in memory. Expected errors are compared as
 * displayed text, so rewording a message breaks these tests. The record builders at the top give
 * fixed values, so two records differ only where a test changes them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "reconciliation_workspace.hpp"

namespace qv::sync {
namespace {

namespace fs = std::filesystem;
using ingest::DataSourceRecord;
using ingest::DataSourceType;
using ingest::PipelinePolicy;
using ingest::PipelinePolicyState;
using knowledge::ConceptLevel;
using knowledge::ConceptMetadataRecord;

shared::Timestamp at(const char* text) {
  return shared::Timestamp::parse_rfc3339(text).value();
}
shared::SourceId sid(const char* text) {
  return shared::SourceId::from_string(text);
}

// Success becomes "ok", which no expected error text equals, so a call that wrongly succeeds fails
// the comparison and shows up by name in the output.
template <class T>
std::string error_of(const shared::Result<T>& result) {
  return result ? std::string("ok") : result.error().display();
}

// Fields not set here, such as the policy state, original path and deletion time, keep the
// defaults of DataSourceRecord. Tests that depend on them set them afterwards.
DataSourceRecord note_record(const char* id, std::optional<std::string> file_path) {
  DataSourceRecord record;
  record.source_id = sid(id);
  record.source_type = DataSourceType::JournalEntry;
  record.content_hash = "hash";
  record.file_path = std::move(file_path);
  record.title = "Title";
  record.char_count = 4;
  record.created_at = at("2025-03-01T08:00:00Z");
  record.updated_at = at("2025-03-01T09:00:00Z");
  return record;
}

// The id has to be a valid slug, since the result of try_new is unwrapped without a check.
ConceptMetadataRecord concept_record(const char* id, ConceptLevel level = ConceptLevel::Idea) {
  return ConceptMetadataRecord{shared::ConceptId::try_new(id).value(),
                               "Name",
                               level,
                               std::nullopt,
                               {"a", "b"},
                               "medium",
                               false,
                               at("2025-03-01T08:00:00Z"),
                               at("2025-03-01T09:00:00Z"),
                               std::nullopt};
}

class ReconciliationParsingTest : public test_support::ReconciliationWorkspaceTest {
 protected:
  void write(const std::string& relative, std::string_view text) { test::write_file(root() / relative, text); }
  shared::Result<ParsedNoteSource> parse(std::string_view relative) const {
    return parse_note_source(layout_, codec_, journal_, imported_, snapshots_, relative);
  }
  // Title, text, policy and update time are fixed, so comparing two of these notes comes down to
  // id, original path and creation time.
  ingest::StoredImportedFile imported_note(const char* id, const char* original_path, const char* created_at) {
    return ingest::StoredImportedFile::try_new(sid(id), "report.pdf", "Imported text.\n", PipelinePolicy::Normal,
                                               original_path, at(created_at), at("2025-03-02T09:00:00Z"))
        .value();
  }
};

TEST_F(ReconciliationParsingTest, FrontmatterReadersReportTheKeyAndTheKindOfProblem) {
  // One key for each shape the readers must tell apart: an empty but present string, an explicit
  // null, a number, and sequences that are empty, all strings or mixed.
  const workspace::MarkdownDocument document =
      codec_.parse("---\ntext: ''\nnothing: null\nnumber: 5\nempty: []\nwords: [a, 'b c']\nmixed: [a, 1]\n---\nBody\n")
          .value();
  const workspace::Frontmatter& fm = document.frontmatter;
  struct Case {
    std::function<std::string()> read;
    std::string expected;
  };
  // Brackets around each item keep the boundaries visible: "[a][b c]" is two items, the second
  // containing a space. An empty sequence gives an empty string.
  const auto seq = [&](const char* key) {
    auto items = required_frontmatter_string_sequence(fm, key);
    if (!items) return items.error().display();
    std::string joined;
    for (const auto& item : *items) joined += "[" + item + "]";
    return joined;
  };
  // The "=" prefix separates a value that was read from an error text, so an empty string that is
  // present reads as "=".
  const auto required = [&](const char* key) {
    auto text = required_frontmatter_string(fm, key);
    return text ? "=" + *text : text.error().display();
  };
  // Missing and null both come back as an empty optional and print "none"; a value of the wrong
  // type is still an error.
  const auto optional = [&](const char* key) {
    auto text = optional_frontmatter_string(fm, key);
    if (!text) return text.error().display();
    return text->has_value() ? "=" + **text : std::string("none");
  };
  // A null value is treated differently by the two string readers: the required one refuses it as
  // not a string, the optional one accepts it as absent.
  const std::vector<Case> cases = {
      {[&] { return required("text"); }, "="},
      {[&] { return required("missing"); }, "validation error: frontmatter key 'missing' is required"},
      {[&] { return required("nothing"); }, "validation error: frontmatter key 'nothing' must be a string"},
      {[&] { return required("number"); }, "validation error: frontmatter key 'number' must be a string"},
      {[&] { return optional("missing"); }, "none"},
      {[&] { return optional("nothing"); }, "none"},
      {[&] { return optional("text"); }, "="},
      {[&] { return optional("number"); }, "validation error: frontmatter key 'number' must be a string or null"},
      {[&] { return seq("empty"); }, ""},
      {[&] { return seq("words"); }, "[a][b c]"},
      {[&] { return seq("text"); }, "validation error: frontmatter key 'text' must be a sequence"},
      {[&] { return seq("missing"); }, "validation error: frontmatter key 'missing' is required"},
      {[&] { return seq("mixed"); }, "validation error: frontmatter key 'mixed' must contain only strings"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].read(), cases[i].expected) << "case " << i;
}

TEST_F(ReconciliationParsingTest, NoteFilesAreReadByTheKindTheirTypeNames) {
  // All three notes share the id n1. That causes no conflict, because parse looks at one file at a
  // time and does not compare ids between files.
  const std::string tail = "id: n1\ntitle: T\ncreated_at: 2025-03-01T08:00:00Z\nupdated_at: 2025-03-01T09:00:00Z\n";
  write("notes/journal.md", "---\ntype: journal_entry\npipeline_policy: inherit\n" + tail + "---\nBody\n");
  write("notes/imported.md",
        "---\ntype: imported_file\npipeline_policy: normal\noriginal_path: /x/r.pdf\n" + tail + "---\nBody\n");
  write("notes/web.md",
        "---\ntype: web_snapshot\npipeline_policy: normal\nurl: https://e.org/\n"
        "fetched_at: 2025-03-01T07:00:00Z\n" +
            tail + "---\nBody\n");
  EXPECT_EQ(parse("notes/journal.md").value().source_type(), DataSourceType::JournalEntry);
  EXPECT_EQ(parse("notes/imported.md").value().source_type(), DataSourceType::ImportedFile);
  const ParsedNoteSource web = parse("notes/web.md").value();
  EXPECT_EQ(web.source_type(), DataSourceType::WebSnapshot);
  EXPECT_EQ(web.source_id(), sid("n1"));

  // The type is matched exactly, so 'Journal_Entry' is unsupported although 'journal_entry' is
  // accepted. A null type is reported as a wrong type, not as a missing key.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"---\ntitle: T\n---\nBody\n", "validation error: frontmatter key 'type' is required"},
      {"---\ntype: null\n---\nBody\n", "validation error: frontmatter key 'type' must be a string"},
      {"---\ntype: 3\n---\nBody\n", "validation error: frontmatter key 'type' must be a string"},
      {"---\ntype: Journal_Entry\n---\nBody\n",
       "validation error: unsupported note frontmatter type 'Journal_Entry' in notes/bad.md"},
      // The kind's own repository validates the note and keeps its own words.
      {"---\ntype: journal_entry\ntitle: T\n---\nBody\n", "validation error: frontmatter key 'id' is required"},
  };
  // Every text overwrites the same file, which is why the unsupported type message can name
  // notes/bad.md as a fixed string.
  for (const auto& [text, expected] : refused) {
    write("notes/bad.md", text);
    EXPECT_EQ(error_of(parse("notes/bad.md")), expected) << text;
  }
  const std::string missing = error_of(parse("notes/absent.md"));
  // The message carries the absolute path, plus the system's own error text and code, so this
  // expectation is tied to platforms where a missing file is error 2 with that wording.
  EXPECT_EQ(missing, fmt::format("infrastructure error: failed to read markdown {} during startup reconciliation: "
                                 "No such file or directory (os error 2)",
                                 (root() / "notes/absent.md").string()));
}

TEST_F(ReconciliationParsingTest, AnImportedNoteTakesOverTheIdentityOfTheRecordItBelongsTo) {
  // A softly deleted row of the same original path gives its id and creation time.
  DataSourceRecord deleted = note_record("old-id", "notes/r.md");
  deleted.source_type = DataSourceType::ImportedFile;
  deleted.original_path = "/x/r.pdf";
  deleted.deleted_at = at("2025-03-05T00:00:00Z");
  ASSERT_TRUE(data_sources_->save(deleted));
  // The note has a new id and a later creation time than the deleted row; the shared original path
  // /x/r.pdf is the only link between them.
  const ParsedNoteSource fresh(imported_note("new-id", "/x/r.pdf", "2025-03-04T00:00:00Z"));
  // The id map is empty, so the match can only come from the database by original path. The
  // deleted row is returned whole, with its deletion time still set.
  const auto existing = fresh.existing_data_source_record({}, *data_sources_).value();
  ASSERT_EQ(existing, deleted);
  // The call works on a copy, which leaves fresh with its own identity for the checks further
  // down.
  auto taken = ParsedNoteSource(fresh).with_existing_source_identity(existing).value();
  EXPECT_TRUE(taken.rewritten);
  // Only the id and creation time change: new-id becomes old-id and 2025-03-04 becomes
  // 2025-03-01T08:00. Content and update time stay those of the note.
  EXPECT_EQ(taken.note, ParsedNoteSource(imported_note("old-id", "/x/r.pdf", "2025-03-01T08:00:00Z")));
  // Written back, the note reads as the taken-over identity; the merge revives the row.
  ASSERT_TRUE(taken.note.save_at(imported_, "notes/r.md"));
  EXPECT_EQ(parse("notes/r.md").value(), taken.note);
  // The merge only returns a record. The row in the database remains deleted until the save below
  // replaces it.
  const DataSourceRecord merged = taken.note.merge_data_source_record(existing, "notes/r.md").value();
  EXPECT_EQ(merged.source_id, sid("old-id"));
  EXPECT_FALSE(merged.deleted_at.has_value());

  // A live row of another id owning the path refuses the note.
  deleted.deleted_at.reset();
  ASSERT_TRUE(data_sources_->save(deleted));
  EXPECT_EQ(error_of(fresh.existing_data_source_record({}, *data_sources_)),
            "validation error: imported file 'new-id' has original_path already owned by active source 'old-id'");

  // Found by its own id with another creation time: rewritten with the stored time.
  DataSourceRecord own = note_record("new-id", "notes/r.md");
  own.source_type = DataSourceType::ImportedFile;
  own.created_at = at("2024-01-01T00:00:00Z");
  // The map holds a pointer to own, not a copy, so own has to outlive every use of the map.
  const DataSourceRecordsById by_id = {{own.source_id, &own}};
  // The live row old-id still owns /x/r.pdf in the database, yet the lookup succeeds: a match by
  // id takes precedence over the conflict on the path.
  const auto found = fresh.existing_data_source_record(by_id, *data_sources_).value();
  ASSERT_EQ(found, own);
  auto retimed = ParsedNoteSource(fresh).with_existing_source_identity(found).value();
  EXPECT_TRUE(retimed.rewritten);
  EXPECT_EQ(retimed.note, ParsedNoteSource(imported_note("new-id", "/x/r.pdf", "2024-01-01T00:00:00Z")));

  // Same id and time, no record, or another kind: unchanged and not flagged.
  own.created_at = at("2025-03-04T00:00:00Z");
  EXPECT_FALSE(ParsedNoteSource(fresh).with_existing_source_identity(own).value().rewritten);
  EXPECT_FALSE(ParsedNoteSource(fresh).with_existing_source_identity(std::nullopt).value().rewritten);
  const auto entry = ingest::StoredJournalEntry::try_new_with_policy_state(
                         sid("j"), "T", "B\n", PipelinePolicyState::Inherit, PipelinePolicy::Normal,
                         at("2025-03-01T08:00:00Z"), at("2025-03-01T09:00:00Z"))
                         .value();
  const ParsedNoteSource journal(entry);
  EXPECT_EQ(journal.existing_data_source_record({}, *data_sources_).value(), std::nullopt);
  // The record passed in has another id and another creation time, but it describes an imported
  // file, so the journal entry keeps its own identity.
  auto kept = ParsedNoteSource(journal).with_existing_source_identity(own).value();
  EXPECT_FALSE(kept.rewritten);
  EXPECT_EQ(kept.note, journal);
  // Saving a journal entry through the imported file repository reports success and writes
  // nothing. A true result therefore does not prove that a file was written.
  ASSERT_TRUE(journal.save_at(imported_, "notes/j.md"));
  EXPECT_FALSE(fs::exists(root() / "notes/j.md"));
}

TEST_F(ReconciliationParsingTest, InheritedPolicyComesFromTheNearestFolder) {
  ASSERT_TRUE(folder_policies().save({"notes/memo", PipelinePolicy::MemoOnly, at("2025-01-01T00:00:00Z")}));
  struct Case {
    PipelinePolicyState state;
    std::optional<std::string> file_path;
    PipelinePolicy expected;
  };
  // An explicit state beats the folder: Normal inside notes/memo stays Normal. Inherit reaches up
  // through subfolders, so notes/memo/deep gets MemoOnly. Folders match by whole path segments:
  // notes/memorial begins with the same letters as notes/memo but does not inherit from it. With
  // no folder policy above it, a note gets Normal.
  const std::vector<Case> cases = {
      {PipelinePolicyState::Normal, "notes/memo/a.md", PipelinePolicy::Normal},
      {PipelinePolicyState::MemoOnly, "notes/a.md", PipelinePolicy::MemoOnly},
      {PipelinePolicyState::Inherit, "notes/memo/deep/a.md", PipelinePolicy::MemoOnly},
      {PipelinePolicyState::Inherit, "notes/memorial/a.md", PipelinePolicy::Normal},
      {PipelinePolicyState::Inherit, "notes/a.md", PipelinePolicy::Normal},
  };
  for (const auto& c : cases) {
    DataSourceRecord record = note_record("a", c.file_path);
    record.pipeline_policy_state = c.state;
    // The record starts with the opposite of the expected policy, so a resolver that returned it
    // untouched would fail every case.
    record.pipeline_policy = c.expected == PipelinePolicy::Normal ? PipelinePolicy::MemoOnly : PipelinePolicy::Normal;
    EXPECT_EQ(resolve_effective_note_policy(record, *data_sources_).value().pipeline_policy, c.expected)
        << c.file_path.value_or("-");
  }
  // Without a folder of its own the record inherits from "notes".
  ASSERT_TRUE(folder_policies().save({"notes", PipelinePolicy::MemoOnly, at("2025-01-01T00:00:00Z")}));
  // A bare file name, a leading slash and no path at all must all end at the same fallback. The
  // policy state is left at its default here, so these cases also rely on that default inheriting.
  for (const std::optional<std::string>& path :
       {std::optional<std::string>("plan.md"), std::optional<std::string>("/plan.md"), std::optional<std::string>()}) {
    DataSourceRecord record = note_record("a", path);
    EXPECT_EQ(resolve_effective_note_policy(record, *data_sources_).value().pipeline_policy, PipelinePolicy::MemoOnly)
        << path.value_or("-");
  }
}

TEST_F(ReconciliationParsingTest, WikiPagesAreReadWithTheirLevelAndItsPresence) {
  const std::string head = "---\nid: graph\nname: Graph\nsurprise: low\ntags: [maths]\n";
  const std::string tail = "created_at: 2025-03-01T08:00:00Z\nupdated_at: 2025-03-01T09:00:00Z\n---\nBody\n";
  struct Case {
    std::string level_line;
    ConceptLevel level;
    bool present;
  };
  // Presence is about the key, not its value: "level: null" counts as present although the level
  // falls back to Idea. An unknown name such as Whatever also becomes Idea without an error, so
  // the level alone cannot tell a caller whether the page named one.
  for (const Case& c : std::vector<Case>{{"", ConceptLevel::Idea, false},
                                         {"level: null\n", ConceptLevel::Idea, true},
                                         {"level: Theme\n", ConceptLevel::Theme, true},
                                         {"level: Whatever\n", ConceptLevel::Idea, true}}) {
    write("wiki/graph.md", head + c.level_line + tail);
    const auto page = parse_concept_wiki(layout_, codec_, "wiki/graph.md").value();
    EXPECT_EQ(page.level(), c.level) << c.level_line;
    EXPECT_EQ(page.tags(), std::vector<std::string>{"maths"});
    EXPECT_EQ(page.updated_at(), at("2025-03-01T09:00:00Z"));
    EXPECT_EQ(concept_wiki_level_frontmatter_present(layout_, codec_, "wiki/graph.md").value(), c.present);
  }
  // A level that is not a string is refused, unlike an unknown level name. The first two pages
  // also leave out surprise and tags, and the id error is the one that is reported.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"---\nname: G\n" + tail, "validation error: frontmatter key 'id' is required"},
      {"---\nid: Graph\nname: G\n" + tail, "validation error: concept id must be slug formatted"},
      {head + "level: 3\n" + tail, "validation error: frontmatter key 'level' must be a string or null"},
      {"---\nid: graph\nname: G\nsurprise: low\ntags: maths\n" + tail,
       "validation error: frontmatter key 'tags' must be a sequence"},
      {head + "created_at: yesterday\nupdated_at: 2025-03-01T09:00:00Z\n---\nBody\n",
       "infrastructure error: failed to parse timestamp 'yesterday'"},
  };
  for (const auto& [text, expected] : refused) {
    write("wiki/graph.md", text);
    // Only the start is compared, because the timestamp error may go on with details from the
    // parser.
    EXPECT_TRUE(error_of(parse_concept_wiki(layout_, codec_, "wiki/graph.md")).starts_with(expected)) << text;
  }
  // The check for the level key reads the file itself, so a missing page is an error and not an
  // answer of false.
  const std::string unreadable = error_of(concept_wiki_level_frontmatter_present(layout_, codec_, "wiki/none.md"));
  EXPECT_TRUE(unreadable.starts_with("infrastructure error: failed to read concept wiki " +
                                     (root() / "wiki/none.md").string() + " during reconciliation: "))
      << unreadable;
}

TEST(ConceptMetadataMergeTest, ThePageWinsExceptForAnUnnamedLevelAndAUserSurprise) {
  const ConceptMetadataRecord candidate = concept_record("graph", ConceptLevel::Example);
  // The stored row differs from the page in name, level, surprise and deletion time, so each
  // assertion below shows which side supplied each of them.
  ConceptMetadataRecord stored = concept_record("graph", ConceptLevel::Theme);
  stored.name = "Old name";
  stored.surprise = "high";
  stored.deleted_at = at("2025-03-03T00:00:00Z");

  // With nothing stored there is no level to preserve, so the candidate passes through unchanged
  // even though its level is flagged as absent.
  EXPECT_EQ(merge_concept_metadata_record_with_level_presence(std::nullopt, candidate, false), candidate);

  ConceptMetadataRecord expected = candidate;
  // The result equals the candidate in full, which also means that the stored deletion time is
  // dropped and the concept is live again.
  EXPECT_EQ(merge_concept_metadata_record_with_level_presence(stored, candidate, true), expected);
  // When the page has no level key, the candidate's Example is ignored and the stored Theme
  // survives. Without the flag, a page that omits the key would reset the stored level.
  expected.level = ConceptLevel::Theme;
  EXPECT_EQ(merge_concept_metadata_record_with_level_presence(stored, candidate, false), expected);

  // A surprise the user set stays, with the later of the two update times.
  stored.surprise_overridden = true;
  stored.updated_at = at("2025-04-01T00:00:00Z");
  expected.surprise = "high";
  expected.surprise_overridden = true;
  expected.updated_at = stored.updated_at;
  EXPECT_EQ(merge_concept_metadata_record_with_level_presence(stored, candidate, false), expected);
  // Now the stored time is the older one, so the page's 2025-03-01T09:00 wins, while the user's
  // "high" is still kept.
  stored.updated_at = at("2025-01-01T00:00:00Z");
  expected.updated_at = candidate.updated_at;
  EXPECT_EQ(merge_concept_metadata_record_with_level_presence(stored, candidate, false), expected);
}

TEST(ChangeClassificationTest, RecordsAreComparedWhole) {
  const DataSourceRecord note = note_record("s1", "notes/a.md");
  // Each change is applied to a fresh copy of the note, so every case differs from the stored
  // record in exactly one field.
  const auto changed_note = [&](auto change) {
    DataSourceRecord other = note;
    change(other);
    return other;
  };
  struct NoteCase {
    std::optional<DataSourceRecord> stored;
    DataSourceRecord candidate;
    std::vector<std::string> added, updated;
  };
  // A note is listed under its file path, or under its source id when it has none, as with s2. A
  // moved note is listed under the new path. Any single difference counts as an update, even one
  // nanosecond in the update time or only the time of the last check.
  const std::vector<NoteCase> note_cases = {
      {std::nullopt, note, {"notes/a.md"}, {}},
      {std::nullopt, note_record("s2", std::nullopt), {"s2"}, {}},
      {note, note, {}, {}},
      {note, changed_note([](auto& r) { r.last_checked_at = at("2025-03-01T09:00:00Z"); }), {}, {"notes/a.md"}},
      {note,
       changed_note([](auto& r) { r.updated_at = r.updated_at + std::chrono::nanoseconds(1); }),
       {},
       {"notes/a.md"}},
      {note, changed_note([](auto& r) { r.title.reset(); }), {}, {"notes/a.md"}},
      {note, changed_note([](auto& r) { r.file_path = "notes/b.md"; }), {}, {"notes/b.md"}},
  };
  for (std::size_t i = 0; i < note_cases.size(); ++i) {
    // Every case gets its own report, so an entry left by an earlier case cannot satisfy or spoil
    // a later one.
    StartupReconciliationReport report;
    const auto& stored = note_cases[i].stored;
    // A null pointer stands for a note with no stored record; the concept counterpart takes an
    // optional instead.
    classify_note_change(stored ? &*stored : nullptr, note_cases[i].candidate, report);
    EXPECT_EQ(report.added_notes, note_cases[i].added) << "note case " << i;
    EXPECT_EQ(report.updated_notes, note_cases[i].updated) << "note case " << i;
    EXPECT_TRUE(report.added_concepts.empty() && report.updated_concepts.empty());
  }

  const ConceptMetadataRecord concept_row = concept_record("graph");
  ConceptMetadataRecord reordered = concept_row;
  // Tags are compared in order, so the same two tags swapped count as an update.
  reordered.tags = {"b", "a"};
  ConceptMetadataRecord revived = concept_row;
  // This is the stored side. The candidate has no deletion time, so bringing a deleted concept
  // back is reported as updated and not as added.
  revived.deleted_at = at("2025-03-03T00:00:00Z");
  struct ConceptCase {
    std::optional<ConceptMetadataRecord> stored;
    std::vector<std::string> added, updated;
  };
  for (const auto& [stored, added, updated] : std::vector<ConceptCase>{{std::nullopt, {"graph"}, {}},
                                                                       {concept_row, {}, {}},
                                                                       {reordered, {}, {"graph"}},
                                                                       {revived, {}, {"graph"}}}) {
    StartupReconciliationReport report;
    classify_concept_change(stored, concept_row, report);
    EXPECT_EQ(report.added_concepts, added);
    EXPECT_EQ(report.updated_concepts, updated);
    EXPECT_TRUE(report.added_notes.empty() && report.updated_notes.empty());
  }
}

}  // namespace
}  // namespace qv::sync
