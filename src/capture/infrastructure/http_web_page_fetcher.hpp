#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "capture/domain/web_page.hpp"
#include "shared/domain/mutex.hpp"
#include "shared/infrastructure/http_client.hpp"

namespace qv::capture {

// The limits of one fetch. The program uses the defaults; tests shorten the
// phases so that a silent server costs them little.
struct WebPageFetchLimits {
  // Allowed for the request up to the end of the response headers, and the
  // same again for reading the body.
  std::chrono::milliseconds phase = std::chrono::seconds(20);
  std::uint64_t max_body_bytes = std::uint64_t{32} << 20;
  // Looks up the names of the hops; none asks the system (tests give a table).
  shared::HttpHostResolver resolve_host{};
};

inline constexpr std::string_view kWebPageUserAgent = "quorvellin/0.1";

// Fetches a page by HTTP GET with the shared client: http and https only,
// redirects followed (at most 10, never from https to http, never newly onto
// a loopback or local-network address), only HTML or XHTML, the body capped.
class HttpWebPageFetcher final : public WebPageFetcher {
 public:
  static shared::Result<HttpWebPageFetcher> create(WebPageFetchLimits limits = {});

  shared::Result<FetchedWebPage> fetch(std::string_view url) const override;

 private:
  HttpWebPageFetcher(shared::HttpClient client, WebPageFetchLimits limits);

  // The client serves one request at a time; a fetcher may be shared.
  mutable std::unique_ptr<shared::Mutex> mutex_;
  mutable shared::HttpClient client_ GUARDED_BY(*mutex_);
  WebPageFetchLimits limits_;
};

// Whether a Content-Type value names a page the fetcher reads: a value holding
// a byte other than a tab or visible ASCII is not judged (true), otherwise it
// must hold "text/html" or "application/xhtml+xml", letters compared lowered.
bool is_accepted_page_content_type(std::string_view value);

}  // namespace qv::capture
