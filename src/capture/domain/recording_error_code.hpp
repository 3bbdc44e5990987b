#pragma once

// The stable codes every failure of the voice commands answers with; the raw
// error goes only to standard error.

#include <string>
#include <string_view>

#include "shared/domain/domain_error.hpp"

namespace qv::capture {

// The messages whose whole text is the code.
inline constexpr std::string_view kUnsupportedTranscriber = "unsupported.transcriber";
inline constexpr std::string_view kUnsupportedAudioRecording = "unsupported.audio_recording";
// The upload of no bytes, answered before anything else.
inline constexpr std::string_view kRecordedAudioEmptyCode = "validation.recorded_audio.empty";

std::string encode_recording_error(const shared::DomainError& error);

}  // namespace qv::capture
