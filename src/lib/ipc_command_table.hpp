#pragma once

#include <span>
#include <string_view>

#include "lib/ipc_command_call.hpp"

namespace qv::lib::ipc {

enum class CommandMode {
  // The handler runs inside the dispatch call.
  Sync,
  // The whole call moves to the blocking pool; the dispatch call returns at once.
  Async,
  // As Async, on the background pool: for reads of every note file that the
  // window does not wait on, so that they never take the processor from it.
  Background,
};

// What an asynchronous command answers when its work ends abnormally.
enum class JoinFailureText {
  // Not an asynchronous command.
  None,
  // "{command} background task failed to join: {}" as an infrastructure error, answered as its error code.
  BackgroundTaskErrorCode,
  // "local whisper model download task failed: {}", answered unchanged.
  ModelDownloadMessage,
};

// One row of the command table. run reads the call's parameters, calls the
// handler and answers; it is null for a command whose handler this build lacks.
struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  void (*run)(CommandCall& call);
  JoinFailureText join_failure = JoinFailureText::None;
};

// All 97 commands the page may call.
std::span<const CommandEntry> command_table();

// The row whose name equals command byte for byte, or null.
const CommandEntry* find_command(std::string_view command);

}  // namespace qv::lib::ipc
