#pragma once
// Drives the program's page from a test: runs script in the window and waits for it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "platform/result.hpp"
#include "support/environment.hpp"

namespace mirovane::test {

// Waits for an asynchronous answer of the shell: `start` is handed where to put it.
// The answer may come after the wait has given up (a page busy past the timeout, a window
// going): it then lands in a place of its own, never in a frame that has returned.
template <class Start>
Result<std::string> wait_for_answer(Start start, std::chrono::milliseconds timeout, const char* what) {
  auto out = std::make_shared<std::optional<Result<std::string>>>();
  start([out](Result<std::string> r) { *out = std::move(r); });
  if (!run_until([&] { return out->has_value(); }, timeout)) return fail("{} did not answer", what);
  return **out;
}

// Runs an async function body in the page and answers its JSON result.
inline Result<std::string> run_in_page(app::App& app, const std::string& body,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return wait_for_answer([&](auto done) { app.shell().evaluate(body, std::move(done)); }, timeout, "page");
}

// The visible part of the page as PNG bytes.
inline Result<std::string> page_snapshot(app::App& app, std::chrono::milliseconds timeout = kPatience) {
  return wait_for_answer([&](auto done) { app.shell().snapshot_png(std::move(done)); }, timeout, "snapshot");
}

// Polls a page expression until it is true; false before the window exists.
inline bool page_until(app::App& app, const std::string& expression, std::chrono::milliseconds timeout) {
  return run_until(
      [&] {
        if (!app.shell().has_window("main")) return false;
        auto r = run_in_page(app, "return !!(" + expression + ");", std::chrono::seconds(5));
        return r && *r == "true";
      },
      timeout);
}

}  // namespace mirovane::test
