// Two loads of one slot at once, against the fake libmpv: the slot gets one
// thread and one instance, whichever load comes second.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "services/mpv_player/player_manager.hpp"
#include "support/fake_mpv.hpp"
#include "support/fake_surfaces.hpp"
#include "support/settle.hpp"

namespace vantorel::services::mpv_player::mpv_slot_load_order_test {
namespace {

// The scheduling state of one thread of this process ('R' running, 'S'
// asleep in the kernel, as on a lock it waits for), or '?'.
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::stringstream text;
  text << stat.rdbuf();
  const std::string line = text.str();
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return '?';
  return line[name_end + 2];
}

class SlotLoadOrderTest : public ::testing::Test {
 protected:
  SlotLoadOrderTest() : manager_(std::this_thread::get_id()) {
    EXPECT_TRUE(attach_main_window(manager_, &surfaces_));
    LibmpvSearch search;
    search.system_dirs = {test::FakeMpv::dir()};
    manager_.set_libmpv_search(search);
  }
  // No slot thread outlives a test that ended early.
  void TearDown() override { shutdown_player_slots(manager_); }
  std::size_t fake_calls(const std::string& name) {
    const auto calls = fake_.state().calls_copy();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
  }

  test::FakeSurfaces surfaces_;
  MpvPlayerManager manager_;
  test::FakeMpv fake_;
};

// The first load is held right after its thread started (its instance made,
// the thread not yet in the slot). A second load of the same slot comes
// meanwhile: it waits until the first's start is over and then finds that
// thread, so both loads go to one thread and one instance. Were the starts
// not kept in order, the second would start a thread of its own and one of
// the two would play on outside the slot, unseen and unstoppable.
TEST_F(SlotLoadOrderTest, TwoLoadsOfOneSlotAtOnceShareOneThreadAndOneInstance) {
  ASSERT_TRUE(manager_.slot_window("main"));
  std::mutex mutex;
  std::condition_variable changed;
  int starts = 0;
  bool released = false;
  manager_.on_slot_thread_started = [&](const std::string&) {
    std::unique_lock lock(mutex);
    const int mine = ++starts;
    changed.notify_all();
    if (mine == 1) changed.wait(lock, [&] { return released; });
  };
  const auto release_first = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };
  const auto starts_now = [&] {
    std::lock_guard lock(mutex);
    return starts;
  };

  core::Result<std::shared_ptr<SlotCommandChannel>> first = core::fail(core::AppError::general("never ran"));
  core::Result<std::shared_ptr<SlotCommandChannel>> second = core::fail(core::AppError::general("never ran"));
  // Off the main thread, as the commands start slots.
  std::thread first_load([&] { first = manager_.ensure_slot("main"); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return starts >= 1; });
  }
  std::atomic<pid_t> second_tid{0};
  std::atomic<bool> second_done{false};
  std::thread second_load([&] {
    second_tid = gettid();
    second = manager_.ensure_slot("main");
    second_done = true;
  });

  // The second load either waits (asleep in the kernel, and it stays so
  // while the first is held) or, unordered, starts a thread of its own.
  int asleep_in_a_row = 0;
  const bool came_to_rest = test::settle([&] {
    if (second_done || starts_now() >= 2) return true;
    const pid_t tid = second_tid.load();
    asleep_in_a_row = tid != 0 && thread_state(tid) == 'S' ? asleep_in_a_row + 1 : 0;
    return asleep_in_a_row >= 50;
  });
  EXPECT_TRUE(came_to_rest);
  const bool second_started_its_own = starts_now() >= 2;
  EXPECT_FALSE(second_started_its_own) << "a second thread was started for the slot while its first start ran";
  // Unordered, the first's publication would take the place of the second's
  // running thread: its start is made to fail instead, so the test ends.
  if (second_started_its_own) surfaces_.cannot_draw = "test: the second load already took the slot";
  release_first();
  first_load.join();
  second_load.join();
  manager_.on_slot_thread_started = nullptr;

  ASSERT_TRUE(second) << second.error().display_text();
  EXPECT_TRUE(first) << "the first load failed: " << first.error().display_text();
  if (first) {
    EXPECT_EQ(first->get(), second->get()) << "the two loads went to different threads";
  }
  EXPECT_EQ(starts_now(), 1);
  EXPECT_EQ(fake_calls("create"), 1u) << "more than one instance was made for the slot";
  {
    std::lock_guard lock(manager_.slots_mutex);
    const auto& slot = manager_.slots.at("main");
    ASSERT_TRUE(slot.worker.has_value());
    EXPECT_TRUE(slot.worker->running());
    EXPECT_EQ(slot.worker->commands.get(), second->get());
  }
  EXPECT_NE(surfaces_.renderer(manager_.slots.at("main").host), nullptr);

  // Once the slots are shut down, no instance plays on.
  shutdown_player_slots(manager_);
  EXPECT_EQ(fake_calls("terminate_destroy"), fake_calls("create")) << "an instance outlived its slot";
}

}  // namespace
}  // namespace vantorel::services::mpv_player::mpv_slot_load_order_test
