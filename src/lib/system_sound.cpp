#include "lib/system_sound.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shared/domain/quoted_text.hpp"

extern char** environ;

namespace qv::lib::system_sound {

namespace {

// An absolute path, so that a directory early in PATH cannot stand in for the player.
constexpr const char* kPlayerExecutable = "/usr/bin/paplay";

void reap_in_background(pid_t child) {
  // The exit status of the player is of no interest: a missing sound device or
  // file only means silence.
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
  }).detach();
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
  std::string program = player_executable_.string();
  std::string argument = file.string();
  std::vector<char*> argv = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  // The child inherits the standard streams of the program.
  const int spawn_error = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (spawn_error != 0) {
    return std::unexpected(fmt::format("failed to play system sound `{}`: {}", argument,
                                       std::system_category().message(spawn_error)));
  }
  reap_in_background(child);
  return {};
}

shared::CommandResult<void> play_system_sound(const std::string& sound) {
  return SystemSoundPlayer::installed().play(sound);
}

}  // namespace qv::lib::system_sound
