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
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168)) {
    return AddressClass::Private;
  }
  if (a[0] == 169 && a[1] == 254) return AddressClass::LinkLocal;
  if ((a[0] & 0xF0) == 224) return AddressClass::Multicast;
  return AddressClass::Public;
}

AddressClass classify_v6(const std::array<std::uint8_t, 16>& a) {
  bool zero_prefix = true;
  for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && a[i] == 0;
  if (zero_prefix && a[10] == 0xFF && a[11] == 0xFF) return classify_v4({a[12], a[13], a[14], a[15]});
  bool all_zero = zero_prefix && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0;
  if (all_zero && a[15] == 0) return AddressClass::Unspecified;
  if (all_zero && a[15] == 1) return AddressClass::Loopback;
  if (a[0] == 0xFF) return AddressClass::Multicast;
  if ((a[0] & 0xFE) == 0xFC) return AddressClass::Private;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return AddressClass::LinkLocal;
  return AddressClass::Public;
}

}  // namespace

std::string_view address_class_name(AddressClass kind) {
  switch (kind) {
    case AddressClass::Public: return "public";
    case AddressClass::Loopback: return "loopback";
    case AddressClass::Private: return "private";
    case AddressClass::LinkLocal: return "link-local";
    case AddressClass::Unspecified: return "unspecified";
    case AddressClass::Multicast: return "multicast";
  }
  return "public";
}

std::optional<AddressClass> classify_address(std::string_view address) {
  const std::string text(address);
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return classify_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  // A scope ("fe80::1%eth0") does not change the class.
  const std::string unscoped = text.substr(0, text.find('%'));
  if (::inet_pton(AF_INET6, unscoped.c_str(), bytes.data()) == 1) return classify_v6(bytes);
  return std::nullopt;
}

std::optional<std::string> RedirectAddressGuard::check(std::size_t hop, std::string_view address) {
  const auto kind = classify_address(address);
  if (!kind) return fmt::format("the connection address '{}' is not a numeric address", address);
  if (hop == 0 || !first_) {
    first_ = *kind;
    return std::nullopt;
  }
  if (*kind == AddressClass::Public || *kind == *first_) return std::nullopt;
  return fmt::format("a redirect reached the {} address {}, which the requested address did not",
                     address_class_name(*kind), address);
}

}  // namespace qv::capture
