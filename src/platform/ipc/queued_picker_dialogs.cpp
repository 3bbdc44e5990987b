/*
 * Puts a queue of prepared answers in front of another set of dialogs: an open or save call takes
 * the oldest answer and falls through to the wrapped dialogs when none is waiting. Messages and
 * confirmations never touch the queue.
 */
#include "platform/ipc/queued_picker_dialogs.hpp"

#include <utility>

namespace qv::platform {

void PickerAnswerQueue::push(std::vector<std::filesystem::path> paths) {
  const shared::MutexLock lock(mutex_);
  answers_.push_back(std::move(paths));
}

// Nothing means that no answer was waiting; an empty list is an answer in its own right.
std::optional<std::vector<std::filesystem::path>> PickerAnswerQueue::take() {
  const shared::MutexLock lock(mutex_);
  if (answers_.empty()) return std::nullopt;
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

shared::Result<std::vector<std::filesystem::path>> QueuedPickerDialogs::open_file_dialog(
    const FileDialogOptions& options) {
  auto queued = answers_.take();
  if (!queued) return inner_.open_file_dialog(options);
  // A single-choice picker never hands back more than one path.
  if (!options.multiple && queued->size() > 1) queued->resize(1);
  return std::move(*queued);
}

shared::Result<std::optional<std::filesystem::path>> QueuedPickerDialogs::save_file_dialog(
    const FileDialogOptions& options) {
  auto queued = answers_.take();
  if (!queued) return inner_.save_file_dialog(options);
  if (queued->empty()) return std::optional<std::filesystem::path>{};
  // Open and save draw on the same queue, so answers must be pushed in the order the pickers will
  // appear. Paths after the first are dropped here.
  return std::optional<std::filesystem::path>{queued->front()};
}

shared::Result<void> QueuedPickerDialogs::message(const std::string& title, const std::string& text,
                                                  MessageDialogKind kind) {
  return inner_.message(title, text, kind);
}

shared::Result<bool> QueuedPickerDialogs::confirm(const std::string& title, const std::string& text,
                                                  MessageDialogKind kind) {
  return inner_.confirm(title, text, kind);
}

}  // namespace qv::platform
