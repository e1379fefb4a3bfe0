#include "platform/gtk/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

using namespace vantorel::platform::gtk;

namespace {

// Runs a GLib loop on the default context in its own thread, which becomes the main thread.
// With a gate, the thread is the main thread at once but, like the program's
// main thread during start-up, neither holds the context nor runs the loop
// until the gate opens.
class LoopThread {
 public:
  explicit LoopThread(std::shared_future<void> gate = {}) {
    std::promise<void> started;
    thread_ = std::thread([this, &started, gate] {
      init_main_thread();
      loop_ = g_main_loop_new(g_main_context_default(), FALSE);
      if (!gate.valid()) g_main_context_push_thread_default(g_main_context_default());
      started.set_value();
      if (gate.valid()) {
        gate.wait();
        g_main_context_push_thread_default(g_main_context_default());
      }
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(g_main_context_default());
    });
    started.get_future().wait();
  }
  ~LoopThread() {
    // The quit goes through the loop itself: a g_main_loop_quit made before the
    // thread has reached g_main_loop_run would be lost and the join would hang.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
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

// Work dropped by the stop is destroyed by it, with what it holds (a
// player's renderer on its way to a surface keeps that player's instance
// from being destroyed): the loop that would have released it may never run
// again.
TEST(MainThread, StoppingDestroysTheWorkItDrops) {
  LoopThread loop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocking;
  ASSERT_TRUE(post_to_main_thread([released, &blocking] {
    blocking.set_value();
    released.wait();
  }));
  blocking.get_future().wait();  // the loop is held inside the first piece of work
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(post_to_main_thread([held = std::move(held)] { (void)held; }));
  EXPECT_FALSE(watch.expired());
  stop_main_thread_work();
  EXPECT_TRUE(watch.expired()) << "the dropped work still holds what it captured";
  release.set_value();
}

TEST(MainThread, WorkHandedOverBeforeTheLoopRunsWaitsForTheLoop) {
  // The main thread is known but its loop has not started yet (start-up), so
  // the context is free for any thread to take: the work must still wait for
  // the loop instead of running on the thread that handed it over.
  std::promise<void> open_gate;
  LoopThread loop(open_gate.get_future().share());
  std::promise<std::thread::id> posted_ran_on;
  EXPECT_TRUE(post_to_main_thread([&] { posted_ran_on.set_value(std::this_thread::get_id()); }));
  std::thread::id waited_ran_on;
  auto waiter = std::async(std::launch::async, [&] {
    return run_on_main_thread([&] { waited_ran_on = std::this_thread::get_id(); });
  });
  auto posted = posted_ran_on.get_future();
  // Work run in place would have finished inside the call above.
  EXPECT_EQ(posted.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "ran before the loop started";

  open_gate.set_value();
  EXPECT_EQ(posted.get(), loop.id());
  auto result = waiter.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(waited_ran_on, loop.id());
}
