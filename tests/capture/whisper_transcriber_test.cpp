/*
 * Checks the client that sends recordings to a Whisper service, from the outside in.
 * parse_response, the form builder and the time limit are tested without any traffic. The round
 * trips use a fake service on this machine: answer sets its next reply, a transcribe call goes
 * through, and last shows the request that arrived. The final test replaces the fake with a bare
 * socket that never reads, to see a stuck upload abandoned.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "capture/domain/recording_error_code.hpp"
#include "capture/fake_transcription_service.hpp"
#include "capture/infrastructure/whisper_transcriber.hpp"
#include "capture/voice_test_environment.hpp"
#include "support/temp_dir.hpp"

namespace qv::capture {
namespace {

using shared::DomainError;

TEST(WhisperResponses, StatusAndBodyGiveTheTranscriptOrTheError) {
  struct Case {
    std::uint16_t status;
    const char* body;
    std::optional<std::string> transcript;
    const char* error;
  };
  // Without a message in the body the error uses a fixed text or the status, but a message that is
  // present and empty is used as it is, as in the 404 row. Any 2xx row is read as a transcript.
  // Spaces around the words are kept, yet a text of spaces alone counts as missing.
  const Case cases[] = {
      {401, R"({"error":{"message":"Incorrect API key"}})", std::nullopt,
       "whisper authentication failed: Incorrect API key"},
      {403, "", std::nullopt, "whisper authentication failed: authentication failed"},

      {404, R"({"error":{"message":""}})", std::nullopt, "whisper api request failed: "},
      {302, "", std::nullopt, "whisper api request failed: request failed with status 302"},
      {200, R"({"text":"  hello  "})", "  hello  ", ""},
      {201, R"({"text":"ok","duration":1.5})", "ok", ""},
      {200, R"({"text":"   "})", std::nullopt, "whisper response malformed: missing text"},
      {200, R"({"words":[]})", std::nullopt, "whisper response malformed: missing field `text`"},
      {200, R"({"text":5})", std::nullopt, "whisper response malformed: invalid type: number, expected a string"},
  };
  for (const auto& c : cases) {
    const auto parsed = WhisperTranscriber::parse_response(c.status, c.body);
    if (c.transcript) {
      ASSERT_TRUE(parsed) << c.status << " " << c.body;
      EXPECT_EQ(*parsed, *c.transcript);
    } else {
      ASSERT_FALSE(parsed) << c.status << " " << c.body;
      EXPECT_EQ(parsed.error(), DomainError::infrastructure(c.error)) << c.status << " " << c.body;
    }
  }
  // Not JSON, or a repeated key: the parser's own text follows the prefix.
  for (const char* body : {"not json", R"({"text":"a","text":"b"})"}) {
    const auto parsed = WhisperTranscriber::parse_response(200, body);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().message().starts_with("whisper response malformed: ")) << parsed.error().message();
    // The prefix alone is not enough; some reason from the parser must follow it.
    EXPECT_NE(parsed.error().message(), "whisper response malformed: ");
  }
}

TEST(WhisperRequests, BlankKeyAndBadMimeTypeAreRefusedBeforeSending) {
  EXPECT_EQ(WhisperTranscriber::create("  ", std::nullopt).error(),
            DomainError::infrastructure("whisper api key is not configured"));
  // Only the form is built from this transcriber, so nothing has to listen at the address.
  auto transcriber = WhisperTranscriber::create("sk-test", std::nullopt, "http://127.0.0.1:9");
  ASSERT_TRUE(transcriber);
  // In turn: no subtype, an empty subtype, a parameter without a value, a line break that would
  // start a header of its own, and a space inside the subtype.
  for (const char* bad : {"audio", "audio/", "audio/ogg;codecs", "audio/ogg\r\nX-Injected: 1", "audio/o gg"}) {
    const auto form = transcriber->multipart_form_from_bytes("x", "a.ogg", bad);
    ASSERT_FALSE(form) << bad;
    EXPECT_TRUE(form.error().message().starts_with("failed to build whisper multipart request: "));
  }
  EXPECT_TRUE(is_valid_mime_type("audio/ogg;codecs=opus"));
  // A quote would end the quoted file name in the part's header and a line break would end the
  // header line, so both are taken out and the rest is kept.
  EXPECT_EQ(multipart_safe_file_name("a\"b\r\nc.wav"), "abc.wav");
}

TEST(WhisperRequests, SendsTheFormAndReadsEachStatusFromTheService) {
  test::FakeTranscriptionService service;
  auto transcriber = WhisperTranscriber::create("sk-test", "ja", service.base_url());
  ASSERT_TRUE(transcriber);
  // The explicit length keeps the zero byte and the "x" after it; built from the bare literal, the
  // string would stop at "OggS". The content check below thus shows that binary audio arrives
  // whole.
  auto text = transcriber->transcribe_recorded_audio("memo\".ogg", "audio/ogg;codecs=opus", std::string("OggS\0x", 6));
  ASSERT_TRUE(text) << text.error().display();
  // No answer has been set yet, so this is the fake service's own first reply.
  EXPECT_EQ(*text, "hi");
  auto sent = service.last();
  EXPECT_EQ(sent.get_header_value("Authorization"), "Bearer sk-test");
  ASSERT_TRUE(sent.has_file("model"));
  EXPECT_EQ(sent.get_file_value("model").content, "whisper-1");
  EXPECT_EQ(sent.get_file_value("language").content, "ja");
  ASSERT_TRUE(sent.has_file("file"));
  const auto file = sent.get_file_value("file");
  EXPECT_EQ(file.filename, "memo.ogg");
  EXPECT_EQ(file.content_type, "audio/ogg;codecs=opus");
  EXPECT_EQ(file.content, std::string("OggS\0x", 6));

  service.answer(401, R"({"error":{"message":"bad key"}})");
  EXPECT_EQ(transcriber->transcribe_recorded_audio("a.wav", "audio/wav", "RIFF").error(),
            DomainError::infrastructure("whisper authentication failed: bad key"));
  // What the service says of itself is the failure's code, with the wait a
  // rate limit asks for, which its text repeats.
  struct Failure {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    DomainError expected;
  };
  // The code carries the kind of failure and, for 429, the seconds from Retry-After. The message
  // ends with the service's own words: the JSON message, or a plain body with its newline trimmed,
  // or the status when the body is empty or blank.
  const Failure failures[] = {
      {429,
       R"({"error":{"message":"Rate limit reached"}})",
       {{"Retry-After", "12"}},
       DomainError::infrastructure_with_code(
           "provider.rate_limited.wait_12s",
           "whisper api request failed: rate limited by the service (retry after 12 seconds): Rate limit reached")},
      {529,
       "",
       {},
       DomainError::infrastructure_with_code(
           "provider.overloaded",
           "whisper api request failed: the service is overloaded: request failed with status 529")},
      {500,
       "upstream broke\n",
       {},
       DomainError::infrastructure_with_code("provider.service_failed",
                                             "whisper api request failed: the service failed: upstream broke")},
      {502,
       "  ",
       {},
       DomainError::infrastructure_with_code(
           "provider.service_failed",
           "whisper api request failed: the service failed: request failed with status 502")},
  };
  for (const auto& failure : failures) {
    service.answer(failure.status, failure.body, failure.headers);
    const auto failed = transcriber->transcribe_recorded_audio("a.wav", "audio/wav", "RIFF");
    ASSERT_FALSE(failed) << failure.status;
    EXPECT_EQ(failed.error(), failure.expected) << failure.status << " " << failed.error().debug();
    // Reading the expected code without a check relies on every row above being built with one.
    // The encoded form must be that code alone, without the message.
    EXPECT_EQ(encode_recording_error(failed.error()), *failure.expected.code()) << failure.status;
  }

  // A kept recording goes under its own name as WAV, and without a language
  // the form has only the model and the file.
  service.answer(200, R"({"text":"kept"})");
  auto plain = WhisperTranscriber::create("sk-test", std::nullopt, service.base_url());
  qv::test::TempDir dir;
  const auto path = dir / "0f8fad5b-d9cb-469f-a165-70867728950e.wav";
  qv::test::write_file(path, "RIFFdata");
  // The id must parse, since its result is used unchecked, and 8 is the length of "RIFFdata"
  // written above.
  const TemporaryAudioFile kept{*RecordingSessionId::try_from_string("0f8fad5b-d9cb-469f-a165-70867728950e"),
                                path.string(), 8};
  EXPECT_EQ(plain->transcribe(kept).value(), "kept");
  sent = service.last();
  EXPECT_FALSE(sent.has_file("language"));
  EXPECT_EQ(sent.files.size(), 2u);
  EXPECT_EQ(sent.get_file_value("file").filename, "0f8fad5b-d9cb-469f-a165-70867728950e.wav");
  EXPECT_EQ(sent.get_file_value("file").content_type, "audio/wav");
  // The file is read when transcribe is called, so removing it now makes the same record fail
  // before anything is sent.
  std::filesystem::remove(path);
  EXPECT_TRUE(plain->transcribe(kept).error().message().starts_with("failed to read temporary audio file: "));
}

// Under "/moved" the fake replies with a 307, which asks a client to repeat the same POST
// elsewhere. Following it would send the API key and the audio on to an address the service chose.
TEST(WhisperRequests, ARedirectIsAnAnswerNeverFollowedWithTheKey) {
  test::FakeTranscriptionService service;
  // This reply waits at the real endpoint, so a followed redirect would show up as a transcript
  // instead of an error.
  service.answer(200, R"({"text":"should not be reached"})");
  auto transcriber = WhisperTranscriber::create("sk-test", std::nullopt, service.base_url() + "/moved");
  EXPECT_EQ(transcriber->transcribe_recorded_audio("a.wav", "audio/wav", "RIFF").error(),
            DomainError::infrastructure("whisper api request failed: request failed with status 307"));
  // An empty path means the fake recorded no transcription request at all.
  EXPECT_TRUE(service.last().path.empty());
}

// The upload's outer bound grows with its size: a 1 MB take going up at
// 8 KiB a second (two minutes) fits, the largest recording the program keeps
// has well over an hour, a short one keeps the service's 90 seconds.
TEST(WhisperRequests, TheTimeLimitGrowsWithTheUploadAndLetsASlowLineFinish) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The 90 seconds are the base for an empty upload, and 4 KiB adds one second. For 1,000,000
  // bytes at 8192 a second the whole-number division gives 122, so the limit must be above 212
  // seconds; the largest size needs at least 5,890.
  EXPECT_EQ(remote_transcription_time_limit(0), milliseconds(seconds(90)));
  EXPECT_EQ(remote_transcription_time_limit(4 << 10), milliseconds(seconds(91)));
  EXPECT_GT(remote_transcription_time_limit(1'000'000), milliseconds(seconds(90 + 1'000'000 / 8192)));
  EXPECT_GE(remote_transcription_time_limit(24'500'000), milliseconds(seconds(90 + 5'800)));
}

// A service that takes the connection and then reads nothing: the upload
// stops moving once the socket buffers are full, and is given up after the
// stall limit, long before its outer bound of an hour.
TEST(WhisperRequests, AnUploadThatStopsMovingIsGivenUp) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // A small receive buffer makes the sender run out of room sooner. It is set before listen so
  // that it applies to the connection taken from this socket.
  const int small = 4096;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  // The port stays zero, so bind picks a free one; getsockname then writes it back into address
  // for the URL.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // accept is never called. The kernel completes the connection from the backlog by itself, so the
  // client connects and starts to send, but no one takes the bytes.
  ASSERT_EQ(::listen(listener, 1), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  // The last argument is the stall limit, cut to one second to keep the test short; the same
  // number appears in the expected message.
  auto transcriber = WhisperTranscriber::create("sk-test", std::nullopt, base, std::chrono::seconds(1));
  ASSERT_TRUE(transcriber);
  // Larger than what the kernel buffers on both ends can take.
  auto failed = transcriber->transcribe_recorded_audio("a.wav", "audio/wav", std::string(std::size_t{24} << 20, 'R'));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), DomainError::infrastructure("whisper api request failed: Timeout was reached: the "
                                                        "transfer made no progress for 1 seconds"));
  ::close(listener);
}

}  // namespace
}  // namespace qv::capture
