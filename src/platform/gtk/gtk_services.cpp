/*
 * Connects the program to the desktop through GTK and GLib: standard directories, opening
 * addresses, file and message dialogs, and restarting or leaving the process. Dialogs and launches
 * are started on the main loop while the calling function waits for the result, which arrives
 * through a done callback. A restart is asynchronous: the request is posted to the main loop, may
 * be put to a guard, then waits a short time for pending answers before the process image is
 * replaced. An atomic flag keeps a second restart from starting meanwhile.
 */
#include "platform/gtk/gtk_services.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "platform/gtk/main_loop.hpp"
#include "platform/security_policy.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/infrastructure/background_thread.hpp"

namespace qv::platform::gtk {

namespace {

using shared::DomainError;

// "/home/u//" becomes "/home/u", and "/" stays as it is. The paths need one form because
// std::filesystem treats "/home/u/" and "/home/u" as different, and documents_dir compares them.
std::filesystem::path without_trailing_slash(std::filesystem::path path) {
  auto text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Lives on the heap from run_picker until the response handler, since the dialog answers long
// after the function that showed it has returned.
struct PickerRequest {
  FileDialogOptions options;
  GtkFileChooserAction action;
  std::function<void(std::vector<std::filesystem::path>)> done;
};

void apply_options(GtkFileChooser* chooser, const PickerRequest& request) {
  const auto& options = request.options;
  // Multiple selection applies to opening files only; a folder picker or a save dialog ignores the
  // option.
  gtk_file_chooser_set_select_multiple(chooser, options.multiple && request.action == GTK_FILE_CHOOSER_ACTION_OPEN);
  if (request.action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (options.default_path) {
    std::error_code error;
    // With the error code, a path that is missing or unreadable counts as no directory instead of
    // throwing.
    if (std::filesystem::is_directory(*options.default_path, error)) {
      gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
    } else if (request.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      // The target of a save need not exist yet, so "/home/u/notes/a.md" is split into the folder
      // "/home/u/notes" and the suggested name "a.md". When opening, the existing file is selected
      // instead.
      gtk_file_chooser_set_current_folder(chooser, options.default_path->parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, options.default_path->filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, options.default_path->c_str());
    }
  }
  for (const auto& [name, extensions] : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& extension : extensions) {
      // Extensions are expected without a dot: "md" gives the pattern "*.md".
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Takes back ownership of the request, so it must run once per dialog. Any response but accept
// leaves the list empty, which is how callers recognize a cancelled picker.
void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PickerRequest> request(static_cast<PickerRequest*>(data));
  std::vector<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item != nullptr; item = item->next) {
      chosen.emplace_back(static_cast<char*>(item->data));
    }
    g_slist_free_full(files, g_free);
  }
  // GTK does not own a native dialog, so the reference from its creation is dropped here, after
  // the file names have been copied out.
  g_object_unref(dialog);
  request->done(std::move(chosen));
}

std::vector<std::filesystem::path> run_picker(GtkWindow* parent, const FileDialogOptions& options,
                                              GtkFileChooserAction action) {
  return run_on_main_and_wait<std::vector<std::filesystem::path>>(
      [parent, options, action](std::function<void(std::vector<std::filesystem::path>)> done) {
        const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            options.title.c_str(), parent, action,
            save ? "_Save" : (action == GTK_FILE_CHOOSER_ACTION_OPEN ? "_Open" : "_Select"), "_Cancel");
        // Connected before the dialog is shown; the raw pointer belongs to on_picker_response from
        // then on.
        auto* request = new PickerRequest{options, action, std::move(done)};
        apply_options(GTK_FILE_CHOOSER(dialog), *request);
        g_signal_connect(dialog, "response", G_CALLBACK(on_picker_response), request);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
      });
}

GtkMessageType message_type(MessageDialogKind kind) {
  switch (kind) {
    case MessageDialogKind::Info:
      return GTK_MESSAGE_INFO;
    case MessageDialogKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageDialogKind::Error:
      return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

struct MessageRequest {
  std::function<void(bool)> done;
};

// Closing the dialog by the window manager or with Escape arrives as another response and so
// counts as false, like Cancel. The dialog is destroyed before the answer is handed on.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageRequest> request(static_cast<MessageRequest*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  request->done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
}

bool run_message(GtkWindow* parent, const std::string& title, const std::string& text, MessageDialogKind kind,
                 bool with_cancel) {
  return run_on_main_and_wait<bool>([=](std::function<void(bool)> done) {
    // Title and text go through "%s" because GTK reads these arguments as printf formats; a
    // percent sign in them would otherwise be taken as a conversion.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), message_type(kind),
        with_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new MessageRequest{std::move(done)});
    gtk_widget_show_all(dialog);
  });
}

}  // namespace

// An empty HOME counts as unset. With no usable name from either source the caller gets an error,
// never an empty path.
shared::Result<std::filesystem::path> GLibPathResolver::home_dir() const {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return without_trailing_slash(home);
  const char* fallback = g_get_home_dir();
  if (fallback != nullptr && *fallback != '\0') return without_trailing_slash(fallback);
  return std::unexpected(DomainError::infrastructure("neither $HOME nor the password database names a home directory"));
}

shared::Result<std::filesystem::path> GLibPathResolver::documents_dir() const {
  const auto home = QV_TRY(home_dir());
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (documents != nullptr && *documents != '\0') {
    auto configured = without_trailing_slash(documents);
    // An XDG set-up that points the documents directory at the home directory
    // means "none"; the workspace must never be created in the home itself.
    if (configured != home) return configured;
  }
  // Also reached when the configured directory is the home itself: for home "/home/u" and
  // documents "/home/u/" the stripped paths are equal, and the result is "/home/u/Documents".
  return home / "Documents";
}

shared::Result<StandardDirectories> GLibPathResolver::standard_directories() const {
  StandardDirectories directories;
  directories.home = QV_TRY(home_dir());
  directories.document = QV_TRY(documents_dir());
  // Reads directories.home, which therefore has to be filled in first. Unlike documents_dir, it
  // accepts a directory configured as the home itself.
  const auto special = [&](GUserDirectory which, const char* fallback) -> std::filesystem::path {
    const char* configured = g_get_user_special_dir(which);
    if (configured != nullptr && *configured != '\0') return without_trailing_slash(configured);
    return directories.home / fallback;
  };
  directories.desktop = special(G_USER_DIRECTORY_DESKTOP, "Desktop");
  directories.download = special(G_USER_DIRECTORY_DOWNLOAD, "Downloads");
  directories.audio = special(G_USER_DIRECTORY_MUSIC, "Music");
  directories.picture = special(G_USER_DIRECTORY_PICTURES, "Pictures");
  directories.video = special(G_USER_DIRECTORY_VIDEOS, "Videos");
  directories.public_share = special(G_USER_DIRECTORY_PUBLIC_SHARE, "Public");
  directories.templates = special(G_USER_DIRECTORY_TEMPLATES, "Templates");
  directories.config = without_trailing_slash(g_get_user_config_dir());
  directories.data = without_trailing_slash(g_get_user_data_dir());
  directories.cache = without_trailing_slash(g_get_user_cache_dir());
  directories.temp = without_trailing_slash(g_get_tmp_dir());
  return directories;
}

namespace {

// Launches the default application for the address on the main loop; an
// empty text means it started.
std::string launch_default_for_uri(const std::string& uri) {
  return run_on_main_and_wait<std::string>([uri](std::function<void(std::string)> done) {
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
    GError* error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(context), &error);
    g_object_unref(context);
    // The message is copied before the GError that holds it is freed.
    std::string message = launched ? "" : (error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    done(std::move(message));
  });
}

}  // namespace

shared::Result<void> GioOpener::open_url(const std::string& url) {
  // Checked before anything is launched, so a refused address never reaches the desktop.
  if (!opener_allows(url)) {
    return std::unexpected(DomainError::validation(fmt::format("opening '{}' is not allowed", url)));
  }
  auto failure = launch_default_for_uri(url);
  if (!failure.empty()) {
    return std::unexpected(DomainError::infrastructure(fmt::format("failed to open '{}': {}", url, failure)));
  }
  return {};
}

// A cancelled picker is a success with an empty list, not an error.
shared::Result<std::vector<std::filesystem::path>> GtkDialogs::open_file_dialog(const FileDialogOptions& options) {
  return run_picker(parent_(), options,
                    options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
}

shared::Result<std::optional<std::filesystem::path>> GtkDialogs::save_file_dialog(const FileDialogOptions& options) {
  // A save dialog selects one file at most, so the first entry is the whole answer, and an empty
  // list becomes an empty optional.
  auto chosen = run_picker(parent_(), options, GTK_FILE_CHOOSER_ACTION_SAVE);
  if (chosen.empty()) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>{chosen.front()};
}

shared::Result<void> GtkDialogs::message(const std::string& title, const std::string& text, MessageDialogKind kind) {
  // There is only an OK button, so the answer carries nothing and is dropped; the call still waits
  // until the dialog is dismissed.
  run_message(parent_(), title, text, kind, false);
  return {};
}

shared::Result<bool> GtkDialogs::confirm(const std::string& title, const std::string& text, MessageDialogKind kind) {
  return run_message(parent_(), title, text, kind, true);
}

namespace {

constexpr std::chrono::milliseconds kRestartWaitBound = std::chrono::seconds(10);

// Owned by the timeout source. The two atomics belong to the GtkProcessControl, which must
// therefore outlive the wait.
struct RestartWait {
  std::vector<std::string> arguments;
  std::filesystem::path program;
  const std::atomic<int>* pending_answers;
  std::atomic<bool>* requested;
  std::chrono::steady_clock::time_point deadline;
};

// Returns only when the program is not executable. Otherwise the process is either replaced or, if
// execv fails, ended with status 1.
void restart_now(const std::vector<std::string>& arguments, const std::filesystem::path& program) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // argv borrows the characters of arguments, and execv needs the closing null pointer. The
  // const_cast only satisfies its signature.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // Without a given program the running executable is started again through its /proc link.
  const char* next = program.empty() ? "/proc/self/exe" : program.c_str();
  // A program that cannot be run leaves this one as it is, for a later request.
  if (::access(next, X_OK) != 0) {
    shared::report("[shell] restart failed: {}", std::strerror(errno));
    return;
  }
  // The background work ends as it does at exit: a recording is stopped and
  // its recorder reaped, a running tool is ended, rather than left to the next
  // program (the exec ends whatever still runs).
  if (!shared::stop_background_threads(kRestartWaitBound)) {
    shared::report("[shell] background work still running after {} s; restarting anyway",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kRestartWaitBound).count()));
  }
  // exec discards the memory of this process, including text still buffered in the standard
  // streams.
  std::fflush(nullptr);
  execv(next, argv.data());
  // The background work is gone: this program cannot go on.
  shared::report("[shell] restart failed: {}", std::strerror(errno));
  std::_Exit(1);
}

gboolean restart_when_answered(gpointer data) {
  auto* wait = static_cast<RestartWait*>(data);
  // Runs every 50 ms and keeps waiting while answers are pending, but no longer than the deadline,
  // so one stuck answer cannot block the restart for good.
  if (wait->pending_answers->load() > 0 && std::chrono::steady_clock::now() < wait->deadline) return G_SOURCE_CONTINUE;
  restart_now(wait->arguments, wait->program);
  // Still here: the exec failed, so a later request may try again.
  wait->requested->store(false);
  return G_SOURCE_REMOVE;
}

void delete_restart_wait(gpointer data) {
  delete static_cast<RestartWait*>(data);
}

}  // namespace

void GtkProcessControl::restart_into(std::filesystem::path program) {
  shared::MutexLock lock(next_program_mutex_);
  next_program_ = std::move(program);
}

shared::Result<void> GtkProcessControl::request_restart() {
  // The exchange lets one request through; further ones report success and do nothing until the
  // flag is cleared again.
  if (restart_requested_.exchange(true)) return {};
  std::filesystem::path program;
  {
    // Copied under the lock, so a later restart_into affects the next request and not this one.
    shared::MutexLock lock(next_program_mutex_);
    program = next_program_;
  }
  post_to_main([this, program] {
    const auto restart = [this, program](bool go) {
      if (!go) {
        // The user kept unsaved text: the window stays, and a later request may restart.
        restart_requested_.store(false);
        return;
      }
      auto* wait = new RestartWait{arguments_, program, &pending_answers_, &restart_requested_,
                                   std::chrono::steady_clock::now() + std::chrono::seconds(5)};
      // The source owns wait and deletes it through delete_restart_wait once the callback returns
      // G_SOURCE_REMOVE. The low priority lets other ready work on the main loop go first.
      g_timeout_add_full(G_PRIORITY_LOW, 50, &restart_when_answered, wait, &delete_restart_wait);
    };
    // The guard decides by calling restart with true or false, possibly later, so the lambda holds
    // copies. When a program was set by restart_into, the guard is not asked.
    if (leave_guard_ && program.empty()) {
      leave_guard_(restart);
    } else {
      restart(true);
    }
  });
  return {};
}

void GtkProcessControl::exit(int code) {
  // Copies quit_ into the task, so the task does not need this object any more when it runs.
  post_to_main([quit = quit_, code] { quit(code); });
}

}  // namespace qv::platform::gtk
