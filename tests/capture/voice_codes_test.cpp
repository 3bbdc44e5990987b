/*
 * Pins down the text rules of voice capture with tables of inputs and expected results. Error
 * messages are turned into stable codes, session ids are brought to one canonical form or refused,
 * and ids are shortened for display. For uploads, a file name is settled first and the MIME type
 * is then derived from that result. Nothing here touches a file or starts a program.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "capture/domain/audio_upload_naming.hpp"
#include "capture/domain/recording_error_code.hpp"
#include "capture/domain/recording_session_id.hpp"
#include "capture/voice_test_environment.hpp"

namespace qv::capture {
namespace {

using shared::DomainError;

// The code is found from the error's kind and message text together, so rewording a message
// elsewhere can silently change its code. This table is where such a change shows up.
TEST(VoiceErrorCodes, FirstMatchingRuleChoosesTheCode) {
  struct Case {
    DomainError error;
    const char* code;
  };
  // Close texts need rules that are long enough. "failed to read temporary audio file: gone" and
  // "failed to read temporary audio filename '/x'" share their first 35 characters yet get
  // different codes, so a rule on the shared part alone would merge them. In the same way "local
  // whisper transcript is empty" has its own code while "local whisper transcript malformed: x"
  // gets the general one.
  const Case cases[] = {
      {DomainError::infrastructure("unsupported.transcriber"), "unsupported.transcriber"},
      {DomainError::infrastructure("unsupported.audio_recording"), "unsupported.audio_recording"},
      {DomainError::infrastructure("whisper api key is not configured"), "auth.whisper.missing_credentials"},
      {DomainError::infrastructure("local whisper model path is not configured"),
       "validation.local_whisper.model_path_missing"},
      {DomainError::infrastructure("whisper authentication failed: bad key"), "auth.whisper.failed"},
      {DomainError::infrastructure("whisper response malformed: missing text"), "malformed.whisper.response"},
      {DomainError::infrastructure("whisper api request failed: boom"), "api.whisper.failed"},
      {DomainError::infrastructure("local whisper transcript is empty"), "malformed.local_whisper.empty_transcript"},
      {DomainError::infrastructure("local whisper model load failed: x"), "infrastructure.local_whisper"},
      {DomainError::infrastructure("local whisper state initialization failed: x"), "infrastructure.local_whisper"},
      {DomainError::infrastructure("local whisper transcription failed: exit status 1"),
       "infrastructure.local_whisper"},
      {DomainError::infrastructure("local whisper transcript malformed: x"), "infrastructure.local_whisper"},
      // A failed read of kept audio counts as the transcriber's, a failed write as the store's.
      {DomainError::infrastructure("failed to read temporary audio file: gone"), "infrastructure.whisper"},
      {DomainError::infrastructure("failed to build whisper multipart request: x"), "infrastructure.whisper"},
      {DomainError::infrastructure("failed to build whisper http client: x"), "infrastructure.whisper"},
      {DomainError::infrastructure("retryable audio file not found for session 'a'"), "retry.audio_file.missing"},
      {DomainError::infrastructure("failed to write temporary audio file: full"), "infrastructure.temporary_audio"},
      {DomainError::infrastructure("failed to read temporary audio filename '/x'"), "infrastructure.temporary_audio"},
      {DomainError::infrastructure("failed to create temporary audio directory: link"),
       "infrastructure.temporary_audio"},
      {DomainError::infrastructure("recording session 'a' is not active"), "infrastructure.recording.unexpected"},
      // Whole-message rules do not match a longer text.
      {DomainError::infrastructure("unsupported.transcriber!"), "infrastructure.recording.unexpected"},
      {DomainError::infrastructure("whisper api key is not configured yet"), "infrastructure.recording.unexpected"},
      {DomainError::validation("recording session id must not be empty"), "validation.recording_session_id.empty"},
      {DomainError::validation("recording session id must be a UUID"), "validation.recording_session_id.invalid"},
      {DomainError::validation("local whisper audio must be 16kHz mono PCM WAV"),
       "validation.local_whisper.audio_format"},
      // The kind matters: an Infrastructure text never gives a validation code and back.
      {DomainError::validation("unsupported.transcriber"), "validation.recording.unexpected"},
      {DomainError::infrastructure("recording session id must be a UUID"), "infrastructure.recording.unexpected"},
      {DomainError::validation("anything else"), "validation.recording.unexpected"},
  };
  // The error's text is printed on failure because the codes alone would not tell which row broke:
  // several rows expect the same one.
  for (const auto& c : cases) EXPECT_EQ(encode_recording_error(c.error), c.code) << c.error.display();
}

TEST(RecordingSessionIds, UsualUuidFormsAreNormalisedAndOthersRefused) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Surrounding whitespace, upper case, missing hyphens, braces and the urn:uuid: prefix are all
  // accepted and give the same id, so one session cannot end up under two names.
  for (const char* form : {"0f8fad5b-d9cb-469f-a165-70867728950e", "  0F8FAD5B-D9CB-469F-A165-70867728950E\n",
                           "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    auto id = RecordingSessionId::try_from_string(form);
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(id->as_str(), canonical) << form;
  }
  // Blank input has its own message, which the table above maps to a separate code from a
  // malformed id.
  for (const char* blank : {"", "   ", "\t\n"}) {
    EXPECT_EQ(RecordingSessionId::try_from_string(blank).error(),
              DomainError::validation("recording session id must not be empty"));
  }
  // In order: not hexadecimal at all, one digit short, a "g" as last digit, an underscore in place
  // of a hyphen, and a path prefix. The last matters because the id becomes the name of the audio
  // file.
  for (const char* bad : {"not-a-uuid", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb469fa16570867728950g",
                          "0f8fad5b-d9cb-469f-a165_70867728950e", "../0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_EQ(RecordingSessionId::try_from_string(bad).error(),
              DomainError::validation("recording session id must be a UUID"))
        << bad;
  }
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(RecordingSessionId::new_random().as_str().size(), 36u);
}

TEST(RecordingSessionIds, PreviewKeepsEightCharactersAndMarksTheCut) {
  EXPECT_EQ(recording_session_preview("0f8fad5b-d9cb-469f-a165-70867728950e"), "0f8fad5b\u2026");
  // Exactly eight characters fit, so no ellipsis is added; it marks only text that was really cut.
  EXPECT_EQ(recording_session_preview("12345678"), "12345678");
  EXPECT_EQ(recording_session_preview(""), "");
  // Characters, not bytes: a multi-byte character is never cut in half.
  EXPECT_EQ(recording_session_preview("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026");
}

// A given name is trimmed and kept, and a blank one is built from the MIME type. A given MIME type
// is trimmed and sent, and a blank or missing one is taken from the name's extension. WebM is the
// default on both sides.
TEST(UploadNaming, FileNameAndMimeTypeRules) {
  struct Case {
    const char* file_name;
    std::optional<std::string> mime;
    const char* sent_name;
    const char* sent_mime;
  };
  // Parameters are ignored when choosing the extension but still sent: "audio/ogg;codecs=opus"
  // gives .ogg and goes out whole. Matching is case-sensitive, so "MEMO.WAV" without a type is
  // sent as audio/webm and "AUDIO/MP4" gives a .webm name.
  const Case cases[] = {
      {"  ", "audio/ogg;codecs=opus", "recorded-audio.ogg", "audio/ogg;codecs=opus"},
      {"memo.m4a", std::nullopt, "memo.m4a", "audio/mp4"},
      {"", std::nullopt, "recorded-audio.webm", "audio/webm"},
      {"MEMO.WAV", std::nullopt, "MEMO.WAV", "audio/webm"},
      {"", "audio/x-wav", "recorded-audio.wav", "audio/x-wav"},
      {"", " audio/mpeg ", "recorded-audio.mp3", "audio/mpeg"},
      {"", "audio/m4a", "recorded-audio.mp4", "audio/m4a"},
      {"", "AUDIO/MP4", "recorded-audio.webm", "AUDIO/MP4"},
      {" take.oga ", "  ", "take.oga", "audio/ogg"},
      {"voice.mpga", std::nullopt, "voice.mpga", "audio/mpeg"},
      {"noextension", std::nullopt, "noextension", "audio/webm"},
  };
  for (const auto& c : cases) {
    const auto name = upload_file_name(c.file_name, c.mime);
    EXPECT_EQ(name, c.sent_name) << c.file_name;
    // Takes the name just computed, not the raw one. With neither name nor type, the first step
    // gives "recorded-audio.webm" and this one reads audio/webm from it.
    EXPECT_EQ(upload_mime_type(name, c.mime), c.sent_mime) << c.file_name;
  }
}

}  // namespace
}  // namespace qv::capture
