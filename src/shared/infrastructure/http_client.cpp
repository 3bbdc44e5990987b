#include "shared/infrastructure/http_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>

#include "shared/domain/ascii_case.hpp"
#include "shared/domain/result.hpp"
#include "shared/infrastructure/curl_library.hpp"

namespace qv::shared {
namespace {

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

HttpError error(HttpErrorKind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

HttpResult<void> ensure_global_init() {
  // libcurl's global set-up is not thread-safe and must run before the first
  // handle; doing it once here keeps every caller free of that rule.
  static std::once_flag once;
  static CURLcode status = CURLE_OK;
  if (const auto& library = curl(); !library.failure.empty())
    return std::unexpected(error(HttpErrorKind::Other, library.failure));
  std::call_once(once, [] { status = curl().global_init(CURL_GLOBAL_DEFAULT); });
  if (status != CURLE_OK) {
    return std::unexpected(
        error(HttpErrorKind::Other, fmt::format("failed to set up libcurl: {}", curl().easy_strerror(status))));
  }
  return {};
}

HttpErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    default:
      return HttpErrorKind::Other;
  }
}

const char* method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Head:
      return "HEAD";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Patch:
      return "PATCH";
    case HttpMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl().mime_free(mime); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl().url_cleanup(url); }
};

// What the callbacks of one transfer share.
struct Transfer {
  CURL* easy = nullptr;
  const HttpHeadHandler* on_head = nullptr;
  const HttpBodyHandler* on_body = nullptr;
  std::vector<HttpHeader> pending_headers;
  HttpResponseHead head;
  bool head_delivered = false;
  bool aborted = false;
  bool too_large = false;
  std::string abort_reason;
  std::optional<std::uint64_t> max_body;
  std::uint64_t received = 0;
  // The addresses connected to so far, one per hop.
  std::vector<std::string> connected_addresses;
  // The two phases of a request whose time-outs name a body limit.
  bool follows_redirects = false;
  // Redirects are followed by the client, hop by hop, rather than by libcurl:
  // a redirect response ends its transfer with its status and location kept.
  bool follows_itself = false;
  bool redirect_pending = false;
  int redirect_status = 0;
  std::string redirect_location;
  std::optional<std::chrono::milliseconds> body_limit;
  // The hop's own address when the request went out under the judged one.
  std::optional<std::string> shown_url;
  std::chrono::milliseconds head_limit{0};
  std::chrono::steady_clock::time_point head_deadline{};
  std::optional<std::chrono::steady_clock::time_point> body_deadline;
  bool timed_out = false;
  // A transfer that moves fewer than stall_bytes (sent and received together)
  // within the stall limit has stalled; the mark is where it last moved.
  std::optional<std::chrono::seconds> stall;
  std::uint64_t stall_bytes = 1;
  std::uint64_t stall_mark_bytes = 0;
  std::chrono::steady_clock::time_point stall_mark{};

  void start_stall_clock() {
    stall_mark_bytes = 0;
    stall_mark = std::chrono::steady_clock::now();
  }

  // Whether the transfer has stalled; marks it. Once the whole body is sent,
  // the wait for the answer's headers is the server at work, not a stall.
  bool stalled(curl_off_t received_now, curl_off_t upload_total, curl_off_t sent_now) {
    if (!stall || timed_out) return timed_out;
    const auto now = std::chrono::steady_clock::now();
    const auto moved = static_cast<std::uint64_t>(received_now) + static_cast<std::uint64_t>(sent_now);
    const bool answer_pending = !head_delivered && upload_total > 0 && sent_now >= upload_total;
    if (answer_pending || moved >= stall_mark_bytes + stall_bytes) {
      stall_mark_bytes = moved;
      stall_mark = now;
      return false;
    }
    if (now - stall_mark < *stall) return false;
    timed_out = true;
    abort_reason = fmt::format("Timeout was reached: the transfer made no progress for {} seconds", stall->count());
    return true;
  }

  // Whether the phase that runs now has used up its time; marks the transfer.
  bool phase_expired() {
    if (!body_limit || timed_out) return timed_out;
    const auto now = std::chrono::steady_clock::now();
    if (!body_deadline && now >= head_deadline) {
      timed_out = true;
      abort_reason = fmt::format("Timeout was reached: the response headers did not arrive within {} milliseconds",
                                 head_limit.count());
    } else if (body_deadline && now >= *body_deadline) {
      timed_out = true;
      abort_reason = fmt::format("Timeout was reached: the response body did not arrive within {} milliseconds",
                                 body_limit->count());
    }
    return timed_out;
  }

  // The end of a header block. Unless the block is an interim response or a
  // redirect the transfer goes on to follow, it is the final response's: its
  // head goes to the caller now, before any body byte, and the body phase starts.
  void end_of_header_block() {
    if (head_delivered) return;
    long status = 0;
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return;
    const bool has_location = std::any_of(pending_headers.begin(), pending_headers.end(),
                                          [](const HttpHeader& h) { return equals_ignoring_case(h.name, "location"); });
    if (follows_redirects && status >= 300 && status <= 399 && has_location) {
      if (follows_itself) {
        redirect_pending = true;
        redirect_status = static_cast<int>(status);
        for (const auto& h : pending_headers) {
          if (equals_ignoring_case(h.name, "location")) redirect_location = h.value;
        }
      }
      return;
    }
    if (body_limit) body_deadline = std::chrono::steady_clock::now() + *body_limit;
    deliver_head();
  }

  void start_next_hop() {
    pending_headers.clear();
    redirect_pending = false;
    redirect_status = 0;
    redirect_location.clear();
    received = 0;
  }

  void refuse_size() {
    too_large = true;
    abort(response_body_too_large_message(*max_body));
  }

  void abort(std::string reason) {
    aborted = true;
    abort_reason = std::move(reason);
  }

  // Fills the head from what libcurl knows about the final response and hands
  // it to the caller once.
  void deliver_head() {
    if (head_delivered) return;
    head_delivered = true;
    long status = 0;
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<int>(status);
    curl_off_t length = -1;
    if (curl().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      head.content_length = static_cast<std::uint64_t>(length);
    }
    const char* url = nullptr;
    if (curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) head.effective_url = url;
    if (shown_url) head.effective_url = *shown_url;
    head.connected_addresses = connected_addresses;
    head.headers = std::move(pending_headers);
    pending_headers.clear();
    if (max_body && head.content_length && *head.content_length > *max_body) {
      refuse_size();
      return;
    }
    if (on_head == nullptr || !*on_head) return;
    try {
      if (!(*on_head)(head)) abort("the response head was refused by the caller");
    } catch (const std::exception& e) {
      abort(fmt::format("the response head handler failed: {}", e.what()));
    } catch (...) {
      abort("the response head handler failed");
    }
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (trim(line).empty()) {
    transfer.end_of_header_block();
    return transfer.aborted ? 0 : bytes;
  }
  if (starts_with_ignoring_case(line, "HTTP/")) {
    // A new status line: an interim or redirect response's headers are not
    // the final response's.
    transfer.pending_headers.clear();
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    const auto folded = trim(line);
    // An obsolete folded continuation line belongs to the previous header.
    if (!folded.empty() && !transfer.pending_headers.empty() && (line.front() == ' ' || line.front() == '\t')) {
      auto& value = transfer.pending_headers.back().value;
      value += ' ';
      value += folded;
    }
    return bytes;
  }
  transfer.pending_headers.push_back(
      HttpHeader{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return bytes;
}

size_t on_body_chunk(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // A redirect's body is not wanted: ending its transfer here closes the hop.
  if (transfer.redirect_pending) return 0;
  transfer.deliver_head();
  if (transfer.aborted || transfer.phase_expired()) return 0;
  transfer.received += bytes;
  if (transfer.max_body && transfer.received > *transfer.max_body) {
    transfer.refuse_size();
    return 0;
  }
  if (transfer.on_body == nullptr || !*transfer.on_body) return bytes;
  try {
    if (!(*transfer.on_body)(std::string_view(data, bytes))) {
      transfer.abort("the response body was refused by the caller");
      return 0;
    }
  } catch (const std::exception& e) {
    transfer.abort(fmt::format("the response body handler failed: {}", e.what()));
    return 0;
  } catch (...) {
    transfer.abort("the response body handler failed");
    return 0;
  }
  return bytes;
}

// Runs once a connection is ready and before the request goes out on it, for
// the first request and for every redirect.
int on_connection_ready(void* user, char* primary_ip, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.connected_addresses.push_back(primary_ip != nullptr ? primary_ip : "");
  return CURL_PREREQFUNC_OK;
}

// The absolute address a Location header leads to from the address that answered it.
HttpResult<std::string> redirect_target(const std::string& from, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl().url());
  if (!url) return std::unexpected(error(HttpErrorKind::Other, "failed to parse a redirect address"));
  char* text = nullptr;
  if (curl().url_set(url.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl().url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK ||
      curl().url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    return std::unexpected(
        error(HttpErrorKind::Other, fmt::format("the redirect address '{}' is malformed", location)));
  }
  std::string absolute(text);
  curl().free(text);
  return absolute;
}

// The proxy libcurl would take for a judged hop, read from the environment
// as libcurl reads it ("http_proxy" in lower case only for http;
// "https_proxy" or "HTTPS_PROXY" for https; then "all_proxy" or "ALL_PROXY"),
// none when "no_proxy" names the host. The client sets the choice itself, so
// that it knows whether the proxy or this machine looks the host up.
std::optional<std::string> proxy_for(bool secure, std::string_view host) {
  const auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || trim(value).empty()) return std::nullopt;
    return std::string(trim(value));
  };
  std::optional<std::string> proxy = secure ? variable("https_proxy") : variable("http_proxy");
  if (!proxy && secure) proxy = variable("HTTPS_PROXY");
  if (!proxy) proxy = variable("all_proxy");
  if (!proxy) proxy = variable("ALL_PROXY");
  if (!proxy) return std::nullopt;
  std::optional<std::string> exceptions = variable("no_proxy");
  if (!exceptions) exceptions = variable("NO_PROXY");
  if (!exceptions) return proxy;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string_view rest = *exceptions;
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of(", ");
    std::string_view entry = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (entry == "*") return std::nullopt;
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (equals_ignoring_case(host, entry)) return std::nullopt;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        equals_ignoring_case(host.substr(host.size() - entry.size()), entry)) {
      return std::nullopt;
    }
  }
  return proxy;
}

// The system's look-up of a host name: its distinct numeric addresses.
std::expected<std::vector<std::string>, std::string> system_addresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); status != 0) {
    return std::unexpected(std::string(::gai_strerror(status)));
  }
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = entry->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr);
    if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
        ::inet_ntop(entry->ai_family, raw, text, sizeof text) == nullptr) {
      continue;
    }
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
}

bool is_numeric_host(const std::string& host) {
  unsigned char bytes[16];
  const std::string unscoped = host.substr(0, host.find('%'));
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, unscoped.c_str(), bytes) == 1;
}

// Where one judged hop goes: its host as the URL writes it, its port, the
// proxy it is sent through, and the address that passed the check (none when
// the proxy looks the typed host up). A numeric host is its own address.
struct JudgedHop {
  std::string host;
  int port = 0;
  bool secure = false;
  bool numeric = false;
  std::optional<std::string> proxy;
  std::optional<std::string> address;
};

// Resolves the host of a hop's address, asks the check about every address it
// resolves to, and gives the first address the check lets through. A hop
// none passes is refused with the first refusal's text.
HttpResult<JudgedHop> judge_target(const std::string& address, std::size_t index, const HttpRequest& request) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl().url());
  if (!url || curl().url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::unexpected(error(HttpErrorKind::Other, fmt::format("URL using bad/illegal format: '{}'", address)));
  }
  const auto part = [&url](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl().url_get(url.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string value(text);
    curl().free(text);
    return value;
  };
  auto host = part(CURLUPART_HOST, CURLU_PUNYCODE);
  const auto port_text = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || host->empty() || !port_text) {
    return std::unexpected(error(HttpErrorKind::Other, fmt::format("the address '{}' names no host", address)));
  }
  JudgedHop hop;
  hop.host = *host;
  hop.port = std::atoi(port_text->c_str());
  hop.secure = starts_with_ignoring_case(address, "https://");
  std::string lookup = *host;
  if (lookup.size() >= 2 && lookup.front() == '[' && lookup.back() == ']') lookup = lookup.substr(1, lookup.size() - 2);
  // A zone id ("fe80::1%25eth0") is written percent-encoded in an address.
  if (const auto zone = lookup.find("%25"); zone != std::string::npos) lookup.replace(zone, 3, "%");
  hop.numeric = is_numeric_host(lookup);
  hop.proxy = proxy_for(hop.secure, *host);

  const auto ask = [&](const std::string& candidate) -> std::optional<std::string> {
    try {
      return request.check_hop(HttpHopTarget{index, candidate, hop.port});
    } catch (const std::exception& e) {
      return fmt::format("the address check failed: {}", e.what());
    }
  };
  std::vector<std::string> addresses;
  if (hop.numeric) {
    addresses.push_back(lookup);
  } else if (hop.proxy && index == 0) {
    // The address asked for is not judged, and a name only the proxy knows
    // must still be fetched: the proxy looks it up.
    if (auto refusal = ask(""); refusal) return std::unexpected(error(HttpErrorKind::Aborted, std::move(*refusal)));
    return hop;
  } else {
    auto found = request.resolve_host ? request.resolve_host(lookup) : system_addresses(lookup);
    if (!found && hop.proxy) {
      return std::unexpected(
          error(HttpErrorKind::Aborted,
                fmt::format("a redirect to '{}' was refused: the name does not resolve on this machine, so where it "
                            "leads cannot be checked",
                            lookup)));
    }
    if (!found) {
      return std::unexpected(
          error(HttpErrorKind::Connect, fmt::format("Couldn't resolve host name: '{}': {}", lookup, found.error())));
    }
    addresses = std::move(*found);
  }

  // A SOCKS proxy is not asked for a tunnel to an address of the client's
  // choosing, so an https redirect to a name could not be held to the address
  // judged here.
  const bool socks = hop.proxy && starts_with_ignoring_case(*hop.proxy, "socks");
  if (socks && hop.secure && !hop.numeric) {
    return std::unexpected(
        error(HttpErrorKind::Aborted,
              fmt::format("a redirect to '{}' was refused: through a SOCKS proxy an https redirect to a name cannot be "
                          "held to the address checked here",
                          lookup)));
  }
  std::optional<std::string> first_refusal;
  for (const auto& candidate : addresses) {
    auto refusal = ask(candidate);
    if (!refusal) {
      hop.address = candidate;
      return hop;
    }
    if (!first_refusal) first_refusal = std::move(refusal);
  }
  if (!first_refusal) first_refusal = fmt::format("the host '{}' resolved to no address", lookup);
  return std::unexpected(error(HttpErrorKind::Aborted, std::move(*first_refusal)));
}

// The hop's URL with the judged address in place of its host name, for a
// proxy that must not look the name up again.
HttpResult<std::string> url_at_address(const std::string& address_url, const std::string& address) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl().url());
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  char* text = nullptr;
  if (!url || curl().url_set(url.get(), CURLUPART_URL, address_url.c_str(), 0) != CURLUE_OK ||
      curl().url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl().url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    return std::unexpected(error(HttpErrorKind::Other, "failed to pin the judged address"));
  }
  std::string out(text);
  curl().free(text);
  return out;
}

int on_progress(void* user, curl_off_t, curl_off_t received_now, curl_off_t upload_total, curl_off_t sent_now) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->phase_expired() || transfer->stalled(received_now, upload_total, sent_now) ? 1 : 0;
}

// The address, method and body of one hop; a redirect may turn a POST into a GET.
struct HopTarget {
  std::string url;
  HttpMethod method = HttpMethod::Get;
  bool sends_body = false;
};

// What one hop's transfer came to: the abort the callbacks recorded, else
// libcurl's code with the detail its error buffer holds.
HttpResult<void> transfer_outcome(const Transfer& transfer, CURLcode code, const char* error_buffer) {
  if (transfer.too_large) return std::unexpected(error(HttpErrorKind::Other, transfer.abort_reason));
  if (transfer.timed_out) return std::unexpected(error(HttpErrorKind::Timeout, transfer.abort_reason));
  if (transfer.aborted) return std::unexpected(error(HttpErrorKind::Aborted, transfer.abort_reason));
  // The body of a redirect this client follows itself is not read.
  if (transfer.redirect_pending) return {};
  if (code != CURLE_OK) {
    std::string message = curl().easy_strerror(code);
    const std::string_view detail = trim(error_buffer);
    if (!detail.empty() && detail != message) message = fmt::format("{}: {}", message, detail);
    return std::unexpected(error(classify(code), std::move(message)));
  }
  return {};
}

// Where a hop's bytes go: the URL put on the wire, and how the connection is
// held to the judged address.
struct WireTarget {
  std::string url;
  std::optional<std::string> pin;          // CURLOPT_RESOLVE's "host:port:address"
  std::optional<std::string> connect_to;   // CURLOPT_CONNECT_TO's "host:port:address:port"
  std::optional<std::string> host_header;  // the Host a URL at the address must still name
};

// A judged hop connects to the judged address and nowhere else. Directly, the
// name is pinned to it; through a proxy, an http request names the address in
// its URL and the host in its Host header, and an https tunnel is asked of the
// proxy for the address. A numeric host needs neither.
HttpResult<WireTarget> wire_target(const HttpRequest& request, const HopTarget& hop,
                                   const std::optional<JudgedHop>& judged, Transfer& transfer) {
  WireTarget wire;
  wire.url = hop.url;
  transfer.shown_url.reset();
  if (!judged || !judged->address || judged->numeric) return wire;
  const bool v6 = judged->address->find(':') != std::string::npos;
  const std::string address = v6 ? "[" + *judged->address + "]" : *judged->address;
  if (!judged->proxy) {
    wire.pin = fmt::format("{}:{}:{}", judged->host, judged->port, address);
  } else if (judged->secure) {
    wire.connect_to = fmt::format("{}:{}:{}:{}", judged->host, judged->port, address, judged->port);
  } else {
    auto at_address = url_at_address(hop.url, *judged->address);
    if (!at_address) return std::unexpected(std::move(at_address).error());
    wire.url = std::move(*at_address);
    transfer.shown_url = hop.url;
    const bool names_host = std::any_of(request.headers.begin(), request.headers.end(),
                                        [](const HttpHeader& h) { return equals_ignoring_case(h.name, "host"); });
    if (!names_host) {
      wire.host_header = judged->port == 80 ? judged->host : fmt::format("{}:{}", judged->host, judged->port);
    }
  }
  return wire;
}

// The options of one transfer: where it goes, its limits, its callbacks'
// progress hooks, its proxy and how redirects are followed.
void set_transfer_options(CURL* easy, char* error_buffer, const HttpRequest& request,
                          const std::optional<JudgedHop>& judged, std::chrono::milliseconds remaining,
                          Transfer& transfer, const WireTarget& wire) {
  curl().easy_setopt(easy, CURLOPT_URL, wire.url.c_str());
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  // Worker threads must never see signals from name resolution time-outs.
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
  curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  transfer.start_stall_clock();
  if (transfer.body_limit || transfer.stall) {
    curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl().easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  }
  curl().easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_connection_ready);
  curl().easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
  curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl decodes what it can once any encoding is named; naming only
  // "identity" asks the server for no compression all the same.
  if (request.decode_content) curl().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "identity");
  if (request.ca_file) curl().easy_setopt(easy, CURLOPT_CAINFO, request.ca_file->c_str());
  if (request.receive_buffer_bytes > 0) {
    curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer_bytes));
  }
  if (judged) {
    // The proxy chosen when the hop was judged, and no other.
    curl().easy_setopt(easy, CURLOPT_PROXY, judged->proxy ? judged->proxy->c_str() : "");
    if (judged->proxy) curl().easy_setopt(easy, CURLOPT_NOPROXY, "");
  }
  if (transfer.follows_redirects && !transfer.follows_itself) {
    curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(easy, CURLOPT_MAXREDIRS, request.max_redirects);
    const bool secure_origin = starts_with_ignoring_case(request.url, "https://");
    curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure_origin ? "https" : "http,https");
  } else {
    curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
}

// The lists that hold a connection to the judged address; the handle points at
// them until the transfer ends.
struct PinnedConnection {
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
};

HttpResult<PinnedConnection> pin_connection(CURL* easy, const WireTarget& wire) {
  PinnedConnection pinned;
  if (!wire.pin && !wire.connect_to && !wire.host_header) return pinned;
  // The judged address is the one connected to: no second look-up, and no
  // connection to this host kept from an earlier request.
  if (wire.pin) {
    pinned.resolve.reset(curl().slist_append(nullptr, wire.pin->c_str()));
    if (!pinned.resolve) return std::unexpected(error(HttpErrorKind::Other, "failed to pin the judged address"));
    curl().easy_setopt(easy, CURLOPT_RESOLVE, pinned.resolve.get());
  }
  if (wire.connect_to) {
    pinned.connect_to.reset(curl().slist_append(nullptr, wire.connect_to->c_str()));
    if (!pinned.connect_to) return std::unexpected(error(HttpErrorKind::Other, "failed to pin the judged address"));
    curl().easy_setopt(easy, CURLOPT_CONNECT_TO, pinned.connect_to.get());
  }
  curl().easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl().easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  return pinned;
}

void set_method(CURL* easy, HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Head:
      curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
      break;
    case HttpMethod::Post:
      curl().easy_setopt(easy, CURLOPT_POST, 1L);
      break;
    case HttpMethod::Put:
    case HttpMethod::Patch:
    case HttpMethod::Delete:
      curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(method));
      break;
  }
}

// The request's headers, checked, with the Host a URL at an address needs;
// the handle points at the list until the transfer ends.
HttpResult<std::unique_ptr<curl_slist, SlistDeleter>> set_headers(CURL* easy, const HttpRequest& request,
                                                                  const HopTarget& hop, const WireTarget& wire) {
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  const auto append_header = [&header_list](const std::string& line) -> bool {
    curl_slist* next = curl().slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)header_list.release();  // `next` now owns the list
    header_list.reset(next);
    return true;
  };
  for (const auto& header : request.headers) {
    if (header.name.empty() || has_line_break(header.name) || has_line_break(header.value) ||
        header.name.find(':') != std::string::npos) {
      return std::unexpected(error(HttpErrorKind::Other, fmt::format("invalid http header '{}'", header.name)));
    }
    // libcurl drops a header given as "Name:"; "Name;" is its spelling of an empty value.
    const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!append_header(line))
      return std::unexpected(error(HttpErrorKind::Other, "failed to build the request headers"));
  }
  if (wire.host_header && !append_header("Host: " + *wire.host_header)) {
    return std::unexpected(error(HttpErrorKind::Other, "failed to build the request headers"));
  }
  // Waiting for "100 Continue" only delays uploads against servers that never send it.
  if (hop.sends_body && !append_header("Expect:")) {
    return std::unexpected(error(HttpErrorKind::Other, "failed to build the request headers"));
  }
  if (header_list) curl().easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  return header_list;
}

// The body a hop sends: bytes, a multipart form, or an empty POST. The handle
// points at the request's bytes and at the returned form until the transfer ends.
HttpResult<std::unique_ptr<curl_mime, MimeDeleter>> set_body(CURL* easy, const HttpRequest& request,
                                                             const HopTarget& hop) {
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  const auto* bytes = hop.sends_body ? std::get_if<std::string>(&request.body) : nullptr;
  const auto* multipart = hop.sends_body ? std::get_if<MultipartBody>(&request.body) : nullptr;
  if (bytes != nullptr) {
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, bytes->data());
  } else if (multipart != nullptr) {
    mime.reset(curl().mime_init(easy));
    if (!mime) return std::unexpected(error(HttpErrorKind::Other, "failed to build the multipart body"));
    for (const auto& part : multipart->parts) {
      curl_mimepart* mime_part = curl().mime_addpart(mime.get());
      if (mime_part == nullptr)
        return std::unexpected(error(HttpErrorKind::Other, "failed to build the multipart body"));
      CURLcode code = curl().mime_name(mime_part, part.name.c_str());
      if (code == CURLE_OK) {
        if (const auto* data = std::get_if<std::string>(&part.content)) {
          code = curl().mime_data(mime_part, data->data(), data->size());
        } else {
          code = curl().mime_filedata(mime_part, std::get<std::filesystem::path>(part.content).c_str());
        }
      }
      if (code == CURLE_OK && part.file_name) code = curl().mime_filename(mime_part, part.file_name->c_str());
      if (code == CURLE_OK && part.content_type) code = curl().mime_type(mime_part, part.content_type->c_str());
      if (code != CURLE_OK) {
        return std::unexpected(error(HttpErrorKind::Other, fmt::format("failed to build multipart part '{}': {}",
                                                                       part.name, curl().easy_strerror(code))));
      }
    }
    curl().easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
  } else if (hop.method == HttpMethod::Post) {
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }
  return mime;
}

// Runs the set-up transfer through the header and body callbacks, then clears
// from the reused handle every pointer into this request.
HttpResult<void> run_transfer(CURL* easy, const char* error_buffer, Transfer& transfer) {
  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_chunk);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl().easy_perform(easy);
  if (code == CURLE_OK && !transfer.aborted && !transfer.redirect_pending) transfer.deliver_head();
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl().easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);
  curl().easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
  curl().easy_setopt(easy, CURLOPT_CONNECT_TO, nullptr);

  return transfer_outcome(transfer, code, error_buffer);
}

HttpResult<void> perform(CURL* easy, char* error_buffer, const HttpRequest& request, const HopTarget& hop,
                         const std::optional<JudgedHop>& judged, std::chrono::milliseconds remaining,
                         Transfer& transfer) {
  curl().easy_reset(easy);
  error_buffer[0] = '\0';
  const WireTarget wire = QV_TRY(wire_target(request, hop, judged, transfer));
  set_transfer_options(easy, error_buffer, request, judged, remaining, transfer, wire);
  const PinnedConnection pinned = QV_TRY(pin_connection(easy, wire));
  set_method(easy, hop.method);
  const auto headers = QV_TRY(set_headers(easy, request, hop, wire));
  const auto body = QV_TRY(set_body(easy, request, hop));
  return run_transfer(easy, error_buffer, transfer);
}

}  // namespace

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equals_ignoring_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

struct HttpClient::Handle {
  CURL* easy = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (easy != nullptr) curl().easy_cleanup(easy);
  }
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

HttpResult<HttpClient> HttpClient::create() {
  if (auto ready = ensure_global_init(); !ready) return std::unexpected(std::move(ready).error());
  auto handle = std::make_unique<Handle>();
  handle->easy = curl().easy_init();
  if (handle->easy == nullptr) return std::unexpected(error(HttpErrorKind::Other, "failed to create a libcurl handle"));
  return HttpClient(std::move(handle));
}

std::string response_body_too_large_message(std::uint64_t limit) {
  return fmt::format("the response body exceeds {} bytes", limit);
}

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request) {
  std::string body;
  const HttpBodyHandler collect = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto head = stream(request, HttpHeadHandler(), collect);
  if (!head) return std::unexpected(std::move(head).error());
  HttpResponse response;
  static_cast<HttpResponseHead&>(response) = std::move(*head);
  response.body = std::move(body);
  return response;
}

namespace {

// The request's own mistakes, refused before anything is sent.
HttpResult<void> check_request(const HttpRequest& request) {
  if (request.timeouts.connect.count() <= 0 || request.timeouts.total.count() <= 0) {
    return std::unexpected(error(HttpErrorKind::Other, "an http request needs positive connect and total time-outs"));
  }
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (has_body && (request.method == HttpMethod::Get || request.method == HttpMethod::Head)) {
    return std::unexpected(error(HttpErrorKind::Other, "a GET or HEAD request carries no body"));
  }
  if (request.timeouts.stall && request.timeouts.stall->count() <= 0) {
    return std::unexpected(error(HttpErrorKind::Other, "an http request needs a positive stall limit"));
  }
  if (request.timeouts.body && request.timeouts.body->count() <= 0) {
    return std::unexpected(error(HttpErrorKind::Other, "an http request needs a positive body time-out"));
  }
  return {};
}

// The transfer state of a request's first hop.
void start_transfer(Transfer& transfer, CURL* easy, const HttpRequest& request, const HttpHeadHandler& on_head,
                    const HttpBodyHandler& on_body) {
  transfer.easy = easy;
  transfer.on_head = &on_head;
  transfer.on_body = &on_body;
  transfer.max_body = request.max_body_bytes;
  transfer.follows_redirects = request.redirects == RedirectPolicy::Follow;
  transfer.follows_itself = static_cast<bool>(request.check_hop) && transfer.follows_redirects;
  transfer.stall = request.timeouts.stall;
  transfer.stall_bytes = std::max<std::uint64_t>(request.timeouts.stall_bytes, 1);
  if (request.timeouts.body) {
    transfer.body_limit = request.timeouts.body;
    transfer.head_limit = request.timeouts.total;
    transfer.head_deadline = std::chrono::steady_clock::now() + request.timeouts.total;
  }
}

// A redirect this client follows itself, so that its target is judged before
// anything is sent to it (or to a proxy on its behalf): the hop becomes the
// next one, or the redirect is refused.
HttpResult<void> follow_redirect(const HttpRequest& request, std::size_t index, bool secure_origin, Transfer& transfer,
                                 HopTarget& hop) {
  if (static_cast<long>(index) >= request.max_redirects) {
    return std::unexpected(error(
        HttpErrorKind::Other,
        fmt::format("Number of redirects hit maximum amount: Maximum ({}) redirects followed", request.max_redirects)));
  }
  auto next = redirect_target(hop.url, transfer.redirect_location);
  if (!next) return std::unexpected(std::move(next).error());
  const bool next_secure = starts_with_ignoring_case(*next, "https://");
  if (!next_secure && !starts_with_ignoring_case(*next, "http://")) {
    return std::unexpected(error(HttpErrorKind::Other, fmt::format("a redirect to '{}' is not http or https", *next)));
  }
  if (secure_origin && !next_secure) {
    return std::unexpected(
        error(HttpErrorKind::Other, fmt::format("a redirect from https to '{}' was refused", *next)));
  }
  // 303 always, and 301/302 after a POST, go on as a GET without the body, as browsers do.
  if (transfer.redirect_status == 303 || (hop.method == HttpMethod::Post && transfer.redirect_status <= 302)) {
    if (hop.method != HttpMethod::Head) hop.method = HttpMethod::Get;
    hop.sends_body = false;
  }
  hop.url = std::move(*next);
  transfer.start_next_hop();
  return {};
}

}  // namespace

HttpResult<HttpResponseHead> HttpClient::stream(const HttpRequest& request, const HttpHeadHandler& on_head,
                                                const HttpBodyHandler& on_body) {
  if (auto checked = check_request(request); !checked) return std::unexpected(std::move(checked).error());
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  const bool checks_targets = static_cast<bool>(request.check_hop);
  Transfer transfer;
  start_transfer(transfer, handle_->easy, request, on_head, on_body);
  // With two phases each keeps its own clock (checked by the progress
  // callback); libcurl's own limit is then their sum, an outer bound over
  // every hop of the chain.
  const auto outer_limit = request.timeouts.total + request.timeouts.body.value_or(std::chrono::milliseconds(0));
  const auto outer_deadline = std::chrono::steady_clock::now() + outer_limit;
  const bool secure_origin = starts_with_ignoring_case(request.url, "https://");

  HopTarget hop{.url = request.url, .method = request.method, .sends_body = has_body};
  for (std::size_t index = 0;; ++index) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(outer_deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      return std::unexpected(error(HttpErrorKind::Timeout, fmt::format("Timeout was reached: the request did not "
                                                                       "finish within {} milliseconds",
                                                                       outer_limit.count())));
    }
    std::optional<JudgedHop> judged;
    if (checks_targets) {
      auto target = judge_target(hop.url, index, request);
      if (!target) return std::unexpected(std::move(target).error());
      judged = std::move(*target);
    }
    auto performed = perform(handle_->easy, handle_->error_buffer, request, hop, judged, remaining, transfer);
    if (!performed) {
      // A hop that reached an established connection was sent (in part at least).
      auto failure = std::move(performed).error();
      failure.request_sent = !transfer.connected_addresses.empty();
      return std::unexpected(std::move(failure));
    }
    if (!transfer.redirect_pending) break;
    auto followed = follow_redirect(request, index, secure_origin, transfer, hop);
    if (!followed) return std::unexpected(std::move(followed).error());
  }
  return std::move(transfer.head);
}

}  // namespace qv::shared
