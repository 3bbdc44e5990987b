/*
 * Checks the application menu from both ends: the tree that build_app_menu returns, and what
 * handle_menu_event emits when given an item's identifier. The two meet only in the identifier
 * strings, so an id changed in the menu must change in the handler too. A recording sink stands in
 * for the event receiver, so the tests read back names and payloads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/app_menu.hpp"
#include "support/recording_event_sink.hpp"

namespace qv::test {
namespace {

using platform::MenuEntry;
using platform::PredefinedMenuItem;

TEST(AppMenu, HasTheFiveMenusWithTheMacroSubmenuLastInEdit) {
  const auto bar = lib::build_app_menu();
  std::vector<std::string> titles;
  for (const auto& menu : bar.submenus) titles.push_back(menu.label);
  EXPECT_THAT(titles, ::testing::ElementsAre("quorvellin", "File", "Edit", "View", "Window"));
  EXPECT_EQ(bar.submenus[4].id, platform::kWindowMenuId);

  const auto& edit = bar.submenus[2].children;
  // Stops here on a wrong size, since the next lines index into the list: with nine children, the
  // separator at 7 comes directly before the submenu at 8.
  ASSERT_EQ(edit.size(), 9u);
  EXPECT_EQ(edit[7].kind, MenuEntry::Kind::Separator);
  const auto& macro = edit.back();
  ASSERT_EQ(macro.kind, MenuEntry::Kind::Submenu);
  EXPECT_EQ(macro.label, "Macro");
  ASSERT_EQ(macro.children.size(), 2u);
  EXPECT_EQ(macro.children[0].id, "editor_macro_toggle_recording");
  EXPECT_EQ(macro.children[0].label, "Start/Stop Macro Recording");
  EXPECT_EQ(macro.children[0].accelerator, "CmdOrCtrl+Alt+KeyM");
  EXPECT_EQ(macro.children[1].id, "editor_macro_replay");
  EXPECT_EQ(macro.children[1].label, "Replay Macro");
  EXPECT_EQ(macro.children[1].accelerator, "CmdOrCtrl+Shift+KeyM");
  EXPECT_TRUE(macro.children[0].enabled && macro.children[1].enabled);
}

TEST(AppMenu, MacroItemsSendTheEditorCommandOnceAndOtherIdentifiersNothing) {
  RecordingEventSink sink;
  lib::handle_menu_event(sink, "editor_macro_toggle_recording");
  lib::handle_menu_event(sink, "editor_macro_replay");
  // Matching is exact: a capital letter or a trailing space makes an identifier unknown, so five
  // calls leave two events.
  lib::handle_menu_event(sink, "Editor_macro_replay");
  lib::handle_menu_event(sink, "editor_macro_replay ");
  lib::handle_menu_event(sink, "quit");
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "editor-menu-command");
  EXPECT_EQ(events[0].payload, "toggle_macro_recording");
  EXPECT_EQ(events[1].name, "editor-menu-command");
  EXPECT_EQ(events[1].payload, "replay_macro");
}

TEST(AppMenu, AFailedSendIsDroppedSilently) {
  RecordingEventSink sink;
  // With each emit failing, the call must still return normally; an escaping exception would fail
  // the test.
  sink.fail_every_emit();
  lib::handle_menu_event(sink, "editor_macro_replay");
  EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace qv::test
