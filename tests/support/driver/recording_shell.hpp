#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/app_handle.hpp"

namespace qv::test {

// The window shell without a window: events, restarts, exits, opened addresses
// and dialogs are recorded; file dialogs answer from a script (cancelled when
// the script is empty). Safe to use from any thread.
class RecordingShell final : public platform::AppHandle, platform::ProcessControl, platform::Opener,
                             platform::Dialogs {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  // Called for every emitted event, after it is recorded.
  using EventListener = std::function<void(const Event&)>;

  explicit RecordingShell(std::unique_ptr<platform::PathResolver> paths, EventListener listener = {});

  // AppHandle
  shared::Result<void> emit(std::string_view event, std::string_view payload_json) override;
  platform::StateRegistry& state() override { return state_; }
  platform::PathResolver& paths() override { return *paths_; }
  platform::ProcessControl& process() override { return *this; }
  platform::Opener& opener() override { return *this; }
  platform::Dialogs& dialogs() override { return *this; }

  // ProcessControl
  shared::Result<void> request_restart() override;
  void exit(int code) override;

  // Opener
  shared::Result<void> open_url(const std::string& url) override;

  // Dialogs
  shared::Result<std::vector<std::filesystem::path>> open_file_dialog(
      const platform::FileDialogOptions& options) override;
  shared::Result<std::optional<std::filesystem::path>> save_file_dialog(
      const platform::FileDialogOptions& options) override;
  shared::Result<void> message(const std::string& title, const std::string& text,
                               platform::MessageDialogKind kind) override;
  shared::Result<bool> confirm(const std::string& title, const std::string& text,
                               platform::MessageDialogKind kind) override;

  // Scripting and inspection.
  void script_file_dialog_answer(std::vector<std::filesystem::path> chosen);
  void script_confirm_answer(bool answer);
  std::vector<Event> events() const;
  int restart_requests() const;
  std::optional<int> exit_code() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> dialog_titles() const;

 private:
  platform::StateRegistry state_;
  std::unique_ptr<platform::PathResolver> paths_;
  EventListener listener_;

  mutable std::mutex mutex_;
  std::vector<Event> events_;
  int restart_requests_ = 0;
  std::optional<int> exit_code_;
  std::vector<std::string> opened_urls_;
  std::vector<std::string> dialog_titles_;
  std::deque<std::vector<std::filesystem::path>> file_dialog_answers_;
  std::deque<bool> confirm_answers_;
};

}  // namespace qv::test
