/*
 * Downloads one image with a single GET and hands back its body, every failure coming back as an
 * error value. The address is trimmed and its scheme checked before a client is built. Client,
 * redirect guard and request are locals of the call, so two fetches share nothing here.
 */
#include "capture/infrastructure/http_web_image_fetcher.hpp"

#include <fmt/format.h>

#include "capture/domain/network_address.hpp"
#include "capture/infrastructure/http_web_page_fetcher.hpp"
#include "shared/domain/ascii_case.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/http_client.hpp"

namespace qv::capture {

using shared::DomainError;

shared::Result<std::string> fetch_web_image(std::string_view url_text, WebImageFetchLimits limits) {
  const std::string url(shared::trim_white_space(url_text));
  const auto failed = [&url](std::string_view detail) {
    return std::unexpected(DomainError::infrastructure(fmt::format("failed to fetch web image '{}': {}", url, detail)));
  };
  if (!shared::starts_with_ignoring_case(url, "http://") && !shared::starts_with_ignoring_case(url, "https://")) {
    return std::unexpected(DomainError::validation("a web image address must be an http or https address"));
  }
  auto client = shared::HttpClient::create();
  if (!client) return failed(client.error().message);

  // check_hop holds a reference to this guard and runs inside send, so the guard must live until
  // send returns.
  RedirectAddressGuard guard;
  const shared::HttpRequest request{
      .method = shared::HttpMethod::Get,
      .url = url,
      .timeouts = {.connect = limits.phase, .total = limits.phase, .body = limits.phase},
      .redirects = shared::RedirectPolicy::Follow,
      .headers = {{"User-Agent", std::string(kWebPageUserAgent)}, {"Accept", "image/*"}},
      .max_redirects = 10,
      .max_body_bytes = limits.max_bytes,
      .check_hop = [&guard](const shared::HttpHopTarget& hop) { return guard.check(hop.index, hop.address); },
      .decode_content = true,
      .resolve_host = limits.resolve_host,
  };
  auto response = client->send(request);
  if (!response) return failed(response.error().message);
  // An answer such as 404 is still a successful send, so the status needs its own test; it gives
  // "HTTP status 404".
  if (!response->is_success()) return failed(fmt::format("HTTP status {}", response->status));
  return std::move(response->body);
}

}  // namespace qv::capture
