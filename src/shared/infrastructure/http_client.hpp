#pragma once

// The program's one HTTP client, a thin layer over libcurl. Every outside call
// (language-model APIs, transcription uploads, web page capture, model downloads,
// the update feed) goes through it so that the rules below hold everywhere:
//
// - Every request names its connect and total time-outs; there is no unlimited
//   default. Zero or negative values are refused before anything is sent.
// - Only http:// and https:// are spoken, for the first request and for every
//   redirect. A redirect from an https address may only lead to https again, so
//   a followed redirect can never downgrade a TLS transfer to clear text.
// - Redirects are chosen per request: followed (model downloads, whose content is
//   checked afterwards) or not followed (API calls, where a 3xx is an answer the
//   caller should see rather than a reason to resend credentials elsewhere).
// - Every hop (the first request and each followed redirect) reports the
//   address its connection uses. A caller may also judge where each hop goes:
//   the client then follows redirects itself, resolves each hop's host, asks
//   the caller about every address it resolves to, and connects only to one
//   that passed (pinned, so a second look-up cannot change it). Through a proxy
//   the target is judged the same way before the request goes to the proxy,
//   and the proxy is sent to the judged address, never given the name to look
//   up again (a page fetch keeps redirects off the local network this way).
// - A request may give its headers and its body a time-out each (two phases,
//   each on its own clock) in place of one limit for the whole.
// - Bodies are either buffered (`send`) or streamed to a callback (`stream`)
//   that can abort the transfer at any chunk.
// - Failures come back as an `HttpError` whose kind lets callers decide whether
//   to retry: `Timeout` and `Connect` are usually worth another attempt,
//   `Aborted` means one of the caller's own callbacks stopped the transfer, and
//   `Other` covers everything else (TLS, protocol, refused scheme, bad address).
//   `request_sent` says whether the request may have reached the server.
//   An HTTP status of 4xx or 5xx is not an error here: it arrives as a response.
//
// Threading: an `HttpClient` owns one libcurl handle and keeps its connections
// alive between requests. It serves one request at a time; use one client per
// thread (building one is cheap). Different clients may run concurrently.
//
// Example, a JSON API call without redirects:
//
//   auto client = HttpClient::create();
//   if (!client) return ...;
//   HttpRequest request{.method = HttpMethod::Post, .url = base + "/v1/messages",
//                       .timeouts = {.connect = 10s, .total = 120s},
//                       .redirects = RedirectPolicy::DoNotFollow,
//                       .headers = {{"content-type", "application/json"}},
//                       .body = body_text};
//   auto response = client->send(request);
//   if (!response) { if (response.error().kind == HttpErrorKind::Timeout) ...retry... }
//   else if (response->status == 200) parse(response->body);

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::shared {

enum class HttpMethod { Get, Head, Post, Put, Patch, Delete };

enum class RedirectPolicy {
  // Redirects are followed (at most `HttpRequest::max_redirects` of them); the
  // response is the one at the end of the chain.
  Follow,
  // The first response is returned, a 3xx included.
  DoNotFollow,
};

struct HttpTimeouts {
  // Time allowed to resolve the name and establish the connection (TLS included).
  std::chrono::milliseconds connect;
  // Time allowed for the whole request, from the start to the last body byte.
  std::chrono::milliseconds total;
  // When set, the request runs in two phases, each on its own clock: `total`
  // bounds it up to the end of the final response's headers, and this bounds
  // the body read after them (a page fetch allows its limit once for each).
  std::optional<std::chrono::milliseconds> body = std::nullopt;
  // When set, a transfer that moves less than stall_bytes (sent and received
  // together) for this long ends as a time-out, however long its total limit:
  // a long upload or download that stops moving is given up long before it
  // runs out of time, one that moves slowly is not. Once the whole body is
  // sent, the wait for the answer's headers (the server at work) is no stall.
  std::optional<std::chrono::seconds> stall = std::nullopt;
  // What counts as progress within a stall limit: a peer that trickles a few
  // bytes at a time can be held to be as stuck as one that sends nothing.
  std::uint64_t stall_bytes = 1;
};

// One address a hop's host resolved to: the first request is hop 0, each
// followed redirect the next. The address is numeric ("127.0.0.1", "::1"); a
// host given as a number resolves to itself. Through a proxy the host name of
// hop 0 (the address asked for) is not looked up here, as only the proxy may
// know it: that hop is reported once with an empty address.
struct HttpHopTarget {
  std::size_t index = 0;
  std::string address;
  int port = 0;
};

// Judges an address a hop may connect to, before anything is sent: none lets
// it be used, a text refuses it. A hop none of whose addresses passes ends the
// transfer (kind Aborted, the first refusal as message).
using HttpHopCheck = std::function<std::optional<std::string>(const HttpHopTarget&)>;

// The numeric addresses of a host name, or why it has none.
using HttpHostResolver = std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)>;

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// One part of a multipart/form-data body. Its content is either held in memory
// or streamed from a file while the request is sent (large audio uploads).
struct MultipartPart {
  std::string name;
  std::variant<std::string, std::filesystem::path> content;
  // The filename parameter of the part; a file part without one uses the file's name.
  std::optional<std::string> file_name{};
  std::optional<std::string> content_type{};
};

struct MultipartBody {
  std::vector<MultipartPart> parts{};
};

// No body, raw bytes (name their type with a content-type header), or a
// multipart/form-data body whose boundary and content type the client sets.
using HttpRequestBody = std::variant<std::monostate, std::string, MultipartBody>;

inline constexpr std::uint64_t kDefaultMaxResponseBodyBytes = std::uint64_t{32} << 20;

// The message of a body past its cap: "the response body exceeds 33554432 bytes".
std::string response_body_too_large_message(std::uint64_t limit);

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  HttpTimeouts timeouts;
  RedirectPolicy redirects = RedirectPolicy::DoNotFollow;
  std::vector<HttpHeader> headers{};
  HttpRequestBody body{};
  long max_redirects = 10;
  // Largest chunk handed to a body callback; 0 keeps libcurl's default (16 KiB).
  // libcurl accepts values up to 10 MiB.
  std::size_t receive_buffer_bytes = 0;
  // A body (declared or received) longer than this ends the transfer with an
  // error of kind Other; none only for callers that bound it themselves (a
  // model download checked against its known size).
  std::optional<std::uint64_t> max_body_bytes = kDefaultMaxResponseBodyBytes;
  // Asked for the addresses of every hop; none accepts every hop and leaves
  // redirects and name look-ups to libcurl. With a check the connection goes
  // to the address judged, through a proxy too: for http the address stands
  // in the request's URL and the name in its Host header, for https the
  // proxy is asked to connect to the address. A redirect through a proxy to
  // a name that does not resolve here is refused, as it cannot be judged.
  HttpHopCheck check_hop{};
  // Whether a body the server compressed anyway (Content-Encoding gzip,
  // deflate, br or zstd, though only "identity" is asked for) reaches the
  // callbacks decoded, its cap counted on the decoded bytes; an encoding that
  // cannot be decoded fails the transfer. Off, the bytes arrive as sent.
  bool decode_content = false;
  // Looks up the host names of judged hops; none asks the system's resolver.
  // Tests answer from a table of their own, which may change between calls as
  // a name server's answers do.
  HttpHostResolver resolve_host{};
  // Certificate authorities to trust in place of the system's store (a test's
  // own authority); peers and host names are verified either way.
  std::optional<std::filesystem::path> ca_file{};
};

// The status line and headers of the response that carries the body (after
// any followed redirects, without interim 1xx responses).
struct HttpResponseHead {
  int status = 0;
  // In the order received; names as the server spelled them.
  std::vector<HttpHeader> headers;
  // The declared body length (Content-Length), absent when none was declared.
  std::optional<std::uint64_t> content_length;
  // The address that answered, after redirects.
  std::string effective_url;
  // The connected address of every hop, in order (the last one answered);
  // through a proxy, the proxy's.
  std::vector<std::string> connected_addresses;

  bool is_success() const noexcept { return status >= 200 && status <= 299; }
  // The value of the first header with this name, compared case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse : HttpResponseHead {
  std::string body;
};

enum class HttpErrorKind {
  // The connect or the total time-out was reached (or one of the two phases).
  Timeout,
  // The name could not be resolved or the connection could not be established.
  Connect,
  // A head or body callback returned false.
  Aborted,
  // Anything else: TLS failure, refused scheme, malformed address or response,
  // too many redirects, a send or receive failure, an unreadable upload file.
  Other,
};

struct HttpError {
  HttpErrorKind kind;
  // libcurl's description with its detail, e.g. "Timeout was reached: Operation
  // timed out after 1000 milliseconds with 0 bytes received".
  std::string message;
  // Whether the request was handed to an established connection before the
  // failure, so the server may have received it and be at work on it: a call
  // that must not run twice is sent again only when this is false.
  bool request_sent = false;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// Called once for the final response, as soon as its headers are in and before
// its first body chunk. Returning false aborts the transfer.
using HttpHeadHandler = std::function<bool(const HttpResponseHead&)>;
// Called for every chunk of the body in order. Returning false aborts the transfer.
using HttpBodyHandler = std::function<bool(std::string_view chunk)>;

class HttpClient {
 public:
  // Fails (kind Other) only when libcurl cannot make a handle.
  static HttpResult<HttpClient> create();

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends the request and buffers the whole body.
  HttpResult<HttpResponse> send(const HttpRequest& request);

  // Sends the request and hands the body to on_body chunk by chunk. on_head is
  // called first, so a caller can refuse a status before any byte is taken.
  // On success the head of the response is returned again.
  HttpResult<HttpResponseHead> stream(const HttpRequest& request, const HttpHeadHandler& on_head,
                                      const HttpBodyHandler& on_body);

 private:
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace qv::shared
