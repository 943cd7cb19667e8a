// A private home, a loopback back end and the sign-in context wired over them, with every
// event and notification recorded.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth_context.hpp"
#include "fake_backend/fake_backend.hpp"
#include "platform/events.hpp"
#include "platform/runtime.hpp"
#include "support/environment.hpp"

namespace mirovane::auth::testing_support {

struct Recorded {
  std::string name;
  std::string payload;
};

class AuthHarness {
 public:
  AuthHarness() {
    auth_.lock()->emplace();
    events_.set_page_sink([this](const std::string& name, const std::string& payload) {
      std::scoped_lock l(m_);
      events_seen_.push_back({name, payload});
    });
  }

  std::vector<Recorded> events() const {
    std::scoped_lock l(m_);
    return events_seen_;
  }
  std::vector<Recorded> notifications() const {
    std::scoped_lock l(m_);
    return notes_;
  }
  AuthState& state() { return **auth_.lock(); }
  // The tokens held in memory, as text to compare.
  std::optional<std::string> access() { return text(read_slot(state().access_token)); }
  std::optional<std::string> refresh() { return text(read_slot(state().refresh_token)); }
  template <class T>
  static std::optional<std::string> text(const std::optional<T>& token) {
    if (!token) return std::nullopt;
    return token->reveal();
  }
  // Waits until every task started so far has ended: the runtime joins its threads when
  // it stops, and a fresh one takes its place (the context keeps referring to it).
  void drain() {
    runtime_.~Runtime();
    new (&runtime_) platform::Runtime(2);
  }

  test::PrivateHome home_;
  test::FakeBackend backend_;
  platform::EventBus events_;
  Locked<std::string> server_{backend_.address()};
  SharedAuth auth_;
  mutable std::mutex m_;
  std::vector<Recorded> events_seen_;
  std::vector<Recorded> notes_;
  // Declared after what its tasks use, so it stops (and joins them) first.
  platform::Runtime runtime_{2};
  AuthContext ctx_{events_, runtime_, server_, auth_, [this](std::string_view title, std::string_view body) {
                     std::scoped_lock l(m_);
                     notes_.push_back({std::string(title), std::string(body)});
                   }};
};

}  // namespace mirovane::auth::testing_support
