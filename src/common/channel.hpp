#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// A many-to-one channel between threads. It is disconnected once every sender is gone, the
// receiver is gone, or any end closes it; messages already queued are still received.
namespace vx {

enum class ReceiveError { timeout, disconnected };

template <typename T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        detach();
        state_ = other.state_;
        attach();
      }
      return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        detach();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { detach(); }

    // Queues the message; false (and the message dropped) when the channel is disconnected.
    bool send(T message) const {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return false;
        state_->queue.push_back(std::move(message));
      }
      state_->ready.notify_one();
      return true;
    }
    // Disconnects the channel for everyone; the receiver still drains what is queued.
    void close() const {
      if (state_) close_state(*state_);
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      bool last = false;
      {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
      }
      if (last) state_->ready.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        if (state_) close_state(*state_);
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (state_) close_state(*state_);
    }

    // The next message, waiting as long as it takes; nothing once disconnected and drained.
    std::optional<T> receive() {
      auto message = receive_until(std::chrono::steady_clock::time_point::max());
      if (!message) return std::nullopt;
      return std::optional<T>(std::move(*message));
    }
    // The next message within `timeout`.
    std::expected<T, ReceiveError> receive_for(std::chrono::milliseconds timeout) {
      return receive_until(std::chrono::steady_clock::now() + timeout);
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::expected<T, ReceiveError> receive_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(state_->mutex);
      const auto ready = [&] { return !state_->queue.empty() || state_->closed || state_->senders == 0; };
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        state_->ready.wait(lock, ready);
      } else if (!state_->ready.wait_until(lock, deadline, ready)) {
        return std::unexpected(ReceiveError::timeout);
      }
      if (state_->queue.empty()) return std::unexpected(ReceiveError::disconnected);
      std::expected<T, ReceiveError> message(std::in_place, std::move(state_->queue.front()));
      state_->queue.pop_front();
      return message;
    }
    std::shared_ptr<State> state_;
  };

  // A connected pair of ends.
  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }

 private:
  static void close_state(State& state) {
    {
      std::lock_guard lock(state.mutex);
      state.closed = true;
    }
    state.ready.notify_all();
  }
};

}  // namespace vx
