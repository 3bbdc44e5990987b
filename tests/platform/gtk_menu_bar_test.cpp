/*
 * Checks how accelerator strings turn into GTK key and modifier pairs, and that a menu bar built
 * from a nested menu description runs its custom items through such shortcuts. The second test
 * needs a display: it puts the built bar in a real window, sends synthetic key presses and
 * collects the chosen ids through callbacks. The accelerator group must be attached and the window
 * shown before a press, since each event needs the window's GDK window.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/gtk/gtk_menu_bar.hpp"

namespace qv::test {
namespace {

using platform::gtk::parse_accelerator;

TEST(GtkAccelerator, ReadsTheShellSyntaxWithControlForCmdOrCtrl) {
  auto toggle = parse_accelerator("CmdOrCtrl+Alt+KeyM");
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->key, static_cast<guint>(GDK_KEY_m));
  EXPECT_EQ(toggle->modifiers, GDK_CONTROL_MASK | GDK_MOD1_MASK);
  auto replay = parse_accelerator("CmdOrCtrl+Shift+KeyM");
  ASSERT_TRUE(replay);
  // Shift stays in the modifiers and does not change the key: KeyM gives the lower-case value here
  // just as it does without Shift.
  EXPECT_EQ(replay->key, static_cast<guint>(GDK_KEY_m));
  EXPECT_EQ(replay->modifiers, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  EXPECT_EQ(parse_accelerator("F11")->key, static_cast<guint>(GDK_KEY_F11));
  // One unknown modifier or key name fails the whole string; there is no partial result.
  EXPECT_FALSE(parse_accelerator("Hyper+KeyM"));
  EXPECT_FALSE(parse_accelerator("CmdOrCtrl+NoSuchKey"));
}

// Presses a key combination on the window as the keyboard would deliver it:
// the window's key handling looks at its accelerators first.
void press(GtkWidget* window, guint key, GdkModifierType modifiers) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free drops a reference on the event's window, so the event must hold one of its own.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->key.keyval = key;
  event->key.state = modifiers;
  event->key.time = GDK_CURRENT_TIME;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // GTK looks accelerators up by hardware keycode and group, not by key value alone. Without an
  // entry in the keymap both fields stay zero.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), key, &keys, &count) &&
      count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
  gboolean handled = FALSE;
  g_signal_emit_by_name(window, "key-press-event", event, &handled);
  gdk_event_free(event);
}

// A menu shaped like the application's: the custom items sit in a submenu of a submenu.
platform::MenuBar macro_menu() {
  using platform::MenuEntry;
  platform::MenuBar bar;
  bar.submenus.push_back(MenuEntry::submenu(
      "Edit",
      {MenuEntry::item(platform::PredefinedMenuItem::Undo), MenuEntry::separator(),
       MenuEntry::submenu("Macro", {MenuEntry::custom("toggle", "Start/Stop Macro Recording", "CmdOrCtrl+Alt+KeyM"),
                                    MenuEntry::custom("replay", "Replay Macro", "CmdOrCtrl+Shift+KeyM")})}));
  return bar;
}

TEST(GtkMenuBar, EachShortcutActivatesItsItemExactlyOnce) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkAccelGroup* accel_group = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accel_group);

  std::vector<std::string> chosen;
  int predefined_chosen = 0;
  auto bar = platform::gtk::build_gtk_menu_bar(
      macro_menu(), accel_group,
      {.on_custom_item = [&](std::string_view id) { chosen.emplace_back(id); },
       .on_predefined_item = [&](platform::PredefinedMenuItem) { ++predefined_chosen; }});
  ASSERT_TRUE(bar);
  gtk_container_add(GTK_CONTAINER(window), *bar);
  gtk_widget_show_all(window);
  while (gtk_events_pending()) gtk_main_iteration();

  press(window, GDK_KEY_m, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_MOD1_MASK));
  // With Shift held a keyboard reports the upper-case value, while the accelerator was parsed as
  // lower-case m; the press must still find the item.
  press(window, GDK_KEY_M, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  // The editing keys belong to the page's editor: the menu does not take them.
  press(window, GDK_KEY_z, GDK_CONTROL_MASK);
  while (gtk_events_pending()) gtk_main_iteration();
  // ElementsAre also fixes the length, so a shortcut that fired twice would fail here.
  EXPECT_THAT(chosen, ::testing::ElementsAre("toggle", "replay"));
  EXPECT_EQ(predefined_chosen, 0);

  gtk_widget_destroy(window);
  g_object_unref(accel_group);
}

}  // namespace
}  // namespace qv::test
