/*
 * Checks which addresses get plain http and ws and which get https and wss, and that the URL
 * builders join scheme, address and path without altering the address. One parameterised test runs
 * the table; fixed strings cover the builders.
 */
#include "auth/server_address.hpp"

#include <gtest/gtest.h>

#include "support/case_names.hpp"

namespace mirovane::auth {
namespace {

struct Case {
  // A view, not a copy: the rows point at string literals, which outlive the tests.
  std::string_view address;
  bool local;
};

class ServerAddress : public testing::TestWithParam<Case> {};

TEST_P(ServerAddress, PicksSchemesByHost) {
  const auto& c = GetParam();
  auto s = schemes_for(c.address);
  EXPECT_EQ(s.web, c.local ? "http" : "https") << c.address;
  EXPECT_EQ(s.socket, c.local ? "ws" : "wss") << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerAddress,
    testing::Values(Case{"localhost", true}, Case{"localhost:8000", true}, Case{"127.0.0.1", true},
                    Case{"127.0.0.1:9000", true}, Case{"127.255.3.4:1", true}, Case{"[::1]:8000", true},
                    Case{"[::1]", true},
                    // Hosts that merely begin like a local one are elsewhere: never in the clear.
                    Case{"localhost.example.org", false}, Case{"localhost.example.org:80", false},
                    Case{"127.0.0.1.example.org", false}, Case{"127.example.org", false},
                    Case{"localhostx", false}, Case{"LOCALHOST", false}, Case{"localhos", false},
                    Case{"localhost:", false}, Case{"localhost:80x", false}, Case{"localhost:99999", false},
                    Case{"localhost@evil.example", false}, Case{"localhost/path", false},
                    Case{"127.0.0.256", false}, Case{"127.0.0", false}, Case{"127.00.0.1", false},
                    Case{"::1", false}, Case{"192.168.1.5:8000", false}, Case{"api.mirovane.com", false},
                    Case{"", false}),
    mirovane::test::numbered_by(&Case::address));

TEST(ServerAddressUrls, KeepTheStoredTextUnchanged) {
  EXPECT_EQ(web_url("localhost:8000", "/auth/login"), "http://localhost:8000/auth/login");
  EXPECT_EQ(web_url("api.mirovane.com", "/auth/refresh"), "https://api.mirovane.com/auth/refresh");
  EXPECT_EQ(socket_url("127.0.0.1:9000", "/ws/transcribe"), "ws://127.0.0.1:9000/ws/transcribe");
  EXPECT_EQ(socket_url("localhost.example.org", "/ws/transcribe"), "wss://localhost.example.org/ws/transcribe");
}

}  // namespace
}  // namespace mirovane::auth
