#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/result.hpp"

namespace qv::platform {

// A semantic version: major.minor.patch, an optional pre-release after "-" and
// build metadata after "+" (ignored when comparing). A leading "v" is allowed.
struct ReleaseVersion {
  unsigned long long major = 0;
  unsigned long long minor = 0;
  unsigned long long patch = 0;
  std::vector<std::string> pre_release;
  std::string text;  // as written, without the "v"

  // Precedence as semantic versioning orders it: a pre-release comes before
  // its release, identifiers compare numerically when both are numbers.
  friend std::strong_ordering operator<=>(const ReleaseVersion& a, const ReleaseVersion& b);
  friend bool operator==(const ReleaseVersion& a, const ReleaseVersion& b) { return (a <=> b) == 0; }
};

std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// The platform entry of the running program: "linux-" and the machine.
std::string current_update_target();

// One release as the manifest describes it for one platform.
struct ReleaseOffer {
  ReleaseVersion version;
  std::optional<std::string> notes{};
  std::optional<std::string> date{};
  std::string url;
  std::string signature;
};

// Reads the update feed's manifest: {"version", "notes"?, "pub_date"?,
// "platforms": {"<target>": {"url", "signature"}}}. The target's entry must be
// present and its address https.
shared::Result<ReleaseOffer> parse_release_manifest(std::string_view body, std::string_view target);

}  // namespace qv::platform
