/*
 * Turns a failed recording operation into a stable text code by comparing the error's message with
 * fixed tables. encode_recording_error first separates validation errors, which see only their own
 * table, from the rest, which keep a code they already carry or go through the infrastructure
 * table. Both paths end in a fallback, so a code always comes back. The match rests on exact
 * wording: a message reworded without its rule here drops to a later, more general code.
 */
#include "capture/domain/recording_error_code.hpp"

#include <array>
#include <utility>

namespace qv::capture {

namespace {

struct Rule {
  enum class Match { Equals, BeginsWith };
  Match match;
  // The whole message for Equals, its leading part for BeginsWith, compared case-sensitively.
  std::string_view text;
  std::string_view code;
};

using enum Rule::Match;

// Tried in order; the first match wins.
constexpr Rule kInfrastructureRules[] = {
    {Equals, "unsupported.transcriber", "unsupported.transcriber"},
    {Equals, "unsupported.audio_recording", "unsupported.audio_recording"},
    {Equals, "whisper api key is not configured", "auth.whisper.missing_credentials"},
    {Equals, "local whisper model path is not configured", "validation.local_whisper.model_path_missing"},
    {BeginsWith, "whisper authentication failed:", "auth.whisper.failed"},
    {BeginsWith, "whisper response malformed:", "malformed.whisper.response"},
    {BeginsWith, "whisper api request failed:", "api.whisper.failed"},
    {Equals, "local whisper transcript is empty", "malformed.local_whisper.empty_transcript"},
    {BeginsWith, "local whisper model load failed:", "infrastructure.local_whisper"},
    {BeginsWith, "local whisper state initialization failed:", "infrastructure.local_whisper"},
    {BeginsWith, "local whisper transcription failed:", "infrastructure.local_whisper"},
    {BeginsWith, "local whisper transcript malformed:", "infrastructure.local_whisper"},
    {BeginsWith, "failed to read temporary audio file:", "infrastructure.whisper"},
    {BeginsWith, "failed to build whisper multipart request:", "infrastructure.whisper"},
    {BeginsWith, "failed to build whisper http client:", "infrastructure.whisper"},
    {BeginsWith, "retryable audio file not found for session '", "retry.audio_file.missing"},
};

// With Equals throughout, a validation message that carries extra text matches none of these and
// gets the fallback.
constexpr Rule kValidationRules[] = {
    {Equals, "recording session id must not be empty", "validation.recording_session_id.empty"},
    {Equals, "local whisper audio must be 16kHz mono PCM WAV", "validation.local_whisper.audio_format"},
    {Equals, "recording session id must be a UUID", "validation.recording_session_id.invalid"},
    {Equals, "a recording is already in progress", "validation.recording.already_active"},
};

bool matches(const Rule& rule, std::string_view message) {
  return rule.match == Equals ? message == rule.text : message.starts_with(rule.text);
}

}  // namespace

std::string encode_recording_error(const shared::DomainError& error) {
  const std::string_view message = error.message();
  // This branch returns on every path, so a code attached to a validation error is not looked at.
  if (error.is_validation()) {
    for (const auto& rule : kValidationRules) {
      if (matches(rule, message)) return std::string(rule.code);
    }
    return "validation.recording.unexpected";
  }
  // A code given where the failure was made (what a service said) stands.
  if (error.code()) return *error.code();
  for (const auto& rule : kInfrastructureRules) {
    if (matches(rule, message)) return std::string(rule.code);
  }
  // Searched anywhere in the message, and only after the table: "failed to read temporary audio
  // file: x" has already become infrastructure.whisper by then.
  if (message.find("temporary audio") != std::string_view::npos) return "infrastructure.temporary_audio";
  return "infrastructure.recording.unexpected";
}

}  // namespace qv::capture
