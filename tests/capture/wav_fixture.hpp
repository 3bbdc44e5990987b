/*
 * Builds small WAV files in memory as strings, so a test can state the exact bytes it wants,
 * consistent or not. Numbers are appended low byte first, chunk puts an id and a size in front of
 * a body, and riff closes the joined chunks into one file. pcm_wav and tone_wav run that whole
 * path for an ordinary mono recording.
 */
#pragma once

// WAV files built byte by byte for the voice tests.

#include <cstdint>
#include <string>
#include <vector>

namespace qv::capture::test {

inline void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}
inline void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}

inline std::string chunk(const std::string& id, const std::string& body, bool pad = true) {
  std::string out = id;
  put32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  // The size written above leaves the pad byte out: a body of 3 bytes says 3 and takes up 4. With
  // pad false the odd body stays bare.
  if (pad && body.size() % 2 == 1) out += '\0';
  return out;
}

struct WavFormat {
  std::uint16_t tag = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  // Bytes per frame, here one channel of 16 bits. Nothing derives it from the other fields, so a
  // test can make them disagree.
  std::uint16_t align = 2;
  std::uint16_t bits = 16;
  std::size_t extra = 0;  // bytes after the first 16 of the fmt body
};

inline std::string fmt_chunk(const WavFormat& format = {}) {
  std::string body;
  put16(body, format.tag);
  put16(body, format.channels);
  put32(body, format.rate);
  put32(body, format.rate * format.align);
  put16(body, format.align);
  put16(body, format.bits);
  body += std::string(format.extra, '\0');
  return chunk("fmt ", body);
}

inline std::string samples_body(const std::vector<std::int16_t>& samples) {
  std::string body;
  for (const auto sample : samples) put16(body, static_cast<std::uint16_t>(sample));
  return body;
}

inline std::string riff(const std::string& chunks) {
  std::string out = "RIFF";
  // Counts "WAVE" and the chunks, but not the 8 bytes of "RIFF" and this size itself.
  put32(out, static_cast<std::uint32_t>(4 + chunks.size()));
  return out + "WAVE" + chunks;
}

// A valid 16 kHz mono recording of these samples.
inline std::string pcm_wav(const std::vector<std::int16_t>& samples) {
  return riff(fmt_chunk() + chunk("data", samples_body(samples)));
}

// A tone of the given amplitude, count samples long.
inline std::string tone_wav(std::int16_t amplitude, std::size_t count) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = i % 2 == 0 ? amplitude : static_cast<std::int16_t>(-amplitude);
  return pcm_wav(samples);
}

}  // namespace qv::capture::test
