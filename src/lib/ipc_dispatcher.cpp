#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lib/app_entry.hpp"
#include "lib/blocking_pool.hpp"
#include "lib/ipc_argument_bounds.hpp"
#include "lib/ipc_dispatcher.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/domain_error.hpp"

namespace qv::lib {

namespace {

// The answer of a call whose handler ended with an exception instead of a result.
std::string unexpected_failure_text(const ipc::CommandEntry& entry, std::string_view reason) {
  switch (entry.join_failure) {
    case ipc::JoinFailureText::BackgroundTaskErrorCode:
      return shared::sanitize_domain_error(shared::DomainError::infrastructure(
          fmt::format("{} background task failed to join: {}", entry.name, reason)));
    case ipc::JoinFailureText::ModelDownloadMessage:
      return fmt::format("local whisper model download task failed: {}", reason);
    case ipc::JoinFailureText::None:
      break;
  }
  return shared::sanitize_domain_error(
      shared::DomainError::infrastructure(fmt::format("command `{}` failed unexpectedly: {}", entry.name, reason)));
}

}  // namespace

void ipc::serve_command(platform::AppHandle& app, const ipc::CommandEntry& entry, platform::IpcCall call) {
  // Checked before any handler decodes them: a huge path or id would only be
  // refused after every step that copies, resolves or quotes it.
  std::optional<std::string> oversized;
  if (entry.run != nullptr && call.args) oversized = ipc::oversized_argument_message(entry.name, *call.args);
  ipc::CommandCall command(app, std::move(call));
  if (entry.run == nullptr) {
    command.reject(ipc::command_not_available_message(entry.name));
    return;
  }
  if (oversized) {
    command.reject(std::move(*oversized));
    return;
  }
  // A handler is not meant to throw; should one do so, the call is still
  // answered and the process goes on.
  std::string reason;
  try {
    entry.run(command);
    return;
  } catch (const std::exception& error) {
    reason = error.what();
  } catch (...) {
    reason = "unknown exception";
  }
  shared::report("[ipc] command `{}` ended with an exception: {}", entry.name, reason);
  command.reject(unexpected_failure_text(entry, reason));
}

bool dispatch_ipc_command(platform::AppHandle& app, platform::IpcCall call) {
  const ipc::CommandEntry* entry = ipc::find_command(call.command);
  if (entry == nullptr) return false;
  if (entry->mode != ipc::CommandMode::Sync) {
    // The task owns the call; nothing waits for it, and it answers when its work ends.
    auto& pool = entry->mode == ipc::CommandMode::Background ? BlockingPool::background() : BlockingPool::shared();
    pool.submit([&app, entry, call = std::move(call)]() mutable { ipc::serve_command(app, *entry, std::move(call)); });
    return true;
  }
  ipc::serve_command(app, *entry, std::move(call));
  return true;
}

}  // namespace qv::lib
