/*
 * Runs the HTTP client against a real server on the loopback interface and checks what callers
 * depend on: buffered and streamed replies, body caps, aborts from callbacks, redirects, hop
 * checks and the different time limits. The fixture registers its routes and starts a server for
 * each test; tests that need special handlers stop that one and start their own. Handlers run on
 * the server's threads, so state they share with a test is atomic and is declared before the
 * server, to be destroyed after it. Failures are told apart by their error kind, and by message
 * text where the wording matters.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shared/infrastructure/http_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

namespace qv::shared {
namespace {

using namespace std::chrono_literals;

// The body and stall limits stay at their defaults here; tests about them assign their own
// timeouts.
constexpr HttpTimeouts kQuick{.connect = 2s, .total = 10s};

// Redirects are not followed unless a test asks for it, so a 302 reaches the test as it is.
HttpRequest get(std::string url, RedirectPolicy redirects = RedirectPolicy::DoNotFollow) {
  return HttpRequest{.method = HttpMethod::Get, .url = std::move(url), .timeouts = kQuick, .redirects = redirects};
}

// Holds a handler until the test has its answer (released) or the limit has
// passed, so that a reply the client must give up on never comes in time and
// the server's stop does not wait out a fixed delay.
void hold(const std::atomic<bool>& released, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!released.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

// A port on which nothing listens: bound once, then closed again.
int closed_port() {
  // Serves to provoke a refused connection without relying on a fixed port number.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() then reads back which one it was.
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // getsockname() takes the buffer's size through this variable and writes the actual length back
  // into it.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order and has to be converted before it goes into a URL.
  return ntohs(address.sin_port);
}

// gtest builds a new fixture for each test, so each starts with its own server and an unset
// released_.
class HttpClientTest : public ::testing::Test {
 protected:
  // All routes are registered before start(), so no request can arrive while the handler table is
  // still changing.
  void SetUp() override {
    auto& server = loopback_.server();
    server.Get("/hello", [](const httplib::Request& request, httplib::Response& response) {
      // Sends a request header back as a response header, so that one round trip shows headers
      // pass in both directions.
      response.set_header("X-Echo", request.get_header_value("X-Probe"));
      response.set_content("hello world", "text/plain");
    });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("no such thing", "text/plain");
    });
    server.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.get_header_value("Content-Type") + "|" + request.body, "text/plain");
    });
    server.Put("/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content("put:" + request.body, "text/plain");
    });
    server.Post("/upload", [](const httplib::Request& request, httplib::Response& response) {
      std::string summary;
      // The parts are kept in a map ordered by name, so the summary lists them alphabetically and
      // not in the order they were sent.
      for (const auto& [name, file] : request.files) {
        summary += name + "=" + file.content + ";" + file.filename + ";" + file.content_type + "\n";
      }
      response.set_content(summary, "text/plain");
    });
    server.Get("/big", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(big_body(), "application/octet-stream");
    });
    server.Get("/chunked", [](const httplib::Request&, httplib::Response& response) {
      // A provider without a length makes the reply chunked, with no Content-Length. The two
      // writes of 6 bytes add up to 12, which the cap test counts on.
      response.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        sink.write("first,", 6);
        sink.write("second", 6);
        sink.done();
        return true;
      });
    });
    server.Get("/redirect", [this](const httplib::Request&, httplib::Response& response) {
      // The redirect carries a body of its own, so that a client mixing it into the final response
      // would be noticed.
      response.set_redirect(loopback_.url("/hello"), 302);
      response.set_content("redirect body that must not reach the caller", "text/plain");
    });
    // Redirects to itself without end, so a following client must give up by its own hop limit.
    server.Get("/loop", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(loopback_.url("/loop"), 302);
    });
    server.Get("/to-file", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("file:///etc/passwd", 302);
    });
    server.Get("/to-ftp", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("ftp://127.0.0.1/model.bin", 302);
    });
    server.Get("/slow", [this](const httplib::Request&, httplib::Response& response) {
      // Holds the reply for up to 800 ms, well past the 150 ms that the time-out test allows.
      hold(released_, 800ms);
      response.set_content("late", "text/plain");
    });
    loopback_.start();
  }

  // Builds 1 << 20 = 1,048,576 bytes of repeating a to z, so that a lost or misplaced chunk
  // usually shows in a comparison. The static is initialised once even if a server thread and the
  // test ask for it together, and the reference stays valid for later calls.
  static const std::string& big_body() {
    static const std::string body = [] {
      std::string text(1 << 20, '\0');
      for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
      return text;
    }();
    return body;
  }

  // Each call creates a new client, so a test about reusing one has to keep it in a local
  // variable.
  HttpClient client() { return std::move(HttpClient::create().value()); }

  // Runs before the members are destroyed, so a handler still held by /slow is let go before the
  // server shuts down.
  void TearDown() override { released_ = true; }

  std::atomic<bool> released_{false};  // outlives the server
  test::LoopbackHttpServer loopback_;
};

TEST_F(HttpClientTest, BufferedGetGivesStatusHeadersAndBodyAndReusesTheClient) {
  auto http = client();
  auto request = get(loopback_.url("/hello"));
  request.headers = {{"X-Probe", "probe-value"}};
  // The second round uses the same client and request; a body or headers left over from the first
  // would show up as doubled or stale values.
  for (int round = 0; round < 2; ++round) {
    auto response = http.send(request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->is_success());
    EXPECT_EQ(response->body, "hello world");
    EXPECT_EQ(response->content_length, 11u);
    // Header lookup ignores case: the server sent X-Echo. A header that is absent gives nullopt,
    // not an empty string.
    EXPECT_EQ(response->header("x-echo"), "probe-value");
    EXPECT_EQ(response->header("content-type"), "text/plain");
    EXPECT_EQ(response->header("x-absent"), std::nullopt);
    EXPECT_EQ(response->effective_url, loopback_.url("/hello"));
  }
}

// Any answer from the server is a value, whatever its status; the error side is for transfers that
// did not complete. Callers must therefore look at is_success() as well.
TEST_F(HttpClientTest, ErrorStatusIsAResponseNotAFailure) {
  auto response = client().send(get(loopback_.url("/missing")));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 404);
  EXPECT_FALSE(response->is_success());
  EXPECT_EQ(response->body, "no such thing");
}

TEST_F(HttpClientTest, SendsRawAndMultipartBodies) {
  auto http = client();
  HttpRequest post{.method = HttpMethod::Post,
                   .url = loopback_.url("/echo"),
                   .timeouts = kQuick,
                   .headers = {{"Content-Type", "application/json"}},
                   .body = std::string(R"({"a":1})")};
  auto posted = http.send(post);
  ASSERT_TRUE(posted.has_value()) << posted.error().message;
  // The echo puts the content type before the bar, which shows that the caller's header replaces
  // the form type libcurl sends with a POST by default.
  EXPECT_EQ(posted->body, R"(application/json|{"a":1})");

  HttpRequest put{
      .method = HttpMethod::Put, .url = loopback_.url("/echo"), .timeouts = kQuick, .body = std::string("replaced")};
  auto replaced = http.send(put);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
  EXPECT_EQ(replaced->body, "put:replaced");

  test::TempDir dir;
  test::write_file(dir / "voice.wav", "RIFF-audio-bytes");
  // Covers three kinds of part: plain text without a file name, a path whose file is read and
  // whose last component becomes the file name, and bytes in memory with an explicit file name.
  HttpRequest upload{
      .method = HttpMethod::Post,
      .url = loopback_.url("/upload"),
      .timeouts = kQuick,
      .body = MultipartBody{{
          MultipartPart{.name = "model", .content = std::string("whisper-1")},
          MultipartPart{.name = "file", .content = dir / "voice.wav", .content_type = std::string("audio/wav")},
          MultipartPart{.name = "named",
                        .content = std::string("bytes"),
                        .file_name = std::string("clip.webm"),
                        .content_type = std::string("audio/webm")},
      }}};
  auto uploaded = http.send(upload);
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().message;
  EXPECT_EQ(uploaded->body,
            "file=RIFF-audio-bytes;voice.wav;audio/wav\n"
            "model=whisper-1;;\n"
            "named=bytes;clip.webm;audio/webm\n");
}

TEST_F(HttpClientTest, StreamsTheBodyInBoundedChunksAfterTheHead) {
  auto request = get(loopback_.url("/big"));
  // This also bounds the size of one chunk: a body of 1,048,576 bytes must arrive in at least 16
  // pieces of up to 65,536.
  request.receive_buffer_bytes = 65536;
  std::vector<std::string> order;
  std::string received;
  size_t largest_chunk = 0;
  auto head = client().stream(
      request,
      [&](const HttpResponseHead& response) {
        order.push_back("head");
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.content_length, big_body().size());
        return true;
      },
      [&](std::string_view chunk) {
        // Consecutive chunks are recorded as a single entry, so the order stays comparable however
        // many there are. A head reported again after the body had begun would add a third entry.
        if (order.back() != "body") order.push_back("body");
        largest_chunk = std::max(largest_chunk, chunk.size());
        received.append(chunk);
        return true;
      });
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(order, (std::vector<std::string>{"head", "body"}));
  EXPECT_EQ(received, big_body());
  EXPECT_LE(largest_chunk, 65536u);
  EXPECT_EQ(head->status, 200);
}

TEST_F(HttpClientTest, ChunkedResponseHasNoDeclaredLength) {
  // Starts with a value on purpose: only a head handler that ran and saw no length can turn it
  // into nullopt.
  std::optional<std::uint64_t> declared = 1;
  std::string received;
  auto head = client().stream(
      get(loopback_.url("/chunked")),
      [&](const HttpResponseHead& response) {
        declared = response.content_length;
        return true;
      },
      [&](std::string_view chunk) {
        received.append(chunk);
        return true;
      });
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(declared, std::nullopt);
  EXPECT_EQ(received, "first,second");
}

TEST_F(HttpClientTest, ABodyPastTheCallersCapIsAnErrorWhetherDeclaredOrNot) {
  const struct {
    const char* path;
    std::uint64_t cap;
    // The cap is inclusive. /big passes at exactly its size and fails at one byte less; the 12
    // bytes of /chunked pass at 12 and fail at 11, though no length was announced.
    bool refused;
  } cases[] = {{"/big", big_body().size() - 1, true},  // refused on the declared length
               {"/chunked", 11, true},                 // refused while receiving
               {"/chunked", 12, false},
               {"/big", big_body().size(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.cap));
    auto request = get(loopback_.url(c.path));
    request.max_body_bytes = c.cap;
    std::uint64_t handed = 0;
    // The empty braces pass no head handler, which the client accepts.
    auto head = client().stream(request, {}, [&](std::string_view chunk) {
      handed += chunk.size();
      return true;
    });
    EXPECT_EQ(head.has_value(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(head.error().kind, HttpErrorKind::Other);
      EXPECT_EQ(head.error().message, "the response body exceeds " + std::to_string(c.cap) + " bytes");
      // Bytes handed over before the refusal still keep within the cap, so a consumer does not see
      // more than it asked for.
      EXPECT_LE(handed, c.cap);
    }
  }
  // The default cap is 32 << 20 = 33,554,432 bytes, which is 32 MiB.
  EXPECT_EQ(HttpRequest{}.max_body_bytes, std::uint64_t{32} << 20);
}

TEST_F(HttpClientTest, CallbacksCanAbortTheTransfer) {
  auto http = client();
  int body_calls = 0;
  // The head handler returns false for the 404, which ends the transfer before the body handler is
  // called even once.
  auto refused = http.stream(
      get(loopback_.url("/missing")), [](const HttpResponseHead& response) { return response.is_success(); },
      [&](std::string_view) {
        ++body_calls;
        return true;
      });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Aborted);
  EXPECT_EQ(body_calls, 0);

  size_t received = 0;
  // Counts first and decides afterwards, so the chunk that reaches 100,000 bytes is the last one.
  // That is far below the full 1,048,576, so the rest is not delivered.
  auto stopped = http.stream(get(loopback_.url("/big")), HttpHeadHandler(), [&](std::string_view chunk) {
    received += chunk.size();
    return received < 100000;
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::Aborted);
  EXPECT_LT(received, big_body().size());

  // The handle stays usable after an aborted transfer.
  auto after = http.send(get(loopback_.url("/hello")));
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(after->body, "hello world");
}

TEST_F(HttpClientTest, RedirectsFollowThePolicyOfTheRequest) {
  auto http = client();
  auto followed = http.send(get(loopback_.url("/redirect"), RedirectPolicy::Follow));
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "hello world");
  // effective_url names where the chain ended, not the address first asked for.
  EXPECT_EQ(followed->effective_url, loopback_.url("/hello"));
  EXPECT_EQ(followed->header("location"), std::nullopt) << "headers of the redirect response leaked";

  // Without following, the 302 is itself the response, and its Location is left for the caller to
  // act on.
  auto kept = http.send(get(loopback_.url("/redirect"), RedirectPolicy::DoNotFollow));
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("Location"), loopback_.url("/hello"));

  // The first two leave HTTP for another scheme and the third exceeds the hop limit. All three are
  // errors even though redirects are allowed, and their kind is neither Connect nor Timeout.
  for (const char* path : {"/to-file", "/to-ftp", "/loop"}) {
    auto refused = http.send(get(loopback_.url(path), RedirectPolicy::Follow));
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Other) << path << ": " << refused.error().message;
  }
}

TEST_F(HttpClientTest, FailuresAreClassifiedForRetryRules) {
  auto http = client();
  auto slow = get(loopback_.url("/slow"));
  slow.timeouts.total = 150ms;
  auto timed_out = http.send(slow);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, HttpErrorKind::Timeout) << timed_out.error().message;
  EXPECT_NE(timed_out.error().message.find("Timeout"), std::string::npos) << timed_out.error().message;

  // Nothing listens on that port, so the connection itself fails and is told apart from a time-out
  // or a bad request.
  auto refused = http.send(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect) << refused.error().message;

  // The scheme rule holds for the first URL as it does for redirect targets, and text that is no
  // URL ends in the same kind.
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "not a url"}) {
    auto wrong = http.send(get(url));
    ASSERT_FALSE(wrong.has_value()) << url;
    EXPECT_EQ(wrong.error().kind, HttpErrorKind::Other) << url;
  }

  auto unlimited = get(loopback_.url("/hello"));
  // libcurl takes a timeout of zero as no limit at all; the client returns an error for it, so a
  // request cannot run unbounded by mistake.
  unlimited.timeouts.total = 0ms;
  auto no_timeout = http.send(unlimited);
  ASSERT_FALSE(no_timeout.has_value());
  EXPECT_EQ(no_timeout.error().kind, HttpErrorKind::Other);

  auto injected = get(loopback_.url("/hello"));
  // The line break in the value would end this header and begin another one; the request fails
  // instead of being sent with the extra header.
  injected.headers = {{"X-Probe", "a\r\nX-Injected: yes"}};
  auto refused_header = http.send(injected);
  ASSERT_FALSE(refused_header.has_value());
  EXPECT_EQ(refused_header.error().kind, HttpErrorKind::Other);
}

// Every hop is reported with the address its connection uses, and a hop the
// check refuses is never requested.
TEST_F(HttpClientTest, JudgesTheTargetOfEveryHopAndARefusedHopSendsNothing) {
  // Declared before the server that uses it, so a handler still running at shutdown does not touch
  // a destroyed counter.
  std::atomic<int> target_requests{0};
  loopback_.stop();
  test::LoopbackHttpServer server;
  // /first leads to /second and that to /target, which makes three hops with the indexes 0, 1 and
  // 2.
  server.server().Get("/first", [&server](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(server.url("/second"), 302);
  });
  server.server().Get("/second", [&server](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(server.url("/target"), 302);
  });
  server.server().Get("/target", [&target_requests](const httplib::Request&, httplib::Response& response) {
    ++target_requests;
    response.set_content("arrived", "text/plain");
  });
  server.start();

  auto http = client();
  std::vector<HttpHopTarget> hops;
  auto request = get(server.url("/first"), RedirectPolicy::Follow);
  // Returning nullopt lets the hop go ahead; returning a string refuses it, and that string
  // becomes the error message.
  request.check_hop = [&hops](const HttpHopTarget& hop) -> std::optional<std::string> {
    hops.push_back(hop);
    return std::nullopt;
  };
  auto followed = http.send(request);
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->body, "arrived");
  // One address is listed per connection made along the chain, in order, even though all hops go
  // to the same server.
  EXPECT_EQ(followed->connected_addresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.1"}));
  ASSERT_EQ(hops.size(), 3u);
  for (std::size_t i = 0; i < hops.size(); ++i) {
    EXPECT_EQ(hops[i].index, i);
    EXPECT_EQ(hops[i].port, server.port());
  }

  // Hops 0 and 1 pass, so the chain really runs up to the redirect to /target and is cut just
  // before that request.
  request.check_hop = [](const HttpHopTarget& hop) -> std::optional<std::string> {
    if (hop.index == 2) return "hop two is not allowed";
    return std::nullopt;
  };
  // The allowed run above has already raised the counter to 1, so it must be cleared for the zero
  // below to mean anything.
  target_requests = 0;
  auto refused = http.send(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Aborted);
  EXPECT_EQ(refused.error().message, "hop two is not allowed");
  EXPECT_EQ(target_requests.load(), 0);

  // A name is resolved and every address it has is judged; the connection
  // goes only to one that passed.
  std::vector<std::string> judged;
  // Depending on the system, localhost may also resolve to an IPv6 address. The check turns that
  // down, and the request must still succeed over the IPv4 loopback address.
  auto by_name = get("http://localhost:" + std::to_string(server.port()) + "/target", RedirectPolicy::Follow);
  by_name.check_hop = [&judged](const HttpHopTarget& hop) -> std::optional<std::string> {
    judged.push_back(hop.address);
    if (hop.address != "127.0.0.1") return "only 127.0.0.1";
    return std::nullopt;
  };
  auto pinned = http.send(by_name);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().message;
  EXPECT_EQ(pinned->connected_addresses, (std::vector<std::string>{"127.0.0.1"}));
  // How many addresses were judged, and in what order, depends on the resolver, so only the
  // presence of the IPv4 one is checked.
  EXPECT_NE(std::find(judged.begin(), judged.end(), "127.0.0.1"), judged.end());

  // Here each address is refused, so the request fails as aborted. Which address the message names
  // depends on the resolver, hence the comparison of the prefix alone.
  by_name.check_hop = [](const HttpHopTarget& hop) -> std::optional<std::string> { return "never " + hop.address; };
  target_requests = 0;
  auto none_passed = http.send(by_name);
  ASSERT_FALSE(none_passed.has_value());
  EXPECT_EQ(none_passed.error().kind, HttpErrorKind::Aborted);
  EXPECT_TRUE(none_passed.error().message.starts_with("never ")) << none_passed.error().message;
  EXPECT_EQ(target_requests.load(), 0);
}

// With a body limit the headers and the body each get their own time: a body
// that takes longer than the header limit still arrives, one that stalls past
// the body limit fails as a time-out, as do headers that never come.
TEST_F(HttpClientTest, TwoPhaseTimeOutsBoundTheHeadersAndTheBodySeparately) {
  loopback_.stop();
  std::atomic<bool> released{false};  // outlives the server
  test::LoopbackHttpServer server;
  // Makes a handler that sends the given number of single bytes with a pause before each. The
  // server calls the provider again and again until done(); the count lives in the mutable lambda
  // and starts at 0 for each request.
  const auto trickle = [](int chunks, std::chrono::milliseconds pause) {
    return [chunks, pause](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain",
                                            [chunks, pause, sent = 0](size_t, httplib::DataSink& sink) mutable {
                                              if (sent == chunks) {
                                                sink.done();
                                                return true;
                                              }
                                              std::this_thread::sleep_for(pause);
                                              ++sent;
                                              return sink.write("x", 1);
                                            });
    };
  };
  // Six bytes at 100 ms each take about 600 ms: longer than the 400 ms for the headers, well
  // within the 3 s for the body.
  server.server().Get("/trickle", trickle(6, 100ms));
  server.server().Get("/stall", [&released](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [&, sent = false](size_t, httplib::DataSink& sink) mutable {
      if (sent) {
        sink.done();
        return true;
      }
      // The provider runs once the headers are on their way, so this pause stalls the body and not
      // the head.
      hold(released, 1500ms);
      sent = true;
      return sink.write("x", 1);
    });
  });
  server.server().Get("/silent", [&released](const httplib::Request&, httplib::Response& response) {
    // Waits before the handler returns, so not even the headers go out in time.
    hold(released, 1500ms);
    response.set_content("late", "text/plain");
  });
  server.start();

  auto http = client();
  auto trickled = get(server.url("/trickle"));
  // Once a body limit is set, the total covers only the time until the headers are there; applied
  // to the whole transfer, 400 ms would cut this one off.
  trickled.timeouts = {.connect = 2s, .total = 400ms, .body = 3s};
  auto whole = http.send(trickled);
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(whole->body, "xxxxxx");

  auto stalled = get(server.url("/stall"));
  stalled.timeouts = {.connect = 2s, .total = 2s, .body = 300ms};
  auto cut = http.send(stalled);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, HttpErrorKind::Timeout);
  // The message names the phase that ran out, which tells a stalled body from headers that did not
  // come.
  EXPECT_NE(cut.error().message.find("response body"), std::string::npos) << cut.error().message;

  auto silent = get(server.url("/silent"));
  silent.timeouts = {.connect = 2s, .total = 300ms, .body = 2s};
  auto unanswered = http.send(silent);
  // Set before the assertions, because a failed ASSERT leaves the test at once and the server
  // would then wait for the held handler.
  released = true;
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(unanswered.error().kind, HttpErrorKind::Timeout);
  EXPECT_NE(unanswered.error().message.find("response headers"), std::string::npos) << unanswered.error().message;
}

// A stall limit ends a transfer whose bytes stop coming long before its total
// limit would, and leaves one that keeps moving alone.
TEST_F(HttpClientTest, AStallLimitEndsATransferThatStopsMoving) {
  loopback_.stop();
  std::atomic<bool> stopping{false};  // outlives the server
  test::LoopbackHttpServer server;
  server.server().Get("/stops", [&stopping](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [&stopping, sent = false](size_t, httplib::DataSink& sink) mutable {
                                            // One byte: libcurl judges the speed by its average over the last five
                                            // seconds, and a first burst of several bytes would hold that above the
                                            // one-byte-a-second limit for all of them.
                                            if (!sent) {
                                              sent = true;
                                              return sink.write("f", 1);
                                            }
                                            // Nothing more until the test ends, bounded in case it never does.
                                            for (int i = 0; i < 600 && !stopping.load(); ++i)
                                              std::this_thread::sleep_for(50ms);
                                            sink.done();
                                            return true;
                                          });
  });
  server.server().Get("/moves", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [sent = 0](size_t, httplib::DataSink& sink) mutable {
                                            // Four bytes at 300 ms each take about 1.2 s, longer
                                            // than the 1 s stall limit as a whole, while no single
                                            // gap comes near it.
                                            if (sent == 4) {
                                              sink.done();
                                              return true;
                                            }
                                            std::this_thread::sleep_for(300ms);
                                            ++sent;
                                            return sink.write("x", 1);
                                          });
  });
  server.start();

  auto http = client();
  auto stops = get(server.url("/stops"));
  // The handler stops waiting after 600 rounds of 50 ms, about 30 s, and then ends the reply
  // normally. With a total of 60 s, only the stall limit can produce the time-out expected here.
  stops.timeouts = {.connect = 2s, .total = 60s, .stall = 1s};
  auto stalled = http.send(stops);
  // Releases the handler before the assertions, so that the server can shut down promptly even
  // when one of them fails.
  stopping = true;
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, HttpErrorKind::Timeout) << stalled.error().message;
  // libcurl's own text comes first and the limit in seconds is appended; the sentence is compared
  // whole, so rewording it breaks this check.
  EXPECT_EQ(stalled.error().message, "Timeout was reached: the transfer made no progress for 1 seconds");

  auto moves = get(server.url("/moves"));
  moves.timeouts = {.connect = 2s, .total = 60s, .stall = 1s};
  auto moved = http.send(moves);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(moved->body, "xxxx");

  // A stall limit of zero makes the request fail; it is not taken to mean that there is no limit.
  moves.timeouts.stall = 0s;
  EXPECT_FALSE(http.send(moves).has_value());
}

}  // namespace
}  // namespace qv::shared
