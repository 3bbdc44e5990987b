/*
 * Stops a merge or a theme synthesis part-way and checks that the next start leaves pages, rows
 * and the progress record in agreement. For a kill, a hook raises SIGKILL in a forked child that
 * works on the same temporary folder; the parent then looks at what was left, runs recovery and
 * looks again. Uncommitted work is undone, a committed merge is finished, and a page edited since
 * it was written is left alone. Two cases fail inside the parent instead, where the failing run
 * has to clean up after itself.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "maintenance/application/auto_merge.hpp"
#include "maintenance/application/maintenance_recovery.hpp"
#include "maintenance/application/theme_synthesis.hpp"
#include "maintenance/infrastructure/theme_synthesis_store.hpp"
#include "merge_fixture.hpp"
#include "support/stepped_clock.hpp"

namespace qv::maintenance {
namespace {

using test::at;
using test::cid;

// Forwards to the real repository; runs a hook before each save.
class HookedRelationships final : public knowledge::ConceptRelationshipRepository {
 public:
  explicit HookedRelationships(const knowledge::ConceptRelationshipRepository& inner) : inner_(inner) {}
  // Runs before the inner save, so a kill here leaves the relationship unwritten and a database
  // change made here is already in place for that save. When empty, saves pass straight through.
  std::function<void()> before_save;

  shared::Result<void> save(const knowledge::ConceptRelationship& relationship) const override {
    if (before_save) before_save();
    return inner_.save(relationship);
  }
  shared::Result<std::optional<knowledge::ConceptRelationship>> find_by_id(
      const knowledge::ConceptRelationshipId& id) const override {
    return inner_.find_by_id(id);
  }
  shared::Result<std::vector<knowledge::ConceptRelationship>> find_for_concept(
      const shared::ConceptId& id) const override {
    return inner_.find_for_concept(id);
  }
  shared::Result<std::vector<knowledge::ConceptRelationship>> list_all() const override { return inner_.list_all(); }
  shared::Result<std::vector<knowledge::ConceptRelationship>> find_duplicate_candidates() const override {
    return inner_.find_duplicate_candidates();
  }
  shared::Result<bool> has_narrower_path(const shared::ConceptId& start,
                                         const shared::ConceptId& target) const override {
    return inner_.has_narrower_path(start, target);
  }
  shared::Result<void> remove(const knowledge::ConceptRelationshipId& id) const override { return inner_.remove(id); }
  shared::Result<void> rewrite_endpoint(const shared::ConceptId& old_id,
                                        const shared::ConceptId& new_id) const override {
    return inner_.rewrite_endpoint(old_id, new_id);
  }

 private:
  const knowledge::ConceptRelationshipRepository& inner_;
};

// Ignores the request and proposes the same Theme with the same three children each time, so a run
// after recovery asks for the very id the killed run had used.
class Themes final : public ThemeSynthesisProvider {
 public:
  shared::Result<std::vector<ThemeSynthesisProposal>> synthesize_themes(const ThemeSynthesisRequest&) override {
    return std::vector<ThemeSynthesisProposal>{
        ThemeSynthesisProposal{cid("memory-shelf"),
                               "Memory",
                               "Ways to remember",
                               "Definition.",
                               "Context.",
                               {},
                               {cid("memory-palace"), cid("method-of-loci"), cid("mnemonics")},
                               0.9}};
  }
};

// SIGKILL cannot be caught, so no destructor or rollback code gets to run and only what was
// already written is left. The _exit keeps the [[noreturn]] promise, as raise is declared to
// return.
[[noreturn]] void kill_self() {
  ::raise(SIGKILL);
  ::_exit(1);
}

// A merge and a theme synthesis killed at their most exposed points, in a child
// process with handles of its own, and the next start's recovery after it.
class MaintenanceCrashRecoveryTest : public test::MergeWorkspace {
 protected:
  // What the killed program had: its own database handle, wiki and archive.
  struct Program {
    // Members are built in the order they are declared below: the database before its stores,
    // files before wiki, writer before records. Moving one below a member that uses it would hand
    // over an object not yet constructed.
    explicit Program(const std::filesystem::path& root)
        : database(shared::AppDatabase::initialize(root / ".system/quorvellin.db").value()),
          files(root),
          wiki(files),
          archive_files(root),
          archive(archive_files),
          metadata(database),
          relationships(database),
          hooked_relationships(relationships),
          merges(database),
          themes(database),
          records(root / ".system", writer) {}
    shared::AppDatabase database;
    workspace::MarkdownConceptWikiRepository files;
    test::FaultyWiki wiki;
    workspace::FsArchiveFileStore archive_files;
    test::FaultyArchive archive;
    knowledge::SqliteConceptMetadataRepository metadata;
    knowledge::SqliteConceptRelationshipRepository relationships;
    HookedRelationships hooked_relationships;
    SqliteMergeStore merges;
    SqliteThemeSynthesisStore themes;
    workspace::StdAtomicFileWriter writer;
    FileMaintenanceRecords records;
    test::ScriptedBodies bodies;
  };

  // Runs the work in a child process that must die of SIGKILL at the hook.
  void run_until_killed(const std::function<void(Program&)>& work) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Opened after the fork, because an SQLite connection must not be carried from parent to
      // child. The work gets these handles and leaves the fixture's alone.
      Program program(dir_.path());
      work(program);
      ::_exit(3);  // the kill point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that misses its hook exits with 3, which is no signal, and fails here; so a test
    // cannot pass unless its kill point was reached.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  }
  static void merge_in(Program& program) {
    (void)auto_merge_duplicate_candidates(std::nullopt, 0.75, program.merges, program.wiki, program.archive,
                                          program.records, program.bodies,
                                          qv::test::SteppedClock(at("2025-06-01T00:00:00Z")));
  }
  // The next start.
  shared::Result<void> restart() {
    // Recovery runs in the parent on the real page and archive stores, without the faulty
    // wrappers. Its database handle was opened before the fork and sees the child's commits
    // through the shared file.
    const SqliteThemeSynthesisStore themes(database_);
    return recover_interrupted_maintenance(
        MaintenanceRecoveryServices{store_, themes, files_, archive_files_, records_});
  }
  bool record_left(const char* name) const { return std::filesystem::exists(dir_ / ".system" / name); }

  SqliteThemeSynthesisStore theme_store_{database_};
};

TEST_F(MaintenanceCrashRecoveryTest, AKillBetweenThePageSaveAndTheCommitIsUndoneAndTheNextMergeIsClean) {
  const auto tree_before = wiki_tree();
  const auto rows_before = database_dump();
  run_until_killed([](Program& program) {
    // Kills only on the page with the generated text, letting other saves pass. The hook runs
    // after a successful write, so the new page is on disk while the rows are still the old ones.
    program.wiki.after_save = [](const knowledge::StoredConceptWiki& page) {
      if (page.body().find("merged body") != std::string::npos) kill_self();
    };
    merge_in(program);
  });
  ASSERT_NE(wiki_tree().at("wiki/memory-palace.md").find("merged body 1"), std::string::npos);
  ASSERT_EQ(database_dump(), rows_before);  // never committed
  ASSERT_TRUE(record_left("merge-in-progress.json"));

  ASSERT_TRUE(restart().has_value());
  EXPECT_EQ(wiki_tree(), tree_before);
  EXPECT_EQ(database_dump(), rows_before);
  EXPECT_FALSE(record_left("merge-in-progress.json"));

  // A new generator counts from 1 again, so this merge also writes "merged body 1". Text left over
  // from the killed merge would show up in canonical_body and be carried into the new page.
  test::ScriptedBodies bodies;
  ASSERT_EQ(auto_merge_duplicate_candidates(std::nullopt, 0.75, store_, wiki_, archive_, records_, bodies,
                                            qv::test::SteppedClock(at("2025-06-02T00:00:00Z")))
                .value()
                .merges_applied,
            1u);
  ASSERT_EQ(bodies.requests.size(), 1u);
  EXPECT_EQ(bodies.requests[0].canonical_body, "## Definition\nAbout Memory Palace.\n");
  // The scripted writer keeps the canonical page, skips the "## Definition" heading that page
  // already has, adds the one new line and ends with its call number, 1.
  EXPECT_EQ(files_.find_by_id(cid("memory-palace")).value()->body(),
            "## Definition\nAbout Memory Palace.\nAbout Method of Loci.\nmerged body 1\n");
}

TEST_F(MaintenanceCrashRecoveryTest, AKillAfterTheCommitFinishesTheArchiveMoveAtTheNextStart) {
  run_until_killed([](Program& program) {
    program.archive.before_archive = [](const std::string&) { kill_self(); };
    merge_in(program);
  });
  // The state between commit and move: the history row exists and the merged page is still in its
  // old place. Recovery has to go forward here, since putting the old canonical page back would
  // contradict the committed rows.
  ASSERT_EQ(one("SELECT merged_id FROM concept_merge_history"), "method-of-loci");
  ASSERT_TRUE(std::filesystem::exists(dir_ / "wiki/method-of-loci.md"));

  ASSERT_TRUE(restart().has_value());
  // The merged page is no longer below wiki/ for the start-up reconciliation to take in again.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wiki/method-of-loci.md"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "wiki/archive/method-of-loci.md"));
  EXPECT_EQ(files_.find_by_id(cid("memory-palace")).value()->body(),
            "## Definition\nAbout Memory Palace.\nAbout Method of Loci.\nmerged body 1\n");
  EXPECT_NE(one("SELECT deleted_at FROM concepts WHERE concept_id = 'method-of-loci'"), "-");
  EXPECT_FALSE(record_left("merge-in-progress.json"));
}

TEST_F(MaintenanceCrashRecoveryTest, AThemeKilledBeforeItsChildrenIsTakenAwaySoSynthesisRunsAgain) {
  // Eight Ideas and no Theme: synthesis is due.
  exec("UPDATE concepts SET level = 'Idea' WHERE concept_id = 'learning'");
  for (const char* id : {"recall", "rehearsal", "chunking"}) add_concept({.id = id, .name = id});
  run_until_killed([](Program& program) {
    // The first link to be saved is the kill point, so the Theme is stored and none of its three
    // links are.
    program.hooked_relationships.before_save = [] { kill_self(); };
    Themes themes;
    const ThemeSynthesisServices services{program.themes, program.metadata, program.hooked_relationships,
                                          program.wiki,   themes,           program.records};
    (void)synthesize_missing_themes("policy", services);
  });
  ASSERT_EQ(one("SELECT level FROM concepts WHERE concept_id = 'memory-shelf'"), "Theme");  // without children
  ASSERT_TRUE(record_left("theme-synthesis-in-progress.json"));

  ASSERT_TRUE(restart().has_value());
  // Counts the row itself, so a Theme merely marked as deleted would not pass.
  EXPECT_EQ(one("SELECT COUNT(*) FROM concepts WHERE concept_id = 'memory-shelf'"), "0");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wiki/memory-shelf.md"));
  EXPECT_FALSE(record_left("theme-synthesis-in-progress.json"));

  Themes again;
  const ThemeSynthesisServices services{theme_store_, metadata_, relationships_, wiki_, again, records_};
  const auto outcome = synthesize_missing_themes("policy", services);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->themes_synthesized, 1u);
  EXPECT_EQ(outcome->relationships_created, 3u);
}

// A line an outside editor adds to a page file, as a user does days after.
void add_line_by_hand(const std::filesystem::path& page) {
  std::ofstream(page, std::ios::app) << "A line I added by hand.\n";
}

// Whatever a merge's record says, the next start undoes only a page that still
// holds exactly the merge's text: an edit made after a failure or a crash stays.
TEST_F(MaintenanceCrashRecoveryTest, TheNextStartTakesBackOnlyThePageTheMergeWrote) {
  const std::filesystem::path canonical = dir_ / "wiki/memory-palace.md";
  const std::string page_before = wiki_tree().at("wiki/memory-palace.md");
  const auto rows_before = database_dump();
  // RefusedBody fails inside the parent; the other two kill a child just before or just after the
  // page is replaced. None gets as far as the commit, so the rows stay equal to rows_before and
  // only the page has to be reset between cases.
  enum class Stop { RefusedBody, KillBeforeReplace, KillAfterSave };
  const struct {
    const char* name;
    Stop stop;
    bool edit_by_hand;
    // The page after the next start; "" for the page as it was before the merge.
    const char* kept_line;
  } cases[] = {
      {"a body the page store refuses, then an edit", Stop::RefusedBody, true, "A line I added by hand."},
      {"killed before the page is replaced, then an edit", Stop::KillBeforeReplace, true, "A line I added by hand."},
      {"killed after the page save, then an edit", Stop::KillAfterSave, true, "A line I added by hand."},
      {"killed after the page save", Stop::KillAfterSave, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files_.restore_text(cid("memory-palace"), page_before).has_value());
    if (c.stop == Stop::RefusedBody) {
      test::ScriptedBodies bodies;
      // Starts with the lines of both pages, so what sets this body apart is the very long line
      // after them.
      bodies.body = "## Definition\nAbout Memory Palace.\nAbout Method of Loci.\n" + std::string(1216408, 'x') + "\n";
      const auto outcome = auto_merge_duplicate_candidates(std::nullopt, 0.75, store_, wiki_, archive_, records_,
                                                           bodies, qv::test::SteppedClock(at("2025-06-01T00:00:00Z")));
      ASSERT_FALSE(outcome.has_value());
      EXPECT_NE(outcome.error().message().find("its body is"), std::string::npos) << outcome.error().message();
      // A run that fails without being killed clears its own record, so the next start finds no
      // merge to undo.
      EXPECT_FALSE(record_left("merge-in-progress.json"));
    } else {
      const Stop stop = c.stop;
      run_until_killed([stop](Program& program) {
        // At before_replace the record is written but the old page is still in place; at
        // after_save the page holds the merge's text. A record is left in both cases, so recovery
        // has to look at the page to tell them apart.
        if (stop == Stop::KillBeforeReplace) program.wiki.before_replace = [](const auto&) { kill_self(); };
        if (stop == Stop::KillAfterSave) program.wiki.after_save = [](const auto&) { kill_self(); };
        merge_in(program);
      });
      EXPECT_TRUE(record_left("merge-in-progress.json"));
    }
    EXPECT_EQ(database_dump(), rows_before);
    if (c.edit_by_hand) add_line_by_hand(canonical);
    // Read after the hand edit, because the whole text has to survive. Killed after the save, the
    // page holds "merged body 1" and the added line, and recovery must keep both, not cut the
    // merge's part out.
    const std::string page_at_restart = wiki_tree().at("wiki/memory-palace.md");

    ASSERT_TRUE(restart().has_value());
    EXPECT_FALSE(record_left("merge-in-progress.json"));
    EXPECT_EQ(database_dump(), rows_before);
    if (*c.kept_line == '\0') {
      EXPECT_EQ(wiki_tree().at("wiki/memory-palace.md"), page_before);
    } else {
      EXPECT_EQ(wiki_tree().at("wiki/memory-palace.md"), page_at_restart);
      EXPECT_NE(page_at_restart.find(c.kept_line), std::string::npos);
    }
  }
}

// A Theme short of a child is taken away by the run that wrote it, and the
// next start removes only a Theme page that is still exactly as written.
TEST_F(MaintenanceCrashRecoveryTest, AThemeLeftShortOfAChildGoesAtOnceAndOneTheUserWroteOnStays) {
  exec("UPDATE concepts SET level = 'Idea' WHERE concept_id = 'learning'");
  for (const char* id : {"recall", "rehearsal", "chunking"}) add_concept({.id = id, .name = id});
  const auto rows_before = database_dump();
  const auto tree_before = wiki_tree();

  // During the model call the user makes a child a Theme by hand: its link is refused.
  HookedRelationships relationships(relationships_);
  // Runs before each link is saved, so mnemonics is already a Theme at the first save, after the
  // proposal has named it as a child.
  relationships.before_save = [&] { exec("UPDATE concepts SET level = 'Theme' WHERE concept_id = 'mnemonics'"); };
  Themes themes;
  const ThemeSynthesisServices services{theme_store_, metadata_, relationships, wiki_, themes, records_};
  // Passed in by reference, since a failed result carries no outcome to read the counts from.
  ThemeSynthesisOutcome counted;
  ASSERT_FALSE(synthesize_missing_themes("policy", services, counted).has_value());
  EXPECT_EQ(counted.themes_synthesized, 0u) << "a Theme taken away again is not among what the step wrote";
  EXPECT_EQ(counted.relationships_created, 0u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM concepts WHERE concept_id = 'memory-shelf'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM concept_relationships WHERE to_id = 'memory-shelf'"), "0");
  EXPECT_EQ(wiki_tree(), tree_before);
  EXPECT_FALSE(record_left("theme-synthesis-in-progress.json"));
  // Takes the user's change back, so any difference left in the dump would come from the
  // synthesis. The second half also starts without a Theme again.
  exec("UPDATE concepts SET level = 'Idea' WHERE concept_id = 'mnemonics'");
  ASSERT_EQ(database_dump(), rows_before);

  // Killed before its children; the user writes on the Theme's page before the next start.
  run_until_killed([](Program& program) {
    program.hooked_relationships.before_save = [] { kill_self(); };
    Themes proposals;
    const ThemeSynthesisServices killed{program.themes, program.metadata, program.hooked_relationships,
                                        program.wiki,   proposals,        program.records};
    (void)synthesize_missing_themes("policy", killed);
  });
  ASSERT_TRUE(record_left("theme-synthesis-in-progress.json"));
  add_line_by_hand(dir_ / "wiki/memory-shelf.md");
  const std::string written_on = wiki_tree().at("wiki/memory-shelf.md");
  ASSERT_TRUE(restart().has_value());
  EXPECT_EQ(wiki_tree().at("wiki/memory-shelf.md"), written_on);
  EXPECT_EQ(one("SELECT level FROM concepts WHERE concept_id = 'memory-shelf'"), "Theme");
  // The record goes although the Theme stays, so a later start does not take this run up again.
  EXPECT_FALSE(record_left("theme-synthesis-in-progress.json"));
}

}  // namespace
}  // namespace qv::maintenance
