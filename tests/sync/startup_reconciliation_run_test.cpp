#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "reconciliation_workspace.hpp"
#include "support/collected_diagnostics.hpp"
#include "sync/infrastructure/startup_snapshot_file.hpp"

namespace qv::sync {
namespace {

namespace fs = std::filesystem;
using ingest::DataSourceRecord;
using ingest::PipelinePolicy;
using ingest::PipelinePolicyState;
using knowledge::ConceptLevel;
using knowledge::ConceptMetadataRecord;
using knowledge::StoredConceptWiki;
using Texts = std::vector<std::string>;

shared::Timestamp at(const char* text) {
  return shared::Timestamp::parse_rfc3339(text).value();
}
shared::SourceId sid(const char* text) {
  return shared::SourceId::from_string(text);
}
shared::ConceptId cid(const char* text) {
  return shared::ConceptId::try_new(text).value();
}

ingest::StoredJournalEntry journal(const char* id, std::string_view body) {
  return ingest::StoredJournalEntry::try_new_with_policy_state(sid(id), "Entry", body, PipelinePolicyState::Inherit,
                                                               PipelinePolicy::Normal, at("2025-03-01T08:00:00Z"),
                                                               at("2025-03-01T09:00:00Z"))
      .value();
}

StoredConceptWiki page(const char* id, ConceptLevel level = ConceptLevel::Idea, std::string body = "Body.\n") {
  return StoredConceptWiki::try_new_with_level(cid(id), std::string("Name of ") + id, level, std::nullopt, "medium",
                                               {"tag"}, body, at("2025-03-01T08:00:00Z"), at("2025-03-02T09:00:00Z"))
      .value();
}

// Sets a file's modification time, so that a change can keep or lose its fingerprint on purpose.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class StartupReconciliationRunTest : public test_support::ReconciliationWorkspaceTest {
 protected:
  StartupReconciliationReport run() {
    auto report = reconcile_workspace_startup(layout_, ports(), FileStartupSnapshotStore(layout_, writer_));
    EXPECT_TRUE(report.has_value()) << report.error().display();
    return report.value_or(StartupReconciliationReport{});
  }
  void save_journal(const char* id, const std::string& path, std::string_view body = "Body.\n") {
    ASSERT_TRUE(journal_.save_at(journal(id, body), path));
  }
  DataSourceRecord row(const char* id) const { return data_sources_->find_by_id(sid(id)).value().value(); }
  ConceptMetadataRecord concept_row(const char* id) const { return concepts_->find_by_id(cid(id)).value().value(); }
  Texts live_note_ids() const {
    Texts ids;
    const auto rows = data_sources_->list_note_backed().value();
    for (const auto& record : rows) ids.push_back(record.source_id.as_str());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(StartupReconciliationRunTest, FilesAddedChangedRemovedAndInvalidBetweenTwoStarts) {
  save_journal("a", "notes/a.md");
  save_journal("b", "notes/sub/b.md");
  save_journal("c", "notes/.hidden/c.md");
  test::write_file(root() / "notes" / "Plan.MD", "not listed");
  ASSERT_TRUE(wiki_.save(page("graph")));
  ASSERT_TRUE(wiki_.save(page("tree")));
  fs::create_directories(root() / "wiki" / "archive");
  test::write_file(root() / "wiki" / "archive" / "old.md", "not looked at");
  test::write_file(root() / "wiki" / "Note.MD", "not looked at");

  const StartupReconciliationReport first = run();
  EXPECT_EQ(first.added_notes, (Texts{"notes/.hidden/c.md", "notes/a.md", "notes/sub/b.md"}));
  EXPECT_EQ(first.added_concepts, (Texts{"graph", "tree"}));
  EXPECT_TRUE(first.updated_notes.empty() && first.removed_notes.empty() && first.invalid_notes.empty());
  EXPECT_EQ(row("a").file_path, "notes/a.md");
  EXPECT_EQ(concept_row("graph").name, "Name of graph");
  ASSERT_TRUE(fs::exists(layout_.startup_reconciliation_state_file()));
  EXPECT_EQ(read_startup_reconciliation_snapshot(layout_).note_entries.size(), 3u);

  // While the program is closed: a note edited, one deleted, one added, one
  // broken; a page edited, one deleted, one broken.
  save_journal("a", "notes/a.md", "A longer body than before.\n");
  fs::remove(root() / "notes" / "sub" / "b.md");
  save_journal("d", "notes/d.md");
  test::write_file(root() / "notes" / "bad.md", "---\ntitle: No type\n---\nBody\n");
  ASSERT_TRUE(wiki_.save(page("graph", ConceptLevel::Theme, "A new body.\n")));
  fs::remove(root() / "wiki" / "tree.md");
  test::write_file(root() / "wiki" / "broken.md", "---\nid: broken\n---\nBody\n");

  const StartupReconciliationReport second = run();
  EXPECT_EQ(second.added_notes, Texts{"notes/d.md"});
  EXPECT_EQ(second.updated_notes, Texts{"notes/a.md"});
  EXPECT_EQ(second.removed_notes, Texts{"notes/sub/b.md"});
  EXPECT_EQ(second.invalid_notes, Texts{"notes/bad.md: validation error: frontmatter key 'type' is required"});
  EXPECT_TRUE(second.added_concepts.empty());
  EXPECT_EQ(second.updated_concepts, Texts{"graph"});
  EXPECT_EQ(second.removed_concepts, Texts{"tree"});
  EXPECT_EQ(second.invalid_concepts, Texts{"wiki/broken.md: validation error: frontmatter key 'name' is required"});
  EXPECT_EQ(live_note_ids(), (Texts{"a", "c", "d"}));
  EXPECT_TRUE(row("b").deleted_at.has_value());
  EXPECT_EQ(row("b").updated_at, *row("b").deleted_at);
  EXPECT_EQ(row("a").char_count, 27);
  EXPECT_EQ(concept_row("graph").level, ConceptLevel::Theme);
  EXPECT_TRUE(concept_row("tree").deleted_at.has_value());
  const StartupReconciliationSnapshot snapshot = read_startup_reconciliation_snapshot(layout_);
  EXPECT_EQ(snapshot.invalid_note_paths, Texts{"notes/bad.md"});
  EXPECT_EQ(snapshot.invalid_concept_paths, Texts{"wiki/broken.md"});

  // A third start with nothing changed: only the invalid files are reported again.
  const StartupReconciliationReport third = run();
  StartupReconciliationReport expected;
  expected.invalid_notes = second.invalid_notes;
  expected.invalid_concepts = second.invalid_concepts;
  EXPECT_EQ(third, expected);
}

TEST_F(StartupReconciliationRunTest, AnUnchangedFingerprintIsTrustedWithoutOpeningTheFile) {
  save_journal("a", "notes/a.md", "Body one.\n");
  ASSERT_TRUE(wiki_.save(page("graph")));
  set_mtime(root() / "notes" / "a.md", 1'700'000'000);
  set_mtime(root() / "wiki" / "graph.md", 1'700'000'000);
  run();
  const DataSourceRecord remembered = row("a");

  // Same length and time: not read again, even though the text changed.
  save_journal("a", "notes/a.md", "Body two.\n");
  set_mtime(root() / "notes" / "a.md", 1'700'000'000);
  test::write_file(root() / "wiki" / "graph.md", std::string(fs::file_size(root() / "wiki" / "graph.md"), 'x'));
  set_mtime(root() / "wiki" / "graph.md", 1'700'000'000);
  EXPECT_EQ(run(), StartupReconciliationReport{});
  EXPECT_EQ(row("a"), remembered);

  // Touched without a change of content: read again once.
  set_mtime(root() / "notes" / "a.md", 1'700'000'001);
  EXPECT_EQ(run().updated_notes, Texts{"notes/a.md"});
  EXPECT_NE(row("a").content_hash, remembered.content_hash);
}

TEST_F(StartupReconciliationRunTest, TheStateFileIsReplacedOnlyWhenTheRunFoundSomethingElse) {
  const fs::path state = layout_.startup_reconciliation_state_file();
  EXPECT_EQ(run(), StartupReconciliationReport{});
  EXPECT_EQ(test::read_file(state), render_startup_reconciliation_snapshot(StartupReconciliationSnapshot{}).value());

  save_journal("a", "notes/a.md");
  run();
  set_mtime(state, 1'600'000'000);
  run();
  EXPECT_EQ(fingerprint_for_path(state).value().modified_at_unix_ns,
            static_cast<FingerprintNanos>(1'600'000'000) * 1'000'000'000u);
  save_journal("a", "notes/a.md", "Changed.\n");
  run();
  EXPECT_NE(fingerprint_for_path(state).value().modified_at_unix_ns,
            static_cast<FingerprintNanos>(1'600'000'000) * 1'000'000'000u);
}

TEST_F(StartupReconciliationRunTest, WhatOnlyTheDatabaseKnowsSurvivesATrustedStart) {
  save_journal("a", "notes/a.md");
  run();
  // Extraction marks the source processed while the program runs; the note file stays as it was.
  const DataSourceRecord before = row("a");
  ASSERT_TRUE(data_sources_->mark_processed(sid("a"), before.content_hash, at("2025-04-01T00:00:00Z")));
  const DataSourceRecord processed = row("a");
  ASSERT_FALSE(processed.is_pending());

  EXPECT_EQ(run(), StartupReconciliationReport{});
  EXPECT_EQ(row("a"), processed);

  // A folder policy set meanwhile reaches a trusted note that inherits.
  const ingest::NoteFolderPolicyRepository& policies = *data_sources_;
  ASSERT_TRUE(policies.save({"notes", PipelinePolicy::MemoOnly, at("2025-04-01T00:00:00Z")}));
  EXPECT_EQ(run().updated_notes, Texts{"notes/a.md"});
  EXPECT_EQ(row("a").pipeline_policy, PipelinePolicy::MemoOnly);
  EXPECT_EQ(row("a").last_processed_hash, processed.last_processed_hash);
}

TEST_F(StartupReconciliationRunTest, MovedNotesKeepTheirRowAndPathCollisionsKeepBothRows) {
  save_journal("a", "notes/a.md");
  save_journal("b", "notes/b.md");
  run();
  // Moved while closed, with its id in its frontmatter.
  fs::create_directories(root() / "notes" / "moved");
  fs::rename(root() / "notes" / "a.md", root() / "notes" / "moved" / "a.md");
  StartupReconciliationReport moved = run();
  EXPECT_EQ(moved.updated_notes, Texts{"notes/moved/a.md"});
  EXPECT_TRUE(moved.removed_notes.empty());
  EXPECT_EQ(row("a").file_path, "notes/moved/a.md");

  // The file at b's path now carries another id: both rows stay live.
  fs::remove(root() / "notes" / "b.md");
  save_journal("x", "notes/b.md", "Another note.\n");
  const StartupReconciliationReport collided = run();
  EXPECT_EQ(collided.invalid_notes, Texts{"notes/b.md: collides with existing source 'b'"});
  EXPECT_TRUE(collided.removed_notes.empty() && collided.added_notes.empty());
  EXPECT_EQ(live_note_ids(), (Texts{"a", "b"}));
  EXPECT_EQ(read_startup_reconciliation_snapshot(layout_).invalid_note_paths, Texts{"notes/b.md"});
}

TEST_F(StartupReconciliationRunTest, AnImportedNoteTakesOverTheSoftlyDeletedRowOfItsOriginalPath) {
  DataSourceRecord old_row;
  old_row.source_id = sid("old");
  old_row.source_type = ingest::DataSourceType::ImportedFile;
  old_row.content_hash = "old";
  old_row.file_path = "notes/gone.md";
  old_row.original_path = "/outside/report.pdf";
  old_row.created_at = at("2024-01-01T00:00:00Z");
  old_row.updated_at = at("2024-01-01T00:00:00Z");
  old_row.deleted_at = at("2024-02-01T00:00:00Z");
  ASSERT_TRUE(data_sources_->save(old_row));
  const auto note =
      ingest::StoredImportedFile::try_new(sid("new"), "report.pdf", "Text.\n", PipelinePolicy::Normal,
                                          "/outside/report.pdf", at("2025-03-01T08:00:00Z"), at("2025-03-01T09:00:00Z"))
          .value();
  ASSERT_TRUE(imported_.save_at(note, "notes/report.md"));

  const StartupReconciliationReport report = run();
  EXPECT_EQ(report.updated_notes, Texts{"notes/report.md"});
  EXPECT_EQ(live_note_ids(), Texts{"old"});
  EXPECT_EQ(row("old").created_at, old_row.created_at);
  EXPECT_EQ(row("old").file_path, "notes/report.md");
  const auto rewritten = imported_.find_by_file_path("notes/report.md").value().value();
  EXPECT_EQ(rewritten.id(), sid("old"));
  EXPECT_EQ(rewritten.created_at(), old_row.created_at);
  EXPECT_FALSE(data_sources_->find_by_id(sid("new")).value().has_value());
}

// A file manager's copy carries the original's id. It gets an id of its own,
// written into its frontmatter, whether it sorts before the original or after
// it; the original's row never moves onto the copy.
TEST_F(StartupReconciliationRunTest, ACopiedNoteGetsItsOwnIdAndTheOriginalKeepsItsRow) {
  save_journal("a", "notes/m.md");
  run();
  for (const char* copy : {"notes/0 before.md", "notes/z after.md"}) {
    fs::copy_file(root() / "notes" / "m.md", root() / copy);
  }
  const StartupReconciliationReport report = run();
  EXPECT_EQ(row("a").file_path, "notes/m.md");
  EXPECT_EQ(report.added_notes, (Texts{"notes/0 before.md", "notes/z after.md"}));
  EXPECT_EQ(live_note_ids().size(), 3u);
  for (const char* copy : {"notes/0 before.md", "notes/z after.md"}) {
    EXPECT_EQ(test::read_file(root() / copy).find("id: a\n"), std::string::npos) << copy;
  }
  // Deleting a copy later leaves the original as it is.
  fs::remove(root() / "notes" / "z after.md");
  EXPECT_EQ(run().removed_notes, (Texts{"notes/z after.md"}));
  EXPECT_FALSE(row("a").deleted_at.has_value());
}

// "cp -a" of a folder of notes: every copy becomes a note of its own and no
// original loses its row. A copy of an imported note or a snapshot becomes a
// journal entry (the outside file or the address stays the original's); the
// copies keep their title and text.
TEST_F(StartupReconciliationRunTest, ACopiedFolderOfNotesOfEveryKindGivesNotesOfTheirOwn) {
  save_journal("j", "notes/In/entry.md");
  ASSERT_TRUE(imported_.save_at(
      ingest::StoredImportedFile::try_new(sid("i"), "report.txt", "Imported text.\n", PipelinePolicy::Normal,
                                          "/outside/report.txt", at("2025-03-01T08:00:00Z"), at("2025-03-01T09:00:00Z"))
          .value(),
      "notes/In/report.txt.md"));
  ASSERT_TRUE(snapshots_.save_at(ingest::StoredWebSnapshot::try_new(
                                     sid("w"), "Page", "Page text.\n", PipelinePolicy::Normal, "https://example.org/",
                                     at("2025-03-01T08:00:00Z"), at("2025-03-01T08:00:00Z"), at("2025-03-01T09:00:00Z"))
                                     .value(),
                                 "notes/In/page.md"));
  run();
  const std::string command =
      "cp -a '" + (root() / "notes" / "In").string() + "' '" + (root() / "notes" / "Copy").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // A copy an earlier version had given an id of its own but left an imported note.
  std::string stale = test::read_file(root() / "notes" / "In" / "report.txt.md");
  ASSERT_NE(stale.find("id: 'i'"), std::string::npos) << stale;
  test::write_file(root() / "notes" / "old copy.md", stale.replace(stale.find("id: 'i'"), 7, "id: 'stale'"));

  const StartupReconciliationReport report = run();
  EXPECT_EQ(report.invalid_notes, Texts{});
  EXPECT_EQ(report.added_notes,
            (Texts{"notes/Copy/entry.md", "notes/Copy/page.md", "notes/Copy/report.txt.md", "notes/old copy.md"}));
  EXPECT_EQ(live_note_ids().size(), 7u);
  EXPECT_EQ(row("i").file_path, "notes/In/report.txt.md");
  EXPECT_EQ(row("j").file_path, "notes/In/entry.md");
  EXPECT_EQ(row("w").file_path, "notes/In/page.md");
  using Copy = std::tuple<const char*, const char*, const char*>;
  for (const auto& [copy, title, body] :
       {Copy{"notes/Copy/report.txt.md", "report.txt", "Imported text.\n"},
        Copy{"notes/old copy.md", "report.txt", "Imported text.\n"}, Copy{"notes/Copy/page.md", "Page", "Page text.\n"},
        Copy{"notes/Copy/entry.md", "Entry", "Body.\n"}}) {
    const auto entry = journal_.find_by_file_path(copy).value();
    ASSERT_TRUE(entry.has_value()) << copy;
    EXPECT_EQ(entry->title(), title);
    EXPECT_EQ(entry->body(), body);
    EXPECT_EQ(data_sources_->find_by_id(entry->id()).value().value().source_type, ingest::DataSourceType::JournalEntry);
    EXPECT_NE(entry->id(), sid("j")) << copy;
  }
  // The next start finds every file a note and changes none of them.
  const std::string copied = test::read_file(root() / "notes" / "Copy" / "report.txt.md");
  const StartupReconciliationReport again = run();
  EXPECT_EQ(again.invalid_notes, Texts{});
  EXPECT_EQ(again.added_notes, Texts{});
  EXPECT_EQ(test::read_file(root() / "notes" / "Copy" / "report.txt.md"), copied);
}

TEST_F(StartupReconciliationRunTest, LinksAreSkippedAndUnreadableFoldersKeepTheirRows) {
  save_journal("a", "notes/a.md");
  save_journal("b", "notes/b.md");
  save_journal("c", "notes/sub/c.md");
  run();
  // A link is no note, dangling or not: its path's row goes, the link stays.
  fs::remove(root() / "notes" / "b.md");
  fs::create_symlink(root() / "notes" / "a.md", root() / "notes" / "b.md");
  fs::create_directory_symlink(root() / "notes", root() / "notes" / "loop");
  // A folder that cannot be read is skipped; the rows of its notes stay live.
  fs::permissions(root() / "notes" / "sub", fs::perms::none);
  const bool unreadable = !fs::exists(root() / "notes" / "sub" / "c.md");  // root reads everything
  const StartupReconciliationReport report = run();
  fs::permissions(root() / "notes" / "sub", fs::perms::owner_all);
  EXPECT_EQ(report.removed_notes, (Texts{"notes/b.md"}));
  EXPECT_TRUE(fs::is_symlink(root() / "notes" / "b.md"));
  if (unreadable) {
    ASSERT_EQ(report.invalid_notes.size(), 1u);
    EXPECT_TRUE(report.invalid_notes[0].starts_with("notes/sub/: ")) << report.invalid_notes[0];
  }
  EXPECT_EQ(live_note_ids(), (Texts{"a", "c"}));

  // "notes" made a file: the start goes on and every row stays.
  fs::remove_all(root() / "notes");
  test::write_file(root() / "notes", "a file");
  const auto blocked = reconcile_workspace_startup(layout_, ports(), FileStartupSnapshotStore(layout_, writer_));
  ASSERT_TRUE(blocked.has_value()) << blocked.error().display();
  EXPECT_TRUE(blocked->removed_notes.empty());
  EXPECT_EQ(live_note_ids(), (Texts{"a", "c"}));

  // The folder "notes" moved away: every note row is deleted softly.
  fs::remove(root() / "notes");
  EXPECT_EQ(run().removed_notes, (Texts{"notes/a.md", "notes/sub/c.md"}));
  EXPECT_TRUE(live_note_ids().empty());
}

// Start-up never follows a link, so a link to a large tree outside costs
// nothing and nothing outside is read; what it cannot take in it names on
// stderr and skips, and a FIFO named like a note never blocks it.
TEST_F(StartupReconciliationRunTest, TheListingTakesOnlyRegularFilesAndNeverFollowsLinks) {
  test::write_file(root() / "notes" / "real" / "x.md", "x");
  test::write_file(root() / "notes" / "real" / ".md", "no extension");
  fs::create_directory_symlink(root() / "notes" / "real", root() / "notes" / "alias");
  fs::create_directory_symlink(root() / "notes", root() / "notes" / "real" / "up");
  fs::create_directory_symlink("/usr", root() / "notes" / "usr");
  fs::create_symlink("/dev/zero", root() / "notes" / "zero.md");
  ASSERT_EQ(::mkfifo((root() / "notes" / "fifo.md").c_str(), 0600), 0);
  test::write_file(root() / "notes" / "bad\xff" / "y.md", "y");
  test::write_file(root() / "notes" / ".quorvellin-0123456789abcdef.tmp", "half a write");
  std::vector<DiscoveredMarkdownFile> files;
  std::vector<UnreadableMarkdownFile> unreadable;
  test::CollectedDiagnostics diagnostics;
  ASSERT_TRUE(collect_markdown_files_recursive_inner(root() / "notes", root(), files, unreadable));
  const std::string said = diagnostics.take();
  Texts paths;
  for (const auto& file : files) paths.push_back(file.relative_path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (Texts{"notes/real/x.md"}));
  EXPECT_TRUE(unreadable.empty());
  for (const char* line :
       {"skipped notes/alias: symbolic links are left alone\n", "skipped notes/usr: symbolic links are left alone\n",
        "skipped notes/zero.md: symbolic links are left alone\n",
        "skipped notes/real/up: symbolic links are left alone\n", "skipped notes/fifo.md: not a regular file\n",
        "skipped notes/bad\xef\xbf\xbd: its name is not valid UTF-8\n"}) {
    EXPECT_THAT(said, ::testing::HasSubstr(line));
  }
  EXPECT_FALSE(fs::exists(root() / "notes" / ".quorvellin-0123456789abcdef.tmp"));
}

TEST_F(StartupReconciliationRunTest, WikiPagesKeepLevelsAndSurprisesTheDatabaseHolds) {
  ASSERT_TRUE(wiki_.save(page("idea")));
  ASSERT_TRUE(wiki_.save(page("example", ConceptLevel::Example)));
  ASSERT_TRUE(wiki_.save(page("mine")));
  run();
  // The database holds Theme for two concepts whose pages did not change.
  ConceptMetadataRecord idea = concept_row("idea");
  idea.level = ConceptLevel::Theme;
  ASSERT_TRUE(concepts_->save(idea));
  ConceptMetadataRecord example = concept_row("example");
  example.level = ConceptLevel::Theme;
  ASSERT_TRUE(concepts_->save(example));
  // The user set a surprise, then the page changed without naming a level.
  ConceptMetadataRecord mine = concept_row("mine");
  mine.surprise = "high";
  mine.surprise_overridden = true;
  mine.level = ConceptLevel::Example;
  ASSERT_TRUE(concepts_->save(mine));
  test::write_file(root() / "wiki" / "mine.md",
                   "---\nid: mine\nname: Mine again\nsurprise: low\ntags: []\n"
                   "created_at: 2025-03-01T08:00:00Z\nupdated_at: 2025-03-03T00:00:00Z\n---\nNew body\n");

  const StartupReconciliationReport report = run();
  EXPECT_EQ(report.updated_concepts, (Texts{"example", "mine"}));
  EXPECT_EQ(concept_row("idea").level, ConceptLevel::Theme);
  EXPECT_EQ(concept_row("example").level, ConceptLevel::Example);
  const ConceptMetadataRecord merged = concept_row("mine");
  EXPECT_EQ(merged.name, "Mine again");
  EXPECT_EQ(merged.level, ConceptLevel::Example);
  EXPECT_EQ(merged.surprise, "high");
  EXPECT_TRUE(merged.surprise_overridden);

  // A softly deleted row of an unchanged page comes back; a broken page keeps its
  // concept live while one whose name is no concept id protects nothing.
  test::write_file(root() / "wiki" / "example.md", "---\nbroken: [\n---\n");
  ASSERT_TRUE(wiki_.save(page("other")));
  run();
  ASSERT_TRUE(concepts_->mark_deleted_by_id(cid("idea"), at("2025-04-01T00:00:00Z")));
  test::write_file(root() / "wiki" / "Other.md", "---\nid: other\n---\n");
  fs::remove(root() / "wiki" / "other.md");
  const StartupReconciliationReport later = run();
  EXPECT_EQ(later.added_concepts, Texts{"idea"});
  EXPECT_FALSE(concept_row("idea").deleted_at.has_value());
  ASSERT_EQ(later.invalid_concepts.size(), 2u);
  EXPECT_TRUE(later.invalid_concepts[0].starts_with("wiki/Other.md: ")) << later.invalid_concepts[0];
  EXPECT_TRUE(later.invalid_concepts[1].starts_with("wiki/example.md: ")) << later.invalid_concepts[1];
  EXPECT_FALSE(concept_row("example").deleted_at.has_value());
  EXPECT_EQ(later.removed_concepts, Texts{"other"});
}

}  // namespace
}  // namespace qv::sync
