#pragma once

#include <string>
#include <string_view>

#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::capture {

// One fetched page reduced to a title and readable text. The URL is kept as
// given, the title trimmed, the body canonical (line ends "\n", one final "\n").
class FetchedWebPage {
 public:
  // Refuses a blank URL, title or canonical body, in that order.
  static shared::Result<FetchedWebPage> try_new(std::string url, std::string_view title, std::string_view body,
                                                shared::Timestamp fetched_at);

  const std::string& url() const noexcept { return url_; }
  const std::string& title() const noexcept { return title_; }
  const std::string& body() const noexcept { return body_; }
  shared::Timestamp fetched_at() const noexcept { return fetched_at_; }

  friend bool operator==(const FetchedWebPage&, const FetchedWebPage&) = default;

 private:
  FetchedWebPage(std::string url, std::string title, std::string body, shared::Timestamp fetched_at)
      : url_(std::move(url)), title_(std::move(title)), body_(std::move(body)), fetched_at_(fetched_at) {}

  std::string url_;
  std::string title_;
  std::string body_;
  shared::Timestamp fetched_at_;
};

// Downloads one page for a snapshot preview.
class WebPageFetcher {
 public:
  virtual ~WebPageFetcher() = default;
  virtual shared::Result<FetchedWebPage> fetch(std::string_view url) const = 0;
};

}  // namespace qv::capture
