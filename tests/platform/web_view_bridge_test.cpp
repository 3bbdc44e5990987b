/*
 * Checks how a request body travels through the bridge: receive takes the stream, a worker reads
 * and parses it, and the handler given to the constructor gets the finished call with its
 * responder. The first two tests go through the bridge, and the last calls read_call_body directly
 * and compares it with parsing the same text at once. Bridge tests destroy the bridge first and
 * then drain the main context.
 */
#include <gtest/gtest.h>

#include <gio/gunixinputstream.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/gtk/web_view_bridge.hpp"
#include "support/wait_until.hpp"

namespace qv::test {
namespace {

using platform::gtk::WebViewBridge;
using namespace std::chrono_literals;

// A recording as the page sends it: a call whose argument holds a long list of byte values.
std::string recording_call(std::size_t bytes) {
  std::string body = R"({"command":"transcribe_recorded_audio","args":{"input":{"audioBytes":[)";
  // The modulo keeps each value between 0 and 255, so the list can be held as binary data.
  for (std::size_t i = 0; i < bytes; ++i) {
    if (i > 0) body += ',';
    body += std::to_string(i % 256);
  }
  body += "]}}}";
  return body;
}

// The handler fills this on a worker while the test thread waits. The plain fields are guarded by
// the mutex; done is atomic and set last, so it can be polled without the lock.
struct Received {
  std::mutex mutex;
  std::string command;
  std::size_t audio_bytes = 0;
  std::thread::id thread;
  std::atomic<bool> done{false};
};

// Runs what the main loop was asked to do, so that nothing the bridge posted outlives the test.
void drain_main_context() {
  // FALSE makes each iteration non-blocking, so the loop ends once no source is ready.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(WebViewBridge, ACallBodyIsReadAndParsedOnAWorkerNotOnTheThreadThatServesTheRequest) {
  Received received;
  {
    WebViewBridge bridge(
        [&](platform::IpcCall call) {
          std::lock_guard lock(received.mutex);
          received.command = call.command;
          const auto& bytes = (*call.args)["input"]["audioBytes"];
          // If the list were left as an ordinary JSON array, audio_bytes would stay 0 and the size
          // check below would fail.
          if (bytes.is_binary()) received.audio_bytes = bytes.get_binary().size();
          received.thread = std::this_thread::get_id();
          call.responder->resolve("null");
          received.done = true;
          return true;
        },
        nullptr, 2);

    // The body arrives through a pipe: whoever reads it waits until it is written.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // TRUE hands fds[0] to the stream, which closes it, so the test closes only the write end.
    GInputStream* body = g_unix_input_stream_new(fds[0], TRUE);
    std::atomic<bool> returned{false};
    std::thread::id serving;
    std::thread server([&] {
      serving = std::this_thread::get_id();
      bridge.receive({"0a", 7}, body);
      returned = true;
    });
    // Nothing has been written yet, so a receive that read the body itself would still be blocked
    // here. EXPECT lets the test go on to write the body and join the thread even then.
    EXPECT_TRUE(wait_until([&] { return returned.load(); }, 10s)) << "the body was read on the serving thread";

    const std::string text = recording_call(5000);
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // Joining also makes it sound to read serving, a plain variable that the other thread wrote.
    server.join();
    ASSERT_TRUE(wait_until([&] { return received.done.load(); }));
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.command, "transcribe_recorded_audio");
    EXPECT_EQ(received.audio_bytes, 5000u);
    EXPECT_NE(received.thread, serving);
  }
  drain_main_context();
}

TEST(WebViewBridge, ABodyThatIsNotACallNeverReachesTheHandlerAndNoBodyIsNoCall) {
  std::atomic<int> handled{0};
  {
    WebViewBridge bridge(
        [&](platform::IpcCall) {
          ++handled;
          return true;
        },
        nullptr, 1);
    // The full text is well over 9000 characters, so the cut falls inside the byte list and leaves
    // its brackets open.
    const std::string cut = recording_call(5000).substr(0, 9000);
    // The stream owns a copy because cut is declared after bridge and so is destroyed before it,
    // while a worker might still be reading.
    GInputStream* body =
        g_memory_input_stream_new_from_data(g_memdup2(cut.data(), cut.size()), static_cast<gssize>(cut.size()), g_free);
    bridge.receive({"0a", 1}, body);
    bridge.receive({"0a", 2}, nullptr);
  }
  drain_main_context();
  EXPECT_EQ(handled.load(), 0);
}

TEST(WebViewBridge, AStreamedBodyParsesAsTheSameTextWould) {
  const std::string text = recording_call(70000);
  // No free function is passed: the stream borrows text, which outlives it.
  GInputStream* body = g_memory_input_stream_new_from_data(text.data(), static_cast<gssize>(text.size()), nullptr);
  auto streamed = platform::gtk::read_call_body(body);
  g_object_unref(body);
  auto whole = platform::parse_call_message(text);
  ASSERT_TRUE(streamed) << streamed.error().message();
  ASSERT_TRUE(whole);
  EXPECT_EQ(streamed->command, whole->command);
  EXPECT_EQ(*streamed->args, *whole->args);
  EXPECT_EQ((*streamed->args)["input"]["audioBytes"].get_binary().size(), 70000u);

  // A repeated key must be refused by name, not settled by letting the last value win.
  const std::string repeated = R"({"command":"a","command":"b"})";
  GInputStream* twice =
      g_memory_input_stream_new_from_data(repeated.data(), static_cast<gssize>(repeated.size()), nullptr);
  auto refused = platform::gtk::read_call_body(twice);
  g_object_unref(twice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ipc message repeats a duplicate key 'command'");
}

}  // namespace
}  // namespace qv::test
