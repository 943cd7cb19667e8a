// The real client ended from outside while the back end holds its answer to the start-up
// renewal: a termination signal, a second one, the tray's quit, the X server going away.
// The back end spends each refresh token as its request arrives, as the service does, so
// only the pair it answers signs in at the next start. What the window does is read from
// the X server.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "fake_backend/fake_backend.hpp"
#include "platform/json_record.hpp"
#include "support/environment.hpp"
#include "support/program_rig.hpp"

namespace mirovane {
namespace {
namespace fs = std::filesystem;
using namespace mirovane::test;
using namespace std::chrono_literals;

const std::string kWarnedAtTheLimit = "Ending before the token renewal in flight answered";

// An access token that expires within the day: every start renews it.
std::string expiring_token() {
  return make_jwt({{"exp", std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                                   .count() +
                               3600}});
}

// "/auth/refresh" as the service answers it: refresh-N renews once, into refresh-N+1; a
// spent or unknown one is refused with 401. The answer comes `hold` after the request.
class Renewals {
 public:
  explicit Renewals(FakeBackend& backend) {
    backend.on("POST", "/auth/refresh", [s = state_](const RecordedRequest& request) {
      std::scoped_lock l(s->m);
      auto sent = json::parse(request.body);
      std::string token = sent && sent->is_object() ? sent->value("refresh_token", "") : "";
      s->sent.push_back(token);
      if (token != "refresh-" + std::to_string(s->valid)) {
        s->answers.push_back(401);
        return Reply::json(401, {{"detail", "Invalid refresh token"}});
      }
      ++s->valid;
      s->answers.push_back(200);
      auto pair = Reply::json(200, {{"access_token", expiring_token()}, {"refresh_token", "refresh-" + std::to_string(s->valid)}});
      pair.delay = s->hold;
      return pair;
    });
  }
  void hold(std::chrono::milliseconds d) {
    std::scoped_lock l(state_->m);
    state_->hold = d;
  }
  // The statuses answered (or being held), in the order the requests came.
  std::vector<unsigned> answers() const {
    std::scoped_lock l(state_->m);
    return state_->answers;
  }
  // The refresh tokens those requests carried.
  std::vector<std::string> sent() const {
    std::scoped_lock l(state_->m);
    return state_->sent;
  }

 private:
  struct State {
    std::mutex m;
    int valid = 1;
    std::chrono::milliseconds hold{0};
    std::vector<unsigned> answers;
    std::vector<std::string> sent;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The client's top-level windows as the X server sees them, from a connection of the test.
class ServerView {
 public:
  ServerView() : dpy_(XOpenDisplay(nullptr)) {
    // The client's window goes with its process: asking about it then is no failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~ServerView() { disconnect(); }
  // Before the server goes: Xlib would end this process too.
  void disconnect() {
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }
  ServerView(const ServerView&) = delete;
  ServerView& operator=(const ServerView&) = delete;
  explicit operator bool() const { return dpy_ != nullptr; }

  // A shown top-level window of process `pid`, if any.
  std::optional<Window> shown_window_of(int pid) {
    Window root_return, parent, *children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_return, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count && !found; ++i)
      if (shown(children[i]) && pid_of(children[i]) == pid) found = children[i];
    if (children) XFree(children);
    return found;
  }
  bool shown(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }

 private:
  std::optional<long> pid_of(Window w) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::optional<long> pid;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data && items == 1 && format == 32)
      pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
  }
  Display* dpy_;
};

class Ending : public testing::Test {
 protected:
  Ending() {
    desk_.store_settings({{"onboarding_completed", true}});
    fs::create_directories(auth_file().parent_path());
    std::ofstream(auth_file()) << json::dump(
        json::Json{{"access_token", expiring_token()}, {"refresh_token", "refresh-1"}, {"email", kEmail}});
    fs::permissions(auth_file(), fs::perms::owner_read | fs::perms::owner_write);
  }

  fs::path auth_file() const { return desk_.app_data() / "auth.json"; }
  // The start-up renewal's request has reached the back end, which holds its answer.
  bool renewal_held() { return desk_.backend().wait_for_count("/auth/refresh", 1, 120s); }
  // "auth.json" whole, and nobody but its owner may read it.
  json::Json stored_sign_in() {
    struct stat st {};
    EXPECT_EQ(::stat(auth_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto file = json::parse(read_text(auth_file()));
    EXPECT_TRUE(file) << read_text(auth_file());
    return file.value_or(json::Json::object());
  }
  // Starts the client again and waits for its renewal of what the last run stored.
  void expect_the_next_start_renews(const std::string& log_name) {
    renewals_.hold(0ms);
    auto next = desk_.start(log_name);
    ASSERT_TRUE(desk_.sign_in_restored(log_name)) << desk_.log(log_name);
    ASSERT_TRUE(wait_until([&] { return renewals_.answers().size() == 2; }, 60s)) << desk_.log(log_name);
    EXPECT_EQ(renewals_.sent(), (std::vector<std::string>{"refresh-1", "refresh-2"}));
    EXPECT_EQ(renewals_.answers(), (std::vector<unsigned>{200, 200})) << "a spent refresh token was stored";
    next.terminate();
  }

  // The client with renewals held for `hold`, once its window shows (in window_).
  ChildProcess start_shown(std::chrono::milliseconds hold) {
    renewals_.hold(hold);
    auto client = desk_.start("client.log");
    EXPECT_TRUE(server_);
    if (server_)
      wait_until([&] { return (window_ = server_.shown_window_of(client.pid())).has_value(); }, 120s);
    return client;
  }

  static constexpr const char* kEmail = "ada@mirovane.test";
  ProgramBinary desk_;
  Renewals renewals_{desk_.backend()};
  ServerView server_;  // on the desk's display
  std::optional<Window> window_;
};

struct SignalCase {
  const char* name;
  int signal;
};

class EndedBySignal : public Ending, public testing::WithParamInterface<SignalCase> {};

// The end waits for the held answer (3 s, within the renewal's own 5 s), stores the
// renewed pair, and the process ends as the signal ends it.
TEST_P(EndedBySignal, StoresTheRenewalInFlight) {
  renewals_.hold(3s);
  auto client = desk_.start("client.log");
  ASSERT_TRUE(renewal_held()) << desk_.log("client.log");
  ASSERT_EQ(::kill(client.pid(), GetParam().signal), 0);
  auto status = client.wait_for(60s);
  ASSERT_TRUE(status) << "still running after the signal";
  EXPECT_EQ(*status, 128 + GetParam().signal);
  auto log = desk_.log("client.log");
  // The back end's answer, not the renewal's success line: that line follows the stored
  // pair, and the end may already have let the process go when it would be written.
  EXPECT_EQ(renewals_.answers(), std::vector<unsigned>{200});
  EXPECT_EQ(log.find(kWarnedAtTheLimit), std::string::npos) << log;
  auto file = stored_sign_in();
  EXPECT_EQ(file.value("refresh_token", ""), "refresh-2");
  EXPECT_EQ(file.value("email", ""), kEmail);
  expect_the_next_start_renews("next.log");
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedBySignal,
                         testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGINT", SIGINT},
                                         SignalCase{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first signal's end waits for an answer that does not come; a second one ends the
// process at once, before the renewal's own 5 s are up.
TEST_F(Ending, ASecondSignalEndsAtOnce) {
  auto client = start_shown(60s);
  ASSERT_TRUE(window_) << "no window showed";
  ASSERT_TRUE(renewal_held()) << desk_.log("client.log");
  ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
  // The window going is the sign that the end has begun; it waits for the renewal.
  ASSERT_TRUE(wait_until([&] { return !server_.shown(*window_); }, 30s));
  ASSERT_TRUE(client.running()) << "the first signal did not wait for the renewal";
  ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
  auto status = client.wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_EQ(desk_.log("client.log").find(kWarnedAtTheLimit), std::string::npos)
      << "the second signal waited for the renewal's limit";
}

// The window and the tray leave the screen as soon as quit is chosen, not once the end has
// waited for the renewal in flight; the process then ends with status 0.
TEST_F(Ending, TheWindowGoesAtOnceWhenQuitIsChosen) {
  auto client = start_shown(60s);
  ASSERT_TRUE(window_) << "no window showed";
  auto item = desk_.tray().wait_for_item(60s);
  ASSERT_TRUE(item);
  auto menu = desk_.tray().menu(*item);
  ASSERT_TRUE(menu);
  const ExportedMenu* quit = menu->find("Quit Mirovane");
  ASSERT_TRUE(quit);
  ASSERT_TRUE(renewal_held()) << desk_.log("client.log");
  ASSERT_TRUE(desk_.tray().click(*item, quit->id));
  bool hidden_while_running = false;
  ASSERT_TRUE(wait_until(
      [&] {
        // In this order: the window goes with the process too.
        if (server_.shown(*window_)) return false;
        hidden_while_running = client.running();
        return true;
      },
      30s));
  EXPECT_TRUE(hidden_while_running) << "the window stayed until the process ended";
  // The tray goes too; its host hears of it while the process waits.
  EXPECT_TRUE(wait_until(
      [&] {
        auto said = desk_.tray().announced_statuses();
        return !said.empty() && said.back() == "Passive";
      },
      30s));
  EXPECT_TRUE(client.running());
  auto status = client.wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

// The X server going away while the answer is held: the renewed pair is stored all the
// same, and the process ends with status 1 as before.
TEST_F(Ending, TheDisplayGoingAwayStoresTheRenewalInFlight) {
  renewals_.hold(3s);
  auto client = desk_.start("client.log");
  ASSERT_TRUE(renewal_held()) << desk_.log("client.log");
  server_.disconnect();
  desk_.end_display();
  auto status = client.wait_for(60s);
  ASSERT_TRUE(status) << "still running without a display";
  EXPECT_EQ(*status, 1);
  auto log = desk_.log("client.log");
  EXPECT_NE(log.find("The connection to the X display was lost"), std::string::npos) << log;
  EXPECT_EQ(renewals_.answers(), std::vector<unsigned>{200});
  EXPECT_EQ(stored_sign_in().value("refresh_token", ""), "refresh-2");
}

}  // namespace
}  // namespace mirovane
