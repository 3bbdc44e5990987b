#include "platform/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/fatal_exit.hpp"
#include "platform/gtk/gtk_services.hpp"
#include "platform/gtk/main_loop.hpp"
#include "platform/gtk/render_device.hpp"
#include "platform/gtk/web_view_bridge.hpp"
#include "platform/gtk/window_fit.hpp"
#include "platform/ipc/automation_test_commands.hpp"
#include "platform/ipc/setup_gate.hpp"
#include "platform/ipc/shell_operations.hpp"
#include "platform/security_policy.hpp"
#include "platform/shell/setup_failure.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/mutex.hpp"
#include "shared/infrastructure/background_thread.hpp"

namespace qv::platform::gtk {

namespace {

std::size_t worker_count() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

class GtkShell final : public AppHandle, public ShellHost {
 public:
  explicit GtkShell(ShellOptions options)
      : options_(std::move(options)),
        // The shell's own operations are answered here, under the access
        // rules, before any call reaches the program's commands.
        bridge_(
            [this](IpcCall call) {
              // The page asks why the program could not start without passing
              // the gate: the answer comes once the start-up has settled.
              if (call.command == kStartupFailureCommand) {
                // Only the settling is awaited: the outcome is read from failure() below.
                (void)setup_gate_.wait();
                const auto failure = setup_gate_.failure();
                call.responder->resolve(failure ? nlohmann::json{{"message", failure->message()}}.dump()
                                                : std::string("null"));
                return true;
              }
              // Calls run on the bridge's workers, so waiting here keeps the
              // window responsive while the start-up sequence finishes.
              if (auto ready = setup_gate_.wait(); !ready) {
                shared::report("[ipc] command {} was not run: {}", call.command, ready.error().message());
                call.responder->reject(nlohmann::json(shared::sanitize_domain_error(ready.error())).dump());
                return true;
              }
              if (call.command == kLeaveQuestionShownCommand) {
                // The page shows its own question before leaving: the user
                // takes their time, so the wait for the answer is unbounded.
                g_main_context_invoke(nullptr, &GtkShell::on_leave_question_shown, this);
                call.responder->resolve("null");
                return true;
              }
              if (call.command == kRecoveryTextsCommand) {
                if (call.args) remember_recovery_texts(*call.args);
                call.responder->resolve("null");
                return true;
              }
              if (answer_shell_operation(*this, options_.config.window.label, call)) return true;
              return options_.command_handler && options_.command_handler(*this, std::move(call));
            },
            options_.automation ? WebViewBridge::CallHandler([this](IpcCall call) {
              if (call.command == kQueueRecoveryAnswerCommand) {
                queue_recovery_answer(call.args ? call.args->value("answer", "") : "");
                call.responder->resolve("null");
                return true;
              }
              return answer_automation_test_command(*this, call, &picker_answers_);
            })
                                : WebViewBridge::CallHandler(),
            worker_count()),
        dialogs_([this] { return window_; }),
        process_(options_.arguments, bridge_.pending_answers(), [this](int code) { quit(code); }) {
    process_.set_leave_guard([this](std::function<void(bool)> done) { ask_page_before_leaving(std::move(done)); });
    if (options_.updater) {
      updater_ = std::make_unique<UpdaterOperations>(
          Updater(*options_.updater), [this](const std::filesystem::path& program) { process_.restart_into(program); });
    }
  }

  int run() {
    remember_main_thread();
    // GTK would reject the program's own options, so it sees only the name.
    char* argv[] = {const_cast<char*>(options_.arguments.empty() ? "quorvellin" : options_.arguments[0].c_str()),
                    nullptr};
    // With the toolkit up, the page is asked for at once: its web process
    // starts while the application registers on the session bus.
    if (start_toolkit(argv)) load_page();
    app_ = gtk_application_new(options_.config.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app_, "activate", G_CALLBACK(&GtkShell::on_activate), this);
    if (options_.instance && options_.instance->role() == SingleInstance::Role::First) {
      g_unix_fd_add(options_.instance->wake_fd(), G_IO_IN, &GtkShell::on_wake_request, this);
    }
    const int status = g_application_run(G_APPLICATION(app_), 1, argv);
    // The window that said why the program could not start has closed: the
    // half-made program is not torn down.
    if (setup_failed_) end_process(kFatalExitStatus);
    return exit_code_ >= 0 ? exit_code_ : status;
  }

  // AppHandle
  shared::Result<void> emit(std::string_view event, std::string_view payload_json) override {
    return bridge_.emit(event, payload_json);
  }
  StateRegistry& state() override { return state_; }
  PathResolver& paths() override { return paths_; }
  ProcessControl& process() override { return process_; }
  Opener& opener() override { return opener_; }
  // Under --automation a picker first returns what a test queued for it.
  Dialogs& dialogs() override { return options_.automation ? static_cast<Dialogs&>(queued_dialogs_) : dialogs_; }

  // ShellHost
  const AppConfig& config() const override { return options_.config; }
  shared::Result<StandardDirectories> standard_directories() const override { return paths_.standard_directories(); }
  UpdaterOperations* updater() override { return updater_.get(); }

 private:
  static void on_activate(GtkApplication*, gpointer self) { static_cast<GtkShell*>(self)->activate(); }

  // Registering the application connects to the session bus, and where no bus
  // is running yet (a bare X session) that first launches one; the toolkit's
  // own start (the display, the theme) comes after it. Done in turn the two
  // hold back the window, so the connection is made on a thread of its own
  // while the toolkit starts here; registration then finds it made, and the
  // application's later call to start the toolkit has nothing left to do. A
  // display that cannot be opened is left to the application's start to
  // report, as before. The toolkit sees the program's name as the application
  // would pass it, so the window's class stays the same.
  bool start_toolkit(char** argv) {
    std::thread connect([this] { session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); });
    int argc = 1;
    const bool started = gtk_init_check(&argc, &argv) != FALSE;
    connect.join();
    return started;
  }

  // The view is made and its page requested before the window exists; the
  // window packs the view when it is built, and shows with its page in one go.
  void load_page() {
    view_ = create_web_view();
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_start_page_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkShell::on_start_page_load_failed), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_page_load_changed), this);
    const std::string start = std::string(kAppOrigin) + "/" + options_.config.window.start_page;
    webkit_web_view_load_uri(view_, start.c_str());
  }

  // The start page's first load has ended (loaded, failed or replaced).
  static void on_start_page_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&GtkShell::on_start_page_load_changed), self);
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&GtkShell::on_start_page_load_failed), self);
    auto* shell = static_cast<GtkShell*>(self);
    shell->start_page_loaded_ = true;
    // A start-up that failed while the page was still loading is said by the
    // page; only when there is no page to say it does the process end here.
    if (shell->setup_failed_ && shell->start_page_failed_) end_process(kFatalExitStatus);
    if (shell->window_ != nullptr) shell->start_setup();
  }

  // Comes before the load's end, which then follows with WEBKIT_LOAD_FINISHED.
  static gboolean on_start_page_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) {
    static_cast<GtkShell*>(self)->start_page_failed_ = true;
    return FALSE;
  }

  // Every load after the first one replaces a page that may have left work
  // running; that work ends off the main loop, since it may wait on children.
  static void on_page_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_STARTED) return;
    auto* shell = static_cast<GtkShell*>(self);
    if (!shell->first_load_started_) {
      shell->first_load_started_ = true;
      return;
    }
    if (!shell->options_.page_reloaded) return;
    shared::spawn_detached("page-reloaded", shell->options_.page_reloaded);
  }

  static gboolean on_setup_start_bound(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    shell->setup_start_bound_ = 0;
    shell->start_setup();
    return G_SOURCE_REMOVE;
  }

  // A later launch asked for the window: it comes forward instead of a second one.
  static gboolean on_wake_request(gint, GIOCondition, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    shell->options_.instance->drain_wake_requests();
    if (shell->window_ != nullptr) gtk_window_present(shell->window_);
    return G_SOURCE_CONTINUE;
  }

  void activate() {
    if (window_ != nullptr) {
      gtk_window_present(window_);
      return;
    }
    if (view_ == nullptr) load_page();
    create_window();
    // The start-up sequence (workspace, database, state objects) starts once
    // the start page has loaded: its work then does not compete with the
    // page's first paint for the processor, and it runs beside the loading of
    // the application's code, which follows that paint. Calls wait for it at
    // the gate. A page that has not loaded within the bound does not hold it
    // back any longer.
    if (start_page_loaded_) {
      start_setup();
    } else {
      setup_start_bound_ = g_timeout_add(kSetupStartBoundMs, &GtkShell::on_setup_start_bound, this);
    }
  }

  // Runs once, on the main thread.
  void start_setup() {
    if (setup_started_) return;
    setup_started_ = true;
    if (setup_start_bound_ != 0) {
      g_source_remove(setup_start_bound_);
      setup_start_bound_ = 0;
    }
    if (!options_.setup) {
      setup_gate_.open();
      return;
    }
    // Not counted: the exit does not wait for a start-up still under way.
    shared::spawn_detached_uncounted("qv-setup", [this] {
      shared::Result<void> setup;
      try {
        setup = options_.setup(*this);
      } catch (const std::exception& error) {
        setup = std::unexpected(shared::DomainError::infrastructure(error.what()));
      }
      if (setup) {
        setup_gate_.open();
        return;
      }
      // No call is let through to a program that could not start: the gate
      // answers every call with the error, and the page, when it has loaded,
      // shows the user why until the window is closed.
      print_fatal_line(setup_failure_message(setup.error()));
      setup_gate_.fail(setup.error());
      g_main_context_invoke(nullptr, &GtkShell::on_setup_failed, this);
    });
  }

  // On the main thread. Without a page nothing can tell the user why, so the
  // process ends at once with its status, the line already printed. A page
  // still loading (start-up begins without it after a bound, and on a busy
  // machine it can fail first) will say it once it has loaded.
  static gboolean on_setup_failed(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->start_page_loaded_ && shell->start_page_failed_) end_process(kFatalExitStatus);
    shell->setup_failed_ = true;
    return G_SOURCE_REMOVE;
  }

  void create_window() {
    const auto& window_config = options_.config.window;
    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, window_config.title.c_str());
    const WindowExtent size = fit_window_to_work_area({window_config.width, window_config.height}, work_area());
    gtk_window_set_default_size(window_, size.width, size.height);
    gtk_window_set_resizable(window_, window_config.resizable);
    gtk_window_set_decorated(window_, window_config.decorated);
    set_default_icon();

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    if (options_.menu_bar) {
      if (GtkWidget* menu_bar = options_.menu_bar(*this, window_))
        gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
    }

    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete_event), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(&GtkShell::on_first_map), this);
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  // The work area of the monitor the window opens on (the primary one, or the
  // first); none is known before a display is open.
  static WindowExtent work_area() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return {};
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return {};
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return {area.width, area.height};
  }

  // The window manager's decorations are known only once the window is on
  // screen: should they push its frame past the work area, the window shrinks
  // once so its edges (and the page's footer) stay visible.
  static gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer self) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&GtkShell::on_first_map), self);
    auto* shell = static_cast<GtkShell*>(self);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (gdk_window == nullptr || display == nullptr) return FALSE;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
    if (monitor == nullptr) return FALSE;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk_window, &frame);
    int width = 0;
    int height = 0;
    gtk_window_get_size(shell->window_, &width, &height);
    if (frame.width <= area.width && frame.height <= area.height) return FALSE;
    const WindowExtent fitted = fit_window_to_work_area({width, height}, {area.width, area.height},
                                                        {frame.width - width, frame.height - height});
    gtk_window_resize(shell->window_, fitted.width, fitted.height);
    gtk_window_move(shell->window_, area.x, area.y);
    return FALSE;
  }

  void set_default_icon() {
    auto& pixels = options_.config.default_icon_rgba;
    if (pixels.size() != static_cast<std::size_t>(kDefaultIconSize * kDefaultIconSize * 4)) return;
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kDefaultIconSize,
                                               kDefaultIconSize, kDefaultIconSize * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  WebKitWebView* create_web_view() {
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), &GtkShell::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, options_.config.window.page_scripts);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    if (options_.automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    enable_voice_capture(settings);
    // Without a graphics device the page draws faster on the processor than
    // through an emulated GPU (see render_device.hpp).
    const char* always_software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
    if (renders_in_software("/dev", always_software != nullptr ? always_software : "")) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    bridge_.attach(view, content, options_.automation);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&GtkShell::on_create), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(&GtkShell::on_script_dialog), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(&GtkShell::on_permission_request), this);
    return view;
  }

  // The page records voice itself: media streams and the media recorder are
  // on; under automation WebKit's mock microphone stands in for a real one.
  void enable_voice_capture(WebKitSettings* settings) const {
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_media(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    if (options_.automation) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize index = 0; index < webkit_feature_list_get_length(features); ++index) {
      WebKitFeature* feature = webkit_feature_list_get(features, index);
      const std::string_view id = webkit_feature_get_identifier(feature);
      if (id == "MediaRecorder") webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
    webkit_feature_list_unref(features);
  }

  // Only the program's own page may use the microphone, and only it; every
  // other permission a page asks for is refused.
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      const char* uri = webkit_web_view_get_uri(view);
      const UserMediaRequest asked{
          .audio = webkit_user_media_permission_is_for_audio_device(media) != FALSE,
          .video = webkit_user_media_permission_is_for_video_device(media) != FALSE,
          .display = webkit_user_media_permission_is_for_display_device(media) != FALSE,
      };
      if (allows_user_media(uri != nullptr ? uri : "", asked)) {
        webkit_permission_request_allow(request);
        return TRUE;
      }
      shared::report("[shell] refused a capture-device request from {}", uri != nullptr ? uri : "");
    }
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->serve(request);
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    char* path = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
    if (path != nullptr && WebViewBridge::serves(path)) {
      const std::string_view address = uri != nullptr ? uri : "";
      const auto mark = address.find('?');
      const std::string_view query = mark == std::string_view::npos ? std::string_view() : address.substr(mark + 1);
      bridge_.serve(request, path, query);
      g_free(path);
      return;
    }
    std::optional<ServedAsset> asset;
    if (uri != nullptr && is_app_page_uri(uri) && path != nullptr && options_.assets != nullptr) {
      asset = serve_asset(*options_.assets, path);
    }
    g_free(path);
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset for %s", uri != nullptr ? uri : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const auto size = static_cast<gint64>(asset->bytes.size());
    // The stream owns the decompressed bytes: a chunk of the application's
    // code (up to a megabyte) is not copied once more on the main thread.
    auto* owned = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (asset->path == "/index.html") {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  content_security_policy(*options_.assets).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    const auto origin = webkit_navigation_action_is_user_gesture(action) ? NavigationOrigin::UserActivation
                                                                         : NavigationOrigin::ScriptOrRedirect;
    const auto verdict = classify_navigation(target, origin);
    // The program has one window: a new-window request never opens one.
    if (verdict == NavigationVerdict::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (verdict == NavigationVerdict::OpenExternally) {
      auto* shell = static_cast<GtkShell*>(self);
      // The opener waits on the main loop, so it runs from a worker; the exit
      // does not wait for it, since the loop it waits on has ended by then.
      shared::spawn_detached_uncounted("qv-open-url", [shell, target] {
        if (auto opened = shell->opener_.open_url(target); !opened) {
          shared::report("[shell] could not open {}: {}", target, opened.error().message());
        }
      });
    } else if (verdict == NavigationVerdict::Refuse) {
      shared::report("[shell] refused navigation to {}", target);
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // The page's process ended under it (a crash, the system short of memory):
  // the window would show its last frame for good. The page is loaded again,
  // and its own start restores the tabs and drafts; it says so with a toast.
  // Ending again within a minute is not cured by loading again: the user is
  // asked whether to try once more or quit.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    shared::report("[shell] the web process ended (reason {})", static_cast<int>(reason));
    auto* shell = static_cast<GtkShell*>(self);
    const gint64 now = g_get_monotonic_time();
    const bool again = shell->last_web_process_end_ != 0 && now - shell->last_web_process_end_ < kRepeatedEndWindowUs;
    shell->last_web_process_end_ = now;
    if (again) {
      shell->ask_after_repeated_end();
    } else {
      shell->reload_page();
    }
  }

  void reload_page() {
    const std::string start =
        std::string(kAppOrigin) + "/" + options_.config.window.start_page + "?" + std::string(kRestartedQuery);
    webkit_web_view_load_uri(view_, start.c_str());
  }

  // The page tells the texts of the question in the user's language while it
  // runs, since it cannot once its process is gone.
  void remember_recovery_texts(const nlohmann::json& args) {
    shared::MutexLock lock(recovery_mutex_);
    for (auto [key, text] : {std::pair{"title", &recovery_texts_.title}, std::pair{"message", &recovery_texts_.message},
                             std::pair{"reload", &recovery_texts_.reload}, std::pair{"quit", &recovery_texts_.quit}}) {
      if (args.contains(key) && args[key].is_string() && !args[key].get<std::string>().empty()) {
        *text = args[key].get<std::string>();
      }
    }
  }

  void queue_recovery_answer(const std::string& answer) {
    shared::MutexLock lock(recovery_mutex_);
    recovery_answers_.push_back(answer);
  }

  void ask_after_repeated_end() {
    RecoveryTexts texts;
    std::optional<std::string> queued;
    {
      shared::MutexLock lock(recovery_mutex_);
      texts = recovery_texts_;
      if (!recovery_answers_.empty()) {
        queued = recovery_answers_.front();
        recovery_answers_.pop_front();
      }
    }
    // Under automation a queued answer stands in for the user's click.
    if (queued) {
      answer_recovery_question(*queued == "quit" ? kRecoveryQuit : kRecoveryReload);
      return;
    }
    GtkWidget* dialog =
        gtk_message_dialog_new(window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", texts.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", texts.message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), texts.quit.c_str(), kRecoveryQuit);
    gtk_dialog_add_button(GTK_DIALOG(dialog), texts.reload.c_str(), kRecoveryReload);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kRecoveryReload);
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkShell::on_recovery_response), this);
    gtk_widget_show_all(dialog);
  }

  static void on_recovery_response(GtkDialog* dialog, gint response, gpointer self) {
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Closing the question without a choice keeps the program, as Reload does.
    static_cast<GtkShell*>(self)->answer_recovery_question(response == kRecoveryQuit ? kRecoveryQuit : kRecoveryReload);
  }

  void answer_recovery_question(int answer) {
    if (answer == kRecoveryQuit) {
      shared::report("[shell] quitting after the web process ended twice");
      close_allowed_ = true;
      quit(0);
      return;
    }
    reload_page();
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->options_.config.product_name.c_str());
    const auto& version = shell->options_.config.parsed_version;
    webkit_application_info_set_version(info, static_cast<guint64>(version.major), static_cast<guint64>(version.minor),
                                        static_cast<guint64>(version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_create_view), self);
  }

  // The automation session drives the one main view; it never gets a window of its own.
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<GtkShell*>(self)->view_;
  }

  // Closing the window first lets the page save what it holds; the page asks
  // the user when unsaved text remains and answers whether the window may go.
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // A program that could not start holds nothing the page could save.
    if (shell->close_allowed_ || shell->setup_failed_) return FALSE;
    shell->ask_page_before_leaving([shell](bool go) {
      if (!go) return;
      shell->close_allowed_ = true;
      gtk_window_close(shell->window_);
    });
    return TRUE;
  }

  // While the page shows its question the user takes their time: the wait
  // for an answer is no longer bounded.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer self) {
    static_cast<GtkShell*>(self)->unbound_leave_wait();
    return FALSE;
  }

  static gboolean on_leave_question_shown(gpointer self) {
    static_cast<GtkShell*>(self)->unbound_leave_wait();
    return G_SOURCE_REMOVE;
  }

  void unbound_leave_wait() {
    if (leave_timeout_ != 0) {
      g_source_remove(leave_timeout_);
      leave_timeout_ = 0;
    }
  }

  // Asks the page's leave hook; a page without one, or one that neither
  // answers nor asks the user within the bound, lets the window go, since it
  // can save nothing anyway.
  void ask_page_before_leaving(std::function<void(bool)> done) {
    if (leave_done_) return;  // one question at a time
    if (view_ == nullptr) {
      done(true);
      return;
    }
    leave_done_ = std::move(done);
    leave_timeout_ = g_timeout_add_seconds(kLeaveAnswerSeconds, &GtkShell::on_leave_timeout, this);
    static constexpr const char* kAskPage =
        "const ask = window.__QUORVELLIN_BEFORE_LEAVE__;"
        "return typeof ask === 'function' ? (await ask()) !== false : true;";
    webkit_web_view_call_async_javascript_function(view_, kAskPage, -1, nullptr, nullptr, nullptr, nullptr,
                                                   &GtkShell::on_leave_answer, this);
  }

  static void on_leave_answer(GObject* view, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    bool go = true;
    if (value != nullptr) {
      go = !jsc_value_is_boolean(value) || jsc_value_to_boolean(value);
      g_object_unref(value);
    } else {
      shared::report("[shell] the page did not answer before leaving: {}", error != nullptr ? error->message : "");
      g_clear_error(&error);
    }
    static_cast<GtkShell*>(self)->finish_leave_question(go);
  }

  static gboolean on_leave_timeout(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    shell->leave_timeout_ = 0;
    shared::report("[shell] the page did not answer in time before leaving");
    shell->finish_leave_question(true);
    return G_SOURCE_REMOVE;
  }

  void finish_leave_question(bool go) {
    if (leave_timeout_ != 0) {
      g_source_remove(leave_timeout_);
      leave_timeout_ = 0;
    }
    auto done = std::move(leave_done_);
    leave_done_ = nullptr;
    if (done) done(go);
  }

  void quit(int code) {
    exit_code_ = code;
    if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
  }

  ShellOptions options_;
  SetupGate setup_gate_;
  bool setup_started_ = false;
  // The start-up failed and the page shows why; closing the window ends the process.
  bool setup_failed_ = false;
  static constexpr std::string_view kStartupFailureCommand = "shell:startup_failure";
  bool start_page_loaded_ = false;
  bool start_page_failed_ = false;
  bool first_load_started_ = false;
  guint setup_start_bound_ = 0;
  static constexpr guint kSetupStartBoundMs = 1000;
  StateRegistry state_;
  GLibPathResolver paths_;
  GioOpener opener_;
  WebViewBridge bridge_;
  GtkDialogs dialogs_;
  PickerAnswerQueue picker_answers_;
  QueuedPickerDialogs queued_dialogs_{dialogs_, picker_answers_};
  GtkProcessControl process_;
  std::unique_ptr<UpdaterOperations> updater_;
  GtkApplication* app_ = nullptr;
  // Held for the life of the process, so the connection the application
  // registers on is the one made beside the toolkit's start.
  GDBusConnection* session_bus_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int exit_code_ = -1;
  // The page saves within a few seconds (its own bound is shorter).
  static constexpr guint kLeaveAnswerSeconds = 6;
  static constexpr std::string_view kLeaveQuestionShownCommand = "shell:leave_question_shown";
  bool close_allowed_ = false;
  std::function<void(bool)> leave_done_;
  // When the page's process last ended; a second end within the window asks the user.
  gint64 last_web_process_end_ = 0;
  static constexpr gint64 kRepeatedEndWindowUs = 60LL * G_USEC_PER_SEC;
  // The page's address after a restart: the page tells the user it was restarted.
  static constexpr std::string_view kRestartedQuery = "restarted=1";
  static constexpr std::string_view kRecoveryTextsCommand = "shell:recovery_texts";
  static constexpr std::string_view kQueueRecoveryAnswerCommand = "__qv_test_queue_recovery_answer";
  static constexpr int kRecoveryReload = 1;
  static constexpr int kRecoveryQuit = 2;
  struct RecoveryTexts {
    std::string title = "The window stopped again";
    std::string message = "The view ended twice within a minute. Reload it once more, or quit the program.";
    std::string reload = "Reload";
    std::string quit = "Quit";
  };
  shared::Mutex recovery_mutex_;
  RecoveryTexts recovery_texts_ GUARDED_BY(recovery_mutex_);
  std::deque<std::string> recovery_answers_ GUARDED_BY(recovery_mutex_);
  guint leave_timeout_ = 0;
};

}  // namespace

int run_shell(ShellOptions options) {
  // The shell lives until the process ends: threads that outlive the loop may
  // still hold the application handle.
  auto* shell = new GtkShell(std::move(options));
  return shell->run();
}

}  // namespace qv::platform::gtk
