// The address classes of the client's address filter, for IPv4, IPv6 and IPv4-mapped forms.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "http/client.hpp"

namespace zoral::http {
namespace {

sockaddr_storage address_of(const char* text) {
  sockaddr_storage storage{};
  if (std::string_view(text).find(':') == std::string_view::npos) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &v4.sin_addr), 1) << text;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
  }
  return storage;
}

TEST(ClientAddress, LoopbackLinkLocalAndUnspecifiedAreLocalInEveryForm) {
  const struct {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.200.0.9", true},
      {"169.254.169.254", true},
      {"0.0.0.0", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.0.1", true},
      {"8.8.8.8", false},
      {"10.0.0.1", false},
      {"169.255.0.1", false},
      {"128.0.0.1", false},
      {"2001:db8::1", false},
      {"fec0::1", false},
      {"::ffff:8.8.8.8", false},
  };
  for (const auto& c : cases) {
    const auto storage = address_of(c.address);
    const auto& address = reinterpret_cast<const sockaddr&>(storage);
    EXPECT_EQ(is_local_address(address), c.local) << c.address;
    EXPECT_EQ(is_public_address(address), !c.local) << c.address;
  }
}

}  // namespace
}  // namespace zoral::http
