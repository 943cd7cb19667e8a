// Bounded multi-producer channels between threads. The channel closes for the receiver
// when the last Sender is gone (queued items are still delivered first), and for the
// senders when the Receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mirovane {

enum class SendStatus { Sent, Full, Closed };

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex m;
  std::condition_variable readable, writable;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  explicit ChannelCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
};
}  // namespace detail

template <class T> class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) {
      std::scoped_lock l(core_->m);
      ++core_->senders;
    }
  }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Never blocks: a full channel refuses the item.
  SendStatus try_send(T item) {
    if (!core_) return SendStatus::Closed;
    {
      std::scoped_lock l(core_->m);
      if (!core_->receiver_alive) return SendStatus::Closed;
      if (core_->items.size() >= core_->capacity) return SendStatus::Full;
      core_->items.push_back(std::move(item));
    }
    core_->readable.notify_one();
    return SendStatus::Sent;
  }

  // Waits for room; false when the receiver is gone.
  bool send(T item) {
    if (!core_) return false;
    {
      std::unique_lock l(core_->m);
      core_->writable.wait(l, [&] { return !core_->receiver_alive || core_->items.size() < core_->capacity; });
      if (!core_->receiver_alive) return false;
      core_->items.push_back(std::move(item));
    }
    core_->readable.notify_one();
    return true;
  }

  bool is_closed() const {
    if (!core_) return true;
    std::scoped_lock l(core_->m);
    return !core_->receiver_alive;
  }

  // Drops this sending end now (the last one closes the channel).
  void reset() {
    if (!core_) return;
    bool last;
    {
      std::scoped_lock l(core_->m);
      last = --core_->senders == 0;
    }
    if (last) core_->readable.notify_all();
    core_.reset();
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <class U> friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

enum class RecvStatus { Item, Empty, Closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    core_ = std::move(o.core_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for an item; nothing once the channel is closed and drained.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock l(core_->m);
    core_->readable.wait(l, [&] { return !core_->items.empty() || core_->senders == 0; });
    return pop(l);
  }

  // Waits at most `timeout`; nothing on time-out or when closed and drained.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return std::nullopt;
    std::unique_lock l(core_->m);
    core_->readable.wait_for(l, timeout, [&] { return !core_->items.empty() || core_->senders == 0; });
    return pop(l);
  }

  // Never waits.
  RecvStatus try_recv(std::optional<T>& out) {
    if (!core_) return RecvStatus::Closed;
    std::unique_lock l(core_->m);
    if (core_->items.empty()) return core_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
    out = pop(l);
    return RecvStatus::Item;
  }

  // Closed: no sender is left (items may still be queued).
  bool senders_gone() const {
    if (!core_) return true;
    std::scoped_lock l(core_->m);
    return core_->senders == 0;
  }

  // Drops the receiving end: senders see Closed, queued items are discarded.
  void close() {
    if (!core_) return;
    {
      std::scoped_lock l(core_->m);
      core_->receiver_alive = false;
      core_->items.clear();
    }
    core_->writable.notify_all();
    core_.reset();
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <class U> friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}

  std::optional<T> pop(std::unique_lock<std::mutex>& l) {
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->items.front()));
    core_->items.pop_front();
    l.unlock();
    core_->writable.notify_one();
    return v;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace mirovane
