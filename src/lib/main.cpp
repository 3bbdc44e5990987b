// The process entry: builds the application configuration on its own thread,
// then hands the main thread to the window shell's event loop, with the
// start-up hook and the command dispatcher plugged in.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_entry.hpp"
#include "lib/app_menu_bar.hpp"
#include "lib/automation_model_source.hpp"
#include "lib/capture_voice_wiring.hpp"
#include "platform/assets/embedded_assets.hpp"
#include "platform/config/app_config.hpp"
#include "platform/fatal_exit.hpp"
#include "platform/gtk/gtk_services.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/shell/single_instance.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "workspace/domain/quorvellin_home_layout.hpp"

namespace {

constexpr std::chrono::milliseconds kExitWaitBound = std::chrono::seconds(10);

// One program per user: a later launch brings the running window forward and
// ends. When the claim itself cannot be made the program starts anyway, and
// says why; the start-up reports a home directory that is unusable.
std::shared_ptr<qv::platform::SingleInstance> claim_single_instance() {
  namespace platform = qv::platform;
  auto home = platform::gtk::GLibPathResolver().home_dir();
  if (!home) return nullptr;
  auto layout = qv::workspace::QuorvellinHomeLayout::create(*home);
  if (!layout) return nullptr;
  auto claim = platform::SingleInstance::claim(layout->app_dir());
  if (!claim) {
    qv::shared::report("[instance] starting without the one-instance check: {}", claim.error().message());
    return nullptr;
  }
  if ((*claim)->role() == platform::SingleInstance::Role::Later) {
    if (auto woken = (*claim)->wake_first(); !woken) {
      qv::shared::report("quorvellin is already running for this user, but its window could not be reached: {}",
                         woken.error().message());
      platform::end_process(1);
    }
    qv::shared::report("quorvellin is already running for this user; its window was brought forward");
    platform::end_process(0);
  }
  return std::shared_ptr<platform::SingleInstance>(std::move(*claim));
}

void run(std::vector<std::string> arguments) {
  namespace platform = qv::platform;
  platform::gtk::ShellOptions options;
  options.instance = claim_single_instance();
  options.arguments = std::move(arguments);
  for (std::size_t i = 1; i < options.arguments.size(); ++i) {
    if (options.arguments[i] == "--automation") options.automation = true;
  }
  options.assets = &platform::embedded_assets();
  options.setup = [automation = options.automation](platform::AppHandle& app) {
    if (automation) qv::lib::manage_automation_model_source(app);
    return qv::lib::setup_app(app);
  };
  options.command_handler = [](platform::AppHandle& app, platform::IpcCall call) {
    return qv::lib::dispatch_ipc_command(app, std::move(call));
  };
  options.page_reloaded = [] { qv::lib::capture_voice_wiring::end_page_recordings(); };
  options.config = platform::build_app_config_on_context_thread();
  options.updater = platform::updater_settings_for(options.config, options.automation);
  options.menu_bar = [name = options.config.product_name, version = options.config.version](platform::AppHandle& app,
                                                                                            GtkWindow* window) {
    return qv::lib::build_app_menu_bar(app, window, name, version);
  };
  const int status = platform::gtk::run_shell(std::move(options));
  // The loop has ended: every background worker is asked to stop and waited
  // for a while; one still running after that is left without tearing down
  // what it may use.
  if (!qv::shared::stop_background_threads(kExitWaitBound)) {
    qv::shared::report(
        "[exit] background work still running after {} s; leaving it",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kExitWaitBound).count()));
  }
  platform::end_process(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Asked by the updater of an older copy before it switches to this one.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%.*s\n", static_cast<int>(qv::platform::kProgramVersion.size()), qv::platform::kProgramVersion.data());
    return 0;
  }
  run(std::vector<std::string>(argv, argv + argc));
  return 0;
}
