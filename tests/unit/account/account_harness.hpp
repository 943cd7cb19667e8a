// A signed-in user for the account requests: tokens in memory and in "auth.json", a
// loopback back end, and every event and notification recorded.
#pragma once

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "auth/token_store.hpp"
#include "unit/auth/auth_harness.hpp"

namespace mirovane::account::testing_support {

class SignedIn : public testing::Test {
 protected:
  void SetUp() override {
    auto outer = h_.auth_.lock();
    ASSERT_TRUE(auth::store_tokens(**outer, h_.events_, auth::AccessToken("old-access"), auth::RefreshToken("old-refresh"), "e@x"));
    h_.events_seen_.clear();
  }
  auth::AuthContext& ctx() { return h_.ctx_; }
  test::FakeBackend& backend() { return h_.backend_; }
  std::optional<std::string> memory_access() { return h_.access(); }
  std::optional<std::string> memory_refresh() { return h_.refresh(); }
  json::Json on_disk() {
    std::ifstream in(h_.home_.app_data() / "auth.json");
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {})).value();
  }
  // Answers `reply` to requests that carry `token`, and 401 to every other.
  static test::Handler accepting(std::string token, test::Reply reply) {
    return [token, reply](const test::RecordedRequest& r) {
      if (r.header("Authorization") == "Bearer " + token) return reply;
      return test::Reply::json(401, {{"detail", "expired"}});
    };
  }

  auth::testing_support::AuthHarness h_;
};

}  // namespace mirovane::account::testing_support
