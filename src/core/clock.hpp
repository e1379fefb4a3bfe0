#pragma once

// Injectable time source. Production code takes a Clock& (defaulting to
// system_clock()); tests pass a FakeClock so nothing waits on real time.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace vantorel::core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // A plain blocking pause of the calling thread.
  virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
};

// The real clocks of the machine.
const Clock& system_clock();

// A clock that only moves when told to; sleep_for advances it and records the pause.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{});
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void sleep_for(std::chrono::nanoseconds duration) const override;

  void advance(std::chrono::nanoseconds duration);
  void set(std::chrono::system_clock::time_point when);
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::system_clock::time_point wall_;
  mutable std::chrono::steady_clock::time_point steady_{};
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

// Local-time formatting with strftime patterns plus "%.3f" (a full stop and
// three digits of milliseconds). Uses the process time zone (TZ), never the locale.
std::string format_local_time(std::chrono::system_clock::time_point when, const char* pattern);

}  // namespace vantorel::core
