/*
 * Builds Ed25519 signatures and public keys in minisign's text layout with libsodium. Either
 * constructor fills the same three members, the key id and the two halves of the key pair, and the
 * const methods only read them afterwards. sign() signs the message or its hash, then signs that
 * signature together with the trusted comment. Both the key text and the signature text hold
 * base64 lines and are base64 encoded once more as a whole, so a reader has to decode twice.
 */
#pragma once

// Signs bytes as minisign does, with the updater's test key pair (or a fresh
// one), for tests of the updater. Header-only: only tests that link libsodium
// include it.

#include <sodium.h>

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::test {

class MinisignSigner {
 public:
  // A key pair of its own, with a random id.
  MinisignSigner() {
    // libsodium has to be initialised before its random generator and key functions are used.
    init();
    randombytes_buf(key_id_.data(), key_id_.size());
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
  }

  // The key pair in a file of two hexadecimal lines: the key id, then the seed.
  explicit MinisignSigner(const std::string& secret_file) {
    init();
    std::ifstream in(secret_file);
    std::string id_hex, seed_hex;
    if (!(in >> id_hex >> seed_hex)) throw std::runtime_error("unreadable test key " + secret_file);
    std::array<unsigned char, 32> seed{};
    // With the three null arguments no separators are skipped and the whole string has to be
    // hexadecimal; a string too long for its array fails as well. A full id is 16 digits and a
    // full seed 64.
    if (sodium_hex2bin(key_id_.data(), key_id_.size(), id_hex.data(), id_hex.size(), nullptr, nullptr, nullptr) != 0 ||
        sodium_hex2bin(seed.data(), seed.size(), seed_hex.data(), seed_hex.size(), nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("unreadable test key " + secret_file);
    }
    // The pair is derived from the seed alone, so the same file gives the same keys on every run.
    crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
  }

  // The public key file, base64 encoded, as the configuration holds it.
  std::string public_key_base64() const {
    // The line encodes 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the public key,
    // which makes 56 base64 characters.
    std::string line = {'E', 'd'};
    line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    line.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
    return base64("untrusted comment: minisign public key\n" + base64(line) + "\n");
  }

  // The ".minisig" file of message, base64 encoded as a release manifest carries it.
  std::string sign(std::string_view message, bool prehashed = true,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:update.tar.gz") const {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    if (prehashed) {
      // In prehashed mode the signature covers the 64-byte unkeyed BLAKE2b hash, not the message
      // itself.
      std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), nullptr, 0);
      crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), secret_key_.data());
    } else {
      crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), secret_key_.data());
    }
    // The second letter tells the verifier which mode was used: "ED" for the hash, "Ed" for the
    // message itself. With the 8-byte id and the 64-byte signature the line encodes 74 bytes. The
    // public key line says "Ed" in both modes.
    std::string line = {'E', prehashed ? 'D' : 'd'};
    line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    line.append(reinterpret_cast<const char*>(signature.data()), signature.size());
    // The second signature covers the 64 raw signature bytes followed by the comment text, without
    // the "trusted comment: " label. Changing either part, or moving the comment to another
    // signature, makes it invalid.
    std::string global_message(reinterpret_cast<const char*>(signature.data()), signature.size());
    global_message += trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), secret_key_.data());
    const std::string file = "untrusted comment: signature from minisign secret key\n" + base64(line) +
                             "\ntrusted comment: " + trusted_comment + "\n" +
                             base64(std::string(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
    return base64(file);
  }

  static std::string base64(std::string_view bytes) {
    // The encoded length counts a terminating NUL: 3 bytes need 4 characters but give 5 here. The
    // last resize drops that NUL, which would otherwise end up inside the signed files.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
  }

  static std::string unbase64(std::string_view text) {
    // Decoded bytes are never more than the characters they came from, so a buffer of the text's
    // size is enough; "QUJD" fills 3 of its 4 bytes and the resize cuts the rest.
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
      throw std::runtime_error("not base64");
    }
    bytes.resize(length);
    return bytes;
  }

 private:
  static void init() {
    // sodium_init returns 1 when the library is already running, so only a negative value is an
    // error and several signers can be made in one process.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  }

  std::array<unsigned char, 8> key_id_{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
};

}  // namespace qv::test
