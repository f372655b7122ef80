#pragma once

// Slow blocking work moved off the server's threads, with the calling coroutine resumed on its result.

#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace movinara {

// Runs slow blocking work (flushing a large file to disk, copying it) on a thread of its own and
// resumes the calling coroutine with the result, so that the server's threads stay free for
// other connections meanwhile. The work must not throw.
template <class Work> boost::asio::awaitable<std::invoke_result_t<Work>> offload(Work work) {
  using Result = std::invoke_result_t<Work>;
  auto executor = co_await boost::asio::this_coro::executor;
  auto start = [executor](auto handler, Work job) {
    std::thread([executor, job = std::move(job), handler = std::move(handler)]() mutable {
      auto guard = boost::asio::make_work_guard(executor);
      Result result = job();
      auto resume = boost::asio::get_associated_executor(handler, executor);
      boost::asio::post(resume, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    }).detach();
  };
  // Named rather than temporary: GCC 12 may destroy temporaries of a co_await expression twice.
  auto operation = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result)>(
      std::move(start), boost::asio::use_awaitable, std::move(work));
  co_return co_await std::move(operation);
}

} // namespace movinara
