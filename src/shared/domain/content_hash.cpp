#include "shared/domain/content_hash.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

namespace qv::shared {

namespace {

Result<std::string> hex_of_digest(const EVP_MD* algorithm, std::string_view name, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, algorithm, nullptr) != 1 || length == 0) {
    return std::unexpected(DomainError::infrastructure(fmt::format("failed to compute {} digest", name)));
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace

Result<std::string> sha256_hex(std::string_view bytes) { return hex_of_digest(EVP_sha256(), "SHA256", bytes); }
Result<std::string> sha1_hex(std::string_view bytes) { return hex_of_digest(EVP_sha1(), "SHA1", bytes); }

Result<std::string> digest_hex(std::string_view algorithm_name, std::string_view bytes) {
  // An unknown name gives no algorithm; EVP_Digest then fails and says so.
  const std::string name(algorithm_name);
  return hex_of_digest(EVP_get_digestbyname(name.c_str()), algorithm_name, bytes);
}

}  // namespace qv::shared
