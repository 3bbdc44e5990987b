// Feeds arbitrary bytes to the WAV walker of local transcription. Whatever it
// accepts must describe a data chunk that lies inside the buffer, of an even,
// non-zero size, whose samples convert within [-1.0033, 1]; whatever it
// refuses must be refused with the one format message.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "capture/domain/pcm_wav.hpp"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "WAV walker invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto located = qv::capture::locate_pcm_wav_data(bytes);
  if (!located) {
    require(located.error().is_validation(), "a refusal is a validation error");
    require(located.error().message() == qv::capture::kLocalWhisperAudioFormat, "a refusal has the format message");
    return 0;
  }
  require(bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WAVE", "an accepted buffer is RIFF WAVE");
  require(located->offset >= 20 && located->offset <= size, "the data starts inside the buffer");
  require(located->size <= size - located->offset, "the data ends inside the buffer");
  require(located->size > 0 && located->size % 2 == 0, "the data is whole samples");
  const auto samples = qv::capture::pcm_samples(bytes, *located);
  require(samples.size() == located->size / 2, "one sample per two bytes");
  const auto measures = qv::capture::measure_signal(samples);
  require(measures.peak <= 1.0001f && std::isfinite(measures.rms) && measures.rms <= measures.peak + 1e-6f,
          "the measures stay in range");
  return 0;
}
