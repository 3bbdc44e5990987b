/*
 * Fetches a web address and reduces the answer to a title and readable text. The head handler can
 * refuse by status, content type or announced length before body bytes are collected, and the body
 * handler counts what really arrives. Both leave their reason in a local variable that is read
 * before the client's own result. The finished body is then tested for NUL bytes, made valid UTF-8
 * and passed to the extractors. The mutex is held for the transfer alone.
 */
#include "capture/infrastructure/http_web_page_fetcher.hpp"

#include <fmt/format.h>

#include "capture/domain/network_address.hpp"
#include "capture/domain/web_page_text.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/url_credentials.hpp"

namespace qv::capture {
namespace {

using shared::DomainError;

// A limit that is a whole number of MiB is worded so: 33554432 gives "page larger than 32 MiB",
// while 1000 gives "page larger than 1000 bytes".
std::string too_large_reason(std::uint64_t limit) {
  if (limit % (std::uint64_t{1} << 20) == 0) return fmt::format("page larger than {} MiB", limit >> 20);
  return fmt::format("page larger than {} bytes", limit);
}

}  // namespace

bool is_accepted_page_content_type(std::string_view value) {
  std::string lowered;
  lowered.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return true;
    lowered.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : c);
  }
  // A substring is enough, so parameters do no harm: "Text/HTML; charset=utf-8" is accepted.
  // "image/png" and an empty value are not.
  return lowered.find("text/html") != std::string::npos || lowered.find("application/xhtml+xml") != std::string::npos;
}

// The mutex sits behind a pointer so that the fetcher can be moved, as create does when it returns
// one. A moved-from fetcher has no mutex left and must not fetch.
HttpWebPageFetcher::HttpWebPageFetcher(shared::HttpClient client, WebPageFetchLimits limits)
    : mutex_(std::make_unique<shared::Mutex>()), client_(std::move(client)), limits_(limits) {}

shared::Result<HttpWebPageFetcher> HttpWebPageFetcher::create(WebPageFetchLimits limits) {
  auto client = shared::HttpClient::create();
  if (!client) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to build web page fetch client: {}", client.error().message)));
  }
  return HttpWebPageFetcher(std::move(*client), limits);
}

shared::Result<FetchedWebPage> HttpWebPageFetcher::fetch(std::string_view url_text) const {
  const std::string url(shared::trim_white_space(url_text));
  if (url.empty()) return std::unexpected(DomainError::validation("url snapshot url must not be empty"));
  const auto fetch_failed = [&url](std::string_view detail) {
    return std::unexpected(DomainError::infrastructure(fmt::format("failed to fetch web page '{}': {}", url, detail)));
  };
  // A body that stops coming, runs past the size cap or breaks off is a
  // network failure of its own, each with a wording the error code follows.
  const auto body_failed = [&url](const shared::HttpError& failure) {
    // The format is picked at run time, so fmt cannot check it while compiling: both wordings must
    // keep exactly two placeholders, the address and then the message.
    const auto* wording = failure.kind == shared::HttpErrorKind::Timeout ? "timed out receiving web page body '{}': {}"
                                                                         : "failed to receive web page body '{}': {}";
    return std::unexpected(DomainError::infrastructure(fmt::format(fmt::runtime(wording), url, failure.message)));
  };

  RedirectAddressGuard guard;
  shared::HttpRequest request{
      .method = shared::HttpMethod::Get,
      .url = url,
      .timeouts = {.connect = limits_.phase, .total = limits_.phase, .body = limits_.phase},
      .redirects = shared::RedirectPolicy::Follow,
      .headers = {{"User-Agent", std::string(kWebPageUserAgent)}},
      .max_redirects = 10,
      // The cap is this fetcher's own, so that its failures read as a body's.
      .max_body_bytes = std::nullopt,
      .check_hop = [&guard](const shared::HttpHopTarget& hop) { return guard.check(hop.index, hop.address); },
      // A server may compress a page though none was asked for: it is read
      // decoded, the size cap counted on what it decodes to.
      .decode_content = true,
      .resolve_host = limits_.resolve_host,
  };

  // None means that neither handler stopped the transfer. head_seen separately tells a failure
  // before the response headers from one in the body.
  enum class Refusal { None, Status, ContentType, TooLarge };
  Refusal refusal = Refusal::None;
  bool head_seen = false;
  int status = 0;
  std::string content_type;
  std::string body;
  const shared::HttpHeadHandler on_head = [&](const shared::HttpResponseHead& head) {
    head_seen = true;
    status = head.status;
    if (head.status >= 400 && head.status <= 599) {
      refusal = Refusal::Status;
      return false;
    }
    // A response without a Content-Type is let through; only a type that is present can be
    // refused.
    if (const auto type = head.header("Content-Type"); type && !is_accepted_page_content_type(*type)) {
      refusal = Refusal::ContentType;
      content_type = std::string(*type);
      return false;
    }
    // An announced length over the cap ends the fetch early. The length may be missing, so on_body
    // counts the bytes as well.
    if (head.content_length && *head.content_length > limits_.max_body_bytes) {
      refusal = Refusal::TooLarge;
      return false;
    }
    // Reserving after the cap test keeps an announced length from claiming more memory than the
    // cap.
    if (head.content_length) body.reserve(static_cast<std::size_t>(*head.content_length));
    return true;
  };
  const shared::HttpBodyHandler on_body = [&](std::string_view chunk) {
    // Tested before the append, so body never outgrows the cap, and a body of exactly the cap
    // passes. With a cap of 10 and 8 bytes held, a chunk of 2 fits and one of 3 is refused.
    if (body.size() + chunk.size() > limits_.max_body_bytes) {
      refusal = Refusal::TooLarge;
      return false;
    }
    body.append(chunk);
    return true;
  };

  // The lambda ends the lock with the transfer, so decoding and text extraction don't keep other
  // callers waiting.
  shared::HttpResult<shared::HttpResponseHead> head = [&] {
    const shared::MutexLock lock(*mutex_);
    return client_.stream(request, on_head, on_body);
  }();
  // A handler's refusal decides the message whatever stream returned after being stopped, so this
  // comes before the test of head.
  switch (refusal) {
    case Refusal::Status:
      return fetch_failed(fmt::format("HTTP status {}", status));
    case Refusal::ContentType:
      return std::unexpected(
          DomainError::infrastructure(fmt::format("unsupported content type for '{}': {}", url, content_type)));
    case Refusal::TooLarge:
      return std::unexpected(DomainError::infrastructure(
          fmt::format("web page body over the size limit '{}': {}", url, too_large_reason(limits_.max_body_bytes))));
    case Refusal::None:
      break;
  }
  if (!head) return head_seen ? body_failed(head.error()) : fetch_failed(head.error().message);

  // Whatever is left binary (a page that is no text at all) never becomes a note.
  if (body.find('\0') != std::string::npos) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("fetched page '{}' is not text: it holds NUL bytes", url)));
  }
  // The extractors below get valid UTF-8 whatever bytes the server sent.
  const std::string text = shared::to_valid_utf8_lossy(body);
  const auto fetched_at = shared::system_clock().now();
  // A page without a title is named by its address, never with a password in it.
  const std::string title = extract_page_title(text).value_or(shared::url_without_user_info(url));
  const std::string readable = extract_page_text(text);
  if (readable.empty()) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("fetched page '{}' did not contain readable text", url)));
  }
  return FetchedWebPage::try_new(url, title, readable, fetched_at);
}

}  // namespace qv::capture
