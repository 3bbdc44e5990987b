#pragma once

// Which kind of network a connected address belongs to, and the rule that
// keeps a page's redirects from newly reaching the machine itself or the
// local network.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::capture {

enum class AddressClass {
  Public,
  Loopback,     // 127.0.0.0/8, ::1
  Private,      // 10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7, fec0::/10
  LinkLocal,    // 169.254/16, fe80::/10
  Unspecified,  // 0.0.0.0/8, ::
  Multicast,    // 224/4, ff00::/8
  Reserved,     // 192.0.0/24, 198.18/15, 240/4 (255.255.255.255 included)
};

std::string_view address_class_name(AddressClass kind);

// The class of a numeric IPv4 or IPv6 address (an IPv6 address that carries an
// IPv4 address, mapped, compatible, translated, NAT64 (both prefixes), 6to4 or
// Teredo, is judged by its IPv4 part); none when the text is not a numeric
// address.
std::optional<AddressClass> classify_address(std::string_view address);

// Judges the hops of one page fetch by their connected addresses. The typed
// address (hop 0) may be anything; a redirect may reach a non-public address
// only when the typed address's own connection was of the same class. A typed
// address given as empty (its name left to a proxy to look up) has no class,
// so every later hop must be public. Returns why a hop is refused, or none.
class RedirectAddressGuard {
 public:
  std::optional<std::string> check(std::size_t hop, std::string_view address);

 private:
  std::optional<AddressClass> first_;
};

}  // namespace qv::capture
