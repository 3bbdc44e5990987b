#include "lib/system_sound.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "shared/domain/quoted_text.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "shared/infrastructure/child_process.hpp"

namespace qv::lib::system_sound {

namespace {

// An absolute path, so that a directory early in PATH cannot stand in for the player.
constexpr const char* kPlayerExecutable = "/usr/bin/paplay";

// A sound is short; a player that hangs (a stuck sound server) is stopped.
constexpr std::chrono::seconds kPlayerTimeout{30};

// Drains the player's outputs until it exits or its time is up, then reaps
// it. Its exit status is of no interest: a missing sound device or file only
// means silence.
void finish_in_background(std::shared_ptr<shared::StartedChildProcess> child) {
  const auto finish = [child] {
    std::string ignored_output;
    std::string ignored_error;
    shared::PumpLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + kPlayerTimeout;
    limits.exit_watch = child->exit_watch.get();
    limits.pid = child->pid;
    auto pumped = shared::pump_child_streams(
        shared::UniqueFd(), "",
        {{child->standard_output.get(), &ignored_output}, {child->standard_error.get(), &ignored_error}}, limits);
    if (!pumped || *pumped != shared::PumpEnd::Ended) shared::kill_child_process_group(child->pid);
    // Only the reaping matters: the sound has played or was cut off.
    (void)shared::wait_for_child(child->pid);
  };
  try {
    shared::spawn_detached("system-sound", finish);
  } catch (const std::system_error&) {
    finish();
  }
}

}  // namespace

SystemSoundPlayer::SystemSoundPlayer(std::filesystem::path player_executable, std::filesystem::path sounds_dir)
    : player_executable_(std::move(player_executable)), sounds_dir_(std::move(sounds_dir)) {}

const SystemSoundPlayer& SystemSoundPlayer::installed() {
  static const SystemSoundPlayer player(kPlayerExecutable, installed_sounds_dir());
  return player;
}

std::filesystem::path installed_sounds_dir() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::filesystem::path("/usr/share/quorvellin/sounds");
  return (executable.parent_path().parent_path() / "share" / "quorvellin" / "sounds").lexically_normal();
}

std::optional<std::filesystem::path> SystemSoundPlayer::sound_file(std::string_view sound) const {
  if (sound == kMacroRecordStart) return sounds_dir_ / kBeginRecordFile;
  if (sound == kMacroRecordStop) return sounds_dir_ / kEndRecordFile;
  return std::nullopt;
}

shared::CommandResult<void> SystemSoundPlayer::play(std::string_view sound) const {
  auto file = sound_file(sound);
  if (!file) return std::unexpected(fmt::format("unknown system sound `{}`", shared::quoted_prefix(sound)));
  return play_file(*file);
}

shared::CommandResult<void> SystemSoundPlayer::play_file(const std::filesystem::path& file) const {
  shared::ChildProcessCommand command;
  command.program = player_executable_;
  command.arguments = {file.string()};
  // A tool's environment (the sound server's address included); never our standard input.
  command.environment = shared::ChildEnvironmentKind::Tool;
  auto child = shared::start_child_process(command);
  if (!child) {
    return std::unexpected(fmt::format("failed to play system sound `{}`: {}", file.string(), child.error().message));
  }
  finish_in_background(std::make_shared<shared::StartedChildProcess>(std::move(*child)));
  return {};
}

shared::CommandResult<void> play_system_sound(const std::string& sound) {
  return SystemSoundPlayer::installed().play(sound);
}

}  // namespace qv::lib::system_sound
