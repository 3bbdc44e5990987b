#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/domain/result.hpp"

namespace qv::platform {

// A minisign public key: the Ed25519 key and the 8-byte id that signatures
// name, so a signature made with another key is told apart from a forged one.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key given as the base64 text of a minisign public key file
// (an untrusted-comment line and the key line), or as that file's text itself.
shared::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Checks a detached minisign signature of message against key. The signature is
// the base64 text of a ".minisig" file, or that file's text itself. Both of
// minisign's forms verify: "Ed" signs the message, "ED" signs its BLAKE2b-512
// hash. The trusted comment is checked too, and returned.
shared::Result<std::string> verify_minisign_signature(const MinisignPublicKey& key, std::string_view message,
                                                      std::string_view signature);

}  // namespace qv::platform
