// One running program per desktop session: the first launch owns a well-known name on
// the session bus and serves the freedesktop application interface there
// ("org.freedesktop.Application", method Activate, at the object path made from the
// name); a later launch finds the name taken, asks its owner to activate and ends.
// A launcher that starts the program through that interface reaches the running one too.
//
// The claim is made before anything else the program does on the desktop (shortcut grab,
// stores, tray), so a launch that hands over has touched nothing of the running program.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace mirovane::platform {

// Called on the main thread when another launch asks this program to come forward, with
// the launcher's startup-notification id (empty when it gave none).
using ActivateHandler = std::function<void(const std::string& startup_id)>;

class SingleInstance {
 public:
  enum class Role {
    First,       // this process owns the name (or there is no bus): it goes on
    HandedOver,  // the running program was asked to come forward: this one ends
  };

  // Main thread, before the main loop runs. `name` is a bus name ("com.example.app").
  // Without a session bus there is nobody to hand over to: the answer is First, and no
  // name is held. An owner that does not answer within `patience` is an error (the
  // running program is stuck); one that goes away meanwhile is not: the name is claimed
  // again. `startup_id` is handed to the running program.
  static Result<SingleInstance> claim(std::string_view name, const std::string& startup_id,
                                      std::chrono::milliseconds patience = std::chrono::seconds(10));

  Role role() const { return role_; }
  // Whether this process holds the name.
  bool holds_name() const;
  // Where activations go from now on. They are served by the main loop, so one that
  // came between the claim and this call is not missed.
  void on_activate(ActivateHandler handler);

  struct Impl;

 private:
  SingleInstance(Role role, std::shared_ptr<Impl> impl) : role_(role), impl_(std::move(impl)) {}
  Role role_;
  std::shared_ptr<Impl> impl_;  // kept for the life of the process
};

}  // namespace mirovane::platform
