// The window driven by the keyboard alone, as a user who does not reach for
// the pointer: after each tab shortcut the keys go to the editor of the tab
// now shown, and Tab reaches the notes tree wherever its list is scrolled.
// No click comes before the keys that are checked.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "e2e/window_test.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string js_string(const std::string& text) {
  return json(text).dump();
}

class Keyboard : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_window("Adwaita");
    complete_setup();
    ASSERT_EQ(session_->wait_for("return !!document.querySelector('.cm-content') &&"
                                 " document.querySelector('.notes-sidebar')?.dataset.status === 'ready';",
                                 20s),
              json(true))
        << logs();
  }

  int tab_count() { return session_->execute("return document.querySelectorAll('.editor-tab').length;").get<int>(); }

  // Waits until the shown editor holds the focus and its text the typed part.
  void expect_typed_into_shown_editor(const std::string& typed, const std::string& after) {
    EXPECT_EQ(session_->wait_for(fmt::format("return (document.activeElement?.classList.contains('cm-content') &&"
                                             " window.__QUORVELLIN_TEST_EDITOR__.text().includes({})) || null;",
                                             js_string(typed)),
                                 5s),
              json(true))
        << "after " << after << ": focus on "
        << session_->execute("const e = document.activeElement; return e ? e.tagName + '.' + e.className : null;")
        << ", text " << session_->execute("return window.__QUORVELLIN_TEST_EDITOR__.text();");
  }

  void wait_for_saved() {
    ASSERT_EQ(session_->wait_for("const e = document.querySelector('.text-editor');"
                                 "return (e.dataset.saveStatus === 'saved' && e.dataset.autosave === 'none') || null;",
                                 10s),
              json(true))
        << logs();
  }
};

TEST_F(Keyboard, KeysAfterEachTabShortcutGoToTheShownTabsEditor) {
  // From the page's start, the focus nowhere in particular.
  session_->execute("document.activeElement?.blur();");
  session_->press_keys({kControl, "t"});
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tab').length === 2 || null;", 5s),
            json(true));
  session_->type_text("hello");
  expect_typed_into_shown_editor("hello", "Ctrl+T");
  wait_for_saved();

  session_->press_keys({kControl, "t"});
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tab').length === 3 || null;", 5s),
            json(true));
  session_->type_text("world");
  expect_typed_into_shown_editor("world", "the second Ctrl+T");
  wait_for_saved();

  // Back to the tab of "hello", and the keys go on there.
  session_->press_keys({kControl, kShift, kTab});
  ASSERT_EQ(session_->wait_for("return window.__QUORVELLIN_TEST_EDITOR__.text().includes('hello') || null;", 5s),
            json(true));
  session_->type_text("again");
  expect_typed_into_shown_editor("again", "Ctrl+Shift+Tab");
  wait_for_saved();

  session_->press_keys({kControl, kTab});
  ASSERT_EQ(session_->wait_for("return window.__QUORVELLIN_TEST_EDITOR__.text().includes('world') || null;", 5s),
            json(true));
  session_->type_text("onward");
  expect_typed_into_shown_editor("onward", "Ctrl+Tab");
  wait_for_saved();

  // Closing the saved tab shows a neighbour, which takes the keys.
  session_->press_keys({kControl, "w"});
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tab').length === 2 || null;", 5s),
            json(true));
  session_->type_text("closed");
  expect_typed_into_shown_editor("closed", "Ctrl+W");
  EXPECT_EQ(tab_count(), 2);
  wait_for_saved();

  // The capture menu's "New note" (chosen with the pointer) hands the focus on too.
  click(".notes-sidebar__capture");
  click(".notes-menu__item[data-capture='textEditor']");
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.editor-tab').length === 3 || null;", 5s),
            json(true));
  ASSERT_NO_FATAL_FAILURE(await_frames());
  session_->type_text("captured");
  expect_typed_into_shown_editor("captured", "the capture menu's New note");
}

TEST_F(Keyboard, TabReachesTheNotesTreeWhenTheOpenNotesRowIsScrolledOut) {
  // More notes than the list draws at once, and the last one open.
  for (int i = 0; i < 120; ++i) {
    const std::string title = fmt::format("note-{:03}", i);
    backend("save_journal_entry",
            {{"draft", {{"text", fmt::format("# {}\n\nbody", title)}, {"title", title}, {"folderPath", "notes"}}}});
  }
  click(".sidebar__tab[data-tab-id='wiki']");
  click(".sidebar__tab[data-tab-id='notes']");
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.notes-row--note').length > 0 &&"
                               " document.querySelector('.notes-sidebar').dataset.status === 'ready' || null;",
                               20s),
            json(true));
  const std::string last = ".notes-row[data-path='notes/note-119.md']";
  session_->execute_async(
      fmt::format("const done = arguments[arguments.length - 1];"
                  "const tree = document.querySelector('.notes-tree'); tree.scrollTop = tree.scrollHeight;"
                  "const wait = () => document.querySelector({0}) ? done(true) : requestAnimationFrame(wait); wait();",
                  js_string(last)));
  click(last);
  ASSERT_EQ(session_->wait_for("return window.__QUORVELLIN_TEST_EDITOR__.text().startsWith('# note-119') || null;", 5s),
            json(true));
  ASSERT_EQ(session_->wait_for(fmt::format("return document.querySelector({})?.getAttribute('aria-current') === 'true' "
                                           "|| null;",
                                           js_string(last)),
                               5s),
            json(true));

  // Scrolled back to the top, the open note's row is no longer drawn.
  session_->execute_async(
      fmt::format("const done = arguments[arguments.length - 1];"
                  "document.querySelector('.notes-tree').scrollTop = 0;"
                  "const wait = () => document.querySelector({0}) ? requestAnimationFrame(wait) : done(true); wait();",
                  js_string(last)));

  // From the filter, Tab goes on into the tree (past the header's buttons).
  session_->execute("document.querySelector('.notes-sidebar input').focus();");
  bool reached = false;
  for (int press = 0; press < 6 && !reached; ++press) {
    session_->press_keys({kTab});
    ASSERT_NO_FATAL_FAILURE(await_frames());
    reached = session_->execute("return !!document.activeElement?.closest('.notes-tree');") == json(true);
  }
  EXPECT_TRUE(reached) << "focus went to "
                       << session_->execute(
                              "const e = document.activeElement; return e ? e.tagName + '.' + e.className : null;");
  // The keys then move within the tree.
  session_->press_keys({kDown});
  EXPECT_EQ(session_->wait_for("return document.activeElement?.classList.contains('notes-row') || null;", 3s),
            json(true));
}

}  // namespace
}  // namespace qv::test::e2e
