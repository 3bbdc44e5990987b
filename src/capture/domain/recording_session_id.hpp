#pragma once

// The id of one recording session: a UUID in hyphenated lower-case form.

#include <string>
#include <string_view>

#include "shared/domain/result.hpp"

namespace qv::capture {

class RecordingSessionId {
 public:
  static RecordingSessionId new_random();
  // Surrounding white space is dropped; the usual textual forms of a UUID
  // (upper case, 32 digits, braces, a "urn:uuid:" prefix) are accepted and
  // written again in hyphenated lower case. "recording session id must not be
  // empty" or "recording session id must be a UUID" (Validation).
  static shared::Result<RecordingSessionId> try_from_string(std::string_view text);

  const std::string& as_str() const noexcept { return value_; }
  friend bool operator==(const RecordingSessionId&, const RecordingSessionId&) = default;

 private:
  explicit RecordingSessionId(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

inline constexpr std::string_view kRecordingSessionIdEmpty = "recording session id must not be empty";
inline constexpr std::string_view kRecordingSessionIdNotUuid = "recording session id must be a UUID";

// The first 8 characters, followed by "…" when the text is longer.
std::string recording_session_preview(std::string_view text);

}  // namespace qv::capture
