#pragma once

// Timers on the program's io_context: work that runs once after a delay, or again every period.

#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

namespace movinara {

// Runs the work once, after the delay, on the executor. The timer keeps itself alive until then;
// if the executor's context is destroyed first, the work never runs.
void runAfter(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration delay,
              std::function<void()> work);

// Runs the work every period on the executor, the first time one period from now, for as long as
// the executor's context runs. The periods are counted from the start, so a late run does not
// move the later ones.
void runEvery(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration period,
              std::function<void()> work);

} // namespace movinara
