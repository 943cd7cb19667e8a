// A whole application after set-up, without a window: commands run
// through the same bridge the page uses.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "app/setup.hpp"
#include "app/shortcut_commands.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"

namespace mirovane::app::test {

struct CallResult {
  bool ok = false;
  std::string value;  // JSON text
};

// Keeps every idle thread of a runtime's blocking pool busy while it lives, so the next
// blocking task needs a thread of its own.
class BusyPool {
 public:
  explicit BusyPool(platform::Runtime& rt, int threads = 32) : state_(std::make_shared<State>()) {
    for (int i = 0; i < threads; ++i)
      rt.spawn_blocking([s = state_] {
        std::unique_lock l(s->m);
        ++s->busy;
        s->cv.notify_all();
        s->cv.wait(l, [&] { return s->let_go; });
      });
    std::unique_lock l(state_->m);
    EXPECT_TRUE(state_->cv.wait_for(l, std::chrono::seconds(30), [&] { return state_->busy == threads; }));
  }
  ~BusyPool() {
    {
      std::scoped_lock l(state_->m);
      state_->let_go = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    int busy = 0;
    bool let_go = false;
  };
  std::shared_ptr<State> state_;
};

class AppFixture : public testing::Test {
 protected:
  AppFixture() : app_(context::build_context()), bridge_(app_, build_command_table()) {
    auto r = app_setup(app_);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }

  CallResult call(const std::string& name, const std::string& args = "{}", bool local = true,
                  const std::string& window = "main") {
    auto result = std::make_shared<std::optional<CallResult>>();
    auto m = std::make_shared<std::mutex>();
    platform::CallOrigin origin{window, local, local ? "app://localhost/index.html" : "https://example.org/"};
    bridge_.on_call(origin, name, args, platform::CallReply::to_function([result, m](bool ok, std::string v) {
                      std::scoped_lock l(*m);
                      *result = CallResult{ok, std::move(v)};
                    }));
    mirovane::test::wait_until([&] {
      std::scoped_lock l(*m);
      return result->has_value();
    });
    std::scoped_lock l(*m);
    return result->value_or(CallResult{false, "\"no answer\""});
  }

  // Set-up builds the tray: GTK on a private display and bus, once per process.
  struct Desktop {
    Desktop() { mirovane::test::ensure_desktop(); }
  } desktop_;
  mirovane::test::PrivateHome home_;
  App app_;
  Bridge bridge_;
};

}  // namespace mirovane::app::test
