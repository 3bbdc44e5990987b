/*
 * Turns an update manifest into an offer for one platform, and orders the versions that offers
 * carry. parse_release_manifest works from the outside in: the JSON object, its version, the
 * target's entry, then that entry's url and signature. The first problem ends it with a validation
 * error, so an offer comes back complete or not at all. Version parsing answers nullopt instead,
 * and its caller words the message. The comparison relies on the parser having refused numeric
 * identifiers with leading zeros.
 */
#include "platform/updater/release_manifest.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/domain/ascii_case.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::platform {

namespace {

using shared::DomainError;

std::unexpected<DomainError> invalid_manifest(std::string_view why) {
  return std::unexpected(DomainError::validation(fmt::format("the update manifest is not valid: {}", why)));
}

// Accepts plain decimal digits: from_chars takes no sign or space for an unsigned type, and the
// end check refuses trailing characters. "0" passes, "01" and "" do not, and a value too large for
// the type gives nullopt instead of wrapping.
std::optional<unsigned long long> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool identifier_ok(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Looks at the characters alone, so "01" is numeric here although number() refuses it; the
// pre-release check uses that difference.
bool numeric(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_number = numeric(a);
  const bool b_number = numeric(b);
  if (a_number && b_number) {
    // Without leading zeros the longer digit string is the larger number, and equal lengths order
    // correctly as text: "9" against "10" is one digit against two, so less.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
  }
  // Digits alone rank below an identifier with a letter or hyphen: 1.0.0-1 comes before
  // 1.0.0-alpha.
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

// A value of another type counts as absent: a numeric "notes" is dropped quietly, while a numeric
// "version" refuses the manifest.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::strong_ordering operator<=>(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // An empty list marks a release, which outranks its pre-releases: 1.2.0 against 1.2.0-rc.1 gives
  // greater. Two empty lists are equal.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return b.pre_release.size() == a.pre_release.size() ? std::strong_ordering::equal
           : a.pre_release.empty()                      ? std::strong_ordering::greater
                                                        : std::strong_ordering::less;
  }
  const auto common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0) return order;
  }
  // The shared identifiers are all equal here, so the longer list ranks higher: 1.0.0-rc.1 comes
  // after 1.0.0-rc.
  return a.pre_release.size() <=> b.pre_release.size();
}

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  ReleaseVersion version;
  version.text = std::string(text);
  // Build metadata is cut off before the search for "-", because it may hold hyphens itself:
  // 1.2.3+a-b has no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = text.substr(plus + 1);
    if (build.empty()) return std::nullopt;
    while (true) {
      const auto dot = build.find('.');
      // With no dot left, substr takes the whole rest, so the last identifier is checked too.
      // "1.0.0+a." leaves an empty one and is refused.
      if (!identifier_ok(build.substr(0, dot))) return std::nullopt;
      if (dot == std::string_view::npos) break;
      build.remove_prefix(dot + 1);
    }
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = text.substr(dash + 1);
    while (true) {
      const auto dot = pre.find('.');
      const auto part = pre.substr(0, dot);
      // Refuses digits with a leading zero, as in 1.0.0-01, which compare_identifier depends on,
      // and also digits too large for number().
      if (!identifier_ok(part) || (numeric(part) && !number(part))) return std::nullopt;
      version.pre_release.emplace_back(part);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
    text = text.substr(0, dash);
  }
  unsigned long long* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto value = number(text.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

std::string current_update_target() {
  struct utsname machine{};
  if (uname(&machine) != 0) return "linux-unknown";
  return fmt::format("linux-{}", machine.machine);
}

shared::Result<ReleaseOffer> parse_release_manifest(std::string_view body, std::string_view target) {
  const auto parsed = shared::parse_json_strict(body);
  if (!parsed) return invalid_manifest(parsed.error());
  const auto& manifest = *parsed;
  if (!manifest.is_object()) return invalid_manifest("not a JSON object");
  const auto version_text = optional_text(manifest, "version");
  if (!version_text) return invalid_manifest("no version");
  auto version = parse_release_version(*version_text);
  if (!version) return invalid_manifest(fmt::format("'{}' is not a semantic version", *version_text));

  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return invalid_manifest("no platforms");
  const auto entry = platforms->find(std::string(target));
  // A missing target gets its own message, since the manifest may be well formed and merely lack
  // this machine.
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected(DomainError::validation(fmt::format("the update manifest has no release for '{}'", target)));
  }
  auto url = optional_text(*entry, "url");
  auto signature = optional_text(*entry, "signature");
  if (!url || !signature || signature->empty()) return invalid_manifest("the release needs a url and a signature");
  if (!shared::starts_with_ignoring_case(*url, "https://")) {
    return std::unexpected(DomainError::validation("the update archive address must be an https address"));
  }
  return ReleaseOffer{.version = std::move(*version),
                      .notes = optional_text(manifest, "notes"),
                      .date = optional_text(manifest, "pub_date"),
                      .url = std::move(*url),
                      .signature = std::move(*signature)};
}

}  // namespace qv::platform
