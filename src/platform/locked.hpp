// A value behind its own mutex, with a poisoned mark: when the holder's scope is left
// by an exception the mark is set and never cleared. Each accessor then chooses what a
// poisoned lock means for it (warn and use, use silently, skip, answer nothing, fail).
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace mirovane {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// Writes "Recovering from poisoned Mutex: poisoned lock: another task failed inside"
// at warn level with the shell's log target.
void warn_poisoned_lock();

template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)),
                                exceptions_(o.exceptions_), was_poisoned_(o.was_poisoned_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Whether the lock was already poisoned when this guard took it.
    bool poisoned() const { return was_poisoned_; }

   private:
    friend class Locked;
    explicit Guard(Locked& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()),
          was_poisoned_(owner.poisoned_) {}
    Locked* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool was_poisoned_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // The guard, poisoned or not; the caller decides.
  Guard lock() { return Guard(*this); }
  // Warns when poisoned, then hands out the value anyway.
  Guard lock_or_warn() {
    Guard g(*this);
    if (g.poisoned()) warn_poisoned_lock();
    return g;
  }
  // No guard when poisoned.
  std::optional<Guard> lock_if_sound() {
    Guard g(*this);
    if (g.poisoned()) return std::nullopt;
    return std::optional<Guard>(std::move(g));
  }

  bool is_poisoned() const {
    std::scoped_lock l(mutex_);
    return poisoned_;
  }
  // For tests: the state a failed holder leaves behind.
  void poison() {
    std::scoped_lock l(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace mirovane
