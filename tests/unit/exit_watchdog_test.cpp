#include "app/exit_watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace exit_watchdog_test {

namespace app = vantorel::app;
using namespace std::chrono_literals;

namespace {

TEST(ExitWatchdogTest, StepsThatOverrunTheLimitEndTheProcess) {
  std::promise<std::thread::id> fired;
  auto fired_on = fired.get_future();
  std::atomic<int> calls{0};
  {
    app::ExitWatchdog watchdog(10ms, [&] {
      if (calls.fetch_add(1) == 0) fired.set_value(std::this_thread::get_id());
    });
    // The exit steps are stuck here; the watchdog acts without them.
    ASSERT_EQ(fired_on.wait_for(10s), std::future_status::ready);
    EXPECT_NE(fired_on.get(), std::this_thread::get_id());
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(ExitWatchdogTest, StepsThatEndInTimeDisarmItAtOnce) {
  std::atomic<bool> fired{false};
  const auto started = std::chrono::steady_clock::now();
  {
    // A limit no test would wait out: ending the steps must not wait for it.
    app::ExitWatchdog watchdog(std::chrono::hours(1), [&] { fired = true; });
  }
  EXPECT_FALSE(fired.load());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace

namespace {

TEST(ExitWatchdogDeathTest, TheProcessEndsAtOnceWithTheExitCodeItWasGoingToUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Stuck steps: the watchdog's end is the only way out of the loop below.
  EXPECT_EXIT(
      {
        app::ExitWatchdog watchdog(10ms, [] { app::end_process_now(7, 10ms); });
        for (;;) std::this_thread::sleep_for(1s);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace

}  // namespace exit_watchdog_test
