/*
 * Decodes minisign public keys and checks detached signatures with libsodium. Both entry points
 * first make sure the library is initialized, then turn the given text into the plain file text
 * and split it into lines, whose fixed positions decide what each one means. Verification runs
 * from cheap checks of form, algorithm and key id to two signature checks: one over the message,
 * one over the signature plus the trusted comment. The comment is returned only after both have
 * passed.
 */
#include "platform/updater/minisign_verifier.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace qv::platform {

namespace {

using shared::DomainError;

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Both layouts start with a 2-byte algorithm tag and the 8-byte key id; a 32-byte key (42 bytes in
// all) or a 64-byte signature (74 in all) follows.
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + crypto_sign_BYTES;

using shared::invalid;

bool sodium_ready() {
  // sodium_init gives 1 when the library is already set up, so only a negative result is a
  // failure. The static runs it once, and a failure is remembered too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Room for each full group of four characters plus a partial one: 56 characters get 45 bytes,
  // and a 42-byte key line uses 42 of them.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success, so the comparison with the end of the text is what rejects trailing garbage.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), "\r\n ", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The file's text: either given as it is or base64 encoded, as the
// application's configuration and release manifests carry it.
std::optional<std::string> file_text(std::string_view given) {
  const auto text = trimmed(given);
  if (text.starts_with(kUntrustedPrefix)) return std::string(text);
  const auto decoded = from_base64(text);
  if (!decoded) return std::nullopt;
  std::string result(decoded->begin(), decoded->end());
  if (!trimmed(result).starts_with(kUntrustedPrefix)) return std::nullopt;
  return result;
}

// The lines are views into text, which must outlive them. Empty lines are kept so that positions
// hold, but a final newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

shared::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(DomainError::infrastructure("libsodium could not be initialized"));
  const auto file = file_text(text);
  if (!file) return invalid("the update signing key is not a minisign public key");
  const auto lines = lines_of(*file);
  const auto decoded = lines.size() >= 2 ? from_base64(trimmed(lines[1])) : std::nullopt;
  if (!decoded || decoded->size() != kKeyLineBytes || (*decoded)[0] != 'E' || (*decoded)[1] != 'd') {
    return invalid("the update signing key is not a minisign public key");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), decoded->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), decoded->data() + 10, key.key.size());
  return key;
}

shared::Result<std::string> verify_minisign_signature(const MinisignPublicKey& key, std::string_view message,
                                                      std::string_view signature) {
  if (!sodium_ready()) return std::unexpected(DomainError::infrastructure("libsodium could not be initialized"));
  const auto file = file_text(signature);
  if (!file) return invalid("the update signature is not a minisign signature");
  const auto lines = lines_of(*file);
  // Lines by position: untrusted comment, signature, trusted comment, global signature. Neither
  // signature covers the first.
  if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix)) {
    return invalid("the update signature is not a minisign signature");
  }
  const auto line = from_base64(trimmed(lines[1]));
  const auto global = from_base64(trimmed(lines[3]));
  if (!line || line->size() != kSignatureLineBytes || !global || global->size() != crypto_sign_BYTES) {
    return invalid("the update signature is not a minisign signature");
  }
  const bool prehashed = (*line)[0] == 'E' && (*line)[1] == 'D';
  if (!prehashed && !((*line)[0] == 'E' && (*line)[1] == 'd')) {
    return invalid("the update signature uses an unknown algorithm");
  }
  // The id only selects a clearer error; a matching id proves nothing until the signature
  // verifies.
  if (std::memcmp(line->data() + 2, key.key_id.data(), key.key_id.size()) != 0) {
    return invalid("the update was signed with another key than the configured one");
  }
  const std::uint8_t* signed_bytes = line->data() + 10;

  bool valid = false;
  if (prehashed) {
    // "ED" signs the 64-byte unkeyed hash, so the digest length must stay at the maximum.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    valid = crypto_sign_verify_detached(signed_bytes, hash.data(), hash.size(), key.key.data()) == 0;
  } else {
    valid = crypto_sign_verify_detached(signed_bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), key.key.data()) == 0;
  }
  if (!valid) return invalid("the update's signature does not verify");

  // The trusted comment is signed together with the signature itself.
  const auto comment = lines[2].substr(kTrustedPrefix.size());
  // Just the 64 signature bytes go in, without tag and key id, followed by the comment without its
  // prefix.
  std::vector<std::uint8_t> global_message(signed_bytes, signed_bytes + crypto_sign_BYTES);
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), global_message.data(), global_message.size(), key.key.data()) != 0) {
    return invalid("the update signature's trusted comment does not verify");
  }
  return std::string(comment);
}

}  // namespace qv::platform
