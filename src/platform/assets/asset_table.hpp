#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::platform {

// One file of the front end as it is compiled into the executable: its path
// ("/index.html" or "/assets/...") and its bytes as one Brotli stream.
struct AssetEntry {
  std::string_view path;
  std::string_view brotli;
};

// The read-only table of the front end's files, sorted by path, with the
// content-security-policy hash source of every script ("'sha256-…'").
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;
};

// Decompresses one Brotli stream; nothing when it does not decode completely.
std::optional<std::string> brotli_decompress(std::string_view compressed);

// The decompressed bytes of the entry under the exact key, or nothing when the
// key is unknown or its stream does not decode.
std::optional<std::string> find_asset(const AssetTable& table, std::string_view key);

struct ServedAsset {
  std::string path;  // the key that answered, for example "/index.html"
  std::string content_type;
  std::string bytes;
};

// Answers one request of the web view. The path is the already percent-decoded
// path of the request address; the page's own fallbacks apply: the path itself,
// then with ".html", then with "/index.html", then the start page, so a stale
// address inside the single-page application still shows the application.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// The media type the web view needs to use a file, derived from its name.
std::string content_type_for(std::string_view path);

// The policy the start page is served with: only the program's own scripts (by
// origin and by hash), no plug-ins, no base element, no foreign frames.
std::string content_security_policy(const AssetTable& table);

}  // namespace qv::platform
