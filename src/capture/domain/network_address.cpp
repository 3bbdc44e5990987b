#include "capture/domain/network_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace qv::capture {
namespace {

AddressClass classify_v4(const std::array<std::uint8_t, 4>& a) {
  if (a[0] == 127) return AddressClass::Loopback;
  if (a[0] == 0) return AddressClass::Unspecified;
  // 100.64.0.0/10 is carrier NAT, and the range mesh VPNs hand to the user's own devices.
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
      (a[0] == 100 && (a[1] & 0xC0) == 64)) {
    return AddressClass::Private;
  }
  if (a[0] == 169 && a[1] == 254) return AddressClass::LinkLocal;
  if ((a[0] & 0xF0) == 224) return AddressClass::Multicast;
  // 192.0.0.0/24 (protocol assignments, the NAT64 and DS-Lite gateways among
  // them), 198.18.0.0/15 (benchmarking networks), 240.0.0.0/4 and the limited
  // broadcast 255.255.255.255.
  if ((a[0] == 192 && a[1] == 0 && a[2] == 0) || (a[0] == 198 && (a[1] & 0xFE) == 18) || (a[0] & 0xF0) == 240) {
    return AddressClass::Reserved;
  }
  return AddressClass::Public;
}

bool all_zero(const std::array<std::uint8_t, 16>& a, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

AddressClass classify_v6(const std::array<std::uint8_t, 16>& a) {
  const auto embedded = [&a](int at) { return classify_v4({a[at], a[at + 1], a[at + 2], a[at + 3]}); };
  if (all_zero(a, 0, 15) && a[15] == 0) return AddressClass::Unspecified;
  if (all_zero(a, 0, 15) && a[15] == 1) return AddressClass::Loopback;
  // Forms that carry an IPv4 address are judged by it: mapped (::ffff:a.b.c.d),
  // compatible (::a.b.c.d), translated (::ffff:0:a.b.c.d), NAT64 (64:ff9b::a.b.c.d),
  // 6to4 (2002:aabb:ccdd::/48) and, below, local-use NAT64 and Teredo.
  if (all_zero(a, 0, 10) && a[10] == 0xFF && a[11] == 0xFF) return embedded(12);
  if (all_zero(a, 0, 12)) return embedded(12);
  if (all_zero(a, 0, 8) && a[8] == 0xFF && a[9] == 0xFF && a[10] == 0 && a[11] == 0) return embedded(12);
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B && all_zero(a, 4, 12)) return embedded(12);
  // The local-use NAT64 prefix 64:ff9b:1::/48 translates as the well-known
  // one does, with the IPv4 address in the last 32 bits; a network may put it
  // elsewhere in the prefix, and an address that cannot be read is not public.
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B && a[4] == 0x00 && a[5] == 0x01) {
    return all_zero(a, 6, 12) ? embedded(12) : AddressClass::Reserved;
  }
  if (a[0] == 0x20 && a[1] == 0x02) return embedded(2);
  // Teredo (2001::/32) reaches the client at its IPv4 address, held inverted
  // in the last 32 bits, through the server named in bits 32 to 63: both must
  // be public.
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && a[3] == 0x00) {
    const AddressClass client = classify_v4({static_cast<std::uint8_t>(~a[12]), static_cast<std::uint8_t>(~a[13]),
                                             static_cast<std::uint8_t>(~a[14]), static_cast<std::uint8_t>(~a[15])});
    return client != AddressClass::Public ? client : embedded(4);
  }
  if (a[0] == 0xFF) return AddressClass::Multicast;
  // fc00::/7 unique local, and fec0::/10, the retired site-local range.
  if ((a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0)) return AddressClass::Private;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return AddressClass::LinkLocal;
  return AddressClass::Public;
}

}  // namespace

std::string_view address_class_name(AddressClass kind) {
  switch (kind) {
    case AddressClass::Public:
      return "public";
    case AddressClass::Loopback:
      return "loopback";
    case AddressClass::Private:
      return "private";
    case AddressClass::LinkLocal:
      return "link-local";
    case AddressClass::Unspecified:
      return "unspecified";
    case AddressClass::Multicast:
      return "multicast";
    case AddressClass::Reserved:
      return "reserved";
  }
  return "public";
}

std::optional<AddressClass> classify_address(std::string_view address) {
  const std::string text(address);
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1)
    return classify_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  // A scope ("fe80::1%eth0") does not change the class.
  const std::string unscoped = text.substr(0, text.find('%'));
  if (::inet_pton(AF_INET6, unscoped.c_str(), bytes.data()) == 1) return classify_v6(bytes);
  return std::nullopt;
}

std::optional<std::string> RedirectAddressGuard::check(std::size_t hop, std::string_view address) {
  // The typed address behind a proxy, which the proxy looks up: its class is
  // not known here, so later hops must be public.
  if (hop == 0 && address.empty()) {
    first_.reset();
    return std::nullopt;
  }
  const auto kind = classify_address(address);
  if (!kind) return fmt::format("the connection address '{}' is not a numeric address", address);
  if (hop == 0) {
    first_ = *kind;
    return std::nullopt;
  }
  if (*kind == AddressClass::Public || (first_ && *kind == *first_)) return std::nullopt;
  return fmt::format("a redirect reached the {} address {}, which the requested address did not",
                     address_class_name(*kind), address);
}

}  // namespace qv::capture
