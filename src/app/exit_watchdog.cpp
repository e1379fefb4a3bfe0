/*
 * Runs a countdown on a thread of its own; the destructor sets a flag under the mutex and wakes
 * that thread, so the callback runs only if the limit passes first.
 */
#include "app/exit_watchdog.hpp"

#include <pthread.h>

#include <cstdlib>

#include "core/log.hpp"
#include "services/logging/targets.hpp"

namespace vantorel::app {

ExitWatchdog::ExitWatchdog(std::chrono::milliseconds limit, std::function<void()> expired) {
  thread_ = std::thread([this, limit, expired = std::move(expired)] {
    pthread_setname_np(pthread_self(), "exit-watchdog");
    std::unique_lock lock(mutex_);
    // The predicate ignores spurious wake-ups and notices a disarm made before the wait began; a
    // false result means the limit passed.
    if (wake_.wait_for(lock, limit, [this] { return disarmed_; })) return;
    lock.unlock();
    expired();
  });
}

ExitWatchdog::~ExitWatchdog() {
  {
    std::lock_guard lock(mutex_);
    disarmed_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void end_process_now(int exit_code, std::chrono::milliseconds limit) {
  core::log::error(services::logging::kTargetLib, "Kapanış adımları {} ms içinde bitmedi; süreç sonlandırılıyor",
                   limit.count());
  if (core::log::Sink* sink = core::log::installed()) sink->flush();
  std::_Exit(exit_code);
}

}  // namespace vantorel::app
