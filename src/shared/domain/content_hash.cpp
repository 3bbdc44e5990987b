#include "shared/domain/content_hash.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace qv::shared {

namespace {

std::string hex_of(const unsigned char* digest, unsigned int length) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

Result<std::string> hex_of_digest(const EVP_MD* algorithm, std::string_view name, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, algorithm, nullptr) != 1 || length == 0) {
    return std::unexpected(DomainError::infrastructure(fmt::format("failed to compute {} digest", name)));
  }
  return hex_of(digest.data(), length);
}

}  // namespace

Result<std::string> sha256_hex(std::string_view bytes) {
  // The program hashes at start (the migrations' checksums, the files it
  // reconciles). The first EVP digest sets up the whole library (its
  // configuration file, the default provider and its algorithm tables: about
  // 2 MB of the process's memory, before the window's first frame); the block
  // functions need none of it and run the same code.
  // OpenSSL 3 keeps them but marks them deprecated in favour of EVP.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX context;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  const bool hashed = SHA256_Init(&context) == 1 && SHA256_Update(&context, bytes.data(), bytes.size()) == 1 &&
                      SHA256_Final(digest.data(), &context) == 1;
#pragma GCC diagnostic pop
  if (!hashed) return std::unexpected(DomainError::infrastructure("failed to compute SHA256 digest"));
  return hex_of(digest.data(), SHA256_DIGEST_LENGTH);
}
Result<std::string> sha1_hex(std::string_view bytes) {
  return hex_of_digest(EVP_sha1(), "SHA1", bytes);
}

Result<std::string> digest_hex(std::string_view algorithm_name, std::string_view bytes) {
  // An unknown name gives no algorithm; EVP_Digest then fails and says so.
  const std::string name(algorithm_name);
  return hex_of_digest(EVP_get_digestbyname(name.c_str()), algorithm_name, bytes);
}

}  // namespace qv::shared
