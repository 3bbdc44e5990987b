// The notes sidebar and the editor tabs in the real window when notes change
// under them and when names repeat: files another program adds, removes or
// renames reach the tree without a reload, the delete question names its
// note, and tabs of same-named notes in two folders can be told apart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>

#include "e2e/window_test.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string quoted(const std::string& text) {
  return json(text).dump();
}

// A journal note as this program writes it, written by another one.
std::string journal_note(const std::string& id, const std::string& title, const std::string& body) {
  // The title and body go in unescaped. A title that needs quotes in the front matter must bring
  // them along, as the one for journal.md does.
  return "---\ntype: journal_entry\npipeline_policy: inherit\nid: " + id + "\ntitle: " + title +
         "\ncreated_at: 2026-12-17T10:32:08Z\nupdated_at: 2026-12-17T10:32:08Z\n---\n" + body;
}

// Notes reach the workspace by two routes: save_note goes through the backend, while some tests
// write, rename or remove files directly under workspace_root(), as another program would. The
// first needs reload_sidebar before the tree is read.
class NotesNaming : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before a window is started.
    if (IsSkipped() || HasFatalFailure()) return;
    start_window("Adwaita");
    complete_setup();
    ASSERT_TRUE(appears(".notes-sidebar[data-status='ready']", 20s)) << logs();
    ASSERT_TRUE(appears(".cm-content", 20s)) << logs();
  }

  void save_note(const std::string& title, const std::string& folder) {
    // The title also gives the file name: "keep" in "notes" is later looked up as notes/keep.md.
    backend("save_journal_entry",
            {{"draft", {{"text", fmt::format("# {}\n\nbody", title)}, {"title", title}, {"folderPath", folder}}}});
  }

  // Another tab and back: the sidebar lists afresh what this program wrote.
  void reload_sidebar() {
    click(".sidebar__tab[data-tab-id='wiki']");
    click(".sidebar__tab[data-tab-id='notes']");
    // Waits for a note row as well as the ready state, so at least one note must exist before this
    // is called. A failed ASSERT leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(appears(".notes-sidebar[data-status='ready'] .notes-row--note", 20s)) << logs();
  }

  std::set<std::string> shown_notes() {
    // Reads the rows as they are at this moment, without waiting; the set then drops their order.
    const auto shown =
        session_->execute("return [...document.querySelectorAll('.notes-row--note')].map(r => r.dataset.path);");
    return {shown.begin(), shown.end()};
  }

  void open_row_menu(const std::string& path, const std::string& action) {
    const std::string selector = fmt::format(".notes-row[data-path={}]", quoted(path));
    ASSERT_TRUE(appears(selector, 5s)) << path;
    // Button 2 is the right button, which opens the row's context menu; the action is then picked
    // from that menu.
    session_->pointer_click(session_->find_element(selector), 2);
    click(fmt::format(".notes-context-menu__item[data-action='{}']", action));
  }
};

TEST_F(NotesNaming, TheTreeFollowsFilesAnotherProgramAddsRemovesAndRenames) {
  for (const std::string title : {"keep", "gone", "old"}) save_note(title, "notes");
  ASSERT_NO_FATAL_FAILURE(reload_sidebar());
  ASSERT_EQ(shown_notes(), (std::set<std::string>{"notes/gone.md", "notes/keep.md", "notes/old.md"}));

  const auto notes = workspace_root() / "notes";
  {
    // The inner block closes the stream, so the whole note is on disk before the tree is checked.
    // The file name and the title differ in case, and the tree is expected to show the file's
    // path.
    std::ofstream added(notes / "from elsewhere.md", std::ios::binary);
    added << journal_note("5b0c7e2a-93d1-4f6e-8a2b-0c4d6e8f1a3b", "From elsewhere", "# From elsewhere\n");
  }
  std::filesystem::remove(notes / "gone.md");
  std::filesystem::rename(notes / "old.md", notes / "renamed.md");

  const std::set<std::string> expected{"notes/from elsewhere.md", "notes/keep.md", "notes/renamed.md"};
  // The list is encoded twice: the inner dump gives the compact array text that JSON.stringify
  // also produces, and quoted turns that text into a JavaScript literal. Both sides are sorted, so
  // the order of rows in the tree does not matter here.
  EXPECT_EQ(session_->wait_for(
                "const paths = [...document.querySelectorAll('.notes-row--note')].map(r => r.dataset.path).sort();"
                "return JSON.stringify(paths) === " +
                    quoted(json(std::vector<std::string>(expected.begin(), expected.end())).dump()) + " || null;",
                15s),
            json(true))
      << "the tree shows " << json(shown_notes()).dump() << logs();
  // The sidebar must still be ready after the outside changes, not left loading or in an error
  // state.
  EXPECT_EQ(session_->execute("return document.querySelector('.notes-sidebar').dataset.status;"), json("ready"));

  // The added note opens from its row.
  click(".notes-row[data-path='notes/from elsewhere.md']");
  EXPECT_EQ(
      session_->wait_for("return window.__QUORVELLIN_TEST_EDITOR__.text().includes('# From elsewhere') || null;", 5s),
      json(true))
      << logs();
}

TEST_F(NotesNaming, TheDeleteQuestionNamesTheNoteAndItsFolderWhenNamesRepeat) {
  backend("create_folder", {{"request", {{"name", "garden"}, {"parentPath", "notes"}}}});
  save_note("Untitled", "notes");
  save_note("Untitled", "notes/garden");
  save_note("solo", "notes/garden");
  ASSERT_NO_FATAL_FAILURE(reload_sidebar());

  open_row_menu("notes/garden/solo.md", "delete-note");
  ASSERT_TRUE(appears(".notes-dialog [data-confirm='true']")) << logs();
  EXPECT_EQ(text_of(".notes-dialog [role='alertdialog'] p:nth-of-type(1)"), json("Delete this note?"));
  // "solo.md" occurs once, so the question gives the bare file name; the repeated "Untitled.md"
  // below gets its folder added.
  EXPECT_EQ(text_of(".notes-dialog__subject"), json("“solo.md”"));
  session_->press_keys({kEscape});
  // The first dialog must be gone before the next menu opens, or the next wait for a confirm
  // button could match the old one.
  ASSERT_EQ(session_->wait_for("return !document.querySelector('.notes-dialog') || null;", 5s), json(true));

  open_row_menu("notes/garden/Untitled.md", "delete-note");
  ASSERT_TRUE(appears(".notes-dialog [data-confirm='true']")) << logs();
  EXPECT_EQ(text_of(".notes-dialog__subject"), json("“Untitled.md” in notes/garden/"));
  save_screenshot("notes-delete-question-named");
  click(".notes-dialog [data-confirm='true']");
  ASSERT_EQ(session_->wait_for("return !document.querySelector('.notes-row[data-path=\"notes/garden/Untitled.md\"]')"
                               " || null;",
                               10s),
            json(true));
  // The row has already gone, so the disk can be checked at once. The namesake in notes/ must
  // survive, which shows that the deletion went by path and not by name.
  EXPECT_FALSE(std::filesystem::exists(workspace_root() / "notes/garden/Untitled.md"));
  EXPECT_TRUE(std::filesystem::exists(workspace_root() / "notes/Untitled.md"));
}

TEST_F(NotesNaming, TabsOfSameNamedNotesShowTheirFolderAndADetachedTabKeepsItsName) {
  backend("create_folder", {{"request", {{"name", "garden"}, {"parentPath", "notes"}}}});
  save_note("Untitled", "notes");
  save_note("Untitled", "notes/garden");
  // A note whose title is not its file name, as a capture writes it.
  {
    // Written straight to disk so that title and file name differ; the label check after the
    // detach depends on that difference.
    std::ofstream journal(workspace_root() / "notes" / "journal.md", std::ios::binary);
    journal << journal_note("9e4d2c1b-7a6f-4b3e-8d5c-2f1e0a9b8c7d",
                            "\"Journal Entry 2026-12-17T10:32:08.918677027+00:00\"", "Walked to the river.\n");
  }
  ASSERT_NO_FATAL_FAILURE(reload_sidebar());

  const auto open_in_new_tab = [&](const std::string& path) {
    const std::string selector = fmt::format(".notes-row[data-path={}]", quoted(path));
    ASSERT_TRUE(appears(selector)) << path;
    // A left click with Ctrl held opens the note in a tab of its own. The tab's title attribute
    // holds the full path, which tells the two Untitled.md tabs apart.
    session_->pointer_click(session_->find_element(selector), 0, kControl);
    ASSERT_TRUE(appears(fmt::format(".editor-tab[title={}]", quoted(path)))) << path << logs();
  };
  open_in_new_tab("notes/Untitled.md");
  open_in_new_tab("notes/garden/Untitled.md");
  const auto tab_texts = [&] {
    return session_->execute("return [...document.querySelectorAll('.editor-tab')].map(t => t.textContent);");
  };
  // Exactly two folder labels: one for each Untitled.md tab, and none on the tab that was open
  // from the start.
  EXPECT_EQ(
      session_->wait_for("return [...document.querySelectorAll('.editor-tab__folder')].length === 2 || null;", 5s),
      json(true))
      << tab_texts();
  EXPECT_EQ(text_of(".editor-tab[title='notes/Untitled.md'] .editor-tab__folder"), json(" (notes)"));
  EXPECT_EQ(text_of(".editor-tab[title='notes/garden/Untitled.md'] .editor-tab__folder"), json(" (notes/garden)"));
  save_screenshot("editor-tabs-same-names");

  // A note deleted outside while its tab shows unsaved text: the tab stays,
  // under the file name it had.
  const std::string journal = "notes/journal.md";
  ASSERT_TRUE(appears(".notes-row[data-path='notes/journal.md']", 15s)) << logs();
  open_in_new_tab(journal);
  // Focus goes to the editor and the caret to the end of the text, so that the typed words are
  // appended to the note.
  session_->execute("document.querySelector('.cm-content').focus();");
  session_->press_keys({kControl, kEnd});
  session_->type_text(" more");
  // The file has to be removed while the text is still unsaved. Once an autosave had run, the tab
  // would hold nothing unsaved and the case would not be tested, so nothing slow may come between
  // this wait and the removal.
  ASSERT_EQ(
      session_->wait_for("return document.querySelector('.text-editor').dataset.saveStatus === 'unsaved' || null;", 5s),
      json(true));
  std::filesystem::remove(workspace_root() / journal);
  // A tab key beginning with "note:" ties the tab to a stored note. Losing that prefix while the
  // tab stays active is the sign that it was detached.
  EXPECT_EQ(session_->wait_for("return !document.querySelector('.editor-tab[data-active=\"true\"]')"
                               "  .dataset.tabKey.startsWith('note:') || null;",
                               15s),
            json(true))
      << tab_texts() << logs();
  // The label is the old file name, not the "Journal Entry ..." title from the front matter.
  EXPECT_EQ(text_of(".editor-tab[data-active='true'] .editor-tab__label"), json("journal.md"));

  // Enough tabs to scroll: at either end no cross is drawn cut in half by the
  // strip's edge, where it would read as a second scroll arrow.
  for (int i = 0; i < 12; ++i) session_->press_keys({kControl, "t"});
  ASSERT_TRUE(appears(".editor-tabs__scroll")) << tab_texts();
  // A cross passes if it is hidden, wholly outside the strip or wholly inside it, with half a
  // pixel allowed for rounding. With a strip from 100 to 500, a cross from 490 to 506 fails, since
  // it starts before 500 but ends past 500.5; one from 486 to 500.3 passes.
  const std::string no_cut_cross =
      "const box = document.querySelector('.editor-tabs').getBoundingClientRect();"
      "return [...document.querySelectorAll('.editor-tab__close')].every((c) => {"
      "  const r = c.getBoundingClientRect();"
      "  return getComputedStyle(c).visibility === 'hidden' || r.right <= box.left || r.left >= box.right"
      "    || (r.left >= box.left - 0.5 && r.right <= box.right + 0.5);"
      "}) || null;";
  EXPECT_EQ(session_->wait_for(no_cut_cross, 3s), json(true));
  save_screenshot("editor-tabs-overflow-end");
  // Ctrl+1 shows the first tab, which brings the strip back to its left end. The check allows for
  // a fractional scroll position, and waiting for it keeps the second cross check from measuring
  // the strip while it is still moving.
  session_->press_keys({kControl, "1"});
  ASSERT_EQ(session_->wait_for("return document.querySelector('.editor-tabs').scrollLeft < 1 || null;", 3s),
            json(true));
  EXPECT_EQ(session_->wait_for(no_cut_cross, 3s), json(true));
  save_screenshot("editor-tabs-overflow-start");
}

}  // namespace
}  // namespace qv::test::e2e
