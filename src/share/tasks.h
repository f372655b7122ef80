#pragma once

// The work of one share under one owner: coroutines on the program's io_context and blocking calls
// on a small pool beside it, all of which the owner can cancel and wait for.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace movinara {

namespace asio = boost::asio;

// Where the program's work runs: the io_context of the servers and timers, and the pool for
// blocking calls. Both outlive every share.
struct Executors {
  asio::any_io_executor io;
  asio::any_io_executor blocking;
};

// Runs blocking work on the pool and resumes the calling coroutine with its result on the
// coroutine's own executor, so that the io_context's threads stay free meanwhile. When the caller
// is cancelled, `interrupt` (if given) runs once, on the caller's executor, to make the work end
// early (by killing the process that it waits for, say); the result is still the work's own. The
// work must not throw.
template <class Work> asio::awaitable<std::invoke_result_t<Work>> offload(asio::any_io_executor pool, Work work,
                                                                          std::function<void()> interrupt = {}) {
  using Result = std::invoke_result_t<Work>;
  auto start = [pool](auto handler, Work job, std::function<void()> stop) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (stop && slot.is_connected()) slot.assign([stop](asio::cancellation_type) { stop(); });
    auto resume = asio::get_associated_executor(handler, pool);
    asio::post(pool, [job = std::move(job), handler = std::move(handler), guard = asio::make_work_guard(resume),
                      slot]() mutable {
      Result result = job();
      auto executor = guard.get_executor();
      asio::post(executor, [handler = std::move(handler), result = std::move(result), slot]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(result));
      });
    });
  };
  // Named rather than temporary: GCC 12 may destroy temporaries of a co_await expression twice.
  auto operation = asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      std::move(start), asio::use_awaitable, std::move(work), std::move(interrupt));
  co_return co_await std::move(operation);
}

// The owner of one share's work. Each of its coroutines runs on a strand of its own on the
// io_context (an io_context it must be); its blocking calls run on the pool. Every task is counted
// from the moment it is given until it has ended, or until the context or pool that would run it
// is gone. The owner keeps no executor of the io_context itself, so it may outlive the io_context.
class Tasks {
public:
  explicit Tasks(Executors executors);
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts the coroutine as a task. Once the owner is cancelled it is cancelled too: what it
  // awaits ends at once with operation_aborted (nothing throws), and cancelled() tells it so.
  void spawn(asio::awaitable<void> task);

  // Runs blocking work on the pool as a task, and resumes the caller with its result; see offload
  // for `interrupt`. Called from one of the owner's coroutines, it is cancelled with the owner.
  template <class Work>
  asio::awaitable<std::invoke_result_t<Work>> blocking(Work work, std::function<void()> interrupt = {}) {
    Count count(state_);
    // Named, not temporary: GCC 12 may destroy the temporaries of a co_await expression twice.
    auto operation = offload(executors_.blocking, std::move(work), std::move(interrupt));
    co_return co_await std::move(operation);
  }

  // Runs blocking work on the pool as a task, without waiting for it.
  void background(std::function<void()> work);

  // Cancels every task, those that come later included. Safe from any thread.
  void cancel();
  bool cancelled() const { return state_->cancelled.load(); }

  // How many tasks run now.
  int running() const { return state_->running.load(); }
  // Completes once no task runs.
  asio::awaitable<void> idle();
  // Blocks the calling thread until no task runs; never on a thread of the io_context.
  void join();

  const Executors& executors() const { return executors_; }

private:
  // A running coroutine: its strand and its cancellation signal, which live as long as it does.
  struct Running;
  // The coroutines started so far, newest first; only ever added to, so that spawn and cancel need
  // no lock between them.
  struct Node {
    std::weak_ptr<Running> task;
    Node* next = nullptr;
  };

  struct State {
    std::atomic<int> running{0};
    std::atomic<bool> cancelled{false};
    std::atomic<Node*> started{nullptr};
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();
  };

  // Counts a task while it lives.
  class Count {
  public:
    explicit Count(std::shared_ptr<State> state);
    Count(Count&& other) noexcept : state_(std::move(other.state_)) {}
    Count(const Count&) = delete;
    Count& operator=(const Count&) = delete;
    ~Count();

  private:
    std::shared_ptr<State> state_;
  };

  static void emit(const std::shared_ptr<Running>& task);

  Executors executors_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace movinara
