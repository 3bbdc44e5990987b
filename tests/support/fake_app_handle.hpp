#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "support/recording_event_sink.hpp"

namespace qv::test {

// Standard directories that tests set; an unset directory fails to resolve.
class FakePathResolver final : public platform::PathResolver {
 public:
  void set_documents_dir(std::optional<std::filesystem::path> path);
  void set_home_dir(std::optional<std::filesystem::path> path);

  shared::Result<std::filesystem::path> documents_dir() const override;
  shared::Result<std::filesystem::path> home_dir() const override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> documents_dir_;
  std::optional<std::filesystem::path> home_dir_;
};

// Counts restart requests and exit calls; can be told to refuse restarts.
class FakeProcessControl final : public platform::ProcessControl {
 public:
  shared::Result<void> request_restart() override;
  void exit(int code) override;

  // Every later request_restart fails with this error; nothing clears it.
  void fail_restart_with(shared::DomainError error);
  int restart_requests() const { return restart_requests_.load(); }
  std::vector<int> exit_codes() const;

 private:
  mutable std::mutex mutex_;
  std::optional<shared::DomainError> restart_failure_;
  std::atomic<int> restart_requests_{0};
  std::vector<int> exit_codes_;
};

// Records opened addresses; every open succeeds.
class FakeOpener final : public platform::Opener {
 public:
  shared::Result<void> open_url(const std::string& url) override;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Pickers answer as if cancelled; message boxes are confirmed.
class FakeDialogs final : public platform::Dialogs {
 public:
  shared::Result<std::vector<std::filesystem::path>> open_file_dialog(const platform::FileDialogOptions&) override;
  shared::Result<std::optional<std::filesystem::path>> save_file_dialog(const platform::FileDialogOptions&) override;
  shared::Result<void> message(const std::string&, const std::string&, platform::MessageDialogKind) override;
  shared::Result<bool> confirm(const std::string&, const std::string&, platform::MessageDialogKind) override;
};

// An application handle without a window: events are recorded, state objects
// live in a real StateRegistry, and the shell services are the fakes above.
class FakeAppHandle final : public platform::AppHandle {
 public:
  FakeAppHandle() = default;
  // Points the documents directory at `home/Documents` and the home directory at `home`.
  explicit FakeAppHandle(const std::filesystem::path& home);

  shared::Result<void> emit(std::string_view event, std::string_view payload_json) override {
    return events.emit(event, payload_json);
  }
  platform::StateRegistry& state() override { return state_registry; }
  platform::PathResolver& paths() override { return path_resolver; }
  platform::ProcessControl& process() override { return process_control; }
  platform::Opener& opener() override { return url_opener; }
  platform::Dialogs& dialogs() override { return dialog_boxes; }

  RecordingEventSink events;
  platform::StateRegistry state_registry;
  FakePathResolver path_resolver;
  FakeProcessControl process_control;
  FakeOpener url_opener;
  FakeDialogs dialog_boxes;
};

}  // namespace qv::test
