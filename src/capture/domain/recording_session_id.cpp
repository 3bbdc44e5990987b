/*
 * Makes recording session ids, fresh or parsed from text, and short previews of such text. Parsing
 * trims the input, reduces it to 32 lower-case digits and then puts the hyphens back, so one UUID
 * written in two ways gives equal ids. The preview checks nothing and takes any text.
 */
#include "capture/domain/recording_session_id.hpp"

#include "shared/domain/concept_id.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::capture {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the text is folded, so the prefix must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The 32 digits of a UUID in one of its textual forms, or an empty text.
std::string uuid_digits(std::string_view text) {
  // Removed before the braces are looked at, so "urn:uuid:{...}" passes too. Braces count only
  // around the 36-character form, 38 in all.
  if (starts_with_ignoring_case(text, "urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 32) {
    digits.assign(text);
  } else if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (text[i] != '-') return {};
      } else {
        digits += text[i];
      }
    }
  } else {
    return {};
  }
  // A hyphen out of place also fails here, since hex_value gives -1 for it.
  for (auto& c : digits) {
    const int value = hex_value(c);
    if (value < 0) return {};
    c = "0123456789abcdef"[value];
  }
  return digits;
}

}  // namespace

RecordingSessionId RecordingSessionId::new_random() {
  return RecordingSessionId(shared::new_uuid_v4());
}

shared::Result<RecordingSessionId> RecordingSessionId::try_from_string(std::string_view text) {
  const auto trimmed = shared::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(shared::DomainError::validation(std::string(kRecordingSessionIdEmpty)));
  const auto digits = uuid_digits(trimmed);
  if (digits.empty()) return std::unexpected(shared::DomainError::validation(std::string(kRecordingSessionIdNotUuid)));
  std::string hyphenated;
  hyphenated.reserve(36);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // These count digits, not written characters: 8, 12, 16 and 20 put the hyphens at 8, 13, 18
    // and 23 of the result.
    if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated += '-';
    hyphenated += digits[i];
  }
  return RecordingSessionId(std::move(hyphenated));
}

std::string recording_session_preview(std::string_view text) {
  // Whole characters, not bytes: a multi-byte character is never cut.
  std::size_t end = 0;
  int characters = 0;
  while (end < text.size() && characters < 8) {
    const auto lead = static_cast<unsigned char>(text[end]);
    // The lead byte gives the width: 0xC3 means 2 bytes. A stray continuation byte (0x80 to 0xBF)
    // counts as one character, so the loop still advances.
    std::size_t width = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A character cut short by the text's end would otherwise put the end past it.
    end = std::min(text.size(), end + width);
    ++characters;
  }
  std::string preview(text.substr(0, end));
  if (end < text.size()) preview += "\u2026";
  return preview;
}

}  // namespace qv::capture
