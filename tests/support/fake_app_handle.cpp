/*
 * Stands in for the shell services with in-memory state, so code that asks for directories,
 * restarts, opened addresses or dialogs runs without a window. Paths, exit codes and addresses are
 * written under their object's own mutex and read back as copies, so a test can look while other
 * threads still call. The dialogs keep no state and answer at once.
 */
#include "support/fake_app_handle.hpp"

namespace qv::test {

namespace {

// Takes a reference to the guarded member, so callers hold the mutex until the copy is made.
shared::Result<std::filesystem::path> resolved(const std::optional<std::filesystem::path>& path, const char* what) {
  if (!path) return std::unexpected(shared::DomainError::infrastructure(std::string(what) + " is not set"));
  return *path;
}

}  // namespace

void FakePathResolver::set_documents_dir(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  documents_dir_ = std::move(path);
}

void FakePathResolver::set_home_dir(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  home_dir_ = std::move(path);
}

shared::Result<std::filesystem::path> FakePathResolver::documents_dir() const {
  std::lock_guard lock(mutex_);
  return resolved(documents_dir_, "documents directory");
}

shared::Result<std::filesystem::path> FakePathResolver::home_dir() const {
  std::lock_guard lock(mutex_);
  return resolved(home_dir_, "home directory");
}

shared::Result<void> FakeProcessControl::request_restart() {
  // Counted before the refusal check, so a refused restart counts too.
  ++restart_requests_;
  std::lock_guard lock(mutex_);
  if (restart_failure_) return std::unexpected(*restart_failure_);
  return {};
}

// Returns to the caller instead of ending the process, so repeated calls append their codes in
// order.
void FakeProcessControl::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_codes_.push_back(code);
}

void FakeProcessControl::fail_restart_with(shared::DomainError error) {
  std::lock_guard lock(mutex_);
  restart_failure_ = std::move(error);
}

std::vector<int> FakeProcessControl::exit_codes() const {
  std::lock_guard lock(mutex_);
  return exit_codes_;
}

shared::Result<void> FakeOpener::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return {};
}

std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

shared::Result<std::vector<std::filesystem::path>> FakeDialogs::open_file_dialog(const platform::FileDialogOptions&) {
  return std::vector<std::filesystem::path>{};
}

shared::Result<std::optional<std::filesystem::path>> FakeDialogs::save_file_dialog(const platform::FileDialogOptions&) {
  // A success holding an empty optional: callers must check both layers.
  return std::optional<std::filesystem::path>();
}

shared::Result<void> FakeDialogs::message(const std::string&, const std::string&, platform::MessageDialogKind) {
  return {};
}

shared::Result<bool> FakeDialogs::confirm(const std::string&, const std::string&, platform::MessageDialogKind) {
  return true;
}

// Only composes paths, creating nothing on disk: `/tmp/h` gives `/tmp/h/Documents`.
FakeAppHandle::FakeAppHandle(const std::filesystem::path& home) {
  path_resolver.set_home_dir(home);
  path_resolver.set_documents_dir(home / "Documents");
}

}  // namespace qv::test
