// A thread asking for a short time slice gets it with its nice value kept,
// hands it to the threads it starts afterwards, and leaves a thread under
// another scheduling policy as it is. Each case runs on a thread of its own:
// the test's thread keeps the kernel's slice.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/thread_timing.hpp"

namespace thread_timing_test {

namespace {

using vantorel::core::ask_short_time_slice;
using vantorel::core::kPromptWakeSlice;
using vantorel::core::own_time_slice;
using namespace std::chrono_literals;

int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

bool kernel_keeps_slices() {
  bool keeps = false;
  std::thread([&] { keeps = own_time_slice().count() != 0; }).join();
  return keeps;
}

}  // namespace

TEST(ThreadTiming, TheSliceIsTakenWithTheNiceValueKeptAndPassedToThreadsStartedAfter) {
  if (!kernel_keeps_slices()) GTEST_SKIP() << "this kernel keeps no time slice per thread";
  const auto before = own_time_slice();
  std::chrono::microseconds asked{0};
  std::chrono::microseconds started_after{0};
  std::chrono::microseconds started_before{0};
  int nice_after = 0;
  bool took = false;
  std::thread([&] {
    // A thread made nicer by its user stays as nice (raising it back would need a privilege).
    EXPECT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 3), 0);
    std::mutex m;
    std::condition_variable cv;
    bool asked_yet = false;
    std::thread earlier([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return asked_yet; });
      started_before = own_time_slice();
    });
    took = ask_short_time_slice();
    asked = own_time_slice();
    nice_after = own_nice();
    std::thread([&] { started_after = own_time_slice(); }).join();
    {
      std::lock_guard lock(m);
      asked_yet = true;
    }
    cv.notify_all();
    earlier.join();
  }).join();
  EXPECT_TRUE(took);
  EXPECT_EQ(asked, kPromptWakeSlice);
  EXPECT_EQ(nice_after, 3);
  EXPECT_EQ(started_after, kPromptWakeSlice);
  EXPECT_EQ(started_before, before) << "a thread started before the ask keeps the kernel's slice";
  EXPECT_EQ(own_time_slice(), before) << "the test's own thread is not touched";
}

TEST(ThreadTiming, AThreadUnderAnotherPolicyIsLeftAsItIs) {
  if (!kernel_keeps_slices()) GTEST_SKIP() << "this kernel keeps no time slice per thread";
  for (const int policy : {SCHED_BATCH, SCHED_IDLE}) {
    bool took = true;
    int policy_after = -1;
    std::thread([&] {
      sched_param param{};
      ASSERT_EQ(::sched_setscheduler(0, policy, &param), 0);
      took = ask_short_time_slice();
      policy_after = ::sched_getscheduler(0);
    }).join();
    EXPECT_FALSE(took) << policy;
    EXPECT_EQ(policy_after, policy);
  }
}

}  // namespace thread_timing_test
