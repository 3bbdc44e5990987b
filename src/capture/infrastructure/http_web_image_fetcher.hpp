#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/domain/result.hpp"
#include "shared/infrastructure/http_client.hpp"

namespace qv::capture {

// The limits of one image fetch; tests shorten the phases.
struct WebImageFetchLimits {
  std::chrono::milliseconds phase = std::chrono::seconds(20);
  std::uint64_t max_bytes = std::uint64_t{10} << 20;
  // Looks up the names of the hops; none asks the system (tests give a table).
  shared::HttpHostResolver resolve_host{};
};

// The bytes of the web image at an http or https address, for the editor
// preview once the user asked for it: the page itself may load no web address,
// so every web image it shows went through here. Redirects are followed as for
// a page (at most 10, never from https to http, never newly onto a loopback or
// local-network address); no referrer is sent; the body is capped.
shared::Result<std::string> fetch_web_image(std::string_view url, WebImageFetchLimits limits = {});

}  // namespace qv::capture
