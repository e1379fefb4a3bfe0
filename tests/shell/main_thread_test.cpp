#include "platform/gtk/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace vantorel::platform::gtk;

namespace {

// Runs a GLib loop on the default context in its own thread, which becomes the main thread.
class LoopThread {
 public:
  LoopThread() {
    std::promise<void> started;
    thread_ = std::thread([this, &started] {
      init_main_thread();
      g_main_context_push_thread_default(g_main_context_default());
      loop_ = g_main_loop_new(g_main_context_default(), FALSE);
      started.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(g_main_context_default());
    });
    started.get_future().wait();
  }
  ~LoopThread() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(g_main_context_default());
    thread_.join();
    g_main_loop_unref(loop_);
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
};

}  // namespace

TEST(MainThread, WorkRunsOnTheLoopThreadAndTheCallerWaits) {
  LoopThread loop;
  std::thread::id ran_on;
  int value = 0;
  auto result = run_on_main_thread([&] {
    ran_on = std::this_thread::get_id();
    value = 7;
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(ran_on, loop.id());
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(on_main_thread());
}

TEST(MainThread, StoppingRefusesNewWorkAndReleasesWaiters) {
  std::atomic<bool> ran{false};
  {
    LoopThread loop;
    // Block the loop so that the next piece of work stays queued.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(post_to_main_thread([released] { released.wait(); }));
    auto waiter = std::async(std::launch::async, [&] { return run_on_main_thread([&] { ran = true; }); });
    // Whether the waiter was already queued behind the blocker or comes after the
    // stop, it gets an error instead of hanging, and its work never runs.
    stop_main_thread_work();
    auto result = waiter.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().display_text().starts_with("Bilinmeyen sistem hatası: Ana UI iş parçacığı"))
        << result.error().display_text();
    release.set_value();

    auto refused = run_on_main_thread([&] { ran = true; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(post_to_main_thread([&] { ran = true; }));
  }
  EXPECT_FALSE(ran.load());
}
