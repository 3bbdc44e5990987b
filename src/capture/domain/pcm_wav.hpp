#pragma once

// The one audio format local transcription takes: a RIFF WAVE file of 16-bit
// PCM samples, one channel at 16000 Hz. The walk reads chunk headers only
// where they lie wholly inside the buffer, so any input is safe to give it.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "shared/domain/result.hpp"

namespace qv::capture {

inline constexpr std::string_view kLocalWhisperAudioFormat = "local whisper audio must be 16kHz mono PCM WAV";

// Where the samples lie in the buffer.
struct PcmWavData {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// Checks the header and chunks; every failure is the Validation error above.
shared::Result<PcmWavData> locate_pcm_wav_data(std::string_view bytes);
// The samples of the data chunk as floats, sample / 32767.
std::vector<float> pcm_samples(std::string_view bytes, const PcmWavData& data);

struct SignalMeasures {
  std::size_t samples = 0;
  float duration_sec = 0;
  float peak = 0;
  float rms = 0;
};
SignalMeasures measure_signal(const std::vector<float>& samples);
// Loud enough for a second, relaxed decode when the first found no words.
bool worth_relaxed_retry(const SignalMeasures& measures);

}  // namespace qv::capture
