#include "app/first_paint_gate.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>
#include <utility>

namespace vantorel::app {

struct FirstPaintGate::Shared {
  explicit Shared(const boost::asio::any_io_executor& executor) : fallback(boost::asio::make_strand(executor)) {}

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
  // Its own strand is the only place it is used: a timer takes no two calls at once.
  boost::asio::steady_timer fallback;
};

FirstPaintGate::FirstPaintGate(boost::asio::any_io_executor executor, std::chrono::milliseconds fallback,
                               std::function<void()> open)
    : shared_(std::make_shared<Shared>(executor)) {
  shared_->work = std::move(open);
  // The handlers keep the record: they may run after the gate is gone (as a
  // cancelled wait, or one that had expired already), and then find no work.
  boost::asio::post(shared_->fallback.get_executor(), [shared = shared_, fallback] {
    shared->fallback.expires_after(fallback);
    shared->fallback.async_wait([shared](const boost::system::error_code& error) {
      if (!error) shared->open_once();
    });
  });
}

FirstPaintGate::~FirstPaintGate() { disarm(); }

void FirstPaintGate::page_painted() { shared_->open_once(); }

void FirstPaintGate::disarm() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->work = nullptr;
  }
  // Lets the runtime go of the wait; on the timer's strand, after its start.
  boost::asio::post(shared_->fallback.get_executor(), [shared = shared_] { shared->fallback.cancel(); });
}

}  // namespace vantorel::app
