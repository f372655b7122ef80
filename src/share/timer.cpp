#include "share/timer.h"

#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace movinara {

namespace {

using Timer = boost::asio::steady_timer;

void repeat(std::shared_ptr<Timer> timer, std::chrono::steady_clock::duration period,
            std::shared_ptr<std::function<void()>> work) {
  timer->expires_at(timer->expiry() + period);
  timer->async_wait([timer, period, work](const boost::system::error_code& ec) {
    if (ec) return;
    (*work)();
    repeat(timer, period, work);
  });
}

} // namespace

void runAfter(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration delay,
              std::function<void()> work) {
  auto timer = std::make_shared<Timer>(executor, delay);
  timer->async_wait([timer, work = std::move(work)](const boost::system::error_code& ec) {
    if (!ec) work();
  });
}

void runEvery(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration period,
              std::function<void()> work) {
  auto timer = std::make_shared<Timer>(executor, Timer::clock_type::now());
  repeat(timer, period, std::make_shared<std::function<void()>>(std::move(work)));
}

} // namespace movinara
