#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "lib/system_sound.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace qv::test {
namespace {

using lib::system_sound::SystemSoundPlayer;
using namespace std::chrono_literals;

// A stand-in player that waits for a "go" file and then records its argument, so
// a test can see that playing returns while the player is still running.
std::filesystem::path write_stand_in_player(const TempDir& dir) {
  const auto script = dir / "player.sh";
  write_file(script, "#!/bin/sh\nwhile [ ! -e \"" + (dir / "go").string() +
                         "\" ]; do sleep 0.01; done\necho \"$1\" >> \"" + (dir / "played").string() + ".tmp\"\nmv \"" +
                         (dir / "played").string() + ".tmp\" \"" + (dir / "played").string() + "\"\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

void wait_for(const std::filesystem::path& file) {
  wait_until([&] { return std::filesystem::exists(file); }, 10s);
}

TEST(SystemSound, KnownNamesMapToTheTwoSoundFilesExactly) {
  SystemSoundPlayer player("/usr/bin/paplay", "/sounds");
  EXPECT_EQ(player.sound_file("macro_record_start"), std::filesystem::path("/sounds/begin_record.wav"));
  EXPECT_EQ(player.sound_file("macro_record_stop"), std::filesystem::path("/sounds/end_record.wav"));
  for (const char* name : {"Macro_record_start", "macro_record_start ", "", "macro_record"}) {
    SCOPED_TRACE(name);
    auto played = player.play(name);
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error(), std::string("unknown system sound `") + name + "`");
  }
}

TEST(SystemSound, PlayingReturnsWithoutWaitingForThePlayer) {
  TempDir dir;
  SystemSoundPlayer player(write_stand_in_player(dir), dir / "sounds");
  ASSERT_TRUE(player.play("macro_record_stop"));
  // The player is still waiting for "go": playing did not wait for it.
  EXPECT_FALSE(std::filesystem::exists(dir / "played"));
  write_file(dir / "go", "");
  wait_for(dir / "played");
  EXPECT_EQ(read_file(dir / "played"), (dir / "sounds" / "end_record.wav").string() + "\n");
}

TEST(SystemSound, MissingPlayerFailsWithTheFileAndTheSystemError) {
  SystemSoundPlayer player("/nonexistent/paplay", "/sounds");
  auto played = player.play("macro_record_start");
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error(),
            "failed to play system sound `/sounds/begin_record.wav`: No such file or directory (os error 2)");
}

TEST(SystemSound, TheInstalledSoundsAreWaveFilesBesideTheProgram) {
  const auto& installed = SystemSoundPlayer::installed();
  EXPECT_EQ(installed.player_executable(), std::filesystem::path("/usr/bin/paplay"));
  for (const char* sound : {"macro_record_start", "macro_record_stop"}) {
    const auto file = installed.sound_file(sound);
    ASSERT_TRUE(file);
    const auto bytes = read_file(*file);
    ASSERT_GT(bytes.size(), 44u) << *file;
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 4), "WAVE");
  }
}

}  // namespace
}  // namespace qv::test
