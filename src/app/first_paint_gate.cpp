#include "app/first_paint_gate.hpp"

#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <utility>

namespace vantorel::app {

struct FirstPaintGate::Shared {
  explicit Shared(boost::asio::any_io_executor executor) : fallback(std::move(executor)) {}

  // Runs the work unless it ran already or the gate was disarmed.
  void open_once() {
    std::lock_guard lock(mutex);
    if (!work) return;
    // Taken out first: the gate opens once.
    const auto open = std::exchange(work, nullptr);
    open();
  }

  std::mutex mutex;  // held while the work runs and while the gate is disarmed
  std::function<void()> work;
  boost::asio::steady_timer fallback;
};

FirstPaintGate::FirstPaintGate(boost::asio::any_io_executor executor, std::chrono::milliseconds fallback,
                               std::function<void()> open)
    : shared_(std::make_shared<Shared>(std::move(executor))) {
  shared_->work = std::move(open);
  shared_->fallback.expires_after(fallback);
  // The handler keeps the record: it may run after the gate is gone (as a
  // cancelled wait, or one that had expired already), and then finds no work.
  shared_->fallback.async_wait([shared = shared_](const boost::system::error_code& error) {
    if (!error) shared->open_once();
  });
}

FirstPaintGate::~FirstPaintGate() { disarm(); }

void FirstPaintGate::page_painted() { shared_->open_once(); }

void FirstPaintGate::disarm() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->work = nullptr;
  }
  shared_->fallback.cancel();
}

}  // namespace vantorel::app
