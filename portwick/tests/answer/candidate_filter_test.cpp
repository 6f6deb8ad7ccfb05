#include "portwick/candidate_filter.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace portwick {
namespace {

TEST(KeepInterface, DropsLoopbackTunnelsAndVirtualInterfaces) {
  struct Case {
    std::string_view name;
    bool keep;
  };
  const Case cases[] = {
      {"en0", true},
      {"eth0", true},
      {"wlan0", true},
      {"enp3s0", true},
      {"pwa0", true},
      {"lo", false},
      {"lo0", false},
      {"LO", false},
      {"utun3", false},
      {"Docker0", false},
      {"Tailscale", false},
      {"tun0", false},
      {"tap1", false},
      {"wg0", false},
      {"veth12ab", false},
      {"br-4f1", false},
      {"bridge0", false},
      {"virbr0", false},
      {"vmnet8", false},
      {"vboxnet0", false},
      {"awdl0", false},
      {"llw0", false},
      {"anpi1", false},
      {"gif0", false},
      {"stf0", false},
      {"zt7", false},
      {"my-wireguard", false},
      {"vEthernet (WSL)", false},
      {"nordlynx", false},
      {"x-openvpn", false},
      {"Hyper-V", false},
      {"zerotier1", false},
      {"bluetooth-pan", false},
      {"loopback9", false},
      {"virtualbox", false},
      {"vmware1", false},
      {"parallels0", false},
      {"nordvpn", false},
      {"lo1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_interface(c.name), c.keep) << c.name;
}

std::vector<unsigned char> bytes_of(const std::string& text) {
  std::vector<unsigned char> out;
  if (text.find(':') != std::string::npos) {
    out.resize(16);
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), out.data()), 1) << text;
  } else {
    out.resize(4);
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), out.data()), 1) << text;
  }
  return out;
}

TEST(KeepAddress, KeepsPrivateAndPublicIpv4Only) {
  struct Case {
    std::string address;
    bool keep;
  };
  const Case cases[] = {
      {"100.128.0.1", true},
      {"192.168.1.2", true},
      {"10.0.0.5", true},
      {"8.8.8.8", true},
      {"100.63.255.255", true},
      {"223.255.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"169.254.1.1", false},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"0.0.0.0", false},
      {"224.0.0.251", false},
      {"239.255.255.250", false},
      {"fe80::1", false},
      {"2001:db8::1", false},
      {"::1", false},
      {"::ffff:192.168.1.2", true},
      {"::ffff:127.0.0.1", false},
      {"::ffff:100.64.0.1", false},
      {"::192.168.1.2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_address(bytes_of(c.address)), c.keep) << c.address;
  const std::array<unsigned char, 3> short_bytes{10, 0, 0};
  EXPECT_FALSE(keep_address(short_bytes));
}

}  // namespace
}  // namespace portwick
