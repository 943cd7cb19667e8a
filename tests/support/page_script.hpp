#pragma once
// Drives the program's page from a test: runs script in the window and waits for it.

#include <chrono>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "platform/result.hpp"
#include "support/environment.hpp"

namespace mirovane::test {

// Runs an async function body in the page and answers its JSON result.
inline Result<std::string> run_in_page(app::App& app, const std::string& body,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::optional<Result<std::string>> out;
  app.shell().evaluate(body, [&](Result<std::string> r) { out = std::move(r); });
  if (!run_until([&] { return out.has_value(); }, timeout)) return fail("page did not answer");
  return *out;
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
