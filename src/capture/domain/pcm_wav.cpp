/*
 * Finds the samples in a WAV held in memory, converts them to floats and measures their level. One
 * format is accepted: 16 kHz mono 16-bit PCM. The parser returns an offset and size, not a copy,
 * so pcm_samples must get the same bytes.
 */
#include "capture/domain/pcm_wav.hpp"

#include <cmath>
#include <optional>

namespace qv::capture {

namespace {

// Little-endian and without a bounds check, so callers make sure that at + 1 is inside. The bytes
// 80 3E read as 0x3E80, which is 16000.
std::uint16_t u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

std::uint32_t u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(u16(bytes, at)) | (static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16);
}

shared::DomainError format_error() {
  return shared::DomainError::validation(std::string(kLocalWhisperAudioFormat));
}

struct FmtChunk {
  std::uint16_t format_tag;
  std::uint16_t channels;
  std::uint32_t sample_rate;
  std::uint16_t block_align;
  std::uint16_t bits_per_sample;
};

}  // namespace

shared::Result<PcmWavData> locate_pcm_wav_data(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return std::unexpected(format_error());
  }
  if (bytes.size() < 20) return std::unexpected(format_error());
  std::optional<FmtChunk> fmt;
  std::optional<PcmWavData> data;
  std::size_t offset = 12;
  // offset never passes the end, so the subtraction cannot wrap.
  while (bytes.size() - offset >= 8) {
    const auto id = bytes.substr(offset, 4);
    const std::size_t size = u32(bytes, offset + 4);
    const std::size_t body = offset + 8;
    // Compared with what is left instead of adding size to body, so a huge size cannot overflow.
    if (size > bytes.size() - body) return std::unexpected(format_error());
    if (id == "fmt ") {
      if (size < 16) return std::unexpected(format_error());
      fmt = FmtChunk{u16(bytes, body), u16(bytes, body + 2), u32(bytes, body + 4), u16(bytes, body + 12),
                     u16(bytes, body + 14)};
    } else if (id == "data") {
      data = PcmWavData{body, size};
    }
    // Chunks start at even offsets: a 3-byte body takes 4 bytes. A last chunk without its padding
    // byte is still accepted and ends the walk.
    const std::size_t padded = size + (size % 2);
    if (padded > bytes.size() - body) break;
    offset = body + padded;
  }
  // Checked after the walk, so the chunks may come in either order; of repeated ones the last
  // counts.
  if (!fmt || fmt->format_tag != 1 || fmt->channels != 1 || fmt->sample_rate != 16000 || fmt->block_align != 2 ||
      fmt->bits_per_sample != 16) {
    return std::unexpected(format_error());
  }
  if (!data || data->size == 0 || data->size % 2 != 0) return std::unexpected(format_error());
  return *data;
}

std::vector<float> pcm_samples(std::string_view bytes, const PcmWavData& data) {
  std::vector<float> samples;
  samples.reserve(data.size / 2);
  for (std::size_t at = data.offset; at + 1 < data.offset + data.size; at += 2) {
    // 32767 becomes 1.0, and -32768 lands just below -1.0.
    samples.push_back(static_cast<float>(static_cast<std::int16_t>(u16(bytes, at))) / 32767.0f);
  }
  return samples;
}

SignalMeasures measure_signal(const std::vector<float>& samples) {
  SignalMeasures measures;
  measures.samples = samples.size();
  measures.duration_sec = static_cast<float>(samples.size()) / 16000.0f;
  double sum_of_squares = 0;
  for (const float sample : samples) {
    measures.peak = std::max(measures.peak, std::fabs(sample));
    sum_of_squares += static_cast<double>(sample) * static_cast<double>(sample);
  }
  // Without samples the division by zero is skipped and rms keeps its initial value.
  if (!samples.empty()) {
    measures.rms = static_cast<float>(std::sqrt(sum_of_squares / static_cast<double>(samples.size())));
  }
  return measures;
}

bool worth_relaxed_retry(const SignalMeasures& measures) {
  // Both limits must be met: a single 0.5 sample in 40 otherwise silent seconds has enough peak,
  // but its rms is 0.5 / 800, about 0.0006.
  return measures.peak >= 0.01f && measures.rms >= 0.001f;
}

}  // namespace qv::capture
