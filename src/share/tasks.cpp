#include "share/tasks.h"

#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace movinara {

struct Tasks::Running {
  // A strand of the io_context itself: small enough to travel inside an any_io_executor as it is.
  explicit Running(const asio::any_io_executor& io)
      : strand(asio::make_strand(static_cast<asio::io_context&>(asio::query(io, asio::execution::context)))) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
};

Tasks::State::~State() {
  for (Node* node = started.load(); node != nullptr;) delete std::exchange(node, node->next);
}

Tasks::Count::Count(std::shared_ptr<State> state) : state_(std::move(state)) { ++state_->running; }

Tasks::Count::~Count() {
  if (!state_) return;
  if (--state_->running == 0) state_->running.notify_all();
}

Tasks::Tasks(Executors executors) : executors_(std::move(executors)) {}

void Tasks::emit(const std::shared_ptr<Running>& task) {
  // On the coroutine's own strand, where its operations run.
  asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
}

void Tasks::spawn(asio::awaitable<void> task) {
  if (!executors_.io) throw std::logic_error("tasks without an io_context");
  auto running = std::make_shared<Running>(executors_.io);
  auto* node = new Node{running, state_->started.load()};
  while (!state_->started.compare_exchange_weak(node->next, node)) {
  }
  auto run = [](asio::awaitable<void> work, Count) -> asio::awaitable<void> {
    // A cancelled task ends its own way: what it awaits completes with operation_aborted.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await std::move(work);
  };
  // Posted, never run at once: the caller may hold the state's lock, which the task may take.
  asio::post(running->strand, [running, work = run(std::move(task), Count(state_))]() mutable {
    asio::co_spawn(running->strand, std::move(work),
                   asio::bind_cancellation_slot(running->signal.slot(), [running](std::exception_ptr) {}));
  });
  // Cancelled while it was being started: cancel() may not have seen it.
  if (state_->cancelled.load()) emit(running);
}

void Tasks::background(std::function<void()> work) {
  asio::post(executors_.blocking, [work = std::move(work), count = Count(state_)] { work(); });
}

void Tasks::cancel() {
  if (state_->cancelled.exchange(true)) return;
  for (Node* node = state_->started.load(); node != nullptr; node = node->next)
    if (auto running = node->task.lock()) emit(running);
}

asio::awaitable<void> Tasks::idle() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  while (state_->running.load() > 0) {
    pause.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void Tasks::join() {
  for (int running = state_->running.load(); running > 0; running = state_->running.load())
    state_->running.wait(running);
}

} // namespace movinara
