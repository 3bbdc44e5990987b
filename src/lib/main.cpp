// The process entry: builds the application configuration on its own thread,
// then hands the main thread to the window shell's event loop, with the
// start-up hook and the command dispatcher plugged in.
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_entry.hpp"
#include "platform/assets/embedded_assets.hpp"
#include "platform/config/app_config.hpp"
#include "platform/fatal_exit.hpp"
#include "platform/gtk/gtk_shell.hpp"

namespace {

void run(std::vector<std::string> arguments) {
  namespace platform = qv::platform;
  platform::gtk::ShellOptions options;
  options.arguments = std::move(arguments);
  for (std::size_t i = 1; i < options.arguments.size(); ++i) {
    if (options.arguments[i] == "--automation") options.automation = true;
  }
  options.assets = &platform::embedded_assets();
  options.setup = [](platform::AppHandle& app) { return qv::lib::setup_app(app); };
  options.command_handler = [](platform::AppHandle& app, platform::IpcCall call) {
    return qv::lib::dispatch_ipc_command(app, std::move(call));
  };
  options.config = platform::build_app_config_on_context_thread();
  const int status = platform::gtk::run_shell(std::move(options));
  // The loop has ended: background threads are not waited for.
  platform::end_process(status);
}

}  // namespace

int main(int argc, char** argv) {
  run(std::vector<std::string>(argv, argv + argc));
  return 0;
}
