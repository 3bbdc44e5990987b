#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture/domain/network_address.hpp"

namespace qv::capture {
namespace {

TEST(NetworkAddress, ClassesOfIpv4AndIpv6Addresses) {
  using enum AddressClass;
  const std::vector<std::pair<const char*, std::optional<AddressClass>>> cases{
      {"127.0.0.1", Loopback},        {"127.255.0.9", Loopback},    {"::1", Loopback},
      {"::ffff:127.0.0.1", Loopback}, {"10.1.2.3", Private},        {"172.16.0.1", Private},
      {"172.31.255.255", Private},    {"172.32.0.1", Public},       {"172.15.0.1", Public},
      {"192.168.1.1", Private},       {"192.169.0.1", Public},      {"fd00::1", Private},
      {"fc12::1", Private},           {"169.254.10.1", LinkLocal},  {"fe80::1", LinkLocal},
      {"fe80::1%eth0", LinkLocal},    {"febf::1", LinkLocal},       {"fec0::1", Private},
      {"0.0.0.0", Unspecified},       {"::", Unspecified},          {"224.0.0.1", Multicast},
      {"239.1.1.1", Multicast},       {"ff02::1", Multicast},       {"8.8.8.8", Public},
      {"2001:db8::1", Public},        {"::ffff:10.0.0.1", Private}, {"", std::nullopt},
      {"example.com", std::nullopt},  {"300.1.1.1", std::nullopt},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(classify_address(address), expected) << address;
}

// Ranges that are not the public internet although they sit outside the
// classic private blocks, and IPv6 forms that carry an IPv4 address.
TEST(NetworkAddress, LessKnownNonPublicRangesAndEmbeddedIpv4) {
  using enum AddressClass;
  const std::vector<std::pair<const char*, AddressClass>> cases{
      {"100.64.0.1", Private},
      {"100.127.255.254", Private},
      {"100.63.255.255", Public},
      {"100.128.0.1", Public},
      {"198.18.0.1", Reserved},
      {"198.19.255.255", Reserved},
      {"198.17.0.1", Public},
      {"198.20.0.1", Public},
      {"240.0.0.1", Reserved},
      {"255.255.255.255", Reserved},
      {"239.255.255.255", Multicast},
      {"fec0::1", Private},
      {"feff::1", Private},
      {"64:ff9b::7f00:1", Loopback},
      {"64:ff9b::10.0.0.1", Private},
      {"64:ff9b::8.8.8.8", Public},
      {"2002:7f00:1::", Loopback},
      {"2002:c0a8:101::1", Private},
      {"2002:808:808::1", Public},
      {"::127.0.0.1", Loopback},
      {"::10.1.2.3", Private},
      {"::169.254.169.254", LinkLocal},
      {"::ffff:0:127.0.0.1", Loopback},
      {"::ffff:0:192.168.0.1", Private},
      {"::ffff:0:8.8.8.8", Public},
      {"::ffff:100.64.1.1", Private},
      {"::8.8.8.8", Public},
      {"192.0.0.1", Reserved},
      {"192.0.0.170", Reserved},
      {"192.0.1.1", Public},
      {"191.255.255.255", Public},
      {"64:ff9b:1::7f00:1", Loopback},
      {"64:ff9b:1::10.0.0.1", Private},
      {"64:ff9b:1::192.168.0.1", Private},
      {"64:ff9b:1::8.8.8.8", Public},
      {"64:ff9b:1:7f00:1::", Reserved},
      {"64:ff9b:2::8.8.8.8", Public},
      // Teredo: server 65.54.227.120, client 127.0.0.1, 10.0.0.1 or 8.8.8.8 inverted.
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", Loopback},
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", Private},
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", Public},
      {"2001:0:a00:1:8000:63bf:f7f7:f7f7", Private},
      {"2001:db8::1", Public},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(classify_address(address), expected) << address;
}

TEST(NetworkAddress, RedirectsMayNotNewlyReachLocalAddresses) {
  struct Chain {
    std::vector<const char*> hops;
    // The hop refused, if any.
    std::optional<std::size_t> refused;
  };
  for (const auto& chain : {
           Chain{{"127.0.0.1"}, std::nullopt},  // the typed address may be anything
           Chain{{"192.168.1.2"}, std::nullopt},
           Chain{{"127.0.0.1", "127.0.0.1", "::1"}, std::nullopt},  // loopback stays loopback
           Chain{{"93.184.216.34", "8.8.8.8"}, std::nullopt},
           Chain{{"93.184.216.34", "127.0.0.1"}, 1},
           Chain{{"93.184.216.34", "10.0.0.1"}, 1},
           Chain{{"93.184.216.34", "169.254.169.254"}, 1},
           Chain{{"93.184.216.34", "::ffff:127.0.0.1"}, 1},
           Chain{{"93.184.216.34", "0.0.0.0"}, 1},
           Chain{{"93.184.216.34", "224.0.0.1"}, 1},
           Chain{{"93.184.216.34", "100.100.100.100"}, 1},
           Chain{{"93.184.216.34", "64:ff9b::7f00:1"}, 1},
           Chain{{"10.0.0.5", "10.0.0.6"}, std::nullopt},
           Chain{{"10.0.0.5", "127.0.0.1"}, 1},  // private does not open loopback
           Chain{{"93.184.216.34", "8.8.8.8", "fd00::1"}, 2},
           Chain{{"not-an-address"}, 0},
       }) {
    RedirectAddressGuard guard;
    std::optional<std::size_t> refused;
    for (std::size_t i = 0; i < chain.hops.size() && !refused; ++i) {
      if (guard.check(i, chain.hops[i])) refused = i;
    }
    EXPECT_EQ(refused, chain.refused) << chain.hops.back();
  }
  RedirectAddressGuard guard;
  ASSERT_FALSE(guard.check(0, "93.184.216.34"));
  EXPECT_EQ(guard.check(1, "127.0.0.1"),
            "a redirect reached the loopback address 127.0.0.1, which the requested address did not");
}

}  // namespace
}  // namespace qv::capture
