/*
 * Supplies the machine's clocks, a manual clock whose pauses return at once, and local-time
 * formatting. FakeClock keeps wall time, steady time and the list of pauses under one mutex.
 * format_local_time() splits its pattern around the milliseconds marker and leaves the other
 * pieces to strftime.
 */
#include "core/clock.hpp"

#include <fmt/format.h>

#include <ctime>
#include <thread>

namespace vantorel::core {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) const override { std::this_thread::sleep_for(duration); }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start) : wall_(start) {}

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void FakeClock::sleep_for(std::chrono::nanoseconds duration) const {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(duration);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  steady_ += duration;
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  steady_ += duration;
}

void FakeClock::set(std::chrono::system_clock::time_point when) {
  std::lock_guard lock(mutex_);
  // Moves the wall clock alone, backwards too if asked; steady time and the recorded pauses stay
  // as they were.
  wall_ = when;
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::string format_local_time(std::chrono::system_clock::time_point when, const char* pattern) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  // The casts truncate towards zero: -1500 ms gives -1 s and -500 ms, which become -2 s and 500 ms
  // here.
  if (millis < 0) {  // floor for instants before the epoch
    secs -= seconds(1);
    millis += 1000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);

  std::string out;
  std::string chunk;
  auto flush_chunk = [&] {
    if (chunk.empty()) return;
    char buf[256];
    const std::size_t n = std::strftime(buf, sizeof buf, chunk.c_str(), &tm);
    out.append(buf, n);
    chunk.clear();
  };
  for (const char* p = pattern; *p != '\0'; ++p) {
    // strftime has no milliseconds, so the text gathered so far is formatted first and the digits
    // follow it: 7 ms gives .007. The loop's own step skips the marker's fourth character.
    if (p[0] == '%' && p[1] == '.' && p[2] == '3' && p[3] == 'f') {
      flush_chunk();
      out += fmt::format(".{:03}", millis);
      p += 3;
    } else if (p[0] == '%' && p[1] != '\0') {
      // Both characters move together, so an escaped percent sign cannot start a marker: %%.3f
      // comes out as the literal %.3f.
      chunk += p[0];
      chunk += p[1];
      ++p;
    } else {
      chunk += *p;
    }
  }
  flush_chunk();
  return out;
}

}  // namespace vantorel::core
