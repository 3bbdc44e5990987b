/*
 * Checks and makes the text behind identifiers. A concept id passes try_new's character check
 * before the private constructor takes it, while a new source id wraps a fresh UUID without a
 * check. is_uuid_text is separate, and nothing here calls it.
 */
#include "shared/domain/concept_id.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace qv::shared {

Result<ConceptId> ConceptId::try_new(std::string_view text) {
  if (text.empty()) return std::unexpected(DomainError::validation("concept id must not be empty"));
  for (char c : text) {
    // Nothing is lowercased or trimmed: "Rust" and "a b" are refused, while "-" alone passes.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return std::unexpected(DomainError::validation("concept id must be slug formatted"));
  }
  return ConceptId(std::string(text));
}

SourceId SourceId::new_random() {
  return SourceId(new_uuid_v4());
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  size_t filled = 0;
  // getrandom may return fewer bytes than asked for, so each round requests only the rest.
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without the OS random source no identifier can be trusted to be unique.
      std::fputs("fatal: the system random source is unavailable\n", stderr);
      std::abort();
    }
    filled += static_cast<size_t>(got);
  }
  // Version 4 and the variant bits overwrite random ones: 0xAB in byte 6 becomes 0x4B, 0xFF in
  // byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0x0F];
  }
  return out;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace qv::shared
