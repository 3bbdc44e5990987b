// The notes sidebar in the real window against the real backend, over a
// workspace seeded through the backend's own commands: creating, renaming,
// moving (by menu and by drag and drop), duplicating and deleting notes and
// folders, range selection and the filter. After each step the files on disk
// and the notes the backend lists are checked against what the sidebar shows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "e2e/window_test.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string js(const std::string& text) {
  return json(text).dump();
}

class NotesSidebar : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_session("Adwaita");
  }

  void start_session(const std::string& gtk_theme) {
    start_window(gtk_theme);
    complete_setup();
    wait_for_sidebar();
  }

  void wait_for_sidebar() {
    ASSERT_EQ(session_->wait_for("return document.querySelector('.notes-sidebar')?.dataset.status === 'ready';", 20s),
              json(true))
        << logs();
  }

  void invoke_ok(const std::string& command, const json& args) {
    const auto reply = call(fmt::format("return await bridge.invoke({}, {});", js(command), args.dump()));
    ASSERT_TRUE(reply.contains("value")) << command << " " << args.dump() << " " << reply.dump();
  }

  // Nested folders, a few dozen notes and a Memo-only folder.
  void seed() {
    for (const auto& [name, parent] : std::vector<std::pair<std::string, std::string>>{{"inbox", "notes"},
                                                                                       {"projects", "notes"},
                                                                                       {"alpha", "notes/projects"},
                                                                                       {"beta", "notes/projects"},
                                                                                       {"archive", "notes"}}) {
      invoke_ok("create_folder", {{"request", {{"name", name}, {"parentPath", parent}}}});
    }
    const std::vector<std::string> folders{
        "notes", "notes/inbox", "notes/projects", "notes/projects/alpha", "notes/projects/beta", "notes/archive"};
    for (int i = 0; i < 30; ++i) {
      const std::string folder = folders[static_cast<std::size_t>(i) % folders.size()];
      const std::string title = fmt::format("note-{:02}", i);
      invoke_ok(
          "save_journal_entry",
          {{"draft", {{"text", fmt::format("# {}\n\nbody {}", title, i)}, {"title", title}, {"folderPath", folder}}}});
    }
    invoke_ok("set_note_folder_policy", {{"request", {{"path", "notes/archive"}, {"policy", "memo_only"}}}});
    reload_sidebar();
  }

  // Another tab and back: the sidebar mounts again and loads afresh.
  void reload_sidebar() {
    session_->click(session_->find_element(".sidebar__tab[data-tab-id='wiki']"));
    session_->click(session_->find_element(".sidebar__tab[data-tab-id='notes']"));
    wait_for_sidebar();
  }

  // The file paths of the notes the backend lists, by source id.
  std::map<std::string, std::string> listed() {
    const auto reply =
        call("return await bridge.invoke('list_notes', { query: { filterType: 'all', folderPath: 'notes' } });");
    std::map<std::string, std::string> paths;
    for (const auto& note : reply.value("value", json::array())) paths[note["sourceId"]] = note["filePath"];
    return paths;
  }

  std::string id_of(const std::string& file_path) {
    for (const auto& [id, path] : listed()) {
      if (path == file_path) return id;
    }
    ADD_FAILURE() << "no note at " << file_path;
    return {};
  }

  // The sidebar has rendered what the last pointer action started and is no
  // longer busy with it: an operation a drop was going to run has run.
  void wait_for_sidebar_idle() {
    ASSERT_NO_FATAL_FAILURE(await_frames());
    ASSERT_EQ(session_->wait_for("return document.querySelector('.notes-sidebar')?.dataset.busy === '' || null;", 10s),
              json(true))
        << logs();
  }

  // The editor has no autosave due and no save running: a write it was going
  // to make has been made.
  void wait_for_editor_idle() {
    ASSERT_EQ(session_->wait_for(
                  "const e = document.querySelector('.text-editor');"
                  "return (!!e && e.dataset.autosave === 'none' && e.dataset.saveStatus !== 'saving') || null;",
                  10s),
              json(true))
        << logs();
  }

  // What the sidebar shows matches the backend's list and the files on disk.
  void expect_in_step() {
    ASSERT_EQ(session_->wait_for("return document.querySelector('.notes-sidebar').dataset.status === 'ready' &&"
                                 " document.querySelector('.notes-sidebar').dataset.busy === '';",
                                 10s),
              json(true));
    const auto notes = listed();
    const auto shown =
        session_->execute("return [...document.querySelectorAll('.notes-row--note')].map(r => r.dataset.path);");
    std::set<std::string> shown_paths(shown.begin(), shown.end());
    std::set<std::string> listed_paths;
    for (const auto& [id, path] : notes) {
      listed_paths.insert(path);
      EXPECT_TRUE(std::filesystem::is_regular_file(workspace_root() / path)) << path;
    }
    EXPECT_EQ(shown_paths, listed_paths);
  }

  // A row by its path, scrolled into the tree's view (pointer actions do not scroll).
  std::string row(const std::string& path) {
    const std::string selector = fmt::format(".notes-row[data-path={}]", js(path));
    EXPECT_EQ(session_->wait_for(fmt::format("return !!document.querySelector({});", js(selector)), 5s), json(true))
        << path;
    // The scroll event comes a frame later and would close a menu opened at once.
    session_->execute_async(
        fmt::format("const done = arguments[arguments.length - 1];"
                    "document.querySelector({})?.scrollIntoView({{ block: 'nearest' }});"
                    "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
                    js(selector)));
    return session_->find_element(selector);
  }

  void context_menu(const std::string& path, const std::string& action) {
    session_->pointer_click(row(path), 2);
    const std::string item = fmt::format(".notes-context-menu__item[data-action='{}']", action);
    EXPECT_EQ(session_->wait_for(fmt::format("return !!document.querySelector({});", js(item)), 5s), json(true))
        << action;
    session_->click(session_->find_element(item));
  }

  // Types into the open name dialog in place of its text and submits it.
  void answer_dialog(const std::string& text) {
    ASSERT_EQ(session_->wait_for("return document.activeElement?.closest('.notes-dialog') !== null;", 5s), json(true));
    session_->execute("document.activeElement.select();");
    session_->press_keys({kBackspace});
    session_->type_text(text);
    session_->press_keys({kEnter});
    ASSERT_EQ(session_->wait_for("return !document.querySelector('.notes-dialog');", 5s), json(true)) << logs();
  }

  void confirm_dialog() { session_->click(session_->find_element(".notes-dialog [data-confirm='true']")); }

  void drag(const std::string& from, const std::string& to) {
    const std::string from_element = row(from);
    session_->drag(from_element, row(to));
  }

  std::string last_toast() {
    const auto text = session_->wait_for(
        "const t = [...document.querySelectorAll('.toast__message')].pop(); return t ? t.textContent : null;", 5s);
    return text.is_string() ? text.get<std::string>() : std::string("(no toast)");
  }

  void dismiss_toasts() { session_->execute("document.querySelectorAll('.toast__dismiss').forEach(b => b.click());"); }
};

TEST_F(NotesSidebar, ShowsTheSeededTreeWithPoliciesAndOpensNotes) {
  seed();
  expect_in_step();
  EXPECT_EQ(session_->execute("return document.querySelector('.notes-row').textContent;"), json("notes/"));
  EXPECT_EQ(
      session_->execute(
          "return document.querySelector(\".notes-row[data-path='notes/archive'] .notes-pill\")?.textContent ?? null;"),
      json("Memo"));
  // Folders come before the notes of their parent, depth-first.
  const auto order =
      session_->execute("return [...document.querySelectorAll('.notes-row')].slice(0, 4).map(r => r.dataset.path);");
  EXPECT_EQ(order, json({"notes", "notes/archive", "notes/archive/note-05.md", "notes/archive/note-11.md"}));
  save_screenshot("notes-sidebar-light");

  // A click opens the note in the editor and marks its row.
  session_->click(row("notes/inbox/note-01.md"));
  ASSERT_EQ(session_->wait_for("return document.querySelector('.cm-line')?.textContent === '# note-01';", 5s),
            json(true));
  EXPECT_EQ(
      session_->execute(
          "return "
          "document.querySelector(\".notes-row[data-path='notes/inbox/note-01.md']\").getAttribute('aria-current');"),
      json("true"));

  // The capture menu: a new note for the selected folder, and the capture screens.
  session_->click(row("notes/archive"));
  session_->click(session_->find_element(".notes-sidebar__capture"));
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.notes-menu__item').length;", 5s), json(5));
  EXPECT_EQ(session_->execute("return [...document.querySelectorAll('.notes-menu__item')].map(i => i.textContent);"),
            json({"New note", "File import", "Audio recording", "Save URL", "Register watched file"}));
  save_screenshot("notes-sidebar-capture-light");
  session_->click(session_->find_element(".notes-menu__item[data-capture='textEditor']"));
  ASSERT_EQ(
      session_->wait_for(
          "return document.querySelector('.editor-tab[data-active=\"true\"]')?.dataset.tabKey.startsWith('draft:');",
          5s),
      json(true));
  session_->click(session_->find_element(".notes-sidebar__capture"));
  ASSERT_EQ(
      session_->wait_for("return !!document.querySelector(\".notes-menu__item[data-capture='urlCapture']\");", 5s),
      json(true));
  session_->click(session_->find_element(".notes-menu__item[data-capture='urlCapture']"));
  ASSERT_EQ(
      session_->wait_for("return document.querySelector('.application-shell').dataset.screen === 'urlCapture';", 5s),
      json(true));

  // The folder menu sets and removes the Memo-only policy.
  context_menu("notes/inbox", "set-policy");
  ASSERT_EQ(
      session_->wait_for("return !!document.querySelector(\".notes-row[data-path='notes/inbox'] .notes-pill\");", 5s),
      json(true));
  context_menu("notes/archive", "clear-policy");
  ASSERT_EQ(
      session_->wait_for("return !document.querySelector(\".notes-row[data-path='notes/archive'] .notes-pill\");", 5s),
      json(true));
}

// A folder 1,000 levels deep ended the window at every start (the sidebar asks
// for the tree as it opens); a .git folder filled the tree with git's own. The
// next start opens, lists the folder to the depth limit with its last level
// marked, and leaves the .git folder out.
TEST_F(NotesSidebar, AThousandLevelFolderIsCutAndTheWindowStartsWithIt) {
  std::filesystem::path deep = workspace_root() / "notes" / "deep";
  for (int level = 1; level < 1000; ++level) deep /= "d";
  std::filesystem::create_directories(deep);
  std::filesystem::create_directories(workspace_root() / "notes" / ".git" / "objects" / "ab");
  session_.reset();
  start_session("Adwaita");

  ASSERT_TRUE(appears(".notes-row[data-path='notes/deep']")) << logs();
  EXPECT_EQ(session_->execute("return document.querySelectorAll(\".notes-row[data-path^='notes/.git']\").length;"),
            json(0));
  const json tree = backend("list_notes_tree");
  const json* node = &tree["folders"][0];
  int depth = 1;
  while (!(*node)["children"].empty()) {
    node = &(*node)["children"][0];
    ++depth;
  }
  EXPECT_EQ(depth, 100);
  EXPECT_EQ((*node)["deeperThanShown"], true);
  EXPECT_EQ(tree["folders"].size(), 1u) << tree.dump().substr(0, 300);
}

TEST_F(NotesSidebar, CreatesRenamesDuplicatesMovesAndDeletesByMenu) {
  seed();
  // A new folder under the selected one.
  session_->click(row("notes/projects"));
  session_->click(session_->find_element(".notes-sidebar__new-folder"));
  ASSERT_EQ(session_->wait_for("return document.activeElement?.closest('.notes-folder-form') !== null;", 5s),
            json(true));
  session_->type_text("gamma");
  session_->press_keys({kEnter});
  ASSERT_EQ(
      session_->wait_for("return !!document.querySelector(\".notes-row[data-path='notes/projects/gamma']\");", 5s),
      json(true));
  EXPECT_TRUE(std::filesystem::is_directory(workspace_root() / "notes/projects/gamma"));

  // A folder rename takes its notes along.
  context_menu("notes/projects/beta", "rename-folder");
  answer_dialog("delta");
  expect_in_step();
  EXPECT_FALSE(std::filesystem::exists(workspace_root() / "notes/projects/beta"));
  EXPECT_TRUE(std::filesystem::is_regular_file(workspace_root() / "notes/projects/delta/note-04.md"));

  // A note renamed without ".md" gets it.
  const std::string id = id_of("notes/inbox/note-01.md");
  context_menu("notes/inbox/note-01.md", "rename-note");
  answer_dialog("renamed");
  expect_in_step();
  EXPECT_EQ(listed()[id], "notes/inbox/renamed.md");

  // A duplicate is a new note beside it, opened in the editor.
  context_menu("notes/inbox/renamed.md", "duplicate-note");
  ASSERT_EQ(session_->wait_for("return document.activeElement?.value ?? null;", 5s), json("renamed copy.md"));
  session_->press_keys({kEnter});
  ASSERT_EQ(session_->wait_for("return !document.querySelector('.notes-dialog');", 5s), json(true));
  expect_in_step();
  const std::string copy = id_of("notes/inbox/renamed copy.md");
  EXPECT_NE(copy, id);
  // The copy is opened in the editor.
  EXPECT_EQ(session_->wait_for(
                fmt::format(
                    "return document.querySelector('.editor-tab[data-active=\"true\"]')?.dataset.tabKey === 'note:{}';",
                    copy),
                5s),
            json(true))
      << session_->execute("return document.querySelector('.editor-tab[data-active=\"true\"]')?.dataset.tabKey;").dump()
      << " " << id;

  // A right-click only opens the menu: the copy stays the open note.
  session_->pointer_click(row("notes/inbox/renamed.md"), 2);
  session_->press_keys({kEscape});
  EXPECT_EQ(session_->execute("return document.querySelector('.editor-tab[data-active=\"true\"]').dataset.tabKey;"),
            json("note:" + copy));

  // A move by menu to a folder typed in.
  context_menu("notes/inbox/renamed.md", "move-note");
  answer_dialog("notes/projects/gamma");
  expect_in_step();
  EXPECT_EQ(listed()[id], "notes/projects/gamma/renamed.md");

  // A move out of the notes folder is refused with its text.
  context_menu("notes/projects/gamma/renamed.md", "move-note");
  save_screenshot("notes-sidebar-move-dialog-light");
  session_->execute("document.activeElement.select();");
  session_->type_text("../outside");
  session_->press_keys({kEnter});
  EXPECT_EQ(last_toast(), "Move failed. Enter a valid folder path under notes/.");
  session_->press_keys({kEscape});
  dismiss_toasts();
  EXPECT_EQ(listed()[id], "notes/projects/gamma/renamed.md");

  // Deleting a note asks first; Cancel keeps it.
  context_menu("notes/projects/gamma/renamed.md", "delete-note");
  EXPECT_EQ(session_->execute("return document.activeElement?.textContent ?? null;"), json("Cancel"));
  session_->press_keys({kEscape});
  ASSERT_EQ(session_->wait_for("return !document.querySelector('.notes-dialog');", 5s), json(true));
  EXPECT_EQ(listed().count(id), 1u);
  context_menu("notes/projects/gamma/renamed.md", "delete-note");
  confirm_dialog();
  expect_in_step();
  EXPECT_EQ(listed().count(id), 0u);
  EXPECT_FALSE(std::filesystem::exists(workspace_root() / "notes/projects/gamma/renamed.md"));

  // Deleting a folder takes its notes.
  context_menu("notes/projects/delta", "delete-folder");
  confirm_dialog();
  expect_in_step();
  EXPECT_FALSE(std::filesystem::exists(workspace_root() / "notes/projects/delta"));
}

TEST_F(NotesSidebar, ShiftSelectsARangeAndTheFilterNarrowsTheTree) {
  seed();
  session_->click(row("notes/archive/note-05.md"));
  session_->pointer_click(row("notes/inbox"), 0, kShift);
  const auto chosen = session_->execute(
      "return [...document.querySelectorAll('.notes-row[data-selected=\"true\"]')].map(r => r.dataset.path);");
  EXPECT_EQ(chosen, json({"notes/archive/note-05.md", "notes/archive/note-11.md", "notes/archive/note-17.md",
                          "notes/archive/note-23.md", "notes/archive/note-29.md", "notes/inbox"}));
  // With a folder in the selection only the delete is offered.
  session_->pointer_click(row("notes/inbox"), 2);
  EXPECT_EQ(
      session_->execute("return [...document.querySelectorAll('.notes-context-menu__item')].map(b => b.textContent);"),
      json({"Delete selected items"}));
  session_->press_keys({kEscape});

  // Notes only: the selection moves together, and the delete takes folder and notes.
  session_->click(row("notes/note-00.md"));
  session_->pointer_click(row("notes/note-06.md"), 0, kShift);
  session_->pointer_click(row("notes/note-06.md"), 2);
  EXPECT_EQ(session_->execute("return document.querySelector('.notes-context-menu__item').textContent;"),
            json("Move 2 items to..."));
  session_->click(session_->find_element(".notes-context-menu__item[data-action='move-selection']"));
  answer_dialog("notes/archive");
  expect_in_step();
  EXPECT_TRUE(std::filesystem::is_regular_file(workspace_root() / "notes/archive/note-00.md"));
  EXPECT_TRUE(std::filesystem::is_regular_file(workspace_root() / "notes/archive/note-06.md"));

  session_->click(row("notes/inbox"));
  session_->pointer_click(row("notes/projects"), 0, kShift);
  session_->pointer_click(row("notes/projects"), 2);
  session_->click(session_->find_element(".notes-context-menu__item[data-action='delete-selection']"));
  confirm_dialog();
  expect_in_step();
  EXPECT_FALSE(std::filesystem::exists(workspace_root() / "notes/inbox"));
  EXPECT_FALSE(std::filesystem::exists(workspace_root() / "notes/projects"));
  EXPECT_TRUE(std::filesystem::is_directory(workspace_root() / "notes/archive"));

  // The filter keeps the folders holding a match, and the root.
  session_->click(session_->find_element(".notes-sidebar__filter"));
  session_->type_text("NOTE-1");
  const auto shown = session_->execute("return [...document.querySelectorAll('.notes-row')].map(r => r.dataset.path);");
  EXPECT_EQ(shown, json({"notes", "notes/archive", "notes/archive/note-11.md", "notes/archive/note-17.md",
                         "notes/note-12.md", "notes/note-18.md"}));
  session_->type_text("zzz");
  EXPECT_EQ(session_->execute("return [...document.querySelectorAll('.notes-row')].map(r => r.dataset.path);"),
            json({"notes"}));
}

TEST_F(NotesSidebar, DragAndDropMovesAndRefusesWithItsTexts) {
  seed();
  // One note onto a folder row.
  const std::string id = id_of("notes/note-00.md");
  drag("notes/note-00.md", "notes/projects/beta");
  ASSERT_EQ(session_->wait_for(
                "return !!document.querySelector(\".notes-row[data-path='notes/projects/beta/note-00.md']\");", 5s),
            json(true))
      << logs();
  expect_in_step();
  EXPECT_EQ(listed()[id], "notes/projects/beta/note-00.md");

  // A folder dropped on a note row goes into that note's folder, with its notes.
  drag("notes/projects/alpha", "notes/projects/beta/note-00.md");
  ASSERT_EQ(
      session_->wait_for("return !!document.querySelector(\".notes-row[data-path='notes/projects/beta/alpha']\");", 5s),
      json(true))
      << logs();
  expect_in_step();
  EXPECT_TRUE(std::filesystem::is_regular_file(workspace_root() / "notes/projects/beta/alpha/note-03.md"));

  // The refusals.
  drag("notes/projects", "notes/projects/beta");
  EXPECT_EQ(last_toast(), "Choose a different folder outside the folder being moved.");
  dismiss_toasts();
  session_->click(row("notes/projects/beta"));
  session_->pointer_click(row("notes/projects/beta/note-00.md"), 0, kShift);
  drag("notes/projects/beta/note-00.md", "notes/projects");
  EXPECT_EQ(last_toast(), "Move either notes or one folder at a time.");
  dismiss_toasts();
  drag("notes", "notes/archive");
  EXPECT_EQ(last_toast(), "The notes root cannot be moved.");
  dismiss_toasts();
  // A folder dropped on its own parent stays where it is.
  drag("notes/projects/beta/alpha", "notes/projects/beta");
  wait_for_sidebar_idle();
  EXPECT_TRUE(std::filesystem::is_directory(workspace_root() / "notes/projects/beta/alpha"));
  EXPECT_EQ(session_->execute("return document.querySelectorAll('.toast').length;"), json(0));
  expect_in_step();
}

TEST_F(NotesSidebar, DeletingTheOpenNoteLetsGoOfItsTab) {
  seed();
  session_->click(row("notes/inbox/note-01.md"));
  ASSERT_EQ(session_->wait_for("return document.querySelector('.cm-line')?.textContent === '# note-01';", 5s),
            json(true));
  const std::string id = id_of("notes/inbox/note-01.md");
  context_menu("notes/inbox/note-01.md", "delete-note");
  confirm_dialog();
  expect_in_step();
  // Its tab is gone and a fresh note for the folder is shown.
  ASSERT_EQ(session_->wait_for(
                fmt::format("return !document.querySelector(\".editor-tab[data-tab-key='note:{}']\");", id), 5s),
            json(true));
  EXPECT_EQ(
      session_->execute(
          "return document.querySelector('.editor-tab[data-active=\"true\"]').dataset.tabKey.startsWith('draft:');"),
      json(true));
  wait_for_editor_idle();
  EXPECT_FALSE(std::filesystem::exists(workspace_root() / "notes/inbox/note-01.md"));

  // A note with unsaved text keeps it in a detached draft; nothing is written
  // back to the deleted file, also after the autosave pause. The text is typed
  // and the deletion confirmed in one step: typed before the menu opened, it
  // was saved by the autosave (0.9 s) whenever opening the menu took longer,
  // and the deletion then closed a saved tab and detached nothing.
  session_->click(row("notes/inbox/note-07.md"));
  ASSERT_EQ(session_->wait_for("return document.querySelector('.cm-line')?.textContent === '# note-07';", 5s),
            json(true));
  context_menu("notes/inbox/note-07.md", "delete-note");
  ASSERT_EQ(session_->wait_for("return !!document.querySelector(\".notes-dialog [data-confirm='true']\");", 5s),
            json(true));
  session_->execute(
      "window.__QUORVELLIN_TEST_EDITOR__.append(' kept');"
      "document.querySelector(\".notes-dialog [data-confirm='true']\").click();");
  expect_in_step();
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('.text-editor__detached');", 5s), json(true)) << logs();
  EXPECT_EQ(
      session_->execute(
          "return document.querySelector('.editor-tab[data-active=\"true\"]').dataset.tabKey.startsWith('draft:');"),
      json(true));
  EXPECT_NE(
      session_->execute("return document.querySelector('.cm-content').textContent;").get<std::string>().find("kept"),
      std::string::npos);
  wait_for_editor_idle();
  EXPECT_FALSE(std::filesystem::exists(workspace_root() / "notes/inbox/note-07.md"));
  EXPECT_EQ(listed().size(), 28u);
}

TEST_F(NotesSidebar, LooksRightInTheDarkThemeAndInJapanese) {
  start_session("Adwaita:dark");
  seed();
  session_->click(row("notes/inbox/note-01.md"));
  save_screenshot("notes-sidebar-dark");
  ASSERT_EQ(store_backend_locale(*session_, "ja"), "");
  session_->execute(
      "localStorage.setItem('quorvellin.shell-preferences.v1', JSON.stringify({ setupCompleted: true, "
      "startupGuideDismissed: true, locale: 'ja' }));");
  session_->refresh();
  wait_for_sidebar();
  session_->pointer_click(row("notes/archive"), 2);
  EXPECT_EQ(session_->execute("return document.querySelector('.notes-context-menu__item').textContent;"),
            json("ここに新しいノート"));
  save_screenshot("notes-sidebar-menu-ja-dark");
}

// Time to the first rows and per filter keystroke, measured in the page, with
// 50 notes and with 5,000 notes in 300 folders; printed, never asserted.
TEST_F(NotesSidebar, ScaleCheckPrintsFirstPaintAndFilterTimes) {
  // Seeding 5,000 notes takes half a minute: only timing runs ask for it.
  const char* timing = std::getenv("QV_E2E_TIMING");
  if (timing == nullptr || std::string(timing) != "1") GTEST_SKIP() << "set QV_E2E_TIMING=1 to time the sidebar";
  const auto measure = [&] {
    const auto timing = session_->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const ready = () => document.querySelector('.notes-sidebar')?.dataset.status === 'ready';
      (async () => {
        document.querySelector(".sidebar__tab[data-tab-id='wiki']").click();
        await frame();
        const start = performance.now();
        document.querySelector(".sidebar__tab[data-tab-id='notes']").click();
        while (!ready()) await new Promise((r) => setTimeout(r, 1));
        await frame();
        const firstPaint = performance.now() - start;
        const input = document.querySelector('.notes-sidebar__filter');
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
        const typed = 'note-1';
        let total = 0;
        for (let i = 1; i <= typed.length; ++i) {
          const t0 = performance.now();
          setter.call(input, typed.slice(0, i));
          input.dispatchEvent(new Event('input', { bubbles: true }));
          await frame();
          total += performance.now() - t0;
        }
        // The two listing commands alone, for the part of the first paint the backend takes.
        const bridge = window.__QUORVELLIN_TEST__;
        const b0 = performance.now();
        await Promise.all([bridge.invoke('list_notes_tree', {}),
                           bridge.invoke('list_notes', { query: { filterType: 'all', folderPath: 'notes' } })]);
        const backend = performance.now() - b0;
        done({ firstPaint, backend, perKey: total / typed.length, rows: document.querySelectorAll('.notes-row').length });
      })();
    )JS");
    return timing;
  };
  // Folders first, then the notes in batches that each finish well within the
  // driver's script time.
  const auto seed_many = [&](const std::string& prefix, int folders, int notes) {
    const auto made = call(
        fmt::format("const paths = ['notes'];"
                    "for (let f = 0; f < {0}; ++f) {{"
                    "  const parent = f < 30 ? 'notes' : paths[1 + (f % 30)];"
                    "  await bridge.invoke('create_folder', {{ request: {{ name: '{1}' + f, parentPath: parent }} }});"
                    "  paths.push(parent + '/{1}' + f); }}"
                    "return paths;",
                    folders, prefix));
    ASSERT_TRUE(made.contains("value")) << made.dump();
    const json paths = made["value"];
    for (int from = 0; from < notes; from += 250) {
      const auto saved = call(
          fmt::format("const paths = {0};"
                      "for (let n = {1}; n < {2}; ++n) {{"
                      "  await bridge.invoke('save_journal_entry', {{ draft: {{ text: '# {3}note-' + n + '\\n\\nbody',"
                      "    title: '{3}note-' + n, folderPath: paths[n % paths.length] }} }}); }}",
                      paths.dump(), from, std::min(notes, from + 250), prefix));
      ASSERT_TRUE(saved.contains("value")) << saved.dump();
    }
  };
  seed_many("s", 5, 50);
  const auto small = measure();
  // 5,000 more notes in 300 more folders (30 top-level ones holding the rest).
  seed_many("l", 300, 5000);
  const auto large = measure();
  const double paint_ratio = large["firstPaint"].get<double>() / std::max(0.01, small["firstPaint"].get<double>());
  const double key_ratio = large["perKey"].get<double>() / std::max(0.01, small["perKey"].get<double>());
  std::printf("notes sidebar: first paint %.1f ms (50 notes) vs %.1f ms (5000 notes in 300 folders), ratio %.2f\n",
              small["firstPaint"].get<double>(), large["firstPaint"].get<double>(), paint_ratio);
  std::printf("notes sidebar: of which the two listing commands %.1f ms vs %.1f ms\n", small["backend"].get<double>(),
              large["backend"].get<double>());
  std::printf("notes sidebar: per filter keystroke %.1f ms vs %.1f ms, ratio %.2f; rows rendered %d\n",
              small["perKey"].get<double>(), large["perKey"].get<double>(), key_ratio, large["rows"].get<int>());
  EXPECT_GT(large["rows"].get<int>(), 1);
}

}  // namespace
}  // namespace qv::test::e2e
