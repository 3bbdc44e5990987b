/*
 * Builds the program's fixed configuration and answers access questions from it. The configuration
 * is built on a thread of its own, which hands back either the finished value or a failure text,
 * and the starting thread reads that only after the join. The version and the update host are
 * checked during the build, and a bad one ends the process instead of reaching the caller. Later
 * the access rules judge shell calls and addresses by the grants set here.
 */
#include "platform/config/app_config.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

#include "platform/fatal_exit.hpp"
#include "shared/domain/app_identity.hpp"
#include "shared/domain/ascii_case.hpp"

#ifndef QV_UPDATE_HOST
#define QV_UPDATE_HOST "https://quorvellin.app"
#endif
#ifndef QV_UPDATER_PUBKEY
#define QV_UPDATER_PUBKEY ""
#endif

namespace qv::platform {

namespace {

using shared::starts_with_ignoring_case;

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Reads text[begin, end) as a non-negative decimal number. from_chars reports overflow as an error
// and stops at the first character that is no digit, so comparing ptr with the end rejects
// "6-beta". It accepts a minus sign, hence the test for a negative value.
int parse_component(const std::string& text, std::size_t begin, std::size_t end) {
  int value = 0;
  const char* first = text.data() + begin;
  const char* last = text.data() + end;
  const auto [ptr, error] = std::from_chars(first, last, value);
  if (begin == end || error != std::errc() || ptr != last || value < 0) {
    throw std::invalid_argument("invalid semantic version '" + text + "'");
  }
  return value;
}

// A violet ring on a transparent ground: the program's mark when the desktop
// shows the window without a themed icon.
std::vector<std::uint8_t> default_icon_pixels() {
  std::vector<std::uint8_t> pixels(kDefaultIconSize * kDefaultIconSize * 4, 0);
  const double centre = (kDefaultIconSize - 1) / 2.0;
  for (int y = 0; y < kDefaultIconSize; ++y) {
    for (int x = 0; x < kDefaultIconSize; ++x) {
      const double distance = std::hypot(x - centre, y - centre);
      // Full at distance 10.5 from the centre (15.5, 15.5), falling evenly to zero 4.5 pixels to
      // either side, so the ring spans radius 6 to 15 with soft edges. At distance 12.75 the
      // coverage is 1 - 2.25 / 4.5 = 0.5, which becomes alpha 128.
      const double coverage = std::clamp(1.0 - std::abs(distance - 10.5) / 4.5, 0.0, 1.0);
      auto* pixel = &pixels[static_cast<std::size_t>((y * kDefaultIconSize + x) * 4)];
      pixel[0] = 0x6d;
      pixel[1] = 0x4a;
      pixel[2] = 0xe0;
      pixel[3] = static_cast<std::uint8_t>(std::lround(coverage * 255.0));
    }
  }
  return pixels;
}

struct ContextThreadResult {
  std::optional<AppConfig> config;
  std::string failure;
};

// Thread entry. An exception leaving it would terminate the process without the caller's message,
// so each kind is turned into text in the result.
void* build_on_thread(void* raw) {
  auto* result = static_cast<ContextThreadResult*>(raw);
  pthread_setname_np(pthread_self(), "create-context");
  try {
    result->config = build_app_config();
  } catch (const std::exception& error) {
    result->failure = error.what();
  } catch (...) {
    result->failure = "unknown exception";
  }
  return nullptr;
}

// The shell operations the page calls, and no others: its version, the file
// and folder picker, emitting an event, opening an address with the default
// application, a standard directory, restarting the process and the updater.
ShellAccessRules default_access_rules(const std::string& window_label) {
  ShellAccessRules rules;
  rules.window_label = window_label;
  rules.grants = {
      {"app", {"version"}},
      {"dialog", {"open"}},
      {"event", {"emit"}},
      {"opener", {"open_url"}},
      {"path", {"resolve_directory"}},
      {"process", {"restart"}},
      {"updater", {"check", "download", "install"}},
  };
  rules.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return rules;
}

}  // namespace

bool ShellAccessRules::allows(std::string_view window, std::string_view plugin, std::string_view operation) const {
  if (window != window_label) return false;
  for (const auto& grant : grants) {
    if (grant.plugin != plugin) continue;
    // The first grant for the plug-in decides: the operations of one plug-in belong in a single
    // entry, as a second one would not be read.
    return std::find(grant.operations.begin(), grant.operations.end(), operation) != grant.operations.end();
  }
  return false;
}

bool ShellAccessRules::opener_scope_allows(std::string_view url) const {
  for (const auto& pattern : opener_scope) {
    if (pattern.ends_with('*')) {
      // Without its star the pattern must be a prefix of the address: "tel:*" accepts "TEL:123".
      if (starts_with_ignoring_case(url, std::string_view(pattern).substr(0, pattern.size() - 1))) return true;
    } else if (url.size() == pattern.size() && starts_with_ignoring_case(url, pattern)) {
      return true;
    }
  }
  return false;
}

// For "0.1.6" the dots are at 1 and 3, so the parts are [0, 1), [2, 3) and [4, 5). A third dot
// stays in the last part, where parse_component refuses it.
SemanticVersion parse_semantic_version(const std::string& text) {
  const auto first_dot = text.find('.');
  const auto second_dot = first_dot == std::string::npos ? std::string::npos : text.find('.', first_dot + 1);
  if (second_dot == std::string::npos) throw std::invalid_argument("invalid semantic version '" + text + "'");
  return SemanticVersion{parse_component(text, 0, first_dot), parse_component(text, first_dot + 1, second_dot),
                         parse_component(text, second_dot + 1, text.size())};
}

AppConfig build_app_config() {
  AppConfig config;
  config.product_name = "quorvellin";
  config.version = std::string(kProgramVersion);
  config.parsed_version = parse_semantic_version(config.version);
  config.identifier = std::string(shared::kApplicationIdentifier);
  config.package_name = "quorvellin";
  config.package_authors = "quorvellin";
  config.package_description = "An evolving notebook that builds a Wiki from your thoughts";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.default_icon_rgba = default_icon_pixels();
  config.window =
      WindowConfig{.label = "main", .start_page = "index.html", .title = "quorvellin", .width = 1280, .height = 800};
  const std::string host = QV_UPDATE_HOST;
  if (!host.starts_with("https://")) throw std::invalid_argument("update host '" + host + "' is not an https address");
  config.updater.endpoints = {host + "/downloads/updater/latest.json"};
  config.updater.pubkey = QV_UPDATER_PUBKEY;
  // The rules take the label of the window described above, because allows compares the calling
  // window with it.
  config.access = default_access_rules(config.window.label);
  return config;
}

AppConfig build_app_config_on_context_thread() {
  ContextThreadResult result;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, &build_on_thread, &result);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    fatal_exit(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created));
  }
  // The thread writes into result on this stack frame, so the join has to come before the first
  // read and before this function returns.
  pthread_join(thread, nullptr);
  if (!result.config) {
    fatal_exit("the generated application context panicked during creation: " + result.failure);
  }
  return std::move(*result.config);
}

}  // namespace qv::platform
