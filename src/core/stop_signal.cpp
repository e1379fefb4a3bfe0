#include "core/stop_signal.hpp"


namespace vantorel::core {

namespace asio = boost::asio;

bool StopSignal::raise() {
  std::vector<detail::ChangeWaiters::Handler> woken;
  {
    std::lock_guard lock(mutex_);
    if (flag_.exchange(true, std::memory_order_acq_rel)) return false;
    woken = waiters_.take_all();
  }
  // The waiters' cancellation slots are left alone: they belong to the
  // waiters' own threads, and a stale slot handler finds its id gone.
  for (auto& handler : woken) detail::ChangeWaiters::complete(std::move(handler), {});
  return true;
}

asio::awaitable<void> StopSignal::wait() {
  auto self = shared_from_this();
  auto op = detail::wait_change(self, mutex_, waiters_, [this] { return stopped(); });
  co_await std::move(op);
}

std::size_t StopSignal::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace vantorel::core
