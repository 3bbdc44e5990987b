#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/assets/asset_table.hpp"
#include "platform/config/app_config.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/ipc.hpp"
#include "platform/shell/single_instance.hpp"
#include "platform/updater/updater.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace qv::platform::gtk {

struct ShellOptions {
  AppConfig config;
  const AssetTable* assets = nullptr;
  // Runs once on a thread of its own, started as the window is made, while
  // the page loads; the page's calls wait until it has finished. An error
  // stops the program with "Failed to setup app: {}" and status 101.
  std::function<shared::Result<void>(AppHandle&)> setup;
  // The one command handler; see IpcCommandHandler.
  std::function<bool(AppHandle&, IpcCall)> command_handler;
  // Builds the window's menu bar when the window is created; may be empty.
  std::function<GtkWidget*(AppHandle&, GtkWindow*)> menu_bar;
  // Allows WebKit's automation session (end-to-end tests only) and enables
  // the shell's test-only commands.
  bool automation = false;
  // The program's arguments as started, argument 0 included, for a restart.
  std::vector<std::string> arguments;
  // The claim of the first running instance: a later launch's request brings
  // the window forward. May be empty.
  std::shared_ptr<SingleInstance> instance;
  // The self-updater's feed, key and the running program; none leaves the
  // updater's operations unsupported.
  std::optional<UpdaterSettings> updater;
  // Runs on a thread of its own each time the window's page starts to load
  // again (a reload, or the page recovered after its process ended): what
  // the earlier page started and only it could end is ended here. May be empty.
  std::function<void()> page_reloaded;
};

// Creates the window, runs the event loop until the application ends and
// returns the exit status. A failure to set up ends the process itself.
int run_shell(ShellOptions options);

}  // namespace qv::platform::gtk
