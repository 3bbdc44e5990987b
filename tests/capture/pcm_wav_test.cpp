#include <gtest/gtest.h>

#include <string>

#include "capture/domain/pcm_wav.hpp"
#include "capture/voice_test_environment.hpp"
#include "capture/wav_fixture.hpp"

namespace qv::capture {
namespace {

using namespace test;

TEST(PcmWav, AcceptsTheRecorderFormatWithOtherChunksAround) {
  const auto data = samples_body({1, -1, 2});
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain", riff(fmt_chunk() + chunk("data", data))},
      {"LIST before fmt", riff(chunk("LIST", "INFOabcd") + fmt_chunk() + chunk("data", data))},
      {"18-byte fmt", riff(fmt_chunk({.extra = 2}) + chunk("data", data))},
      {"odd chunk padded", riff(chunk("junk", "abc") + fmt_chunk() + chunk("data", data))},
      {"short tail ignored", riff(fmt_chunk() + chunk("data", data)) + "abc"},
      {"later data wins", riff(fmt_chunk() + chunk("data", samples_body({9})) + chunk("data", data))},
  };
  for (const auto& c : cases) {
    auto located = locate_pcm_wav_data(c.bytes);
    ASSERT_TRUE(located) << c.name;
    EXPECT_EQ(located->size, data.size()) << c.name;
    EXPECT_EQ(c.bytes.substr(located->offset, located->size), data) << c.name;
  }
}

TEST(PcmWav, RefusesEverythingElseWithTheFormatMessage) {
  const auto data = samples_body({1, 2});
  const std::string body = fmt_chunk() + chunk("data", data);
  // Headers with NULs in them: built with their lengths, never from C strings.
  const std::string riff_header("RIFF\0\0\0\0", 8);
  std::string overlong = riff(fmt_chunk()) + "data";
  put32(overlong, 1000);
  overlong += data;
  std::string huge_size = riff(fmt_chunk()) + "data";
  put32(huge_size, 0xFFFFFFFF);
  struct Case {
    const char* name;
    std::string bytes;
    // The same file with the fault the name says mended, which is accepted:
    // so the file was refused for that fault and not for another.
    std::string mended = {};
  };
  const Case cases[] = {
      {"empty", ""},
      {"riff only", riff_header + "WAV", riff_header + "WAVE" + body},
      {"12 bytes", riff_header + "WAVE", riff_header + "WAVE" + body},
      {"19 bytes", riff_header + "WAVE" + std::string("fmt \0\0\0", 7), riff_header + "WAVE" + body},
      {"not wave", riff_header + "AVI " + body, riff_header + "WAVE" + body},
      {"webm", "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81\x01\x42\xf2\x81\x04\x42\xf3\x81\x08"},
      // An Ogg page of a WAV file's length: only its first bytes are wrong.
      {"ogg", std::string("OggS\0\x02\0\0\0\0\0\0", 12) + body, riff_header + "WAVE" + body},
      {"fmt of 14 bytes", riff(chunk("fmt ", std::string(14, '\x01')) + chunk("data", data))},
      {"no data", riff(fmt_chunk())},
      {"no fmt", riff(chunk("data", data))},
      {"data of size 0", riff(fmt_chunk() + chunk("data", ""))},
      {"data of odd size", riff(fmt_chunk() + chunk("data", "abc"))},
      {"data past the end", overlong},
      {"size overflowing", huge_size},
      {"44.1 kHz", riff(fmt_chunk({.rate = 44100}) + chunk("data", data))},
      {"stereo", riff(fmt_chunk({.channels = 2, .align = 4}) + chunk("data", data))},
      {"8-bit", riff(fmt_chunk({.align = 1, .bits = 8}) + chunk("data", data))},
      {"extensible tag", riff(fmt_chunk({.tag = 0xFFFE}) + chunk("data", data))},
      {"float tag", riff(fmt_chunk({.tag = 3}) + chunk("data", data))},
  };
  for (const auto& c : cases) {
    auto located = locate_pcm_wav_data(c.bytes);
    ASSERT_FALSE(located) << c.name;
    EXPECT_EQ(located.error(), shared::DomainError::validation("local whisper audio must be 16kHz mono PCM WAV"))
        << c.name;
    if (!c.mended.empty()) {
      EXPECT_TRUE(locate_pcm_wav_data(c.mended)) << c.name << ", mended";
    }
  }
  // The fault alone: the faulty files are as long as they were meant to be.
  EXPECT_EQ(cases[1].bytes.size(), 11u);
  EXPECT_EQ(cases[4].bytes.size(), cases[4].mended.size());
  EXPECT_EQ(cases[6].bytes.size(), cases[6].mended.size());
}

TEST(PcmWav, SamplesScaleBy32767AndMeasuresDecideTheRetry) {
  const auto bytes = pcm_wav({-32768, 32767, 0, 16384});
  const auto samples = pcm_samples(bytes, *locate_pcm_wav_data(bytes));
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_FLOAT_EQ(samples[0], -32768.0f / 32767.0f);
  EXPECT_EQ(samples[1], 1.0f);
  EXPECT_EQ(samples[2], 0.0f);

  const auto silence = measure_signal(std::vector<float>(16000, 0.0f));
  EXPECT_EQ(silence.samples, 16000u);
  EXPECT_FLOAT_EQ(silence.duration_sec, 1.0f);
  EXPECT_EQ(silence.peak, 0.0f);
  EXPECT_FALSE(worth_relaxed_retry(silence));

  struct Case {
    float peak;
    float rms;
    bool retry;
  };
  const Case cases[] = {{0.5f, 0.05f, true}, {0.01f, 0.001f, true}, {0.0099f, 0.5f, false}, {0.5f, 0.00099f, false}};
  for (const auto& c : cases) {
    SignalMeasures measures;
    measures.peak = c.peak;
    measures.rms = c.rms;
    EXPECT_EQ(worth_relaxed_retry(measures), c.retry) << c.peak << " " << c.rms;
  }
  const auto loud = measure_signal({0.5f, -0.5f});
  EXPECT_FLOAT_EQ(loud.peak, 0.5f);
  EXPECT_FLOAT_EQ(loud.rms, 0.5f);
}

}  // namespace
}  // namespace qv::capture
