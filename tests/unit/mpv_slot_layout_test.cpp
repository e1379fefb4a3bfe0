/*
 * Checks how slot windows are shown, placed, stacked and taken down, using a fake window layer
 * and, in the second half, a fake libmpv. Tests write wishes into a slot, run a layout pass, and
 * then read the fake's surface states, stacking, backdrop flag and recorded operations. Clearing
 * the recorded operations before a step is how a test proves that the step did no window work. The
 * later tests start slot threads and check how stops, starts and surfaces are ordered against each
 * other. The test thread plays the manager's main thread except where a test sets up another one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/mpv_player/player_manager.hpp"
#include "services/mpv_player/slot_layout.hpp"
#include "support/fake_mpv.hpp"
#include "support/fake_surfaces.hpp"
#include "support/settle.hpp"
#include "services/mpv_player/surface_renderer.hpp"

namespace vantorel::services::mpv_player::mpv_slot_layout_test {
namespace {

using platform::SurfaceId;
using platform::SurfaceLayer;
using platform::SurfaceRect;

// What a test wants of one slot. Rows fill it by position (id, bounds, visible, above), and empty
// bounds mean that no place was set yet.
struct SlotWish {
  std::string id;
  std::optional<SurfaceRect> bounds;
  bool visible = false;
  bool above = false;
};

class SlotLayoutTest : public ::testing::Test {
 protected:
  // The manager takes this thread as its main thread, so calls made by a test body count as
  // main-thread calls.
  SlotLayoutTest() : manager_(std::this_thread::get_id()) { EXPECT_TRUE(attach_main_window(manager_, &surfaces_)); }

  // Makes the slot's window first, which creates the entry that at() then finds. The wishes are
  // written straight into the entry, and these writes lay nothing out: a test calls pass() to see
  // their effect.
  SurfaceId add(const SlotWish& wish) {
    auto host = manager_.slot_window(wish.id);
    EXPECT_TRUE(host);
    std::lock_guard lock(manager_.slots_mutex);
    PlayerSlot& slot = manager_.slots.at(wish.id);
    slot.bounds = wish.bounds;
    slot.visible = wish.visible;
    slot.above_parent = wish.above;
    return *host;
  }
  // Takes slots_mutex itself, so call it without holding that lock. An unknown id throws from
  // at().
  SurfaceId host(const std::string& id) {
    std::lock_guard lock(manager_.slots_mutex);
    return manager_.slots.at(id).host;
  }
  std::vector<SurfaceId> hosts(std::initializer_list<const char*> ids) {
    std::vector<SurfaceId> out;
    for (const char* id : ids) out.push_back(host(id));
    return out;
  }
  // Passes no snapshot, so the layout has to read the slots under slots_mutex. Called with that
  // lock held, it would do nothing.
  void pass() { sync_slot_windows(manager_, std::nullopt); }

  // Declared before the manager, which is given a pointer to it: members are destroyed in reverse
  // order, so the surfaces outlive the manager.
  test::FakeSurfaces surfaces_;
  MpvPlayerManager manager_;
};

constexpr SurfaceRect kBox{10, 20, 640, 360};

// One row of the placement table. A slot named in neither list is expected to be hidden, and the
// backdrop is expected exactly in the rows where something is shown below.
struct Scenario {
  const char* name;
  std::vector<SlotWish> slots;
  std::vector<const char*> below;  // bottom to top
  std::vector<const char*> above;  // bottom to top
  bool backdrop;
};

// In both layers the smallest id ends up on top, whatever order the slots were added in. Of
// squad-1, main and squad-0, main sorts first, so the list from bottom to top reads squad-1,
// squad-0, main. "B" is byte 0x42 and "b" is 0x62, so "B" lies above "b".
TEST_F(SlotLayoutTest, ScenariosPlaceStackAndBackdrop) {
  const std::vector<Scenario> scenarios = {
      {"visible without bounds stays hidden", {{"main", std::nullopt, true, false}}, {}, {}, false},
      {"zero width stays hidden", {{"main", SurfaceRect{0, 0, 0, 50}, true, false}}, {}, {}, false},
      {"bounds without visible stays hidden", {{"main", kBox, false, false}}, {}, {}, false},
      {"one below slot over the backdrop", {{"main", kBox, true, false}}, {"main"}, {}, true},
      {"below slots stack by id bytes, the first on top",
       {{"squad-1", kBox, true, false}, {"main", kBox, true, false}, {"squad-0", kBox, true, false}},
       {"squad-1", "squad-0", "main"},
       {},
       true},
      {"byte order puts upper case first", {{"b", kBox, true, false}, {"B", kBox, true, false}}, {"b", "B"}, {}, true},
      {"above only: no backdrop", {{"mini", kBox, true, true}}, {}, {"mini"}, false},
      {"split between the layers",
       {{"main", kBox, true, false}, {"mini", kBox, true, true}, {"alt", kBox, true, true}},
       {"main"},
       {"mini", "alt"},
       true},
      {"negative origin is kept", {{"main", SurfaceRect{-5, -7, 100, 100}, true, false}}, {"main"}, {}, true},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // Each row gets its own surfaces and manager instead of the fixture's, so no slot or stacking
    // is carried over from the row before.
    test::FakeSurfaces surfaces;
    MpvPlayerManager manager(std::this_thread::get_id());
    ASSERT_TRUE(attach_main_window(manager, &surfaces));
    for (const SlotWish& wish : scenario.slots) {
      auto made = manager.slot_window(wish.id);
      ASSERT_TRUE(made);
      PlayerSlot& slot = manager.slots.at(wish.id);
      slot.bounds = wish.bounds;
      slot.visible = wish.visible;
      slot.above_parent = wish.above;
    }
    sync_slot_windows(manager, std::nullopt);
    // Turns slot ids into surface ids, keeping the order, because the fake reports its stacking in
    // surface ids.
    auto ids = [&](const std::vector<const char*>& names) {
      std::vector<SurfaceId> out;
      for (const char* n : names) out.push_back(manager.slots.at(n).host);
      return out;
    };
    EXPECT_EQ(surfaces.stacking(SurfaceLayer::Below), ids(scenario.below));
    EXPECT_EQ(surfaces.stacking(SurfaceLayer::Above), ids(scenario.above));
    EXPECT_EQ(surfaces.backdrop, scenario.backdrop);
    for (const SlotWish& wish : scenario.slots) {
      const auto state = surfaces.surface_state(manager.slots.at(wish.id).host);
      ASSERT_TRUE(state);
      // Place and layer are compared for shown surfaces alone. That the right ones are hidden
      // already follows from the two stacking lists.
      if (state->visible) {
        EXPECT_EQ(state->rect, *wish.bounds);
        EXPECT_EQ(state->above, wish.above);
      }
    }
  }
}

// The set mixes both layers and a hidden slot, so a needless repeat of a move, a restack or a hide
// would each show up as a recorded operation.
TEST_F(SlotLayoutTest, RepeatedPassWithNothingChangedDoesNoWidgetWork) {
  add({"main", kBox, true, false});
  add({"squad-0", SurfaceRect{0, 0, 320, 180}, true, false});
  add({"mini", kBox, true, true});
  add({"idle", kBox, false, false});
  pass();
  // Makes sure that the first pass did something, as otherwise the empty list below would prove
  // nothing.
  ASSERT_TRUE(surfaces_.backdrop);
  surfaces_.ops.clear();
  pass();
  pass();
  // The message is built only when the check fails, and then the list has a first entry to print.
  EXPECT_TRUE(surfaces_.ops.empty()) << surfaces_.ops.front();
}

// Minimising hides the surfaces but keeps the slots' wishes. Restoring lays out from those wishes,
// which is why "off", not wanted visible before, stays hidden.
TEST_F(SlotLayoutTest, MinimizeHidesEverythingAndRestoreBringsBackTheVisibleSlots) {
  add({"main", kBox, true, false});
  add({"mini", kBox, true, true});
  add({"off", kBox, false, false});
  pass();
  on_main_window_minimized(manager_);
  for (const auto& [id, state] : surfaces_.states) EXPECT_FALSE(state.visible) << id;
  EXPECT_FALSE(surfaces_.backdrop);
  // Moves and focus while minimised change nothing.
  surfaces_.ops.clear();
  on_main_window_moved(manager_);
  on_main_window_focused(manager_);
  EXPECT_TRUE(surfaces_.ops.empty());

  on_main_window_restored(manager_);
  EXPECT_TRUE(surfaces_.states.at(host("main")).visible);
  EXPECT_TRUE(surfaces_.states.at(host("mini")).visible);
  EXPECT_FALSE(surfaces_.states.at(host("off")).visible);
  EXPECT_TRUE(surfaces_.backdrop);
}

// No minimise notice is sent here. The pass has to find out from the window layer itself that the
// main window is not shown.
TEST_F(SlotLayoutTest, AnIconifiedMainWindowHidesEverythingEvenWithoutTheFlag) {
  add({"main", kBox, true, false});
  pass();
  surfaces_.shown = false;
  pass();
  EXPECT_FALSE(surfaces_.states.at(host("main")).visible);
  EXPECT_FALSE(surfaces_.backdrop);
}

// The bounds go into the slot as well as to apply_slot_bounds, which moves the surface while it is
// hidden. With the surface already in place, the same bounds again cost no operation.
TEST_F(SlotLayoutTest, BoundsSetWhileHiddenMoveTheSurfaceAndShowingLaterUsesThem) {
  const SurfaceId id = add({"main", std::nullopt, false, false});
  const SurfaceRect rect{30, 40, 200, 100};
  {
    std::lock_guard lock(manager_.slots_mutex);
    manager_.slots.at("main").bounds = rect;
  }
  apply_slot_bounds(manager_, id, rect, false, false, {});
  EXPECT_FALSE(surfaces_.states.at(id).visible);
  EXPECT_EQ(surfaces_.states.at(id).rect, rect);
  // The same bounds again: nothing to do.
  surfaces_.ops.clear();
  apply_slot_bounds(manager_, id, rect, false, false, {});
  EXPECT_TRUE(surfaces_.ops.empty());

  // No bounds are passed here, so the place has to be the one set while the slot was hidden.
  ASSERT_TRUE(manager_.set_slot_visible(true, "main", std::nullopt));
  EXPECT_TRUE(surfaces_.states.at(id).visible);
  EXPECT_EQ(surfaces_.states.at(id).rect, rect);
}

// The same surface id leaves one list and appears in the other, so the surface is moved and not
// made anew. The backdrop comes on because a slot is now shown below.
TEST_F(SlotLayoutTest, SwitchingLayersMovesTheSurfaceOnce) {
  const SurfaceId id = add({"main", kBox, true, true});
  pass();
  EXPECT_EQ(surfaces_.stacking(SurfaceLayer::Above), std::vector<SurfaceId>{id});
  ASSERT_TRUE(manager_.set_slot_visible(true, "main", false));
  EXPECT_EQ(surfaces_.stacking(SurfaceLayer::Below), std::vector<SurfaceId>{id});
  EXPECT_TRUE(surfaces_.stacking(SurfaceLayer::Above).empty());
  EXPECT_TRUE(surfaces_.backdrop);
}

TEST_F(SlotLayoutTest, ABusySlotLockFallsBackToTheCallersSnapshot) {
  const SurfaceId id = add({"main", kBox, true, false});
  std::vector<SlotLayout> snapshot;
  {
    std::lock_guard lock(manager_.slots_mutex);
    // Taken while the lock is held, since it reads the slots. The lock then stays held, so both
    // passes below find it busy.
    snapshot = layout_snapshot(manager_.slots);
    sync_slot_windows(manager_, std::nullopt);  // lock busy, no snapshot: no pass
    EXPECT_FALSE(surfaces_.states.at(id).visible);
    sync_slot_windows(manager_, snapshot);
  }
  EXPECT_TRUE(surfaces_.states.at(id).visible);
}

// Stopping must clear the wishes as well as hide the surface: a wish left visible would bring the
// stopped slot back at the next pass.
TEST_F(SlotLayoutTest, StopHidesTheSlotAndClearsItsWishes) {
  const SurfaceId id = add({"main", kBox, true, true});
  pass();
  ASSERT_TRUE(manager_.stop_slot("main"));
  EXPECT_FALSE(surfaces_.states.at(id).visible);
  EXPECT_FALSE(manager_.slots.at("main").visible);
  EXPECT_FALSE(manager_.slots.at("main").above_parent);
  // A slot that does not exist: no widget work at all.
  surfaces_.ops.clear();
  // Stopping an unknown slot counts as success, so callers need not check first whether it exists.
  EXPECT_TRUE(manager_.stop_slot("nope"));
  EXPECT_TRUE(surfaces_.ops.empty());
}

TEST_F(SlotLayoutTest, StopAllHidesEverySlotAndTheBackdrop) {
  add({"main", kBox, true, false});
  add({"mini", kBox, true, true});
  pass();
  manager_.stop_all_slots();
  for (const auto& [id, state] : surfaces_.states) EXPECT_FALSE(state.visible) << id;
  EXPECT_FALSE(surfaces_.backdrop);
}

// Hiding an unknown slot succeeds without adding an entry. Showing one adds the entry and its
// window but no worker, which is left to ensure_slot().
TEST_F(SlotLayoutTest, HidingANeverCreatedSlotCreatesNothingAndShowingOneStartsNoThread) {
  EXPECT_TRUE(manager_.set_slot_visible(false, "ghost", std::nullopt));
  EXPECT_TRUE(manager_.slots.empty());
  EXPECT_TRUE(manager_.set_slot_visible(true, "ghost", std::nullopt));
  ASSERT_EQ(manager_.slots.size(), 1u);
  EXPECT_FALSE(manager_.slots.at("ghost").worker.has_value());
  EXPECT_FALSE(surfaces_.states.at(host("ghost")).visible);  // no bounds yet
}

// The failure is returned to the caller, and no half-made entry stays behind in the slot map.
TEST_F(SlotLayoutTest, SurfaceCreationFailureIsTheOperationsError) {
  surfaces_.fail_create = true;
  auto made = manager_.set_slot_visible(true, "main", std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().display_text().find("Video alt penceresi"), std::string::npos);
  EXPECT_TRUE(manager_.slots.empty());
}

// The second shutdown and a late restore notice both find no slots and must leave the window layer
// alone.
TEST_F(SlotLayoutTest, ShutdownDestroysEverySurfaceAndIsHarmlessTwice) {
  add({"main", kBox, true, false});
  add({"squad-0", kBox, true, false});
  pass();
  shutdown_player_slots(manager_);
  EXPECT_TRUE(surfaces_.states.empty());
  EXPECT_FALSE(surfaces_.backdrop);
  EXPECT_TRUE(manager_.slots.empty());
  surfaces_.ops.clear();
  shutdown_player_slots(manager_);
  on_main_window_restored(manager_);
  EXPECT_TRUE(surfaces_.ops.empty());
}

TEST_F(SlotLayoutTest, WorkFromAnotherThreadIsHandedToTheMainThread) {
  add({"main", kBox, false, false});
  const int before = surfaces_.hand_overs;
  // The test thread is blocked in join() meanwhile, so the fake has to get the handed-over work
  // done without it. One operation costs one hand-over.
  std::thread([&] { EXPECT_TRUE(manager_.set_slot_visible(true, "main", std::nullopt)); }).join();
  EXPECT_EQ(surfaces_.hand_overs, before + 1);
  EXPECT_TRUE(surfaces_.states.at(host("main")).visible);
}

}  // namespace
}  // namespace vantorel::services::mpv_player::mpv_slot_layout_test

// Slot threads against the fake libmpv: started on demand, drawn into their
// surface, and shut down only after their surface let go of the instance.
namespace vantorel::services::mpv_player::mpv_slot_layout_test {
namespace {

// The fake library belongs to this class, so it is destroyed before the manager in the base class.
// Tests that start threads on manager_ therefore end with shutdown_player_slots().
class EnsureSlotTest : public SlotLayoutTest {
 protected:
  EnsureSlotTest() {
    LibmpvSearch search;
    search.system_dirs = {test::FakeMpv::dir()};
    manager_.set_libmpv_search(search);
  }
  test::FakeMpv fake_;
};

TEST_F(EnsureSlotTest, StartsOneThreadPerSlotWithTheRememberedVolumeAndAttachesItsRenderer) {
  ASSERT_TRUE(manager_.slot_window("main"));
  // Set before any thread exists, so the slot has to remember both values. They must reach the
  // instance as start-up options, as the "option" calls below show.
  ASSERT_TRUE(manager_.set_slot_volume("main", 35));
  ASSERT_TRUE(manager_.set_slot_mute("main", true));
  auto first = manager_.ensure_slot("main");
  ASSERT_TRUE(first) << first.error().display_text();
  auto again = manager_.ensure_slot("main");
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());  // the same thread
  const auto calls = fake_.state().calls_copy();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create"), 1);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "option volume=35"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "option mute=yes"), calls.end());
  EXPECT_TRUE(surfaces_.renderers.contains(host("main")));

  shutdown_player_slots(manager_);
  // The renderer went before the surface, and the surface after the thread.
  const auto detached = std::find(surfaces_.ops.begin(), surfaces_.ops.end(), "no renderer " + std::to_string(1));
  // Both searches rely on the window of "main" having surface id 1.
  const auto destroyed = std::find(surfaces_.ops.begin(), surfaces_.ops.end(), "destroy " + std::to_string(1));
  ASSERT_NE(detached, surfaces_.ops.end());
  EXPECT_LT(detached, destroyed);
}

// A stop that comes while a slot's thread starts (its instance made, its
// renderer not yet) finds no thread to stop: the thread is put in its slot
// only together with its renderer, which keeps the instance alive, so no
// renderer is ever made for an instance that a stop destroyed meanwhile; the
// start then sees the stop and lets the new thread go as a stop does.
TEST_F(EnsureSlotTest, AStopWhileTheThreadStartsNeverLeavesARendererOnADestroyedInstance) {
  ASSERT_TRUE(manager_.slot_window("main"));
  bool held = false;
  // Runs in the middle of ensure_slot(), on the thread that called it, so the stop below falls
  // inside the start.
  manager_.on_slot_thread_started = [this, &held](const std::string& slot_id) {
    held = true;
    // Held here: a stop comes, and whatever it took out of the slot ends.
    ASSERT_TRUE(manager_.stop_slot(slot_id));
    std::vector<SlotWorker> taken;
    {
      // The lock covers just the taking. Shutting a worker down waits for its thread to end, so
      // that happens after the lock is released.
      std::lock_guard lock(manager_.slots_mutex);
      taken = manager_.take_retired_locked();
    }
    for (SlotWorker& worker : taken) worker.shut_down();
  };
  // Begins as a failure, so a start that never assigned its result could not pass for a success.
  core::Result<std::shared_ptr<SlotCommandChannel>> started = core::fail(core::AppError::general("never ran"));
  // Off the main thread, as the commands start slots.
  std::thread([&] { started = manager_.ensure_slot("main"); }).join();
  // The hook refers to a local of this test, so it is removed before that local goes away.
  manager_.on_slot_thread_started = nullptr;
  ASSERT_TRUE(held);
  // The start itself still reports success although the stop won. The checks below show that
  // nothing of it is left in the slot.
  ASSERT_TRUE(started) << started.error().display_text();
  // The stop took the new thread as any stop takes one: the surface let go
  // of the renderer made for it, and only then did its instance go.
  const auto destroyed = [this] {
    const auto calls = fake_.state().calls_copy();
    return std::count(calls.begin(), calls.end(), "terminate_destroy");
  };
  EXPECT_TRUE(vantorel::test::settle([&] { return destroyed() == 1; })) << "the stopped slot's instance stayed";
  EXPECT_EQ(surfaces_.renderer(host("main")), nullptr) << "the stopped slot's renderer stayed on its surface";
  {
    std::lock_guard lock(manager_.slots_mutex);
    EXPECT_FALSE(manager_.slots.at("main").worker.has_value()) << "the stop was undone by the start";
  }
  shutdown_player_slots(manager_);
}

// Holds every record of one slot until released.
class HoldingSink final : public core::EventSink {
 public:
  core::Result<void> emit(std::string_view, const nlohmann::ordered_json& payload) override {
    std::unique_lock lock(mutex_);
    const std::string slot = payload.contains("slot_id") ? payload["slot_id"].get<std::string>() : "";
    // Blocks the calling slot thread inside its own emit(). Waiting releases the mutex, so records
    // of other slots still get through.
    changed_.wait(lock, [&] { return slot != held_; });
    emitted_.push_back(slot);
    changed_.notify_all();
    return {};
  }
  // Affects records emitted from now on, so it has to come before the stop whose record is to be
  // held.
  void hold(std::string slot) {
    std::lock_guard lock(mutex_);
    held_ = std::move(slot);
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_.clear();
    }
    changed_.notify_all();
  }
  // Counts records that came before the call too, since the list is never emptied. Returns false
  // after ten seconds without one.
  bool wait_for(const std::string& slot) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return std::find(emitted_.begin(), emitted_.end(), slot) != emitted_.end(); });
  }

 private:
  std::mutex mutex_;
  // Serves both the held emitters and wait_for(), hence notify_all(): waking a single thread could
  // pick the wrong one.
  std::condition_variable changed_;
  std::string held_;
  std::vector<std::string> emitted_;
};

// Stopping every slot from the main thread sends every stop at once and
// waits for none of them there: one slot slow to stop (its thread held
// inside its stop) keeps neither the main thread nor the other slot's stop.
TEST_F(EnsureSlotTest, StoppingFromTheMainThreadSendsEveryStopAndWaitsForNone) {
  HoldingSink sink;
  test::FakeSurfaces surfaces;
  // The manager's main thread runs one piece of work when given it.
  std::promise<std::function<void()>> work;
  std::promise<void> done;
  // Blocks until it is given its work. Its id is what the manager gets as main thread, so the test
  // thread is an ordinary caller here.
  std::thread ui([&] {
    work.get_future().get()();
    done.set_value();
  });
  // Ends the ui thread however the test leaves. A failed ASSERT returns early, and the thread
  // would then wait forever for work, so it is given an empty piece. The flag prevents a second
  // set_value(), which would throw.
  struct Joined {
    std::thread& thread;
    std::promise<std::function<void()>>& work;
    bool given = false;
    ~Joined() {
      if (!given) work.set_value([] {});
      thread.join();
    }
  } joined{ui, work};
  {
    MpvPlayerManager manager(ui.get_id(), &sink);
    LibmpvSearch search;
    search.system_dirs = {test::FakeMpv::dir()};
    manager.set_libmpv_search(search);
    manager.surfaces.store(&surfaces);
    manager.stop_limit = std::chrono::hours(1);  // a stop waited for in place would hold the main thread
    // The number of instances before the start. The wait at the end compares with it to see that
    // both new ones are gone.
    const int handles_before = [this] {
      std::lock_guard lock(fake_.state().mutex);
      return fake_.state().live_handles;
    }();
    for (const char* id : {"main", "squad-0"}) {
      ASSERT_TRUE(manager.slot_window(id));
      auto started = manager.ensure_slot(id);
      ASSERT_TRUE(started) << started.error().display_text();
    }
    // Set before the stops are sent, so that the stop record of "main" is sure to be caught.
    sink.hold("main");
    work.set_value([&manager] { manager.stop_all_slots(); });
    joined.given = true;
    auto returned = done.get_future();
    // Gives up after ten seconds without ending the test, so the sink is still released below and
    // a blocked ui thread can finish.
    const bool main_thread_free = returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(main_thread_free) << "the main thread waits for a slot's stop";
    // The record arrives while "main" is still held, which shows that the second stop did not
    // queue behind the first.
    EXPECT_TRUE(sink.wait_for("squad-0")) << "the second slot's stop waits behind the first";
    // Must come before the unlimited wait below: if the ui thread did wait for "main", it could
    // not return until the record was let go.
    sink.release();
    returned.wait();
    // Both stopped threads end, and the shutdown joins them.
    ASSERT_TRUE(test::settle([&] {
      std::lock_guard lock(fake_.state().mutex);
      return fake_.state().live_handles == handles_before;
    }));
    shutdown_player_slots(manager);
  }
}

}  // namespace
}  // namespace vantorel::services::mpv_player::mpv_slot_layout_test
