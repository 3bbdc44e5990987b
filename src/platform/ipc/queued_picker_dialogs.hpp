#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/shell/shell_services.hpp"
#include "shared/domain/mutex.hpp"

namespace qv::platform {

// Answers waiting for the next native file or folder pickers, first in first
// out. End-to-end tests fill it (only under --automation) so that a screen's
// "Choose…" button gets a path without a desktop dialog the test cannot drive.
class PickerAnswerQueue {
 public:
  // An empty list answers as a cancelled picker.
  void push(std::vector<std::filesystem::path> paths);
  std::optional<std::vector<std::filesystem::path>> take();

 private:
  shared::Mutex mutex_;
  std::deque<std::vector<std::filesystem::path>> answers_ GUARDED_BY(mutex_);
};

// The real dialogs, except that an open or save picker returns the oldest
// queued answer instead of opening while one is waiting.
class QueuedPickerDialogs final : public Dialogs {
 public:
  QueuedPickerDialogs(Dialogs& inner, PickerAnswerQueue& answers) : inner_(inner), answers_(answers) {}
  shared::Result<std::vector<std::filesystem::path>> open_file_dialog(const FileDialogOptions& options) override;
  shared::Result<std::optional<std::filesystem::path>> save_file_dialog(const FileDialogOptions& options) override;
  shared::Result<void> message(const std::string& title, const std::string& text, MessageDialogKind kind) override;
  shared::Result<bool> confirm(const std::string& title, const std::string& text, MessageDialogKind kind) override;

 private:
  Dialogs& inner_;
  PickerAnswerQueue& answers_;
};

}  // namespace qv::platform
