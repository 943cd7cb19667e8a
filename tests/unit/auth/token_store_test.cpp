#include "auth/token_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "auth/error.hpp"
#include "auth/token_refresh.hpp"
#include "auth_harness.hpp"
#include "platform/log.hpp"
#include "support/desktop_bus.hpp"
#include "support/files_cannot_grow.hpp"
#include "support/held_file.hpp"
#include "support/stalled_save.hpp"
#include "support/thread_starts.hpp"
#include "support/watched_task.hpp"

namespace mirovane::auth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Reply;

class TokenStore : public testing::Test {
 protected:
  fs::path file() const { return h_.home_.app_data() / "auth.json"; }
  void write_file(const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(h_.home_.app_data());
    std::ofstream(file()) << text;
    fs::permissions(file(), perms);
  }
  std::string read_file() const {
    std::ifstream in(file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  unsigned mode() const {
    struct stat st {};
    ::stat(file().c_str(), &st);
    return st.st_mode & 0777;
  }
  std::string summary() { return json::dump(get_auth_state(h_.ctx_).to_json()); }
  testing_support::AuthHarness h_;
};

TEST_F(TokenStore, OwnerOnlyAfterEverySaveOverAWorldReadableFile) {
  write_file(R"({"access_token":"old"})", fs::perms(0644));
  ASSERT_EQ(mode(), 0644u);
  auto outer = h_.auth_.lock();
  ASSERT_TRUE(store_tokens(**outer, h_.events_, AccessToken("acc"), RefreshToken("ref"), "a@b.c"));
  EXPECT_EQ(mode(), 0600u);
  fs::permissions(file(), fs::perms(0644));
  ASSERT_TRUE(logout_inner(&**outer, h_.events_, std::nullopt));
  EXPECT_EQ(mode(), 0600u);
}

struct RestoreCase {
  const char* name;
  std::optional<std::string> file;  // none: no file at all
  bool restored;
  std::string summary;
  std::optional<std::string> refresh;
};

class Restore : public TokenStore, public testing::WithParamInterface<RestoreCase> {};

TEST_P(Restore, ReadsWhatTheFileHolds) {
  const auto& c = GetParam();
  if (c.file) write_file(*c.file);
  auto r = restore_auth(h_.ctx_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, c.restored);
  EXPECT_EQ(summary(), c.summary);
  EXPECT_EQ(h_.refresh(), c.refresh);
  auto events = h_.events();
  if (c.restored) {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "auth-changed");
    EXPECT_EQ(events[0].payload, c.summary);
  } else {
    EXPECT_TRUE(events.empty());
  }
  // None of these tokens has a readable expiry: the start-up renewal asks nothing.
  h_.drain();
  EXPECT_EQ(h_.backend_.count("/auth/refresh"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Restore,
    testing::Values(
        RestoreCase{"NoFile", std::nullopt, false, R"({"authenticated":false,"email":null})", std::nullopt},
        RestoreCase{"NoAccessToken", R"({"refresh_token":"r","email":"e"})", false,
                    R"({"authenticated":false,"email":null})", std::nullopt},
        RestoreCase{"AccessTokenNotAText", R"({"access_token":5,"refresh_token":"r"})", false,
                    R"({"authenticated":false,"email":null})", std::nullopt},
        RestoreCase{"AccessOnly", R"({"access_token":"a"})", true, R"({"authenticated":true,"email":null})",
                    std::nullopt},
        RestoreCase{"EmptyAccessTokenCounts", R"({"access_token":"","email":"e@x"})", true,
                    R"({"authenticated":true,"email":"e@x"})", std::nullopt},
        RestoreCase{"Everything", R"({"access_token":"a","refresh_token":"r","email":"e@x"})", true,
                    R"({"authenticated":true,"email":"e@x"})", std::string("r")},
        RestoreCase{"EmailNotAText", R"({"access_token":"a","refresh_token":null,"email":7})", true,
                    R"({"authenticated":true,"email":null})", std::nullopt},
        RestoreCase{"Unparsable", "{not json", false, R"({"authenticated":false,"email":null})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A write of the sign-in that holds the lock while the restore waits for it, as a forced
// logout or a sign-in does: the restore brings back what the write left, never what the
// file held before it.
struct WriteDuringRestoreCase {
  const char* name;
  std::function<Result<void>(AuthState&, platform::EventBus&)> write;
  bool restored;
  std::string summary;
  std::optional<std::string> refresh;
};

class WriteDuringRestore : public TokenStore, public testing::WithParamInterface<WriteDuringRestoreCase> {};

TEST_P(WriteDuringRestore, IsWhatTheRestoreBringsBack) {
  const auto& c = GetParam();
  write_file(R"({"access_token":"a","refresh_token":"r","email":"e@x"})");
  // The lock is taken before the restore starts: however late the restore's thread runs,
  // it finds the write under way.
  std::optional<test::WatchedTask<Result<bool>>> restoring;
  {
    auto outer = h_.auth_.lock();
    restoring.emplace([this] { return restore_auth(h_.ctx_); });
    ASSERT_TRUE(restoring->wait_until_blocked());
    ASSERT_TRUE(c.write(**outer, h_.events_));
  }
  auto r = restoring->get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, c.restored);
  EXPECT_EQ(summary(), c.summary);
  EXPECT_EQ(h_.refresh(), c.refresh);
  auto on_disk = json::parse(read_file()).value();
  EXPECT_EQ(on_disk.contains("refresh_token") ? std::optional(on_disk["refresh_token"].get<std::string>()) : std::nullopt,
            c.refresh);
  // The page's last word on the sign-in is what memory holds.
  EXPECT_EQ(json::parse(h_.events().back().payload).value()["authenticated"], c.restored);
  h_.drain();
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteDuringRestore,
    testing::Values(
        WriteDuringRestoreCase{"ForcedLogout",
                               [](AuthState& state, platform::EventBus& events) {
                                 return logout_inner(&state, events, std::string("session_expired"));
                               },
                               false, R"({"authenticated":false,"email":null})", std::nullopt},
        WriteDuringRestoreCase{"SignIn",
                               [](AuthState& state, platform::EventBus& events) {
                                 return store_tokens(state, events, AccessToken("a2"), RefreshToken("r2"), "new@x");
                               },
                               true, R"({"authenticated":true,"email":"new@x"})", std::string("r2")}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program on this profile whose renewal's save stalls while it holds the data
// folder's lock: the sign-out here waits for it, never writes beside it, and is stored over
// what it leaves, so the renewed pair never comes back.
TEST_F(TokenStore, ASignOutHeldUpByAnotherProgramsRenewalStaysASignOut) {
  write_file(R"({"access_token":"a","refresh_token":"r","email":"e@x"})");
  ASSERT_TRUE(restore_auth(h_.ctx_));
  h_.drain();
  test::StalledSave renewal(h_.home_.app_data() / "auth.json", {.owner_only = true},
                            {{"access_token", "a2"}, {"refresh_token", "r2"}});
  auto r = logout(h_.ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Deferred)) << r.error().message;
  EXPECT_EQ(summary(), R"({"authenticated":false,"email":null})");
  EXPECT_EQ(h_.events().back().payload, R"({"authenticated":false,"email":null})");
  ASSERT_TRUE(renewal.resume());
  EXPECT_TRUE(test::wait_until([&] { return json::parse(read_file()).value_or(json::Json()) == json::Json::object(); },
                               test::kPatience))
      << read_file();
  EXPECT_EQ(summary(), R"({"authenticated":false,"email":null})");
}

// A sign-out the file cannot take is not made: memory and the file keep the sign-in, no
// sign-out is announced, and the error says why.
TEST_F(TokenStore, ASignOutThatCannotBeStoredLeavesTheSignIn) {
  write_file(R"({"access_token":"a","refresh_token":"r","email":"e@x"})");
  ASSERT_TRUE(restore_auth(h_.ctx_));
  h_.drain();
  const auto before = h_.events().size();
  Result<void> r;
  {
    // No data folder can be found: the store cannot be reached at all.
    test::ScopedEnv env;
    env.unset("XDG_DATA_HOME");
    env.unset("HOME");
    r = logout(h_.ctx_);
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Storage)) << r.error().message;
  EXPECT_EQ(summary(), R"({"authenticated":true,"email":"e@x"})");
  EXPECT_EQ(h_.refresh(), "r");
  EXPECT_EQ(h_.events().size(), before) << "a sign-out was announced";
  EXPECT_EQ(json::parse(read_file()).value()["refresh_token"], "r");
  // Once the folder is there again, the sign-out goes through.
  ASSERT_TRUE(logout(h_.ctx_));
  EXPECT_FALSE(json::parse(read_file()).value().contains("refresh_token"));
}

// Another program's sign-out is followed before this one's token is used: the dictation
// gets no token, and the page's summary and events say signed out.
TEST_F(TokenStore, AnotherProgramsSignOutEndsTheSignInHereBeforeItsTokenIsUsed) {
  const std::function<bool()> uses[] = {
      [this] { return !access_token_for_dictation(h_.ctx_); },
      [this] { return summary() == R"({"authenticated":false,"email":null})"; },
  };
  for (const auto& use : uses) {
    write_file(R"({"access_token":"a","refresh_token":"r","email":"e@x"})");
    ASSERT_TRUE(restore_auth(h_.ctx_));
    h_.drain();
    // What the other program's sign-out leaves.
    write_file(R"({"other":1})");
    EXPECT_TRUE(use());
    EXPECT_EQ(summary(), R"({"authenticated":false,"email":null})");
    EXPECT_EQ(h_.events().back().payload, R"({"authenticated":false,"email":null})");
    EXPECT_FALSE(h_.refresh());
  }
}

TEST_F(TokenStore, LogoutClearsMemoryAndFile) {
  write_file(R"({"access_token":"a","refresh_token":"r","email":"e@x","other":1})");
  ASSERT_TRUE(restore_auth(h_.ctx_));
  ASSERT_TRUE(logout(h_.ctx_));
  EXPECT_EQ(summary(), R"({"authenticated":false,"email":null})");
  EXPECT_FALSE(h_.refresh());
  EXPECT_EQ(json::parse(read_file()).value(), (json::Json{{"other", 1}}));
  EXPECT_EQ(h_.events().back().payload, R"({"authenticated":false,"email":null})");
  // Signed out already: no error, the same event.
  ASSERT_TRUE(logout(h_.ctx_));
  EXPECT_EQ(h_.events().size(), 3u);
  EXPECT_TRUE(h_.notifications().empty());
}

TEST_F(TokenStore, SessionExpiredClearsAndAsksForSignIn) {
  write_file(R"({"access_token":"a","refresh_token":"r","email":"e@x"})");
  ASSERT_TRUE(restore_auth(h_.ctx_));
  EXPECT_TRUE(session_expired(h_.ctx_, RefreshToken("r")));
  EXPECT_EQ(summary(), R"({"authenticated":false,"email":null})");
  EXPECT_EQ(json::parse(read_file()).value(), json::Json::object());
  auto events = h_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].name, "auth-changed");
  EXPECT_EQ(events[1].payload, R"({"authenticated":false,"email":null,"reason":"session_expired"})");
  EXPECT_EQ(events[2].name, "auth-required");
  EXPECT_EQ(events[2].payload, R"({"reason":"session_expired"})");
  h_.drain();  // the notification is shown from the blocking pool
  auto notes = h_.notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].name, "Session Expired");
  EXPECT_EQ(notes[0].payload, "Your session has expired. Please log in again to continue using Mirovane.");
  // Another caller that met the same refusal finds the sign-in gone: nothing more.
  EXPECT_FALSE(session_expired(h_.ctx_, RefreshToken("r")));
  EXPECT_EQ(h_.events().size(), 3u);
}

TEST_F(TokenStore, SessionExpiredWithAnUnwritableFileStillSignsOut) {
  write_slot(h_.state().access_token, AccessToken("a"));
  // A directory that cannot be replaced stands where the file goes.
  fs::create_directories(file() / "blocker");
  log::set_filter("warn");
  log::Capture logs;
  EXPECT_TRUE(session_expired(h_.ctx_, AccessToken("a")));
  log::set_filter("error");
  EXPECT_EQ(logs.count("session_expired: failed to clear stored auth: Store save error: "), 1u);
  EXPECT_FALSE(h_.access());
  auto events = h_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "auth-required");
  h_.drain();
  EXPECT_EQ(h_.notifications().size(), 1u);
}

// No thread for the notice: the user is signed out all the same, and the log says what
// was not shown.
TEST_F(TokenStore, SessionExpiredWithoutAThreadForItsNoticeSaysSo) {
  write_slot(h_.state().refresh_token, RefreshToken("r"));
  log::set_filter("warn");
  log::Capture logs;
  {
    test::RefusedThreadStarts refused;
    EXPECT_TRUE(session_expired(h_.ctx_, RefreshToken("r")));
    EXPECT_EQ(refused.refused(), 1);
  }
  log::set_filter("error");
  EXPECT_FALSE(h_.refresh());
  ASSERT_EQ(h_.events().size(), 2u);
  EXPECT_EQ(h_.events()[1].name, "auth-required");
  EXPECT_EQ(logs.count("Failed to show notification (Session Expired - Your session has expired. Please log in again "
                       "to continue using Mirovane.): failed to spawn thread"),
            1u);
  h_.drain();
  EXPECT_TRUE(h_.notifications().empty());
}

TEST_F(TokenStore, ASlowDesktopNeverHoldsUpTheSignIn) {
  test::DbusSession bus;
  test::FakeNotificationServer desktop(false, 2s);
  h_.ctx_.notify = [shown = std::make_shared<ErrorNotifications>()](std::string_view title, std::string_view body) {
    shown->show(title, body);
  };
  write_file(R"({"access_token":"a","refresh_token":"r","email":"e@x"})");
  ASSERT_TRUE(restore_auth(h_.ctx_));
  auto expiring = std::async(std::launch::async, [&] { return session_expired(h_.ctx_, RefreshToken("r")); });
  ASSERT_TRUE(test::wait_until([&] { return !desktop.received().empty(); }));
  auto start = std::chrono::steady_clock::now();
  auto state = summary();
  auto took = std::chrono::steady_clock::now() - start;
  // Load does not change the order of events: the answer came while the notice waited.
  EXPECT_EQ(desktop.answered(), 0u) << "get_auth_state waited for the desktop";
  EXPECT_EQ(state, R"({"authenticated":false,"email":null})");
  // Microseconds when idle; generous for a loaded machine under the sanitizers.
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  RecordProperty("get_auth_state_us", static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  EXPECT_TRUE(expiring.get());
  h_.drain();  // the notice's task ends once the desktop answers
  EXPECT_EQ(desktop.answered(), 1u);
}

TEST_F(TokenStore, FailedLogoutSaveLeavesNoTokensOnDisk) {
  write_file(R"({"access_token":"a","refresh_token":"r","email":"e@x"})");
  ASSERT_TRUE(restore_auth(h_.ctx_));
  // Writes that grow a file fail; removing it still works.
  Result<void> r;
  {
    test::FilesCannotGrow full;
    r = logout(h_.ctx_);
  }
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file().find("\"a\""), std::string::npos);
  EXPECT_EQ(read_file().find("\"r\""), std::string::npos);
  EXPECT_EQ(summary(), R"({"authenticated":false,"email":null})");
}

// Saves killed half-way during a sign-in left copies of the token pair beside the file:
// signing out removes them too, but for a save another running program has in progress.
TEST_F(TokenStore, SignOutRemovesWhatKilledSavesLeftBeside) {
  write_file(R"({"access_token":"a","refresh_token":"r","email":"e@x"})");
  ASSERT_TRUE(restore_auth(h_.ctx_));
  const auto dir = file().parent_path();
  for (auto name : {".auth.json.Ab3xZ9", ".auth.json.q0W9e8", ".auth.json.InUse1"})
    std::ofstream(dir / name) << R"({"access_token":"a2","refresh_token":"r2","email":"e@x"})";
  test::HeldFile in_progress(dir / ".auth.json.InUse1");
  ASSERT_TRUE(logout(h_.ctx_));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".auth.json.InUse1", "auth.json"}));
}

// Another program on the same data directory (the same user on a second display) writes
// "auth.json" while this one holds the sign-in it restored from there.
class BesideAnotherProgram : public TokenStore {
 protected:
  void SetUp() override {
    write_file(R"({"access_token":"a1","refresh_token":"r1","email":"e@x"})", fs::perms(0600));
    ASSERT_TRUE(restore_auth(h_.ctx_).value());
    h_.drain();  // the start-up renewal finds no expiry in "a1" and sends nothing
  }
  // What the other program's save leaves: a new file renamed over this one.
  void other_program_saves(const json::Json& content) {
    auto temp = file().parent_path() / ".other-program";
    std::ofstream(temp) << json::dump(content);
    fs::rename(temp, file());
  }
  json::Json on_disk() const { return json::parse(read_file()).value(); }
  Renewal renew(bool streaming) {
    return streaming ? refresh_access_token(h_.ctx_, h_.backend_.address(), AccessToken("a1"))
                     : renew_session_tokens(h_.ctx_, h_.backend_.address(), AccessToken("a1"));
  }
  const json::Json kTheirPair = {{"access_token", "a2"}, {"refresh_token", "r2"}, {"email", "e@x"}};
};

TEST_F(BesideAnotherProgram, ItsSignOutEndsTheSignInHereBeforeEitherRenewalSends) {
  for (bool streaming : {true, false}) {
    SCOPED_TRACE(streaming ? "the streaming renewal" : "the account requests' renewal");
    if (!streaming) {
      write_file(R"({"access_token":"a1","refresh_token":"r1","email":"e@x"})", fs::perms(0600));
      ASSERT_TRUE(restore_auth(h_.ctx_).value());
      h_.drain();
    }
    auto events_before = h_.events().size();
    other_program_saves(json::Json::object());
    auto renewal = renew(streaming);
    ASSERT_FALSE(renewal.token);
    EXPECT_TRUE(renewal.token.error().is(ErrorKind::NotSignedIn)) << renewal.token.error().message;
    EXPECT_EQ(h_.backend_.count("/auth/refresh"), 0u);
    EXPECT_EQ(summary(), R"({"authenticated":false,"email":null})");
    auto events = h_.events();
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back().payload, R"({"authenticated":false,"email":null})");
    // A refusal of the old token that still comes in signs nobody out a second time.
    EXPECT_FALSE(session_expired(h_.ctx_, RefreshToken("r1")));
    platform::save_all_stores();  // the quit
    EXPECT_EQ(on_disk(), json::Json::object());
  }
  h_.drain();
  EXPECT_TRUE(h_.notifications().empty());
}

TEST_F(BesideAnotherProgram, ItsRenewedPairIsTakenAndTheSpentTokenNeverSent) {
  other_program_saves(kTheirPair);
  for (bool streaming : {true, false}) {
    auto renewal = renew(streaming);
    ASSERT_TRUE(renewal.token) << renewal.token.error().message;
    EXPECT_EQ(renewal.token->reveal(), "a2");
  }
  EXPECT_EQ(h_.backend_.count("/auth/refresh"), 0u);
  EXPECT_EQ(h_.refresh(), "r2");
  EXPECT_EQ(h_.events().size(), 1u);  // the restore's: the same account is signed in
  platform::save_all_stores();
  EXPECT_EQ(on_disk(), kTheirPair);
}

// The other program renewed r1 first: the back end refuses this one's r1 as spent, and the
// pair on disk is taken instead of signing the user out.
TEST_F(BesideAnotherProgram, ARefusalOfATokenItSpentSignsNobodyOut) {
  h_.backend_.on("POST", "/auth/refresh", [this](const test::RecordedRequest&) {
    other_program_saves(kTheirPair);
    return Reply::json(401, {{"detail", "Invalid refresh token"}});
  });
  auto renewal = renew(true);
  ASSERT_FALSE(renewal.token);
  ASSERT_TRUE(renewal.sent);
  EXPECT_FALSE(session_expired(h_.ctx_, *renewal.sent));
  EXPECT_FALSE(session_expired(h_.ctx_, AccessToken("a1")));
  EXPECT_EQ(h_.access(), "a2");
  EXPECT_EQ(h_.refresh(), "r2");
  EXPECT_EQ(h_.events().size(), 1u);
  // The next renewal of the refused access token takes the pair without asking.
  auto again = renew(false);
  ASSERT_TRUE(again.token);
  EXPECT_EQ(again.token->reveal(), "a2");
  EXPECT_EQ(h_.backend_.count("/auth/refresh"), 1u);
  platform::save_all_stores();
  EXPECT_EQ(on_disk(), kTheirPair);
  h_.drain();
  EXPECT_TRUE(h_.notifications().empty());
}

// No program of ours leaves a file that cannot be read: it is nobody's sign-out.
TEST_F(BesideAnotherProgram, AnUnreadableFileSignsNobodyOut) {
  h_.backend_.on("POST", "/auth/refresh", Reply::json(200, {{"access_token", "a3"}, {"refresh_token", "r3"}}));
  auto temp = file().parent_path() / ".other-program";
  std::ofstream(temp) << "{not json";
  fs::rename(temp, file());
  auto renewal = renew(true);
  ASSERT_TRUE(renewal.token) << renewal.token.error().message;
  EXPECT_EQ(renewal.token->reveal(), "a3");
  EXPECT_EQ(h_.backend_.count("/auth/refresh"), 1u);
  EXPECT_EQ(h_.events().size(), 1u);
  EXPECT_EQ(on_disk().value("refresh_token", ""), "r3");
}

// Signed out there while this program's renewal was out: the renewed pair is not stored.
TEST_F(BesideAnotherProgram, ARenewalThatEndsAfterItsSignOutStoresNothing) {
  h_.backend_.on("POST", "/auth/refresh", [this](const test::RecordedRequest&) {
    other_program_saves(json::Json::object());
    return Reply::json(200, {{"access_token", "a3"}, {"refresh_token", "r3"}});
  });
  auto renewal = renew(true);
  ASSERT_FALSE(renewal.token);
  EXPECT_TRUE(renewal.token.error().is(ErrorKind::SessionChanged)) << renewal.token.error().message;
  EXPECT_EQ(summary(), R"({"authenticated":false,"email":null})");
  platform::save_all_stores();
  EXPECT_EQ(on_disk(), json::Json::object());
}

// The start-up renewal, against the back end.
class StartupRotation : public TokenStore {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000;
  void SetUp() override {
    h_.ctx_.now = [] { return std::chrono::sys_seconds(std::chrono::seconds(kNow)); };
    h_.backend_.on("POST", "/auth/refresh",
                   Reply::json(200, {{"access_token", "new-access"}, {"refresh_token", "new-refresh"}}));
  }
  void restore_with_exp(std::int64_t exp, const char* refresh = R"("old-refresh")") {
    // Through the store, which the process keeps open once it has read the file.
    auto store = open_token_store();
    store->clear();
    store->set("access_token", test::make_jwt({{"exp", exp}}));
    store->set("refresh_token", json::parse(refresh).value());
    store->set("email", "e@x");
    ASSERT_TRUE(store->save());
    ASSERT_TRUE(restore_auth(h_.ctx_).value());
  }
  void finish() { h_.drain(); }
};

TEST_F(StartupRotation, RenewsATokenExpiringWithinADay) {
  log::set_filter("info");
  log::Capture logs;
  restore_with_exp(kNow + 86400);
  finish();
  log::set_filter("error");
  ASSERT_EQ(h_.backend_.count("/auth/refresh"), 1u);
  EXPECT_EQ(h_.backend_.requests_to("/auth/refresh")[0].body, R"({"refresh_token":"old-refresh"})");
  EXPECT_EQ(h_.access(), "new-access");
  EXPECT_EQ(h_.refresh(), "new-refresh");
  EXPECT_EQ(json::parse(read_file()).value(),
            (json::Json{{"access_token", "new-access"}, {"refresh_token", "new-refresh"}, {"email", "e@x"}}));
  EXPECT_EQ(logs.count("[auth] access token expires within 24h \u2014 rotating proactively"), 1u);
  EXPECT_EQ(logs.count("[auth] startup token rotation succeeded"), 1u);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("new-access"), std::string::npos) << line;
  EXPECT_EQ(h_.events().size(), 1u);  // only the restore's
}

TEST_F(StartupRotation, LeavesALaterExpiryAlone) {
  restore_with_exp(kNow + 86401);
  finish();
  EXPECT_EQ(h_.backend_.count("/auth/refresh"), 0u);
}

TEST_F(StartupRotation, FailuresAreOnlyLogged) {
  struct Case {
    Reply reply;
    const char* refresh;
    const char* line;
  };
  // Each row its own refresh token: one the back end refused is never sent again.
  for (const auto& c : {Case{Reply::json(401, {{"detail", "expired"}}), R"("refused")",
                             "[auth] startup token rotation skipped: Rejected(401)"},
                        Case{Reply::json(500, {}), R"("old")",
                             "[auth] startup token rotation skipped: Other(\"Token refresh failed: HTTP 500\")"},
                        Case{Reply::json(200, {}), "null",
                             "[auth] startup token rotation skipped: Other(\"No refresh token available\")"}}) {
    h_.backend_.on("POST", "/auth/refresh", c.reply);
    log::set_filter("warn");
    log::Capture logs;
    restore_with_exp(kNow - 5, c.refresh);
    finish();
    log::set_filter("error");
    EXPECT_EQ(logs.count(c.line), 1u) << c.line << "\n" << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(h_.access()) << "a refused renewal at start-up does not sign out";
    EXPECT_TRUE(h_.notifications().empty());
  }
}

}  // namespace
}  // namespace mirovane::auth
