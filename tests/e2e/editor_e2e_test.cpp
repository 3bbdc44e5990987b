// The text editor in the real window against the real backend: typing, the
// save policy, the tabs, the editing keys and the bars of the Markdown surface.
// What was typed is checked on disk and in the data-source registry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "e2e/window_test.hpp"
#include "support/cli_standin.hpp"
#include "support/wait_until.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Editor : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_session("Adwaita");
  }

  void start_session(const std::string& gtk_theme) {
    start_window(gtk_theme);
    complete_setup();
    wait_for_editor();
  }

  void wait_for_editor() {
    ASSERT_EQ(session_->wait_for(
                  "return !!window.__QUORVELLIN_TEST__ && !!document.querySelector('.application-shell')", 20s),
              json(true))
        << logs();
    ASSERT_EQ(session_->wait_for(
                  "return !!document.querySelector('.cm-content') && !!document.querySelector('.editor-tab');", 20s),
              json(true))
        << logs();
  }

  void focus_editor() {
    click(".cm-content");
    session_->execute("document.querySelector('.cm-content').focus();");
  }

  // The editor's text, as the document holds it (the preview draws parts of it otherwise).
  std::string text() {
    return session_->execute("return window.__QUORVELLIN_TEST_EDITOR__.text();").get<std::string>();
  }

  // Replaces the whole text with the keyboard: select all, then type.
  void type_over(const std::string& typed) {
    focus_editor();
    session_->press_keys({kControl, "a"});
    session_->type_text(typed);
  }

  std::string active_tab_key() {
    return session_->execute("return document.querySelector('.editor-tab[data-active=\"true\"]').dataset.tabKey;")
        .get<std::string>();
  }

  // Waits until the shown document is saved under a note key; answers the source id.
  std::string wait_for_saved_note() {
    const auto key = session_->wait_for(
        "const tab = document.querySelector('.editor-tab[data-active=\"true\"]');"
        "const saved = document.querySelector('.text-editor').dataset.saveStatus === 'saved';"
        "return saved && tab.dataset.tabKey.startsWith('note:') ? tab.dataset.tabKey : null;",
        10s);
    EXPECT_TRUE(key.is_string()) << logs();
    return key.is_string() ? key.get<std::string>().substr(5) : std::string();
  }

  json data_source(const std::string& id) {
    const auto reply = call(
        fmt::format("return await bridge.invoke('list_data_source_summaries', {{ ids: [{}] }});", json(id).dump()));
    EXPECT_TRUE(reply.contains("value")) << reply.dump();
    return reply.contains("value") && !reply["value"].empty() ? reply["value"][0] : json();
  }

  // A saved note whose file another program then writes over with `outside`, which has no front matter.
  struct WrittenOver {
    std::string id;
    std::string file_path;
    std::filesystem::path path;
  };
  WrittenOver save_a_note_and_write_it_over(const std::string& outside) {
    type_over("# Reading list\n\nthe first book");
    WrittenOver note;
    note.id = wait_for_saved_note();
    if (note.id.empty()) return note;
    note.file_path = data_source(note.id)["filePath"].get<std::string>();
    note.path = workspace_root() / note.file_path;
    std::ofstream(note.path, std::ios::trunc) << outside;
    return note;
  }
};

TEST_F(Editor, ANewNoteIsSavedAfterThePauseAndOnDiskAsTyped) {
  EXPECT_EQ(active_tab_key(), "draft:1");
  type_over("# Groceries\n\nmilk and bread");
  // Nothing is saved while typing goes on; the pause saves it as a journal entry.
  const std::string id = wait_for_saved_note();
  ASSERT_FALSE(id.empty());
  const auto row = data_source(id);
  EXPECT_EQ(row["sourceType"], "JournalEntry") << row.dump();
  const std::string file_path = row["filePath"].get<std::string>();
  EXPECT_EQ(file_path, "notes/Untitled.md");
  const std::string on_disk = read_file(workspace_root() / file_path);
  EXPECT_NE(on_disk.find("# Groceries\n\nmilk and bread\n"), std::string::npos) << on_disk;
  EXPECT_NE(on_disk.find(fmt::format("id: '{}'", id)), std::string::npos) << on_disk;
  // The footer shows the count and the status.
  EXPECT_EQ(session_->execute("return document.querySelector('.status-footer__actions').textContent;"),
            json("Count: 27Saved"));
  save_screenshot("editor-saved-note-light");

  // Mod-S saves again at once, with the text typed since.
  focus_editor();
  session_->press_keys({kControl, kEnd});
  session_->type_text(" and eggs");
  session_->press_keys({kControl, "s"});
  ASSERT_EQ(session_->wait_for("return document.querySelector('.text-editor').dataset.saveStatus === 'saved';", 5s),
            json(true));
  EXPECT_NE(read_file(workspace_root() / file_path).find("milk and bread and eggs\n"), std::string::npos);

  // The policy pill cycles Default, Normal, Memo and saves each choice.
  const auto pill = [&] {
    return session_->execute("return document.querySelector('.editor-policy__pill').textContent;").get<std::string>();
  };
  EXPECT_EQ(pill(), "Default");
  session_->click(session_->find_element(".editor-policy__pill"));
  EXPECT_EQ(pill(), "Normal");
  session_->click(session_->find_element(".editor-policy__pill"));
  EXPECT_EQ(pill(), "Memo");
  ASSERT_EQ(session_->wait_for("return document.querySelector('.text-editor').dataset.saveStatus === 'saved';", 5s),
            json(true));
  EXPECT_NE(read_file(workspace_root() / file_path).find("memo_only"), std::string::npos)
      << read_file(workspace_root() / file_path);
  EXPECT_EQ(session_->execute("return document.querySelector('.editor-policy__pill').getAttribute('aria-label');"),
            json("Policy: Memo"));
}

// Saving a note hands it to concept extraction: with the Claude Code tool
// chosen in the settings, the stand-in's proposed concept ends as a wiki page.
TEST_F(Editor, ASavedNoteIsExtractedIntoAWikiPage) {
  CliStandIn claude("claude");
  claude.script("version.stdout", "2.1.0 (Claude Code)\n");
  claude.script("auth.stdout", R"({"loggedIn": true, "authMethod": "claude.ai"})");
  const json proposal = {{"concepts",
                          {{{"conceptId", "weekly-review"},
                            {"name", "Weekly Review"},
                            {"level", "Idea"},
                            {"definition", "A definition of Weekly Review that is long enough to stand alone."},
                            {"contextDescription", "The note explains Weekly Review."},
                            {"citations", {{{"sourceId", "note"}, {"quote", "look back every friday"}}}},
                            {"tags", {"habits"}},
                            {"surprise", "medium"}}}},
                         {"updatedConcepts", json::array()},
                         {"links", json::array()},
                         {"resolvedAnnotationIds", json::array()}};
  claude.script("run.1.stdout", json{{"type", "result"}, {"is_error", false}, {"structured_output", proposal}}.dump());

  auto settings = call("return await bridge.invoke('load_settings_fast');");
  ASSERT_TRUE(settings.contains("value")) << settings.dump();
  settings["value"]["llmMode"] = "claude-cli";
  settings["value"]["claudeCodeCliExecutablePath"] = claude.executable().string();
  const auto saved =
      call(fmt::format("return await bridge.invoke('save_settings', {{ settings: {} }});", settings["value"].dump()));
  ASSERT_TRUE(saved.contains("value")) << saved.dump();

  type_over("# Weekly review\n\nlook back every friday");
  session_->press_keys({kControl, "s"});
  const std::string id = wait_for_saved_note();
  ASSERT_FALSE(id.empty());
  // The notes sidebar learns of the note its first save made.
  EXPECT_EQ(session_->wait_for(fmt::format("return [...document.querySelectorAll('.notes-row--note')]"
                                           ".some(r => r.dataset.path === {}) || null;",
                                           json(data_source(id)["filePath"]).dump()),
                               10s),
            json(true))
      << logs();

  const auto page = workspace_root() / "wiki" / "weekly-review.md";
  ASSERT_TRUE(wiki_page_written("weekly-review")) << logs();
  EXPECT_NE(read_file(page).find("Weekly Review"), std::string::npos) << read_file(page);
  EXPECT_EQ(claude.calls("run"), 1);
}

TEST_F(Editor, ListsContinueAndFormattingKeysWrapTheSelection) {
  focus_editor();
  session_->press_keys({kControl, "a"});
  session_->type_text("- [x] done");
  session_->press_keys({kEnter});
  session_->type_text("next");
  session_->press_keys({kEnter});
  session_->press_keys({kEnter});
  session_->type_text("9. nine");
  session_->press_keys({kEnter});
  session_->type_text("word");
  for (int i = 0; i < 4; ++i) session_->press_keys({kShift, kLeft});
  session_->press_keys({kControl, "b"});
  EXPECT_EQ(text(), "- [x] done\n- [ ] next\n9. nine\n10. **word**");
  // Bold again on the same selection takes the pair away.
  session_->press_keys({kControl, "b"});
  EXPECT_EQ(text(), "- [x] done\n- [ ] next\n9. nine\n10. word");
  // Typing "~" around a selection wraps it.
  session_->type_text("~");
  EXPECT_EQ(text(), "- [x] done\n- [ ] next\n9. nine\n10. ~~word~~");
}

TEST_F(Editor, FindAndReplaceWorkOnTheWholeText) {
  type_over("one two One three");
  session_->press_keys({kControl, "r"});
  ASSERT_EQ(session_->wait_for("return document.activeElement?.classList.contains('editor-find__input') === true;", 3s),
            json(true));
  session_->type_text("one");
  EXPECT_EQ(session_->execute("return document.querySelectorAll('.cm-find-match').length;"), json(2));
  session_->execute("const inputs = document.querySelectorAll('.editor-find__input'); inputs[1].focus();");
  session_->type_text("1");
  session_->click(session_->find_element(".editor-find[data-mode=\"replace\"] .editor-find__button:nth-of-type(4)"));
  EXPECT_EQ(text(), "1 two 1 three");
  session_->press_keys({kEscape});
  EXPECT_EQ(session_->execute("return document.querySelector('.editor-find') === null;"), json(true));
}

TEST_F(Editor, ClosingADirtyTabAsksFirst) {
  // Mod-T opens a second new note; typing makes it dirty before any save.
  focus_editor();
  session_->press_keys({kControl, "t"});
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tab').length === 2;", 3s), json(true));
  EXPECT_EQ(active_tab_key(), "draft:2");
  type_over("# Draft\n\nkeep me?");
  session_->press_keys({kControl, "w"});
  ASSERT_EQ(session_->wait_for("return document.querySelector('[role=alertdialog]')?.textContent ?? null;", 3s),
            json("Save changes before closing?\"Draft\" has unsaved changes.CancelDiscardSave and Close"));
  // The one in-page dialog of the program, with Cancel focused.
  EXPECT_EQ(session_->execute("return document.activeElement?.dataset.alertAction ?? null;"), json("cancel"));
  save_screenshot("editor-close-dialog-light");
  click("[role=alertdialog] [data-alert-action=cancel]");
  EXPECT_EQ(session_->execute("return document.querySelectorAll('.editor-tab').length;"), json(2));
  // An untouched new note closes without a question; the dirty one is left.
  session_->press_keys({kControl, "1"});
  EXPECT_EQ(active_tab_key(), "draft:1");
  session_->press_keys({kControl, "w"});
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tab').length === 1;", 3s), json(true));
  EXPECT_NE(active_tab_key(), "draft:1");
  EXPECT_EQ(text(), "# Draft\n\nkeep me?");

  // "Save and Close" writes the text before the tab goes.
  session_->press_keys({kControl, "t"});
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tab').length === 2;", 3s), json(true));
  type_over("# Kept\n\nby the dialog");
  session_->press_keys({kControl, "w"});
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('[role=alertdialog]');", 3s), json(true));
  click("[role=alertdialog] [data-alert-action=confirm]");
  ASSERT_EQ(session_->wait_for("return !document.querySelector('[role=alertdialog]') &&"
                               " document.querySelectorAll('.editor-tab').length === 1;",
                               5s),
            json(true))
      << logs();
  const auto notes = call("return await bridge.invoke('list_notes', {});");
  ASSERT_TRUE(notes.contains("value")) << notes.dump();
  std::string kept;
  for (const auto& note : notes["value"]) {
    const auto path = note["filePath"].get<std::string>();
    if (read_file(workspace_root() / path).find("by the dialog\n") != std::string::npos) kept = path;
  }
  ASSERT_FALSE(kept.empty()) << notes.dump();
  // The closing save is one note, and the sidebar lists it.
  EXPECT_EQ(session_->wait_for(
                fmt::format("return !!document.querySelector('.notes-row[data-path={}]');", json(kept).dump()), 5s),
            json(true));
  int copies = 0;
  for (const auto& note : notes["value"]) {
    copies += read_file(workspace_root() / note["filePath"].get<std::string>()).find("# Kept") != std::string::npos;
  }
  EXPECT_EQ(copies, 1);
}

// The close question holds the tab's autosave, and "Discard" leaves the disk
// as it was: a new note typed and closed at once is never written.
TEST_F(Editor, DiscardInTheCloseQuestionLeavesTheDiskAsItWas) {
  focus_editor();
  session_->press_keys({kControl, "t"});
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tab').length === 2;", 3s), json(true));
  type_over("some draft text");
  session_->press_keys({kControl, "w"});
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('[role=alertdialog]');", 3s), json(true));
  // Longer than the autosave pause: nothing is saved behind the question.
  EXPECT_EQ(
      session_->wait_for("return document.querySelector('.text-editor').dataset.saveStatus !== 'unsaved';", 2500ms),
      json(false));
  click("[role=alertdialog] [data-alert-action=secondary]");
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tab').length === 1;", 3s), json(true));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(workspace_root() / "notes")) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find("some draft text"), std::string::npos) << entry.path();
    }
  }
  const auto notes = call("return await bridge.invoke('list_notes', {});");
  ASSERT_TRUE(notes.contains("value")) << notes.dump();
  for (const auto& note : notes["value"]) {
    EXPECT_EQ(read_file(workspace_root() / note["filePath"].get<std::string>()).find("some draft text"),
              std::string::npos);
  }

  // A tab whose text the disk already holds closes without a question.
  type_over("# Kept\n\nalready on disk");
  ASSERT_FALSE(wait_for_saved_note().empty());
  session_->press_keys({kControl, "w"});
  ASSERT_EQ(session_->wait_for("return !document.querySelector('.editor-tab[data-tab-key^=\"note:\"]');", 3s),
            json(true));
  EXPECT_EQ(session_->execute("return !!document.querySelector('[role=alertdialog]');"), json(false));
}

// Another program writes the open note: the editor shows the file's text when
// it has nothing unsaved, and otherwise asks before either text is lost.
TEST_F(Editor, AnOutsideEditOfTheOpenNoteIsShownOrWaitsForTheUsersChoice) {
  type_over("# Gardening\n\nwater the roses");
  const std::string id = wait_for_saved_note();
  ASSERT_FALSE(id.empty());
  const auto path = workspace_root() / data_source(id)["filePath"].get<std::string>();
  const auto append = [&](const std::string& line) { std::ofstream(path, std::ios::app) << line; };
  append("prune the hedge\n");
  ASSERT_EQ(session_->wait_for("return window.__QUORVELLIN_TEST_EDITOR__.text().includes('prune the hedge');", 10s),
            json(true))
      << logs();
  EXPECT_EQ(session_->execute("return document.querySelector('.text-editor').dataset.saveStatus;"), json("saved"));
  focus_editor();
  session_->press_keys({kControl, kEnd});
  session_->type_text("mulch");
  ASSERT_EQ(session_->wait_for("return document.querySelector('.text-editor').dataset.saveStatus === 'saved';", 5s),
            json(true));
  EXPECT_NE(read_file(path).find("water the roses\nprune the hedge\nmulch"), std::string::npos) << read_file(path);

  // Unsaved edits meet an outside edit: both wait for the user's choice.
  session_->type_text(" and weed the beds");
  append("\nfrom the shell again\n");
  ASSERT_EQ(session_->wait_for("return document.querySelector('.text-editor__outside')?.textContent ?? null;", 10s),
            json("This note was changed in another programYour unsaved edits are still here, and the file keeps its "
                 "new text. Nothing is saved until you choose.Keep my versionLoad the file's version"))
      << logs();
  EXPECT_EQ(text().find("from the shell again"), std::string::npos);
  EXPECT_NE(text().find("mulch and weed the beds"), std::string::npos);
  // Longer than the autosave pause: the file keeps the other program's text.
  EXPECT_EQ(session_->wait_for("return document.querySelector('.text-editor').dataset.saveStatus === 'saved';", 2s),
            json(false));
  EXPECT_NE(read_file(path).find("mulch\n\nfrom the shell again\n"), std::string::npos) << read_file(path);
  EXPECT_EQ(read_file(path).find("weed the beds"), std::string::npos) << read_file(path);
  save_screenshot("editor-outside-edit-light");
  click(".text-editor__outside .button--primary");
  ASSERT_EQ(session_->wait_for("return document.querySelector('.text-editor').dataset.saveStatus === 'saved';", 5s),
            json(true));
  EXPECT_NE(read_file(path).find("mulch and weed the beds"), std::string::npos) << read_file(path);
  EXPECT_EQ(read_file(path).find("from the shell again"), std::string::npos) << read_file(path);

  // Once more, and the file's version is taken.
  session_->type_text(" today");
  append("\nthe file's own line\n");
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('.text-editor__outside');", 10s), json(true)) << logs();
  click(".text-editor__outside .button:not(.button--primary)");
  ASSERT_EQ(
      session_->wait_for("return window.__QUORVELLIN_TEST_EDITOR__.text().includes(\"the file's own line\");", 3s),
      json(true));
  EXPECT_EQ(text().find(" today"), std::string::npos);
  EXPECT_EQ(session_->execute("return document.querySelector('.text-editor').dataset.saveStatus;"), json("saved"));

  // Renamed outside: the tab follows the file, and saves go to it.
  const auto moved = path.parent_path() / "garden-plan.md";
  std::filesystem::rename(path, moved);
  ASSERT_EQ(session_->wait_for("return document.querySelector('.editor-tab[data-active=\"true\"]')"
                               ".textContent.startsWith('garden-plan.md') || null;",
                               10s),
            json(true))
      << logs();
  focus_editor();
  session_->press_keys({kControl, kEnd});
  session_->type_text(" again");
  ASSERT_EQ(session_->wait_for("return document.querySelector('.text-editor').dataset.saveStatus === 'saved';", 5s),
            json(true));
  EXPECT_NE(read_file(moved).find("the file's own line\n again"), std::string::npos) << read_file(moved);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Deleted outside: the tab keeps the text and says so; no save brings the file back.
  std::filesystem::remove(moved);
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('.text-editor__detached');", 10s), json(true))
      << logs();
  EXPECT_NE(text().find("the file's own line\n again"), std::string::npos);
  focus_editor();
  session_->type_text(" kept");
  EXPECT_EQ(session_->wait_for("return document.querySelector('.text-editor').dataset.saveStatus === 'saved';", 2s),
            json(false));
  EXPECT_FALSE(std::filesystem::exists(moved));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Another program writes the open note's file over without any front matter:
// the file is no longer a note, and the tab says so and saves nothing over the
// text the other program left.
TEST_F(Editor, AnOpenNoteWrittenOverWithoutFrontMatterSaysItIsNoLongerANote) {
  const std::string outside = "# Reading list\n\nkept by another program, without a header\n";
  const auto [id, file_path, path] = save_a_note_and_write_it_over(outside);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(session_->wait_for("return document.querySelector('.text-editor__unreadable')?.textContent ?? null;", 10s),
            json("This note cannot be read" + file_path +
                 ", line 1: the front matter is missing, so this file is no longer a note. Its text stays on disk as "
                 "it is, and nothing is saved over it.Importing it makes this file the same note again, with the text "
                 "it holds now.Import as a note"))
      << logs();
  EXPECT_EQ(active_tab_key(), "note:" + id);
  focus_editor();
  session_->press_keys({kControl, kEnd});
  session_->type_text(" and the second");
  // Longer than the autosave pause: the file keeps the other program's text.
  EXPECT_EQ(session_->wait_for("return document.querySelector('.text-editor').dataset.saveStatus === 'saved';", 2s),
            json(false));
  EXPECT_EQ(read_file(path), outside);
  EXPECT_EQ(active_tab_key(), "note:" + id);
  EXPECT_EQ(session_->execute("return !!document.querySelector('.text-editor__detached');"), json(false));
}

// The note's notice offers the import that makes the file written over the
// same note again; the keys reach it from the editor and go back there after.
TEST_F(Editor, AnOpenNoteWrittenOverWithoutFrontMatterIsImportedAgainFromTheKeyboard) {
  const std::string outside = "# Reading list\n\nkept by another program, without a header\n";
  const auto [id, file_path, path] = save_a_note_and_write_it_over(outside);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('.text-editor__unreadable button') || null;", 10s),
            json(true))
      << logs();
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('.notes-row__unreadable') || null;", 10s), json(true))
      << logs();

  // From the editor, where the typing left the focus, Escape and then Shift+Tab
  // lead back to the offer above it.
  session_->press_keys({kEscape});
  bool reached = false;
  for (int press = 0; press < 30 && !reached; ++press) {
    session_->press_keys({kShift, kTab});
    reached = session_->execute(
                  "const e = document.activeElement;"
                  "return e?.tagName === 'BUTTON' && !!e.closest('.text-editor__unreadable');") == json(true);
  }
  ASSERT_TRUE(reached) << "focus went to "
                       << session_->execute(
                              "const e = document.activeElement; return e ? e.tagName + '.' + e.className : null;");
  session_->press_keys({kEnter});
  ASSERT_EQ(session_->wait_for("return !document.querySelector('.text-editor__unreadable') &&"
                               " window.__QUORVELLIN_TEST_EDITOR__.text() === " +
                                   json(outside).dump() + " || null;",
                               10s),
            json(true))
      << logs();
  EXPECT_EQ(active_tab_key(), "note:" + id);
  EXPECT_EQ(data_source(id)["sourceType"], "ImportedFile");
  const std::string on_disk = read_file(path);
  EXPECT_TRUE(on_disk.starts_with("---\n")) << on_disk;
  EXPECT_NE(on_disk.find(fmt::format("id: '{}'", id)), std::string::npos) << on_disk;
  EXPECT_TRUE(on_disk.ends_with("---\n\n" + outside)) << on_disk;
  EXPECT_EQ(session_->wait_for("return !document.querySelector('.notes-row__unreadable') || null;", 10s), json(true));

  // The keys are back in the editor, and what they type is saved to the note.
  session_->press_keys({kControl, kEnd});
  session_->type_text("and the second");
  EXPECT_TRUE(wait_until([&] { return read_file(path).ends_with("without a header\nand the second\n"); }, 10s))
      << read_file(path) << logs();
  EXPECT_EQ(data_source(id)["sourceType"], "ImportedFile");
}

// Typed as a person would: the closing fence of indented code goes back to the
// fence's column and so does the line after it.
TEST_F(Editor, AClosingFenceAfterIndentedCodeClosesTheBlock) {
  type_over("```python\ndef review(week):\n    return week.notes\n```\n\nThe score is kept");
  const std::string id = wait_for_saved_note();
  ASSERT_FALSE(id.empty());
  const auto on_disk = read_file(workspace_root() / data_source(id)["filePath"].get<std::string>());
  EXPECT_NE(on_disk.find("week.notes\n```\n\nThe score is kept\n"), std::string::npos) << on_disk;
}

// The toolbar's block inserts never join the list item or paragraph above.
TEST_F(Editor, BlockInsertsStandApartFromTheTextAboveThem) {
  type_over("- plan ahead\n");
  click(".editor-toolbar__button[aria-label=\"Table\"]");
  session_->press_keys({kEnter});
  session_->type_text("closing words");
  click(".editor-toolbar__button[aria-label=\"Horizontal rule\"]");
  const std::string id = wait_for_saved_note();
  ASSERT_FALSE(id.empty());
  const auto on_disk = read_file(workspace_root() / data_source(id)["filePath"].get<std::string>());
  EXPECT_NE(on_disk.find("- plan ahead\n\n| Header 1 | Header 2 | Header 3 |\n| --- | --- | --- |\n"),
            std::string::npos)
      << on_disk;
  EXPECT_NE(on_disk.find("| Cell 7 | Cell 8 | Cell 9 |\n\nclosing words\n\n---\n"), std::string::npos) << on_disk;
}

TEST_F(Editor, SavedTabsComeBackAfterARestart) {
  type_over("# First\n\nalpha");
  const std::string first = wait_for_saved_note();
  session_->press_keys({kControl, "t"});
  type_over("# Second\n\nbeta");
  const std::string second = wait_for_saved_note();
  ASSERT_NE(first, second);
  // A never-saved note is not remembered; the first tab is the active one.
  session_->press_keys({kControl, "t"});
  session_->press_keys({kControl, "1"});
  EXPECT_EQ(active_tab_key(), "note:" + first);

  // Another screen and back: the tabs are as they were.
  session_->click(session_->find_element("[data-tab-id=\"wiki\"]"));
  ASSERT_EQ(
      session_->wait_for("return document.querySelector('.application-shell').dataset.screen === 'wikiPage';", 3s),
      json(true));
  session_->click(session_->find_element("[data-tab-id=\"notes\"]"));
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tab').length === 3;", 5s), json(true));
  EXPECT_EQ(active_tab_key(), "note:" + first);

  // The page starts again as after a restart of the program.
  session_->refresh();
  wait_for_editor();
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tab').length === 2;", 10s), json(true))
      << logs();
  EXPECT_EQ(session_->execute("return [...document.querySelectorAll('.editor-tab')].map(t => t.dataset.tabKey);"),
            json({"note:" + first, "note:" + second}));
  EXPECT_EQ(active_tab_key(), "note:" + first);
  // The body comes back as stored, with its final line feed.
  EXPECT_EQ(text(), "# First\n\nalpha\n");
  // Choosing the other tab shows its text, read back from disk.
  session_->press_keys({kControl, "2"});
  ASSERT_EQ(session_->wait_for("return document.querySelector('.cm-line')?.textContent === '# Second';", 5s),
            json(true));
  EXPECT_EQ(text(), "# Second\n\nbeta\n");
}

TEST_F(Editor, TabsTakePartInBackAndForwardAndTheSidebarFollows) {
  type_over("# Alpha\n\none");
  const std::string alpha = wait_for_saved_note();
  session_->press_keys({kControl, "t"});
  type_over("# Beta\n\ntwo");
  const std::string beta = wait_for_saved_note();
  ASSERT_NE(alpha, beta);
  // Both first saves reached the sidebar's list, and the shown note is its pressed row.
  const auto pressed = [this] {
    return session_->wait_for(
        "const row = document.querySelector('.notes-row[aria-current=\"true\"]');"
        "return row ? row.dataset.rowId : null;",
        5s);
  };
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.notes-row--note').length === 2;", 5s), json(true))
      << logs();
  EXPECT_EQ(pressed(), json("note:" + beta));

  // Choosing a tab is a move of its own: back shows the tab before it, forward again.
  click(fmt::format(".editor-tab[data-tab-key=\"note:{}\"]", alpha));
  ASSERT_EQ(active_tab_key(), "note:" + alpha);
  const auto back = [this](const std::string& key) {
    session_->press_keys({kControl, "["});
    return session_->wait_for(
        fmt::format("return document.querySelector('.editor-tab[data-active=\"true\"]')?.dataset.tabKey === '{}';",
                    key),
        5s);
  };
  EXPECT_EQ(back("note:" + beta), json(true));
  EXPECT_EQ(pressed(), json("note:" + beta));
  EXPECT_EQ(back("note:" + alpha), json(true));
  EXPECT_EQ(pressed(), json("note:" + alpha));
  session_->press_keys({kControl, "]"});
  ASSERT_EQ(session_->wait_for(
                fmt::format("return document.querySelector('.editor-tab[data-active=\"true\"]')?.dataset.tabKey === "
                            "'note:{}';",
                            beta),
                5s),
            json(true));

  // Another screen and back keeps the tab; a closed note's tab opens again from disk.
  session_->click(session_->find_element("[data-tab-id=\"wiki\"]"));
  ASSERT_EQ(
      session_->wait_for("return document.querySelector('.application-shell').dataset.screen === 'wikiPage';", 3s),
      json(true));
  session_->press_keys({kControl, "["});
  ASSERT_EQ(
      session_->wait_for("return document.querySelector('.application-shell').dataset.screen === 'textEditor';", 3s),
      json(true));
  EXPECT_EQ(active_tab_key(), "note:" + beta);
  focus_editor();
  session_->press_keys({kControl, "w"});
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tab').length === 1;", 3s), json(true));
  EXPECT_EQ(active_tab_key(), "note:" + alpha);
  EXPECT_EQ(back("note:" + beta), json(true)) << logs();
  ASSERT_EQ(session_->wait_for("return document.querySelector('.cm-line')?.textContent === '# Beta';", 5s), json(true));
  EXPECT_EQ(text(), "# Beta\n\ntwo\n");
}

TEST_F(Editor, TheSchemaAndAWikiPagesEvidenceOpenInTabs) {
  // SCHEMA.md opens in a tab of its own with the text on disk, and saves back there.
  session_->execute("window.__QUORVELLIN_TEST_UI__.openWorkspaceSchema();");
  ASSERT_EQ(session_->wait_for("return document.querySelector('.editor-tab[data-active=\"true\"]')?.dataset.tabKey"
                               " === 'workspace-schema';",
                               5s),
            json(true))
      << logs();
  const auto schema_path = workspace_root() / "SCHEMA.md";
  const std::string before = read_file(schema_path);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(session_->wait_for("return document.querySelector('.cm-content')?.textContent.length > 0;", 5s),
            json(true));
  focus_editor();
  session_->press_keys({kControl, kEnd});
  session_->type_text("\n## Our rule\n");
  session_->press_keys({kControl, "s"});
  ASSERT_EQ(session_->wait_for("return document.querySelector('.text-editor').dataset.saveStatus === 'saved';", 5s),
            json(true))
      << logs();
  EXPECT_NE(read_file(schema_path).find("## Our rule"), std::string::npos);

  // An evidence link to a note opens it in a new tab; a conversation log is not previewed.
  const auto saved = call(
      "return await bridge.invoke('save_journal_entry', { draft: { text: '# Source\\n\\nthe evidence', title: "
      "'source' } });");
  ASSERT_TRUE(saved.contains("value")) << saved.dump();
  const std::string source = saved["value"].get<std::string>();
  session_->click(session_->find_element("[data-tab-id=\"wiki\"]"));
  session_->execute(fmt::format(
      "window.__QUORVELLIN_TEST_UI__.openDataSource({{ sourceId: '{}', sourceType: 'JournalEntry' }});", source));
  ASSERT_EQ(session_->wait_for(fmt::format("return document.querySelector('.application-shell').dataset.screen === "
                                           "'textEditor' && document.querySelector('.editor-tab[data-active=\"true\"]')"
                                           "?.dataset.tabKey === 'note:{}';",
                                           source),
                               5s),
            json(true))
      << logs();
  // The untouched starting tab gave its place to the schema; the note came beside it.
  EXPECT_EQ(session_->execute("return [...document.querySelectorAll('.editor-tab')].map(t => t.dataset.tabKey);"),
            json({"workspace-schema", "note:" + source}));
  session_->execute(
      "window.__QUORVELLIN_TEST_UI__.openDataSource({ sourceId: 'log-1', sourceType: 'ConversationLog' });");
  EXPECT_EQ(session_->wait_for("return document.querySelector('.toast__message')?.textContent ?? null;", 5s),
            json("Preview is not available for this source type."));
  EXPECT_EQ(active_tab_key(), "note:" + source);
}

TEST_F(Editor, ManyTabsScrollAndTheActiveOneStaysInView) {
  focus_editor();
  for (int i = 0; i < 24; ++i) session_->press_keys({kControl, "t"});
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tab').length === 25;", 5s), json(true));
  const auto buttons = [this] {
    return session_->execute("return [...document.querySelectorAll('.editor-tabs__scroll')].map(b => b.title);");
  };
  const std::string in_view =
      "const strip = document.querySelector('.editor-tabs').getBoundingClientRect();"
      "const tab = document.querySelector('.editor-tab[data-active=\"true\"]').getBoundingClientRect();"
      "return tab.left >= strip.left - 1 && tab.right <= strip.right + 1;";
  // The newest tab is active at the far end: only the way back is hidden.
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tabs__scroll').length === 1 || null;", 3s),
            json(true));
  EXPECT_EQ(buttons(), json({"Scroll tabs left"}));
  EXPECT_EQ(session_->execute(in_view), json(true));
  // The first tab comes into view when it is chosen; then only the way on is hidden.
  session_->press_keys({kControl, "1"});
  ASSERT_EQ(session_->wait_for(in_view + "", 3s), json(true));
  ASSERT_EQ(session_->wait_for("return document.querySelector('.editor-tabs').scrollLeft < 1 || null;", 3s),
            json(true));
  EXPECT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tabs__scroll').length === 1 || null;", 3s),
            json(true));
  EXPECT_EQ(buttons(), json({"Scroll tabs right"}));
  click(".editor-tabs__scroll");
  EXPECT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tabs__scroll').length === 2 || null;", 3s),
            json(true));
}

TEST_F(Editor, InternalLinksOpenTheNoteTheyName) {
  const auto saved = call(
      "return await bridge.invoke('save_journal_entry', { draft: { text: '# Ideas\\n\\nsomething', title: 'ideas',"
      " folderPath: 'notes/inbox' } });");
  ASSERT_TRUE(saved.contains("value")) << saved.dump();
  const std::string ideas = saved["value"].get<std::string>();

  // The dialog of the context menu offers the note's path and inserts the link.
  type_over("ideas");
  session_->press_keys({kShift, "\uE011"});
  session_->pointer_click(session_->find_element(".cm-line"), 2);
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('.editor-context-menu__item');", 5s), json(true));
  session_->click(session_->find_element(".editor-context-menu__item"));
  // The typed draft may have been saved as a note of its own by now, so the
  // saved note is picked by its path, not by its place in the list.
  const auto index = session_->wait_for(
      "const paths = [...document.querySelectorAll('.editor-dialog__candidate')].map((c) => c.textContent);"
      "const at = paths.indexOf('notes/inbox/ideas.md'); return at < 0 ? null : at;",
      5s);
  ASSERT_TRUE(index.is_number_integer()) << index.dump();
  for (int step = 0; step < index.get<int>(); ++step) session_->press_keys({"\uE015"});
  session_->press_keys({kEnter});
  ASSERT_EQ(session_->wait_for("return !document.querySelector('#internal-link-candidate-0');", 5s), json(true));
  session_->press_keys({kEnter});
  ASSERT_EQ(session_->wait_for("return !document.querySelector('.editor-dialog');", 5s), json(true));
  EXPECT_EQ(text(), "[[notes/inbox/ideas.md|ideas]]");

  // A bare name opens the note of that file name, in a tab of its own.
  type_over("[[ideas]]");
  session_->pointer_click(session_->find_element(".cm-line"), 0, kControl);
  ASSERT_EQ(session_->wait_for(fmt::format("return document.querySelector('.editor-tab[data-active=\"true\"]')"
                                           "?.dataset.tabKey === 'note:{}';",
                                           ideas),
                               5s),
            json(true))
      << logs();
  EXPECT_EQ(text(), "# Ideas\n\nsomething\n");
  EXPECT_EQ(session_->execute("return document.querySelectorAll('.editor-tab').length;"), json(2));

  // A link that names no note says so.
  session_->press_keys({kControl, "t"});
  type_over("[[nowhere]]");
  session_->pointer_click(session_->find_element(".cm-line"), 0, kControl);
  EXPECT_EQ(session_->wait_for("return document.querySelector('.toast__title')?.textContent ?? null;", 5s),
            json("Internal link could not be opened"));
}

TEST_F(Editor, LooksRightInTheDarkThemeAndInJapanese) {
  start_session("Adwaita:dark");
  type_over("# 買い物\n\n- [ ] 牛乳\nパン\n\n**太字** と `code`");
  wait_for_saved_note();
  save_screenshot("editor-saved-note-dark");
  ASSERT_EQ(store_backend_locale(*session_, "ja"), "");
  session_->execute(
      "localStorage.setItem('quorvellin.shell-preferences.v1', JSON.stringify({ setupCompleted: true, "
      "startupGuideDismissed: true, locale: 'ja' }));");
  session_->refresh();
  wait_for_editor();
  focus_editor();
  session_->press_keys({kControl, "r"});
  ASSERT_EQ(session_->wait_for("return document.activeElement?.classList.contains('editor-find__input') === true;", 3s),
            json(true));
  session_->type_text("牛乳");
  EXPECT_EQ(session_->wait_for("return document.querySelectorAll('.cm-find-match').length || null;", 5s), json(1));
  EXPECT_EQ(session_->execute("return document.querySelector('.editor-toolbar').getAttribute('aria-label');"),
            json("エディタのツールバー"));
  save_screenshot("editor-find-ja-dark");
}

// Printed, not asserted: the open time and the keystroke-to-paint latency of a
// 5 MB note beside a 5 KB one, in the real window.
// It moves megabytes through the page and the bridge, which a machine busy
// with other tests may not bear, so it runs only when asked for with
// QV_E2E_TIMING=1.
TEST_F(Editor, TimesALargeNoteBesideASmallOne) {
  if (std::getenv("QV_E2E_TIMING") == nullptr) GTEST_SKIP() << "set QV_E2E_TIMING=1 to time the editor";
  const auto measure = [&](std::size_t bytes) {
    const auto saved = call(fmt::format(
        "const line = 'lorem ipsum dolor sit amet, consectetur adipiscing elit ' + 'x'.repeat(43) + '\\n';"
        "return await bridge.invoke('save_journal_entry', {{ draft: {{ text: line.repeat({}), title: 'size {}' }} }});",
        bytes / 100, bytes));
    EXPECT_TRUE(saved.contains("value")) << saved.dump();
    const std::string id = saved.value("value", "");
    session_->execute(
        "localStorage.setItem(arguments[0], JSON.stringify({ version: 1, activeSessionKey: 'note:' + arguments[1],"
        " tabs: [{ kind: 'note', sourceId: arguments[1] }] }));",
        json::array({"quorvellin.editorDocumentTabs.v1:" + std::string("~%2FDocuments%2Fquorvellin%2F"), id}));
    const auto started = std::chrono::steady_clock::now();
    session_->refresh();
    session_->wait_for(fmt::format("return document.querySelector('.editor-tab[data-active=\"true\"]')?.dataset.tabKey"
                                   " === 'note:{}' && !!document.querySelector('.cm-line');",
                                   id),
                       60s);
    const double open_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // Focus without a click: the caret stays at the top, where the window shows the text.
    session_->execute("document.querySelector('.cm-content').focus();");
    session_->execute(
        "window.__qvLatency = []; document.addEventListener('keydown', () => { const t0 = performance.now();"
        " requestAnimationFrame(() => requestAnimationFrame(() => window.__qvLatency.push(performance.now() - t0))); },"
        " true);");
    // One key at a time, so no key waits behind the one before.
    // The driver may give up on a key while a save of the large note holds the
    // page; such a key is skipped and the next one measured.
    for (int i = 0; i < 10; ++i) {
      const auto before = session_->execute("return window.__qvLatency.length;").get<int>();
      try {
        session_->type_text("k");
      } catch (const std::exception&) {
        // The save that held the page ends before the next key.
        session_->wait_for("return document.querySelector('.text-editor')?.dataset.saveStatus !== 'saving' || null;",
                           20s);
      }
      session_->wait_for(fmt::format("return window.__qvLatency.length > {};", before), 20s);
    }
    const double key_ms =
        session_->execute("const l = window.__qvLatency; return l.reduce((a, b) => a + b, 0) / l.length;")
            .get<double>();
    return std::pair{open_ms, key_ms};
  };
  const auto [small_open, small_key] = measure(5'000);
  const auto [large_open, large_key] = measure(5'000'000);
  std::printf("editor open: 5 KB %.0f ms, 5 MB %.0f ms, ratio %.2f\n", small_open, large_open, large_open / small_open);
  std::printf("keystroke to paint: 5 KB %.1f ms, 5 MB %.1f ms, ratio %.2f\n", small_key, large_key,
              large_key / small_key);
  EXPECT_EQ(session_->execute("return document.querySelector('.editor-surface').dataset.largeDocument;"), json("true"));
}

}  // namespace
}  // namespace qv::test::e2e
