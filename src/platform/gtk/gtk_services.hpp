#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/ipc/shell_operations.hpp"
#include "platform/shell/shell_services.hpp"
#include "shared/domain/mutex.hpp"

typedef struct _GtkWindow GtkWindow;

namespace qv::platform::gtk {

// The user's standard directories from GLib: home from $HOME (else the
// password database), documents from the XDG user directories, falling back
// to "Documents" in the home directory when none is configured or the
// configured one is the home directory itself.
class GLibPathResolver final : public PathResolver {
 public:
  shared::Result<std::filesystem::path> documents_dir() const override;
  shared::Result<std::filesystem::path> home_dir() const override;
  // Every standard directory from GLib's XDG lookups; a user directory the
  // desktop does not configure falls back to its usual name in the home.
  shared::Result<StandardDirectories> standard_directories() const;
};

// Opens http, https, mailto and tel addresses with the desktop's default
// application; refuses every other address.
class GioOpener final : public Opener {
 public:
  shared::Result<void> open_url(const std::string& url) override;
};

// Native pickers and message boxes over the main window. Callable from any
// thread: the dialog runs on the main loop and the caller waits for its answer.
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}
  shared::Result<std::vector<std::filesystem::path>> open_file_dialog(const FileDialogOptions& options) override;
  shared::Result<std::optional<std::filesystem::path>> save_file_dialog(const FileDialogOptions& options) override;
  shared::Result<void> message(const std::string& title, const std::string& text, MessageDialogKind kind) override;
  shared::Result<bool> confirm(const std::string& title, const std::string& text, MessageDialogKind kind) override;

 private:
  std::function<GtkWindow*()> parent_;
};

// Restart by re-executing the running program with its arguments, and exit,
// both carried out on the main loop.
class GtkProcessControl final : public ProcessControl {
 public:
  // pending_answers counts the calls not yet answered; a restart waits for
  // them (at most a few seconds) so the caller's own answer reaches the page.
  GtkProcessControl(std::vector<std::string> arguments, const std::atomic<int>& pending_answers,
                    std::function<void(int)> quit)
      : arguments_(std::move(arguments)), pending_answers_(pending_answers), quit_(std::move(quit)) {}
  shared::Result<void> request_restart() override;
  void exit(int code) override;
  // The next restart starts this program (a newly installed version) and
  // skips the page's question, which the page asked before installing.
  void restart_into(std::filesystem::path program);

  // Asked on the main loop before the process restarts; it answers whether the
  // restart may go on (the page saves what it holds and may ask the user).
  using LeaveGuard = std::function<void(std::function<void(bool)>)>;
  void set_leave_guard(LeaveGuard guard) { leave_guard_ = std::move(guard); }

 private:
  LeaveGuard leave_guard_;
  std::vector<std::string> arguments_;
  const std::atomic<int>& pending_answers_;
  std::function<void(int)> quit_;
  std::atomic<bool> restart_requested_{false};
  shared::Mutex next_program_mutex_;
  std::filesystem::path next_program_ GUARDED_BY(next_program_mutex_);
};

}  // namespace qv::platform::gtk
