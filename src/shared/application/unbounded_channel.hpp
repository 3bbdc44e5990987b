#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "shared/domain/mutex.hpp"

namespace qv::shared {

// A queue between threads with one receiving end and any number of sending
// ends. Sending never blocks. The channel closes for the receiver once every
// sender is gone and the queue is empty; a send fails once the receiver is
// gone. The ends are move-only handles; copying a sender makes another sender.
template <class T>
class UnboundedChannel {
  struct State {
    Mutex mutex;
    ConditionVariable arrived;
    std::deque<T> queue GUARDED_BY(mutex);
    int senders GUARDED_BY(mutex) = 0;
    bool receiver_alive GUARDED_BY(mutex) = true;
  };

 public:
  // What a wait gave: a value, nothing before the deadline, or the end of the channel.
  enum class Wait { Value, TimedOut, Closed };

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { release(); }

    // False when the receiver is gone; the value is then dropped.
    bool send(T value) const {
      if (!state_) return false;
      {
        MutexLock lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
      }
      state_->arrived.notify_one();
      return true;
    }

    // Drops this end now, as its destruction would.
    void close() { release(); }

   private:
    friend class UnboundedChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    void attach() {
      if (!state_) return;
      MutexLock lock(state_->mutex);
      ++state_->senders;
    }
    void release() {
      if (!state_) return;
      {
        MutexLock lock(state_->mutex);
        --state_->senders;
      }
      state_->arrived.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Waits without limit.
    Wait receive(T& out) const {
      return wait_with(
          [&](MutexLock& lock, auto ready) {
            state_->arrived.wait(lock, ready);
            return true;
          },
          out);
    }
    // Waits until the deadline.
    Wait receive_until(std::chrono::steady_clock::time_point deadline, T& out) const {
      return wait_with([&](MutexLock& lock, auto ready) { return state_->arrived.wait_until(lock, deadline, ready); },
                       out);
    }
    Wait receive_for(std::chrono::steady_clock::duration timeout, T& out) const {
      return receive_until(std::chrono::steady_clock::now() + timeout, out);
    }
    // Does not wait: TimedOut means nothing is queued right now.
    Wait try_receive(T& out) const {
      // `ready` runs under the lock wait_with holds, which the analysis cannot see through the call.
      return wait_with([](MutexLock&, auto ready) NO_THREAD_SAFETY_ANALYSIS { return ready(); }, out);
    }

   private:
    friend class UnboundedChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    template <class WaitFn>
    Wait wait_with(WaitFn&& wait, T& out) const {
      if (!state_) return Wait::Closed;
      MutexLock lock(state_->mutex);
      const auto ready = [this]() REQUIRES(state_->mutex) { return !state_->queue.empty() || state_->senders == 0; };
      if (!wait(lock, ready)) return Wait::TimedOut;
      if (state_->queue.empty()) return Wait::Closed;
      out = std::move(state_->queue.front());
      state_->queue.pop_front();
      return Wait::Value;
    }

    void release() {
      if (!state_) return;
      MutexLock lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> open() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace qv::shared
