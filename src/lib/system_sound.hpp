#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/commands/command_result.hpp"

namespace qv::lib::system_sound {

// The two short sounds of the editor's macro recorder, installed with the program.
inline constexpr std::string_view kMacroRecordStart = "macro_record_start";
inline constexpr std::string_view kMacroRecordStop = "macro_record_stop";
inline constexpr std::string_view kBeginRecordFile = "begin_record.wav";
inline constexpr std::string_view kEndRecordFile = "end_record.wav";

// The sound player: the player program and the directory of the sound files.
// Playing never waits for the sound: the player runs as a child process that a
// detached thread reaps.
class SystemSoundPlayer {
 public:
  SystemSoundPlayer(std::filesystem::path player_executable, std::filesystem::path sounds_dir);

  // paplay and the sound directory installed beside the running executable
  // ("../share/quorvellin/sounds" from the directory of the executable).
  static const SystemSoundPlayer& installed();

  // The file played for a sound name, or nothing for an unknown name. Names
  // match exactly.
  std::optional<std::filesystem::path> sound_file(std::string_view sound) const;

  // Fails with "unknown system sound `{}`" or "failed to play system sound `{}`: {}".
  shared::CommandResult<void> play(std::string_view sound) const;
  // Starts the player for one file; fails only when the player cannot be started.
  shared::CommandResult<void> play_file(const std::filesystem::path& file) const;

  const std::filesystem::path& player_executable() const noexcept { return player_executable_; }
  const std::filesystem::path& sounds_dir() const noexcept { return sounds_dir_; }

 private:
  std::filesystem::path player_executable_;
  std::filesystem::path sounds_dir_;
};

// The handler of "play_system_sound"; its error is a plain message for the page,
// not an error code.
shared::CommandResult<void> play_system_sound(const std::string& sound);

// The sound directory installed beside the running executable.
std::filesystem::path installed_sounds_dir();

}  // namespace qv::lib::system_sound
