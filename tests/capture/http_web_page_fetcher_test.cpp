#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "capture/infrastructure/http_web_image_fetcher.hpp"
#include "capture/infrastructure/http_web_page_fetcher.hpp"
#include "shared/domain/domain_error.hpp"
#include "support/loopback_forwarding_proxy.hpp"
#include "support/loopback_http_server.hpp"

namespace qv::capture {
namespace {

using namespace std::chrono_literals;

// A page server on loopback that serves the cases of the fetcher's rules.
class PageServer {
 public:
  PageServer() {
    auto& s = server_.server();
    const auto page = [](std::string body, std::string type) {
      return [body = std::move(body), type = std::move(type)](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, type);
      };
    };
    s.Get("/page", [this](const httplib::Request& request, httplib::Response& response) {
      user_agent_ = request.get_header_value("User-Agent");
      response.set_content("<html><head><title>T</title></head><body><p>Hello</p></body></html>", "text/html");
    });
    s.Get("/charset", page("<p>a</p>", "text/html; charset=utf-8"));
    s.Get("/upper", page("<p>a</p>", "TEXT/HTML"));
    s.Get("/xhtml", page("<p>a</p>", "application/xhtml+xml"));
    s.Get("/plain", page("a", "text/plain"));
    s.Get("/json", page("{}", "application/json"));
    s.Get("/empty-type", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Content-Type", "");
      response.body = "<p>a</p>";
    });
    s.Get("/latin1", page("<title>Caf\xE9</title><p>na\xEFve</p>", "text/html; charset=iso-8859-1"));
    s.Get("/only-markup", page("<script>x()</script><style>p{}</style><div></div>", "text/html"));
    s.Get("/untitled", page("<p>body</p>", "text/html"));
    s.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("<p>gone</p>", "text/html");
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& response) {
      response.status = 500;
      response.set_content("<p>oops</p>", "text/html");
    });
    // Redirects to the address given as "to"; the public page a judged address reaches.
    s.Get("/go", [](const httplib::Request& request, httplib::Response& response) {
      response.set_redirect(request.get_param_value("to"), 302);
    });
    s.Get("/secret", page("<p>public page</p>", "text/html"));
    s.Get("/redirect", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(server_.url("/page"), 302);
    });
    // Names a host the test proxy sends back here, and a loopback page.
    s.Get("/to-public", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("http://198.51.100.8/page", 302);
    });
    s.Get("/to-internal", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(server_.url("/internal"), 302);
    });
    s.Get("/internal", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<p>internal secret</p>", "text/html");
    });
    s.Get("/image.png", [this](const httplib::Request& request, httplib::Response& response) {
      referrer_ = request.get_header_value("Referer");
      response.set_content(std::string("\x89PNG\r\n\x1a\n", 8) + "pixels", "image/png");
    });
    s.Get("/loop", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(server_.url("/loop"), 302);
    });
    s.Get("/declared-large", [](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(2 << 20, "text/html",
                                    [](size_t, size_t, httplib::DataSink& sink) { return sink.write("<p>", 3); });
    });
    s.Get("/endless", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, 'x');
        return !stopping_ && sink.write(block.data(), block.size());
      });
    });
    s.Get("/silent", [this](const httplib::Request&, httplib::Response& response) {
      for (int i = 0; i < 200 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
      response.set_content("<p>late</p>", "text/html");
    });
    s.Get("/stalled-body", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/html", [this, sent = false](size_t, httplib::DataSink& sink) mutable {
        if (!sent) {
          sent = true;
          return sink.write("<p>start", 8);
        }
        for (int i = 0; i < 200 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
        sink.done();
        return true;
      });
    });
    server_.start();
  }
  ~PageServer() {
    stopping_ = true;
    server_.stop();
  }

  std::string url(const std::string& path) const { return server_.url(path); }
  int port() const { return server_.port(); }
  std::string user_agent() const { return user_agent_; }
  std::string referrer() const { return referrer_; }

 private:
  std::atomic<bool> stopping_{false};
  std::string user_agent_;
  std::string referrer_ = "never asked";
  test::LoopbackHttpServer server_;
};

// Answers every connection with one canned response, byte for byte, for
// headers the page server would add or refuse (no Content-Type at all).
class RawResponder {
 public:
  explicit RawResponder(std::string response) : response_(std::move(response)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 4);
    thread_ = std::thread([this] {
      while (true) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = ::read(connection, buffer, sizeof buffer);
          if (got <= 0) break;
          request.append(buffer, static_cast<std::size_t>(got));
        }
        [[maybe_unused]] const auto sent = ::write(connection, response_.data(), response_.size());
        ::close(connection);
      }
    });
  }
  ~RawResponder() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string response_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string raw_page(const std::string& extra_headers) {
  const std::string body = "<p>raw</p>";
  return "HTTP/1.1 200 OK\r\n" + extra_headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A name server whose answers change: each look-up of a name takes its next
// answer, the last one repeating (a name with a time-to-live of 0). A name it
// does not know does not resolve.
class ChangingNameServer {
 public:
  explicit ChangingNameServer(std::map<std::string, std::vector<std::string>> answers) : answers_(std::move(answers)) {}
  shared::HttpHostResolver resolver() {
    return [this](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
      std::lock_guard lock(mutex_);
      const auto found = answers_.find(host);
      if (found == answers_.end()) return std::unexpected("Name or service not known");
      const std::size_t asked = asked_[host]++;
      return std::vector<std::string>{found->second[std::min(asked, found->second.size() - 1)]};
    };
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> answers_;
  std::map<std::string, std::size_t> asked_;
};

// What a page or image fetch reached: its text, or its error.
std::string outcome(const shared::Result<FetchedWebPage>& page) {
  return page ? page->body() : "error: " + page.error().message();
}

// What a shell command writes to its standard output.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

std::string encoded_page(const std::string& encoding, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: " + encoding +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class HttpWebPageFetcherTest : public ::testing::Test {
 protected:
  static HttpWebPageFetcher fetcher(WebPageFetchLimits limits = {.phase = 2s}) {
    return std::move(HttpWebPageFetcher::create(limits).value());
  }
  PageServer pages_;
};

TEST_F(HttpWebPageFetcherTest, FetchesTrimmedUrlWithTitleTextAndUserAgent) {
  const auto before = shared::Timestamp::now();
  auto page = fetcher().fetch("  " + pages_.url("/page") + "\n");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->url(), pages_.url("/page"));
  EXPECT_EQ(page->title(), "T");
  EXPECT_EQ(page->body(), "Hello\n");
  EXPECT_GE(page->fetched_at(), before);
  EXPECT_EQ(pages_.user_agent(), "quorvellin/0.1");

  auto redirected = fetcher().fetch(pages_.url("/redirect"));
  ASSERT_TRUE(redirected.has_value()) << redirected.error().message();
  EXPECT_EQ(redirected->url(), pages_.url("/redirect"));
  EXPECT_EQ(redirected->body(), "Hello\n");

  auto untitled = fetcher().fetch(pages_.url("/untitled"));
  ASSERT_TRUE(untitled.has_value());
  EXPECT_EQ(untitled->title(), pages_.url("/untitled"));

  auto latin1 = fetcher().fetch(pages_.url("/latin1"));
  ASSERT_TRUE(latin1.has_value()) << latin1.error().message();
  EXPECT_EQ(latin1->title(), "Caf\xEF\xBF\xBD");
  // The title element outside a head stands in the text as well.
  EXPECT_EQ(latin1->body(), "Caf\xEF\xBF\xBD\nna\xEF\xBF\xBDve\n");
}

TEST_F(HttpWebPageFetcherTest, ContentTypesThatAreReadAndRefused) {
  auto http = fetcher();
  for (const char* path : {"/charset", "/upper", "/xhtml"}) {
    auto page = http.fetch(pages_.url(path));
    EXPECT_TRUE(page.has_value()) << path << ": " << page.error().message();
  }
  // No header, or one that is not plain ASCII, is not judged.
  for (const std::string& headers : {std::string(), std::string("Content-Type: text/plain; x=caf\xC3\xA9\r\n")}) {
    const RawResponder raw(raw_page(headers));
    auto page = http.fetch(raw.url());
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(page->body(), "raw\n");
  }
  for (const auto& [path, shown] :
       {std::pair{"/plain", "text/plain"}, std::pair{"/json", "application/json"}, std::pair{"/empty-type", ""}}) {
    auto refused = http.fetch(pages_.url(path));
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_TRUE(refused.error().is_infrastructure());
    EXPECT_EQ(refused.error().message(), "unsupported content type for '" + pages_.url(path) + "': " + shown);
  }
}

TEST_F(HttpWebPageFetcherTest, FailuresNameTheUrlAndTheirCause) {
  // Only the two silent servers meet the short limit: a loaded machine may
  // take longer than it to answer the others.
  // No name is looked up outside the test: its name server knows none.
  ChangingNameServer no_names({});
  auto http = fetcher({.phase = 20s, .max_body_bytes = 1 << 20, .resolve_host = no_names.resolver()});
  auto quick = fetcher({.phase = 300ms, .max_body_bytes = 1 << 20});
  struct Failure {
    std::string url;
    std::string prefix;
    std::string detail;
    // The code the page is answered with: every failure is a network one of
    // its cause, which the screen words in the user's language.
    std::string code;
  };
  const auto fetch_failed = [](const std::string& url) { return "failed to fetch web page '" + url + "': "; };
  const auto too_large = [](const std::string& url) {
    return "web page body over the size limit '" + url + "': page larger than 1 MiB";
  };
  const std::string closed = "http://127.0.0.1:1/";
  for (const auto& f : {
           Failure{pages_.url("/missing"), fetch_failed(pages_.url("/missing")), "404", "network.web_page_status"},
           Failure{pages_.url("/broken"), fetch_failed(pages_.url("/broken")), "500", "network.web_page_status"},
           Failure{pages_.url("/loop"), fetch_failed(pages_.url("/loop")), "redirect",
                   "network.web_page_redirect_refused"},
           Failure{pages_.url("/silent"), fetch_failed(pages_.url("/silent")), "Timeout", "network.web_page_timeout"},
           Failure{pages_.url("/stalled-body"),
                   "timed out receiving web page body '" + pages_.url("/stalled-body") + "': ", "Timeout",
                   "network.web_page_timeout"},
           Failure{pages_.url("/declared-large"), too_large(pages_.url("/declared-large")), "",
                   "network.web_page_too_large"},
           Failure{pages_.url("/endless"), too_large(pages_.url("/endless")), "", "network.web_page_too_large"},
           Failure{"file:///etc/hostname", fetch_failed("file:///etc/hostname"), "", "network.web_page_failed"},
           Failure{"ftp://127.0.0.1/x", fetch_failed("ftp://127.0.0.1/x"), "", "network.web_page_failed"},
           Failure{closed, fetch_failed(closed), "", "network.web_page_unreachable"},
           Failure{"http://no-such-host.invalid/redirect", fetch_failed("http://no-such-host.invalid/redirect"),
                   "Couldn't resolve host name", "network.web_page_unreachable"},
           Failure{pages_.url("/only-markup"),
                   "fetched page '" + pages_.url("/only-markup") + "' did not contain readable text", "",
                   "network.web_page_no_text"},
           Failure{pages_.url("/plain"), "unsupported content type for '" + pages_.url("/plain") + "': ", "text/plain",
                   "network.web_page_unsupported_type"},
       }) {
    auto failed = (f.detail == "Timeout" ? quick : http).fetch(f.url);
    ASSERT_FALSE(failed.has_value()) << f.url;
    EXPECT_TRUE(failed.error().is_infrastructure()) << f.url;
    EXPECT_TRUE(failed.error().message().starts_with(f.prefix)) << failed.error().message();
    EXPECT_NE(failed.error().message().find(f.detail), std::string::npos) << failed.error().message();
    EXPECT_EQ(shared::sanitize_domain_error(failed.error()), f.code) << failed.error().message();
  }
  // A body cut off part-way.
  const RawResponder cut("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n<p>partial");
  auto broken = http.fetch(cut.url());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("failed to receive web page body '" + cut.url() + "': "))
      << broken.error().message();
  EXPECT_EQ(shared::sanitize_domain_error(broken.error()), "network.web_page_failed");
  auto blank = http.fetch(" \t ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(blank.error().is_validation());
  EXPECT_EQ(blank.error().message(), "url snapshot url must not be empty");
}

// Through a proxy every connection goes to the proxy, so the address judged
// must be the redirect's target: a public page that redirects to loopback is
// refused before the proxy is asked for it, and public redirects still work.
TEST_F(HttpWebPageFetcherTest, ThroughAProxyRedirectsAreJudgedByTheirTarget) {
  test::LoopbackForwardingProxy proxy(pages_.port());
  const test::ScopedProxyEnvironment environment(proxy.url());
  auto http = fetcher();

  auto followed = http.fetch("http://198.51.100.7/to-public");
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(followed->body(), "Hello\n");
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{"http://198.51.100.7/to-public", "http://198.51.100.8/page"}));

  auto refused = http.fetch("http://198.51.100.7/to-internal");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "failed to fetch web page 'http://198.51.100.7/to-internal': a redirect reached the loopback address "
            "127.0.0.1, which the requested address did not");
  EXPECT_EQ(proxy.targets().back(), "http://198.51.100.7/to-internal");
}

// A web image the preview shows is fetched under the page's rules: http and
// https only, redirects judged by their target, the body capped, no referrer.
TEST_F(HttpWebPageFetcherTest, WebImagesAreFetchedUnderThePagesRules) {
  auto image = fetch_web_image(pages_.url("/image.png"));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(*image, std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  EXPECT_EQ(pages_.referrer(), "");

  for (const char* address : {"javascript:alert(1)", "file:///etc/hostname", "data:image/png;base64,AAAA", ""}) {
    auto refused = fetch_web_image(address);
    ASSERT_FALSE(refused.has_value()) << address;
    EXPECT_EQ(refused.error().message(), "a web image address must be an http or https address");
  }
  auto missing = fetch_web_image(pages_.url("/missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to fetch web image '" + pages_.url("/missing") + "': HTTP status 404");
  auto endless = fetch_web_image(pages_.url("/endless"), {.phase = 20s, .max_bytes = 1 << 20});
  ASSERT_FALSE(endless.has_value());
  EXPECT_NE(endless.error().message().find("exceeds 1048576 bytes"), std::string::npos) << endless.error().message();

  test::LoopbackForwardingProxy proxy(pages_.port());
  const test::ScopedProxyEnvironment environment(proxy.url());
  auto internal = fetch_web_image("http://198.51.100.7/to-internal");
  ASSERT_FALSE(internal.has_value());
  EXPECT_NE(internal.error().message().find("a redirect reached the loopback address"), std::string::npos)
      << internal.error().message();
}

// Through a proxy the proxy, not this machine, looks names up. A redirect hop
// goes to the address judged here (in the URL for http, as the tunnel's
// target for https), so a name whose answer changes between the two look-ups
// cannot reach loopback; the typed name is left to the proxy, and a redirect
// to a name that does not resolve here is refused.
TEST_F(HttpWebPageFetcherTest, ThroughAProxyEveryRedirectGoesToTheAddressJudgedHere) {
  test::LoopbackHttpServer internal;
  internal.server().Get("/secret", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<p>INTERNAL SECRET</p>", "text/html");
  });
  internal.server().Get("/image.png", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("INTERNAL SECRET", "image/png");
  });
  internal.start();
  const std::string port = std::to_string(internal.port());
  test::LoopbackForwardingProxy proxy(pages_.port());
  // The proxy's own look-up: the changing name now answers loopback.
  for (const char* name : {"rebind.test", "rebind.test."}) proxy.route(name, internal.port());
  proxy.route("only-proxy.test", pages_.port());
  proxy.route("203.0.113.7", pages_.port());
  const test::ScopedProxyEnvironment environment(proxy.url());

  struct Case {
    std::string name;
    std::string url;
    std::string reached;  // the body, or the start of "error: " and the message
    std::string last_target;
    std::string last_host = "";
  };
  const std::string go = "http://198.51.100.7/go?to=";
  const std::vector<Case> cases = {
      {"http redirect to a changing name", go + "http://rebind.test:" + port + "/secret", "public page\n",
       "http://203.0.113.7:" + port + "/secret", "rebind.test:" + port},
      {"the same name with a trailing dot", go + "http://rebind.test.:" + port + "/secret", "public page\n",
       "http://203.0.113.7:" + port + "/secret", "rebind.test.:" + port},
      {"https redirect: the tunnel goes to the address", go + "https://rebind.test:" + port + "/secret",
       "error: ", "203.0.113.7:" + port},
      {"a typed name only the proxy knows", "http://only-proxy.test/page", "Hello\n", "http://only-proxy.test/page",
       "only-proxy.test"},
      {"a redirect to a name only the proxy knows", go + "http://only-proxy.test/page",
       "error: failed to fetch web page '" + go +
           "http://only-proxy.test/page': a redirect to 'only-proxy.test' was refused: the name does not resolve on "
           "this machine, so where it leads cannot be checked",
       go + "http://only-proxy.test/page"},
      {"a typed name only the proxy knows cannot lead to loopback",
       "http://only-proxy.test/go?to=http://127.0.0.1:" + port + "/secret",
       "error: failed to fetch web page 'http://only-proxy.test/go?to=http://127.0.0.1:" + port +
           "/secret': a redirect reached the loopback address 127.0.0.1, which the requested address did not",
       "http://only-proxy.test/go?to=http://127.0.0.1:" + port + "/secret"},
      {"an IPv6 literal", "http://[2001:db8::7]/page", "Hello\n", "http://[2001:db8::7]/page", "[2001:db8::7]"},
  };
  for (const auto& c : cases) {
    ChangingNameServer names(
        {{"rebind.test", {"203.0.113.7", "127.0.0.1"}}, {"rebind.test.", {"203.0.113.7", "127.0.0.1"}}});
    auto http = fetcher({.phase = 2s, .resolve_host = names.resolver()});
    const std::string reached = outcome(http.fetch(c.url));
    if (c.reached == "error: ") {
      EXPECT_TRUE(reached.starts_with("error: ")) << c.name << ": " << reached;
    } else {
      EXPECT_EQ(reached, c.reached) << c.name;
    }
    ASSERT_FALSE(proxy.targets().empty()) << c.name;
    EXPECT_EQ(proxy.targets().back(), c.last_target) << c.name;
    if (!c.last_host.empty()) EXPECT_EQ(proxy.hosts().back(), c.last_host) << c.name;
  }

  // A clicked web image follows the same route.
  ChangingNameServer names({{"rebind.test", {"203.0.113.7", "127.0.0.1"}}});
  auto image = fetch_web_image(go + "http://rebind.test:" + port + "/image.png",
                               {.phase = 2s, .resolve_host = names.resolver()});
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(*image, std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  EXPECT_EQ(proxy.targets().back(), "http://203.0.113.7:" + port + "/image.png");
}

// Without a proxy a name is pinned to the address judged, and a numeric host,
// an IPv6 literal included, is connected to as it stands.
TEST_F(HttpWebPageFetcherTest, DirectlyANameIsPinnedAndAnIpv6LiteralIsFetched) {
  test::LoopbackHttpServer v6;
  v6.server().Get("/page", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<p>over IPv6</p>", "text/html");
  });
  v6.server().Get("/go", [](const httplib::Request& request, httplib::Response& response) {
    response.set_redirect(request.get_param_value("to"), 302);
  });
  v6.start("::1");
  const std::string pages_port = std::to_string(pages_.port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {v6.url("/page"), "over IPv6\n"},
      {v6.url("/go?to=http://[::1]:" + std::to_string(v6.port()) + "/page"), "over IPv6\n"},
      // The first answer is the one connected to, though the name's next answer differs.
      {v6.url("/go?to=http://rebind.test:" + pages_port + "/page"), "Hello\n"},
      {"http://rebind.test.:" + pages_port + "/page", "Hello\n"},
  };
  for (const auto& [url, reached] : cases) {
    ChangingNameServer names({{"rebind.test", {"127.0.0.1", "192.0.2.1"}}, {"rebind.test.", {"127.0.0.1"}}});
    auto http = fetcher({.phase = 2s, .resolve_host = names.resolver()});
    EXPECT_EQ(outcome(http.fetch(url)), reached) << url;
  }
}

// A body sent compressed although the fetcher asks for none was shown and
// saved as compressed bytes. It is read decoded, with the size cap counted on
// the decoded bytes (a small body that decodes to far more is refused); an
// encoding that cannot be decoded, and bytes that are no text, are refused.
TEST_F(HttpWebPageFetcherTest, ACompressedBodyIsReadDecodedWithinTheCap) {
  const std::string gzip_page = command_output("printf '<title>Zipped</title><p>compressed page</p>' | gzip -c");
  const std::string bomb = command_output("head -c 4194304 /dev/zero | tr '\\0' x | gzip -9 -c");
  ASSERT_FALSE(gzip_page.empty());
  ASSERT_LT(bomb.size(), 64u * 1024u);
  struct Case {
    std::string response;
    std::string reached;
  };
  for (const auto& c : {
           Case{encoded_page("gzip", gzip_page), "Zipped\ncompressed page\n"},
           Case{encoded_page("x-gzip", gzip_page), "Zipped\ncompressed page\n"},
           Case{encoded_page("gzip", bomb), "error: web page body over the size limit"},
           Case{encoded_page("gzip", "<p>not gzip at all</p>"), "error: failed to receive web page body"},
           Case{encoded_page("compress", "\x1f\x9d\x90<p>"), "error: failed to receive web page body"},
           Case{raw_page("").replace(raw_page("").find("<p>raw"), 3, std::string("\0\0\0", 3)),
                "error: fetched page '"},
       }) {
    RawResponder server(c.response);
    auto page = fetcher({.phase = 2s, .max_body_bytes = 1 << 20}).fetch(server.url());
    const std::string reached = outcome(page);
    EXPECT_TRUE(reached.starts_with(c.reached)) << reached;
    EXPECT_EQ(reached.find('\0'), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::capture
