#include "shared/domain/content_hash.hpp"

#include <fmt/format.h>
#include <nettle/nettle-meta.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qv::shared {

namespace {

// The digests come from Nettle, which the archive reader loads anyway: a
// digest of its own library would cost the window's process the loading and
// relocation of a second crypto library (about 1.5 MB) before its first frame.

std::string hex_of(const std::uint8_t* digest, std::size_t length) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

std::string hex_of_digest(const nettle_hash& algorithm, std::string_view bytes) {
  std::vector<std::uint8_t> context(algorithm.context_size);
  std::vector<std::uint8_t> digest(algorithm.digest_size);
  algorithm.init(context.data());
  algorithm.update(context.data(), bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  algorithm.digest(context.data(), algorithm.digest_size, digest.data());
  return hex_of(digest.data(), algorithm.digest_size);
}

// A name as the usual crypto libraries spell it ("SHA256", "SHA3-256",
// "sha512_256"), compared without case, dashes or underscores.
std::string folded_digest_name(std::string_view name) {
  std::string folded;
  for (const char c : name) {
    if (c == '-' || c == '_') continue;
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return folded;
}

const nettle_hash* find_digest_algorithm(std::string_view name) {
  const std::string wanted = folded_digest_name(name);
  if (wanted.empty()) return nullptr;
  for (const nettle_hash* const* algorithm = nettle_get_hashes(); *algorithm != nullptr; ++algorithm) {
    if (folded_digest_name((*algorithm)->name) == wanted) return *algorithm;
  }
  return nullptr;
}

}  // namespace

Result<std::string> sha256_hex(std::string_view bytes) {
  return hex_of_digest(nettle_sha256, bytes);
}

Result<std::string> sha1_hex(std::string_view bytes) {
  return hex_of_digest(nettle_sha1, bytes);
}

Result<std::string> digest_hex(std::string_view algorithm_name, std::string_view bytes) {
  const nettle_hash* algorithm = find_digest_algorithm(algorithm_name);
  if (algorithm == nullptr) {
    return std::unexpected(DomainError::infrastructure(fmt::format("failed to compute {} digest", algorithm_name)));
  }
  return hex_of_digest(*algorithm, bytes);
}

}  // namespace qv::shared
