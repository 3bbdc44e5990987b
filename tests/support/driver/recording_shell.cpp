#include "support/driver/recording_shell.hpp"

namespace qv::test {

RecordingShell::RecordingShell(std::unique_ptr<platform::PathResolver> paths, EventListener listener)
    : paths_(std::move(paths)), listener_(std::move(listener)) {}

shared::Result<void> RecordingShell::emit(std::string_view event, std::string_view payload_json) {
  Event recorded{std::string(event), nlohmann::json::parse(payload_json, nullptr, false)};
  if (recorded.payload.is_discarded()) {
    return std::unexpected(shared::DomainError::infrastructure("event payload is not JSON"));
  }
  {
    std::lock_guard lock(mutex_);
    events_.push_back(recorded);
  }
  if (listener_) listener_(recorded);
  return {};
}

shared::Result<void> RecordingShell::request_restart() {
  std::lock_guard lock(mutex_);
  ++restart_requests_;
  return {};
}

void RecordingShell::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

shared::Result<void> RecordingShell::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_urls_.push_back(url);
  return {};
}

shared::Result<std::vector<std::filesystem::path>> RecordingShell::open_file_dialog(
    const platform::FileDialogOptions& options) {
  std::lock_guard lock(mutex_);
  dialog_titles_.push_back(options.title);
  if (file_dialog_answers_.empty()) return std::vector<std::filesystem::path>{};
  auto answer = std::move(file_dialog_answers_.front());
  file_dialog_answers_.pop_front();
  return answer;
}

shared::Result<std::optional<std::filesystem::path>> RecordingShell::save_file_dialog(
    const platform::FileDialogOptions& options) {
  std::lock_guard lock(mutex_);
  dialog_titles_.push_back(options.title);
  if (file_dialog_answers_.empty() || file_dialog_answers_.front().empty()) {
    if (!file_dialog_answers_.empty()) file_dialog_answers_.pop_front();
    return std::optional<std::filesystem::path>();
  }
  auto answer = file_dialog_answers_.front().front();
  file_dialog_answers_.pop_front();
  return std::optional<std::filesystem::path>(std::move(answer));
}

shared::Result<void> RecordingShell::message(const std::string& title, const std::string&,
                                             platform::MessageDialogKind) {
  std::lock_guard lock(mutex_);
  dialog_titles_.push_back(title);
  return {};
}

shared::Result<bool> RecordingShell::confirm(const std::string& title, const std::string&,
                                             platform::MessageDialogKind) {
  std::lock_guard lock(mutex_);
  dialog_titles_.push_back(title);
  if (confirm_answers_.empty()) return false;
  const bool answer = confirm_answers_.front();
  confirm_answers_.pop_front();
  return answer;
}

void RecordingShell::script_file_dialog_answer(std::vector<std::filesystem::path> chosen) {
  std::lock_guard lock(mutex_);
  file_dialog_answers_.push_back(std::move(chosen));
}

void RecordingShell::script_confirm_answer(bool answer) {
  std::lock_guard lock(mutex_);
  confirm_answers_.push_back(answer);
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

int RecordingShell::restart_requests() const {
  std::lock_guard lock(mutex_);
  return restart_requests_;
}

std::optional<int> RecordingShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::vector<std::string> RecordingShell::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::vector<std::string> RecordingShell::dialog_titles() const {
  std::lock_guard lock(mutex_);
  return dialog_titles_;
}

}  // namespace qv::test
