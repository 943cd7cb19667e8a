// What the sign-in operations reach of the running program, wired once at set-up and
// alive until exit. Tests build one over their own bus, runtime and state.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "platform/events.hpp"
#include "platform/locked.hpp"
#include "platform/runtime.hpp"

namespace mirovane::auth {

// Shows a desktop notification; one that cannot be shown is only logged by the sender.
using Notifier = std::function<void(std::string_view title, std::string_view body)>;

// The system clock in whole seconds; the epoch when the clock reads earlier.
std::chrono::sys_seconds system_now();

// Renewals under way, so that two callers never send the same refresh token at once.
struct RenewalFlights;
std::shared_ptr<RenewalFlights> make_renewal_flights();

struct AuthContext {
  platform::EventBus& events;
  platform::Runtime& runtime;
  Locked<std::string>& server_url;  // the `server_url` field of the application state
  SharedAuth& auth;                 // the `auth_state` field
  Notifier notify;
  std::shared_ptr<RenewalFlights> renewals = make_renewal_flights();
  std::function<std::chrono::sys_seconds()> now = system_now;
  // Set once restore_auth, logout or a forced logout has run: from then on memory alone
  // says whether the user is signed in. Before it, "auth.json" may hold a sign-in that
  // the page has not restored yet.
  std::shared_ptr<std::atomic<bool>> memory_settled = std::make_shared<std::atomic<bool>>(false);
  // Runs as a renewal begins, before it looks at the held tokens. Empty in the program;
  // tests use it to let other requests overtake one that is about to renew.
  std::function<void()> renewal_starting;
};

// A copy of the server address; a poisoned lock is used anyway.
std::string server_address(AuthContext& ctx);

}  // namespace mirovane::auth
