// Writes the two short sounds of the macro recorder as 16-bit mono PCM WAV
// files: a rising pair of tones for the start of a recording and a falling pair
// for its end. Run by the build; the files are installed with the program.
//
//   generate_system_sounds <output directory>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kSampleRate = 44100;
constexpr double kToneSeconds = 0.07;
constexpr double kGapSeconds = 0.02;
constexpr double kAmplitude = 0.35;
// Each tone fades in and out over this long to avoid clicks.
constexpr double kFadeSeconds = 0.008;

void append_tone(std::vector<std::int16_t>& samples, double frequency) {
  const auto count = static_cast<std::size_t>(kToneSeconds * kSampleRate);
  const auto fade = static_cast<std::size_t>(kFadeSeconds * kSampleRate);
  for (std::size_t i = 0; i < count; ++i) {
    double envelope = 1.0;
    if (i < fade) envelope = static_cast<double>(i) / fade;
    if (count - i < fade) envelope = static_cast<double>(count - i) / fade;
    const double value = kAmplitude * envelope * std::sin(2.0 * std::numbers::pi * frequency * i / kSampleRate);
    samples.push_back(static_cast<std::int16_t>(value * 32767.0));
  }
}

void append_silence(std::vector<std::int16_t>& samples, double seconds) {
  samples.insert(samples.end(), static_cast<std::size_t>(seconds * kSampleRate), 0);
}

void put_u32(std::ofstream& out, std::uint32_t value) {
  const char bytes[4] = {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
                         static_cast<char>((value >> 16) & 0xff), static_cast<char>((value >> 24) & 0xff)};
  out.write(bytes, 4);
}

void put_u16(std::ofstream& out, std::uint16_t value) {
  const char bytes[2] = {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff)};
  out.write(bytes, 2);
}

bool write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * sizeof(std::int16_t));
  out.write("RIFF", 4);
  put_u32(out, 36 + data_bytes);
  out.write("WAVE", 4);
  out.write("fmt ", 4);
  put_u32(out, 16);               // size of the format block
  put_u16(out, 1);                // PCM
  put_u16(out, 1);                // mono
  put_u32(out, kSampleRate);      // samples per second
  put_u32(out, kSampleRate * 2);  // bytes per second
  put_u16(out, 2);                // bytes per frame
  put_u16(out, 16);               // bits per sample
  out.write("data", 4);
  put_u32(out, data_bytes);
  for (const auto sample : samples) put_u16(out, static_cast<std::uint16_t>(sample));
  return static_cast<bool>(out);
}

std::vector<std::int16_t> two_tones(double first, double second) {
  std::vector<std::int16_t> samples;
  append_tone(samples, first);
  append_silence(samples, kGapSeconds);
  append_tone(samples, second);
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", directory.c_str(), error.message().c_str());
    return 1;
  }
  if (!write_wav(directory / "begin_record.wav", two_tones(880.0, 1318.5)) ||
      !write_wav(directory / "end_record.wav", two_tones(1318.5, 880.0))) {
    std::fprintf(stderr, "cannot write the sound files in %s\n", directory.c_str());
    return 1;
  }
  return 0;
}
