// The real program's shell in a real WebKitGTK window, on a private X server and D-Bus
// session: the embedded page loads, calls commands through the bridge and receives events.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "app/app.hpp"
#include "fake_backend/fake_backend.hpp"
#include "app/run.hpp"
#include "platform/json_record.hpp"
#include "platform/main_thread.hpp"
#include "platform/webview_shell.hpp"
#include "support/environment.hpp"
#include "support/desktop_bus.hpp"
#include "support/page_script.hpp"
#include "support/program_rig.hpp"
#include "support/window_manager.hpp"

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

namespace mirovane {
namespace {

using test::run_until;

// The page script of a test: set up once for the whole executable, since GTK and the
// program are made once per process. A child run for the storage test reuses the
// parent's display, bus and home.
class ShellEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("MIROVANE_STORAGE_ROLE")) {
      home_ = std::make_unique<test::PrivateHome>();
      xvfb_ = std::make_unique<test::Xvfb>();
      bus_ = std::make_unique<test::DbusSession>();
    }
    backend_ = std::make_unique<test::FakeBackend>();
    const std::filesystem::path data = home_ ? home_->app_data()
                                             : std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.mirovane.client";
    platform::mark_main_thread();
    ASSERT_TRUE(platform::init_gtk());
    program_ = std::make_unique<app::Program>(test::context_reaching(*backend_, data));
    program_->start();
  }
  void TearDown() override {
    program_.reset();
    bus_.reset();
    xvfb_.reset();
    backend_.reset();
    home_.reset();
  }
  static app::Program& program() { return *program_; }
  static std::string backend_address() { return backend_->address(); }

 private:
  std::unique_ptr<test::PrivateHome> home_;
  std::unique_ptr<test::Xvfb> xvfb_;
  std::unique_ptr<test::DbusSession> bus_;
  static inline std::unique_ptr<test::FakeBackend> backend_;
  static inline std::unique_ptr<app::Program> program_;
};

app::App& the_app() { return ShellEnvironment::program().app(); }

// Runs an async function body in the page and answers its JSON result.
Result<std::string> page(const std::string& body, std::chrono::seconds timeout = std::chrono::seconds(10)) {
  return test::run_in_page(the_app(), body, timeout);
}

bool page_mounted() {
  return run_until(
      [] {
        static bool pending = false;
        static bool mounted = false;
        if (!pending && the_app().shell().has_window("main")) {
          pending = true;
          the_app().shell().evaluate(
              "return document.getElementById('root') !== null && document.getElementById('root').childElementCount > 0;",
              [](Result<std::string> r) {
                mounted = r && *r == "true";
                pending = false;
              });
        }
        return mounted;
      },
      std::chrono::seconds(20));
}

class Shell : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("MIROVANE_STORAGE_ROLE")) GTEST_SKIP();
    ASSERT_TRUE(page_mounted()) << "the embedded interface did not mount";
  }
};

TEST_F(Shell, ThePageLoadsFromTheAppSchemeWithBothBridgeObjects) {
  EXPECT_EQ(the_app().shell().current_uri(), "app://localhost/index.html");
  EXPECT_EQ(*page("return document.title;"), "\"Mirovane\"");
  EXPECT_EQ(*page("return [typeof window.__NATIVE_BRIDGE__.invoke, typeof window.__NATIVE_BRIDGE__.toCallbackId,"
                  " typeof window.__EVENT_BRIDGE__.unregisterListener];"),
            R"(["function","function","function"])");
  EXPECT_EQ(*page("return await window.__NATIVE_BRIDGE__.invoke('app_version', {});"), "\"0.1.67\"");
}

TEST_F(Shell, CommandsResolveWithValuesAndRejectWithTheErrorTextItself) {
  EXPECT_EQ(*page("await window.__NATIVE_BRIDGE__.invoke('save_setting', {key: 'ui_language', value: 'de'});"
                  "return await window.__NATIVE_BRIDGE__.invoke('get_setting', {key: 'ui_language'});"),
            "\"de\"");
  auto rejected = [](const std::string& call) {
    return page("try { await " + call + "; return 'resolved'; } catch (e) { return [typeof e, e]; }");
  };
  EXPECT_EQ(*rejected("window.__NATIVE_BRIDGE__.invoke('no_such_command', {})"),
            R"(["string","Command no_such_command not found"])");
  EXPECT_EQ(*rejected("window.__NATIVE_BRIDGE__.invoke('plugin:window|close', {})"),
            R"(["string","Command plugin:window|close not allowed by ACL"])");
  // The store plug-in's commands are granted to the page but not offered: the native side
  // keeps the files, the page reaches them only through the settings commands.
  for (auto cmd : {"plugin:store|get", "plugin:store|set", "plugin:store|load"})
    EXPECT_EQ(*rejected(fmt::format("window.__NATIVE_BRIDGE__.invoke('{}', {{key: 'x', value: 1}})", cmd)),
              fmt::format(R"(["string","Command {} not found"])", cmd));
  EXPECT_EQ(*rejected("window.__NATIVE_BRIDGE__.invoke('get_setting', {})"),
            R"(["string","invalid args `key` for command `get_setting`: command get_setting missing required key key"])");
}

TEST_F(Shell, ACallNestedAMillionLevelsIsRefusedAsInvalid) {
  // The bridge's JSON.stringify gives up long before such depth; a script that posts its
  // own text does not, and the shell copies and prints the arguments it is given.
  EXPECT_EQ(*page(R"(const n = 1000000;
      const text = '{"cmd":"app_version","args":{"x":' + '['.repeat(n) + ']'.repeat(n) + '}}';
      const answer = JSON.parse(await window.webkit.messageHandlers.mirovane.postMessage(text));
      return [answer.ok, answer.error];)",
                  std::chrono::seconds(60)),
            R"([false,"invalid call"])");
  EXPECT_EQ(*page("return await window.__NATIVE_BRIDGE__.invoke('app_version', {});"), "\"0.1.67\"");
}

TEST_F(Shell, AsynchronousCommandsAnswerLaterFromTheRuntime) {
  // The captcha request stalls on the server: a command that ran on the main thread would
  // hold every later call behind it.
  test::FakeBackend backend;
  auto stalled = test::Reply::text(500, "down");
  stalled.delay = std::chrono::milliseconds(1500);
  backend.on("GET", "/api/captcha/challenge", stalled);
  auto r = page(fmt::format(R"(
    const b = window.__NATIVE_BRIDGE__;
    await b.invoke('set_server_url', {{url: '{}'}});
    const order = [];
    const answered = () => order.push('captcha');
    const captcha = b.invoke('solve_captcha', {{}}).then(answered, answered);
    await b.invoke('get_setting', {{key: 'ui_language'}});
    order.push('setting');
    await captcha;
    await b.invoke('set_server_url', {{url: '{}'}});
    return order;)", backend.address(), ShellEnvironment::backend_address()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"(["setting","captcha"])");
  EXPECT_EQ(backend.count("/api/captcha/challenge"), 1u);
}

TEST_F(Shell, EmittedEventsArriveInOrderAndStopAfterUnregistering) {
  ASSERT_TRUE(page(R"(
    const b = window.__NATIVE_BRIDGE__;
    window.__got = [];
    window.__ids = [];
    for (const tag of ['a', 'b']) {
      const cb = b.toCallbackId((r) => window.__got.push([tag, r.event, r.id, r.payload]), false);
      window.__ids.push(await b.invoke('listen_event', {event: 'auth-changed', target: {kind: 'Any'}, handler: cb}));
    }
    return window.__ids;)"));
  // From a worker thread, as the dictation does: order is kept.
  std::thread([] {
    for (int i = 0; i < 5; ++i) the_app().events().emit("auth-changed", json::Json{{"n", i}, {"email", nullptr}});
  }).join();
  ASSERT_TRUE(run_until([] { return page("return window.__got.length;").value_or("") == "10"; }));
  auto got = json::parse(*page("return window.__got;"));
  auto ids = json::parse(*page("return window.__ids;"));
  ASSERT_TRUE(got && ids);
  std::vector<int> order_a;
  for (auto& r : *got) {
    EXPECT_EQ(r[1], "auth-changed");
    EXPECT_EQ(r[2], (*ids)[r[0] == "a" ? 0 : 1]);  // each record carries its own subscription's id
    EXPECT_EQ(r[3].dump().substr(0, 8), "{\"email\"");  // run-time objects: sorted keys
    if (r[0] == "a") order_a.push_back(r[3]["n"].get<int>());
  }
  EXPECT_EQ(order_a, (std::vector<int>{0, 1, 2, 3, 4}));

  // The first subscription ends at once on the page side; the second keeps receiving.
  ASSERT_TRUE(page("window.__EVENT_BRIDGE__.unregisterListener('auth-changed', window.__ids[0]); window.__got = [];"
                   "return null;"));
  the_app().events().emit("auth-changed", json::Json(nullptr));
  ASSERT_TRUE(run_until([] { return page("return window.__got.length;").value_or("") == "1"; }));
  EXPECT_EQ(*page("return window.__got[0][0];"), "\"b\"");
}

// What hours of dictation do to the window's process, in a minute: page calls answered on
// the main thread and from the runtime's threads, while events stream in from a worker,
// and the JavaScript engines' collectors run in between. Memory freed wrongly on that path
// ends the process (WebKit's allocator aborts) or shows under the sanitizers.
TEST_F(Shell, ManyCallsAndEventsLeaveThePageAnswering) {
  ASSERT_TRUE(page(R"(
    const b = window.__NATIVE_BRIDGE__;
    window.__ticks = 0;
    const cb = b.toCallbackId(() => { window.__ticks += 1; }, false);
    await b.invoke('listen_event', {event: 'traffic-tick', target: {kind: 'Any'}, handler: cb});
    return null;)"));
  constexpr int kRounds = 1500, kMostEvents = 6000;
  std::atomic<bool> stop{false};
  int emitted = 0;
  std::thread events([&] {  // while the calls go on
    std::string filler(600, 'x');
    for (; !stop && emitted < kMostEvents; ++emitted) {
      the_app().events().emit("traffic-tick", json::Json{{"n", emitted}, {"text", filler}});
      if (emitted % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Long answers (the refusal repeats the unknown name) make the engines collect often.
  auto r = page(fmt::format(R"(
    const b = window.__NATIVE_BRIDGE__;
    const unknown = 'no_such_command_' + 'x'.repeat(20000);
    let answered = 0;
    const count = () => (answered += 1);
    const refused = (e) => (answered += e === `Command ${{unknown}} not found`);
    for (let i = 0; i < {}; ++i) {{
      await Promise.all([b.invoke(unknown, {{}}).then(() => null, refused), b.invoke('get_me', {{}}).then(count, count),
                         b.invoke('app_version', {{}}).then(count)]);
      if (i % 100 === 99) await new Promise((res) => setTimeout(res, 20));
    }}
    return answered;)", kRounds),
                std::chrono::seconds(240));
  stop = true;
  events.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, std::to_string(3 * kRounds));
  EXPECT_TRUE(run_until([&] { return page("return window.__ticks;").value_or("") == std::to_string(emitted); },
                        std::chrono::seconds(60)))
      << emitted << " events emitted";
  EXPECT_EQ(*page("return await window.__NATIVE_BRIDGE__.invoke('app_version', {});"), "\"0.1.67\"");
}

TEST_F(Shell, TheSecurityPolicyBlocksInlineScripts) {
  auto r = page(R"(
    let violated = false;
    document.addEventListener('securitypolicyviolation', () => { violated = true; });
    const s = document.createElement('script');
    s.textContent = 'window.__inline_ran = true;';
    document.body.appendChild(s);
    await new Promise((res) => setTimeout(res, 200));
    return [window.__inline_ran === true, violated];)");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "[false,true]");
}

TEST_F(Shell, NavigationAwayAndNewWindowsAreRefused) {
  ASSERT_TRUE(page("window.location.href = 'https://example.org/'; window.open('https://example.org/'); return null;"));
  run_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(the_app().shell().current_uri(), "app://localhost/index.html");
}


// The X window of the toplevel that holds the web view: the main window.
Window main_window_xid() {
  Window xid = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* widget = GTK_WIDGET(l->data);
    GtkWidget* child = GTK_IS_BIN(widget) ? gtk_bin_get_child(GTK_BIN(widget)) : nullptr;
    if (child && std::string_view(G_OBJECT_TYPE_NAME(child)) == "WebKitWebView" && gtk_widget_get_window(widget))
      xid = gdk_x11_window_get_xid(gtk_widget_get_window(widget));
  }
  g_list_free(all);
  return xid;
}

TEST_F(Shell, CloseRequestOnlyHidesTheWindowWhereATrayHostShowsTheIcon) {
  test::FakeStatusWatcher host;
  ASSERT_TRUE(the_app().shell().visible());
  Window xid = main_window_xid();
  ASSERT_NE(xid, 0u);
  ASSERT_TRUE(test::send_close_request(xid));
  EXPECT_TRUE(run_until([] { return !the_app().shell().visible(); }));
  // Hidden, not gone: the page still answers, and the window comes back.
  EXPECT_EQ(*page("return 1 + 1;"), "2");
  the_app().shell().present();
  EXPECT_TRUE(the_app().shell().visible());
  EXPECT_TRUE(page("return await window.__NATIVE_BRIDGE__.invoke('hide_window', {});"));
  EXPECT_FALSE(the_app().shell().visible());
  the_app().shell().present();
}

TEST_F(Shell, TheLoginScreenRenders) {
  // A fresh start without a stored sign-in shows the sign-in form.
  ASSERT_TRUE(run_until([] { return page("return document.querySelector('input[type=email]') !== null;").value_or("") == "true"; },
                        std::chrono::seconds(10)));
  EXPECT_EQ(*page("return document.querySelector('input[type=password]') !== null;"), "true");
  run_until([] { return false; }, std::chrono::milliseconds(500));  // fonts and the first paint settle
  auto png = test::page_snapshot(the_app(), std::chrono::seconds(10));
  ASSERT_TRUE(png) << png.error().message;
  ASSERT_GT(png->size(), 1000u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  std::filesystem::create_directories(MIROVANE_BINARY_DIR "/test-results");
  std::ofstream(MIROVANE_BINARY_DIR "/test-results/login-webkit.png", std::ios::binary) << *png;
}

// However the web view paints, the page gets every file it was built with under its own
// policy: each embedded file answers from the scheme with no policy violation, the style
// sheet applies and every font face decodes.
TEST_F(Shell, EveryEmbeddedFileLoadsUnderThePolicy) {
  json::Json paths = json::Json::array();
  for (auto p : the_app().context().files.paths()) paths.push_back(std::string(p));
  ASSERT_GE(paths.size(), 6u);
  auto r = page("const paths = " + json::dump(paths) + R"(;
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.blockedURI));
    const failed = [];
    for (const p of paths) {
      const answer = await fetch(p);
      if (!answer.ok || (await answer.arrayBuffer()).byteLength === 0) failed.push(p);
    }
    await Promise.all([...document.fonts].map((f) => f.load().catch(() => null)));
    const fonts = [...document.fonts].map((f) => f.status);
    const styled = getComputedStyle(document.body).fontFamily;
    return [failed, violations, fonts.length, fonts.filter((s) => s !== 'loaded'), styled.includes('Plus Jakarta Sans')];)",
                std::chrono::seconds(20));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "[[],[],4,[],true]");
}

// Runs inside a child process: writes or reads a local-storage key, then exits.
TEST(StorageRole, Run) {
  const char* role = std::getenv("MIROVANE_STORAGE_ROLE");
  if (!role) GTEST_SKIP();
  ASSERT_TRUE(page_mounted());
  if (std::string(role) == "write") {
    ASSERT_TRUE(page("localStorage.setItem('mirovane_probe', 'kept'); return null;"));
    run_until([] { return false; }, std::chrono::milliseconds(300));
  } else {
    EXPECT_EQ(*page("return localStorage.getItem('mirovane_probe');"), "\"kept\"");
  }
}

TEST(LocalStorage, SurvivesARestartOfTheProgram) {
  if (std::getenv("MIROVANE_STORAGE_ROLE")) GTEST_SKIP();
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // The children share a data directory and a display of their own, apart from this
  // process's view and its shortcut grab.
  test::TempDir data;
  test::Xvfb display;
  for (const char* role : {"write", "read"}) {
    auto child = test::ChildProcess::spawn({self, "--gtest_filter=StorageRole.Run"},
                                           {{"MIROVANE_STORAGE_ROLE", role}, {"XDG_DATA_HOME", data.path().string()}});
    EXPECT_EQ(child.wait_for(std::chrono::seconds(60)), 0) << role;
  }
}

}  // namespace
}  // namespace mirovane

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new mirovane::ShellEnvironment);
  return RUN_ALL_TESTS();
}
