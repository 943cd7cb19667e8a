// The account requests' renewal when many requests meet 401 together and when "auth.json"
// cannot be written, against the demo account of the test back end, which renews each
// refresh token once and refuses a spent one with 401, as the service does.
#include "account/authed_request.hpp"

#include <atomic>
#include <filesystem>
#include <future>

#include "account/billing.hpp"
#include "account/vocabulary.hpp"
#include "account_harness.hpp"
#include "platform/log.hpp"

namespace mirovane::account {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RotatingBackEnd : public testing::Test {
 protected:
  void SetUp() override { sign_in(); }
  // A pair the back end issued, in memory and (when it can be written) in "auth.json".
  void sign_in() {
    auto pair = demo_.issue_tokens();
    signed_in_access_ = pair["access_token"].get<std::string>();
    signed_in_refresh_ = pair["refresh_token"].get<std::string>();
    auto outer = h_.auth_.lock();
    (void)auth::store_tokens(**outer, h_.events_, auth::AccessToken(signed_in_access_),
                             auth::RefreshToken(signed_in_refresh_), "demo@mirovane.test");
  }
  std::vector<std::string> refresh_tokens_sent() const {
    std::vector<std::string> out;
    for (const auto& r : h_.backend_.requests_to("/auth/refresh"))
      out.push_back(json::parse(r.body).value()["refresh_token"].get<std::string>());
    return out;
  }
  std::size_t events_named(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : h_.events()) n += e.name == name;
    return n;
  }
  static std::string outcome(const Result<MeResponse>& r) { return r ? "ok" : r.error().message; }
  static std::string outcome(const Result<Terms>& r) { return r ? "ok" : r.error().message; }

  auth::testing_support::AuthHarness h_;
  test::DemoControl demo_ = test::install_demo_account(h_.backend_);
  std::string signed_in_access_, signed_in_refresh_;
};

TEST_F(RotatingBackEnd, ManyRequestsMeetingA401TogetherRenewOnce) {
  constexpr int kRequests = 8;
  demo_.revoke_access_tokens();
  // The widest window between a request's token and its renewal: the first request to
  // reach its renewal holds back until the others have reached theirs; those then hold
  // back until the first renewal has replaced the tokens.
  std::atomic<int> arrived{0};
  h_.ctx_.renewal_starting = [&] {
    if (arrived++ == 0) {
      test::wait_until([&] { return arrived == kRequests; }, 3s);
      return;
    }
    test::wait_until([&] { return h_.access() != signed_in_access_; }, 5s);
  };
  std::vector<std::future<std::string>> requests;
  for (int i = 0; i < kRequests; ++i)
    requests.push_back(std::async(std::launch::async, [this, i] {
      return i % 2 ? outcome(get_vocabulary(h_.ctx_)) : outcome(get_me(h_.ctx_));
    }));
  for (auto& r : requests) EXPECT_EQ(r.get(), "ok");

  EXPECT_EQ(refresh_tokens_sent(), std::vector<std::string>{signed_in_refresh_});
  ASSERT_TRUE(h_.access());
  EXPECT_NE(h_.access(), signed_in_access_);
  EXPECT_EQ(events_named("auth-required"), 0u);
  EXPECT_EQ(events_named("auth-changed"), 1u);  // the sign-in's
  h_.drain();
  EXPECT_TRUE(h_.notifications().empty());
}

TEST_F(RotatingBackEnd, ARenewalThatCannotBeSavedGoesOnWithItsPair) {
  // A directory that cannot be replaced stands where the file goes.
  fs::path file = h_.home_.app_data() / "auth.json";
  fs::remove(file);
  fs::create_directories(file / "blocker");
  log::set_filter("error");
  log::Capture logs;
  // First with the sign-in saved before the file went; then after a sign-in whose own
  // save failed, so that only memory ever held its tokens.
  for (bool unsaved_sign_in : {false, true}) {
    SCOPED_TRACE(unsaved_sign_in ? "after an unsaved sign-in" : "after a saved sign-in");
    if (unsaved_sign_in) sign_in();
    demo_.revoke_access_tokens();
    auto sent_before = refresh_tokens_sent().size();
    EXPECT_EQ(outcome(get_me(h_.ctx_)), "ok");
    EXPECT_EQ(refresh_tokens_sent().size(), sent_before + 1);
    EXPECT_EQ(refresh_tokens_sent().back(), signed_in_refresh_);
    ASSERT_TRUE(h_.access() && h_.refresh());
    EXPECT_NE(h_.access(), signed_in_access_);
    EXPECT_NE(h_.refresh(), signed_in_refresh_);
    // The renewed pair is the sign-in's: the next request needs no renewal.
    EXPECT_EQ(outcome(get_vocabulary(h_.ctx_)), "ok");
    EXPECT_EQ(refresh_tokens_sent().size(), sent_before + 1);
  }
  EXPECT_EQ(logs.count("Saving auth.json failed ("), 2u);
  EXPECT_EQ(logs.count("); the renewed tokens are kept in memory"), 2u);
  EXPECT_EQ(events_named("auth-required"), 0u);
}

}  // namespace
}  // namespace mirovane::account
