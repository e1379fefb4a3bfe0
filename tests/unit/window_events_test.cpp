/*
 * Drives the handlers for window events, tray menu choices, quit and restart requests and
 * event-loop exits, and checks what each leaves behind. The fixture joins a real configuration
 * state and player registry to a fake window and a fake shell, with the configuration file in a
 * temporary directory. A test sets the answers of the fake window, calls a handler, then compares
 * the configuration in memory, the file, the recorded calls, the exit codes and the log lines.
 * External players are real child processes, so a kill can be seen through waitpid. Where the
 * order of exit steps matters, callbacks in the fakes take a snapshot at that moment, since a
 * check after the handler returns could not tell the order.
 */
#include "app/window_events.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "services/logging/targets.hpp"
#include "support/test_support.hpp"

namespace window_events_test {

using namespace vantorel::app;
using vantorel::core::AppError;
using vantorel::core::fail;
using vantorel::core::Result;
using vantorel::core::log::Level;
using vantorel::platform::AppWindow;
using vantorel::platform::PhysicalPosition;
using vantorel::platform::PhysicalSize;
using vantorel::services::config::AppConfig;
using vantorel::services::config::config_dir;
using vantorel::services::config::ConfigPaths;
using vantorel::services::config::reset_protected_paths_for_tests;
using vantorel::services::config::save_config;
using vantorel::services::mpv_player::MpvPlayerManager;
using vantorel::services::player::ExternalPlayerRegistry;
using vantorel::test::CapturingSink;
using vantorel::test::read_file;
using vantorel::test::TempDir;

namespace fs = std::filesystem;

namespace {

constexpr const char* kShowText = "Uygulamay\xC4\xB1 G\xC3\xB6ster";
constexpr const char* kMuteText = "Bildirimleri Sessize Al";
constexpr const char* kQuitText = "\xC3\x87\xC4\xB1k\xC4\xB1\xC5\x9F";
// This text and kWindowSaveFailed are prefixes: the expected log message is the prefix followed
// directly by the text of the save error.
constexpr const char* kMuteSaveFailed = "Bildirim ayar\xC4\xB1 kaydedilemedi: ";
constexpr const char* kQuitLogged = "Uygulama tepsi men\xC3\xBCs\xC3\xBCnden kapat\xC4\xB1ld\xC4\xB1.";
constexpr const char* kWindowSaveFailed = "Pencere durumu kaydedilemedi: ";

// Records every call in order; queries answer what the test set (or fail).
class FakeWindow final : public AppWindow {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  std::string label() const override { return label_; }

  Result<void> show() override { return act("show"); }
  Result<void> unminimize() override { return act("unminimize"); }
  Result<void> set_focus() override { return act("set_focus"); }
  Result<void> hide() override { return act("hide"); }
  Result<void> maximize() override { return act("maximize"); }

  Result<bool> is_maximized() const override { return query("is_maximized", maximized); }
  Result<bool> is_minimized() const override { return query("is_minimized", minimized); }
  Result<double> scale_factor() const override { return query("scale_factor", scale); }
  Result<PhysicalSize> inner_size() const override { return query("inner_size", inner); }
  // The answer is taken before the callback runs, so a callback that changes outer affects later
  // queries but not this one. Tests use the callback to act between reading the geometry and
  // storing it.
  Result<PhysicalPosition> outer_position() const override {
    auto answer = query("outer_position", outer);
    if (after_last_query) after_last_query();
    return answer;
  }

  Result<void> set_logical_size(double, double) override { return act("set_logical_size"); }
  Result<void> set_logical_position(double, double) override { return act("set_logical_position"); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool called(const std::string& name) const {
    const auto all = calls();
    return std::find(all.begin(), all.end(), name) != all.end();
  }

  // nullopt = the query fails.
  std::optional<bool> maximized = false;
  std::optional<bool> minimized = false;
  std::optional<double> scale = 1.0;
  std::optional<PhysicalSize> inner = PhysicalSize{1600, 900};
  std::optional<PhysicalPosition> outer = PhysicalPosition{100, 50};
  bool fail_actions = false;
  std::function<void()> after_last_query;  // runs inside outer_position()
  std::function<void(const std::string&)> on_call;

 private:
  // The callback runs after the inner scope has released the mutex. A callback that calls calls()
  // or called() would otherwise lock the same non-recursive mutex twice. The mutex itself is there
  // because one test closes the window on a second thread while the first reads the list.
  void record(const std::string& name) const {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(name);
    }
    if (on_call) on_call(name);
  }
  // The call is recorded before the failure is returned, so a test with fail_actions set can still
  // see which steps were attempted and in what order.
  Result<void> act(const std::string& name) {
    record(name);
    if (fail_actions) return fail(AppError::general("window call failed"));
    return {};
  }
  template <class T>
  Result<T> query(const std::string& name, const std::optional<T>& value) const {
    record(name);
    if (!value) return fail(AppError::general("query failed"));
    return *value;
  }

  std::string label_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

class FakeShell final : public vantorel::platform::Shell {
 public:
  // Returns nullptr for an unknown label, which is how tests act out a missing main window after
  // windows.clear(). The map holds plain pointers and owns none of the windows.
  AppWindow* window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  // The event is kept even when fail_emit makes the call fail, so emitted lists attempts, not
  // successes.
  Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    emitted.emplace_back(std::string(event), payload);
    if (fail_emit) return fail(AppError::general("emit failed"));
    return {};
  }
  // Unlike a real exit this returns to the caller, so a handler that asks to exit twice leaves two
  // entries in exit_codes. on_exit sees the state exactly as it is when the exit is requested.
  void exit(int code) override {
    exit_codes.push_back(code);
    if (on_exit) on_exit();
  }

  std::map<std::string, AppWindow*> windows;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> emitted;
  std::vector<int> exit_codes;
  bool fail_emit = false;
  std::function<void()> on_exit;
};

class FakeCheckItem final : public CheckItem {
 public:
  void set_checked(bool checked) override { marks.push_back(checked); }
  std::vector<bool> marks;
};

// A child in its own process group standing in for an external player.
class FakePlayer {
 public:
  FakePlayer() {
    // Parent and child both call setpgid, because either may run first after the fork; whichever
    // does, the group exists before the constructor returns in the parent. The child loops around
    // pause() since pause() returns after a handled signal.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      for (;;) ::pause();
    }
    ::setpgid(pid_, pid_);
  }
  // running() also collects a child that has ended by itself, so the kill and the blocking wait
  // are needed just for one that is still alive. Without them a failed test would leave the
  // process behind.
  ~FakePlayer() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Both checks below call waitpid without blocking, and that call collects an ended child as a
  // side effect. For a child that has ended but was not collected, reaped() gets the pid back and
  // answers false once; a second call would answer true. Ask it once, and not after running(),
  // when testing whether the code collected the player.
  pid_t pid() const { return pid_; }
  // Still ours and not ended.
  bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Ended and already reaped by someone else.
  bool reaped() const { return ::waitpid(pid_, nullptr, WNOHANG) == -1 && errno == ECHILD; }

 private:
  pid_t pid_ = -1;
};

class WindowEventsTest : public ::testing::Test {
 protected:
  // dir_ is declared before xdg_, so the path exists when the environment variable is set from it,
  // and both are ready before the body asks config_dir() for the location. Changing the member
  // order would break this.
  WindowEventsTest() : xdg_("XDG_DATA_HOME", dir_.path().string()) {
    reset_protected_paths_for_tests();
    shell_.windows["main"] = &main_;
    paths_ = std::make_shared<const ConfigPaths>(ConfigPaths::in_dir(config_dir()));
    handles_.shell = &shell_;
    handles_.state = make_state(AppConfig::defaults());
    handles_.mpv = std::make_shared<MpvPlayerManager>(std::this_thread::get_id());
  }
  ~WindowEventsTest() override { reset_protected_paths_for_tests(); }

  std::shared_ptr<AppState> make_state(AppConfig config) {
    auto state = std::make_shared<AppState>();
    state->config = std::make_shared<vantorel::core::AsyncRwLock<AppConfig>>(std::move(config));
    state->paths = paths_;
    state->external_players = std::make_shared<ExternalPlayerRegistry>();
    return state;
  }

  AppConfig in_memory() { return *handles_.state->config->read_blocking(); }
  // A missing file and one that does not parse both give nullopt, so a true result means that a
  // readable configuration was written.
  std::optional<AppConfig> on_disk() const {
    if (!fs::exists(paths_->config_path)) return std::nullopt;
    auto parsed = AppConfig::from_json_text(read_file(paths_->config_path));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
  // Changes memory without writing the file. A later on_disk() result therefore comes from the
  // handler under test, not from the preparation.
  void set_config(const std::function<void(AppConfig&)>& change) {
    auto guard = handles_.state->config->write_blocking();
    change(*guard);
  }
  // A configuration path below a regular file: every save fails.
  void break_config_path() {
    // The parent of the new path is a regular file, so no directory can be made there. The change
    // goes into a copy of the paths: paths_ stays as it was, and on_disk() keeps looking at the
    // original location.
    vantorel::test::write_file(dir_ / "blocker", "x");
    auto broken = std::make_shared<ConfigPaths>(*paths_);
    broken->config_path = dir_ / "blocker" / "config.json";
    handles_.state->paths = broken;
  }
  // Provokes the same failure the handler will meet and returns its text, so tests need not spell
  // out a system message. Call it after break_config_path(); before that it would really write the
  // defaults and return "<saved>".
  std::string save_error_text() {
    auto result = save_config(handles_.state->paths->config_path, AppConfig::defaults());
    return result ? std::string("<saved>") : result.error().display_text();
  }
  ExternalPlayerRegistry& registry() { return *handles_.state->external_players; }
  // Reads through handles_.mpv, so it must not be called once a test has reset that pointer.
  bool minimized_flag() const { return handles_.mpv->main_window_minimized(); }

  TempDir dir_;
  vantorel::test::ScopedEnv xdg_;
  CapturingSink sink_;
  std::shared_ptr<const ConfigPaths> paths_;
  FakeShell shell_;
  FakeWindow main_{"main"};
  FakeCheckItem mute_item_;
  AppHandles handles_;
};

// ---- geometry -------------------------------------------------------------------

struct GeometryCase {
  const char* name;
  // The scale, inner size and outer position are what the window reports, in physical pixels. The
  // values from width on are the logical ones expected in the configuration, each physical value
  // divided by the scale.
  double scale;
  PhysicalSize inner;
  PhysicalPosition outer;
  // The expected size never goes below 820 by 560, with each side raised on its own: 800x500 is
  // stored as 820x560, while 821x561 stays. Positions have no such floor and may be negative.
  std::uint32_t width, height;
  std::int32_t x, y;
};

class SaveWindowStateArithmetic : public WindowEventsTest, public ::testing::WithParamInterface<GeometryCase> {};

// These limits are the expected results when dividing by a scale below one leaves the range of the
// stored type. At scale 0.5 a side of 3000000000 becomes 6000000000, above the 32-bit unsigned
// maximum of 4294967295, so the maximum is stored instead of a wrapped number.
constexpr auto kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr auto kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveWindowStateArithmetic,
    ::testing::Values(
        GeometryCase{"Scale125", 1.25, {1600, 900}, {100, 50}, 1280, 720, 80, 40},
        GeometryCase{"Scale150", 1.5, {1920, 1080}, {-15, 30}, 1280, 720, -10, 20},
        GeometryCase{"SmallerThanMinimum", 1.0, {800, 500}, {0, 0}, 820, 560, 0, 0},
        GeometryCase{"ExactlyMinimum", 1.0, {820, 560}, {0, 0}, 820, 560, 0, 0},
        GeometryCase{"JustAboveMinimum", 1.0, {821, 561}, {0, 0}, 821, 561, 0, 0},
        GeometryCase{"ZeroSize", 1.0, {0, 0}, {0, 0}, 820, 560, 0, 0},
        GeometryCase{"HalvesAwayFromZero", 2.0, {1641, 1121}, {-3, 3}, 821, 561, -2, 2},
        GeometryCase{"SmallHalvesAwayFromZero", 2.0, {2561, 1441}, {-1, 1}, 1281, 721, -1, 1},
        GeometryCase{"AboveHalfRoundsUp", 1.25, {1601, 901}, {-1, 1}, 1281, 721, -1, 1},
        GeometryCase{"BelowHalfRoundsDown", 3.0, {3844, 2161}, {-4, 4}, 1281, 720, -1, 1},
        GeometryCase{"NegativePositions", 1.0, {1340, 820}, {-8, -8}, 1340, 820, -8, -8},
        GeometryCase{"SizeClampedToU32", 0.5, {kU32Max, 3000000000u}, {0, 0}, kU32Max, kU32Max, 0, 0},
        GeometryCase{"PositionClampedToI32", 0.5, {1340, 820}, {kI32Min, kI32Max}, 2680, 1640, kI32Min, kI32Max}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SaveWindowStateArithmetic, StoresLogicalGeometryAndSavesTheCopy) {
  const auto& c = GetParam();
  main_.scale = c.scale;
  main_.inner = c.inner;
  main_.outer = c.outer;

  const auto copy = save_window_state(main_, *handles_.state);

  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->window_width, c.width);
  EXPECT_EQ(copy->window_height, c.height);
  EXPECT_EQ(copy->window_x, c.x);
  EXPECT_EQ(copy->window_y, c.y);
  EXPECT_FALSE(copy->window_maximized);
  EXPECT_EQ(in_memory(), *copy);
  // An empty optional is unequal to any configuration, so this fails for a missing file as well as
  // for different contents.
  EXPECT_EQ(on_disk(), *copy);
}

TEST_F(WindowEventsTest, FailedScaleQueryCountsAsOne) {
  main_.scale = std::nullopt;
  const auto copy = save_window_state(main_, *handles_.state);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->window_width, 1600u);
  EXPECT_EQ(copy->window_height, 900u);
  EXPECT_EQ(copy->window_x, 100);
}

TEST_F(WindowEventsTest, FailedSizeOrPositionQueryLeavesThoseKeys) {
  main_.inner = std::nullopt;
  auto copy = save_window_state(main_, *handles_.state);
  ASSERT_TRUE(copy);
  // 1340 by 820 are the defaults, untouched because the size query failed. The position from the
  // same call is still stored: one failed query does not hold back the other.
  EXPECT_EQ(copy->window_width, 1340u);
  EXPECT_EQ(copy->window_height, 820u);
  EXPECT_EQ(copy->window_x, 100);
  EXPECT_EQ(copy->window_y, 50);

  main_.inner = PhysicalSize{1500, 1000};
  main_.outer = std::nullopt;
  copy = save_window_state(main_, *handles_.state);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->window_width, 1500u);
  EXPECT_EQ(copy->window_x, 100);  // unchanged from the first save
  EXPECT_EQ(on_disk(), *copy);
}

TEST_F(WindowEventsTest, MaximisedWindowKeepsItsEarlierSizeAndPosition) {
  set_config([](AppConfig& c) {
    c.window_width = 1000;
    c.window_height = 700;
    c.window_x = 10;
    c.window_y = 20;
  });
  main_.maximized = true;
  // At scale 1 these values would be stored as they are if the maximised state did not block them,
  // so the earlier 1000 by 700 at 10, 20 shows that they were skipped.
  main_.inner = PhysicalSize{2560, 1400};
  main_.outer = PhysicalPosition{0, 0};

  auto copy = save_window_state(main_, *handles_.state);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->window_maximized);
  EXPECT_EQ(copy->window_width, 1000u);
  EXPECT_EQ(copy->window_height, 700u);
  EXPECT_EQ(copy->window_x, 10);
  EXPECT_EQ(copy->window_y, 20);
  EXPECT_EQ(on_disk(), *copy);

  // A failed query counts as not maximised.
  main_.maximized = std::nullopt;
  copy = save_window_state(main_, *handles_.state);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->window_maximized);
  // With the maximised state unknown, the window is treated as a normal one, so the size that was
  // skipped above is now stored.
  EXPECT_EQ(copy->window_width, 2560u);
}

TEST_F(WindowEventsTest, MinimisedWindowSkipsSizeAndPositionButSavesTheRest) {
  set_config([](AppConfig& c) {
    c.window_width = 1000;
    c.window_height = 700;
    c.window_x = 10;
    c.window_y = 20;
  });
  main_.minimized = true;
  main_.maximized = true;
  // Without the skip, 160x28 would be raised to the minimum of 820x560 and -32000 would be stored
  // as the position, so the next start would lose the real place. The maximised flag is
  // independent of this and is still saved.
  main_.inner = PhysicalSize{160, 28};
  main_.outer = PhysicalPosition{-32000, -32000};

  const auto copy = save_window_state(main_, *handles_.state);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->window_maximized);
  EXPECT_EQ(copy->window_width, 1000u);
  EXPECT_EQ(copy->window_height, 700u);
  EXPECT_EQ(copy->window_x, 10);
  EXPECT_EQ(copy->window_y, 20);
  EXPECT_EQ(on_disk(), *copy);
}

TEST_F(WindowEventsTest, FailedWindowSaveIsLoggedAndMemoryKeepsTheValues) {
  break_config_path();
  const std::string error = save_error_text();
  ASSERT_NE(error, "<saved>");

  const auto copy = save_window_state(main_, *handles_.state);
  ASSERT_TRUE(copy);
  // The new width stays in memory although the file could not be written: the configuration is not
  // rolled back after a failed save.
  EXPECT_EQ(in_memory().window_width, 1600u);
  const auto lines = sink_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Warn);
  EXPECT_EQ(lines[0].target, "vantorel_lib");
  EXPECT_EQ(lines[0].message, kWindowSaveFailed + error);
}

// ---- tray ------------------------------------------------------------------------

TEST_F(WindowEventsTest, MuteToggledTwiceFlipsSavesEmitsAndMarks) {
  handle_tray_menu_event(mute_item_, handles_, "toggle-notifications");
  EXPECT_FALSE(in_memory().notifications_enabled);
  ASSERT_TRUE(on_disk());
  EXPECT_FALSE(on_disk()->notifications_enabled);

  handle_tray_menu_event(mute_item_, handles_, "toggle-notifications");
  EXPECT_TRUE(in_memory().notifications_enabled);
  EXPECT_TRUE(on_disk()->notifications_enabled);

  // The mark means muted, the opposite of notifications_enabled. From the default of enabled, the
  // first toggle stores false and marks true, and the second reverses both. The emitted payload
  // carries the setting itself, so its values run false, true.
  EXPECT_EQ(mute_item_.marks, (std::vector<bool>{true, false}));
  ASSERT_EQ(shell_.emitted.size(), 2u);
  EXPECT_EQ(shell_.emitted[0].first, "notifications-changed");
  EXPECT_EQ(shell_.emitted[0].second, nlohmann::ordered_json(false));
  EXPECT_EQ(shell_.emitted[1].first, "notifications-changed");
  EXPECT_EQ(shell_.emitted[1].second, nlohmann::ordered_json(true));
  EXPECT_TRUE(sink_.lines().empty());
}

TEST_F(WindowEventsTest, MuteToggleKeepsNewValueWhenSaveFails) {
  break_config_path();
  const std::string error = save_error_text();

  handle_tray_menu_event(mute_item_, handles_, "toggle-notifications");

  EXPECT_FALSE(in_memory().notifications_enabled);
  // Mark, event and memory agree on the new value even though the file does not have it. Reverting
  // one of them would leave the tray and the page showing different states.
  EXPECT_EQ(mute_item_.marks, (std::vector<bool>{true}));
  ASSERT_EQ(shell_.emitted.size(), 1u);
  EXPECT_EQ(shell_.emitted[0].second, nlohmann::ordered_json(false));
  const auto lines = sink_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Warn);
  EXPECT_EQ(lines[0].target, "vantorel_lib");
  EXPECT_EQ(lines[0].message, kMuteSaveFailed + error);
}

TEST_F(WindowEventsTest, MuteToggleWithoutStateDoesNothing) {
  handles_.state.reset();
  handle_tray_menu_event(mute_item_, handles_, "toggle-notifications");
  EXPECT_TRUE(mute_item_.marks.empty());
  EXPECT_TRUE(shell_.emitted.empty());
  EXPECT_FALSE(on_disk());
}

TEST_F(WindowEventsTest, MenuIdsAreComparedExactly) {
  // The near misses cover letter case, a trailing space, a missing last letter and the empty id.
  // The exact "show" afterwards proves that the wiring works, so the silence before it comes from
  // the comparison.
  for (const char* id : {"Show", "show ", "toggle-notification", "QUIT", ""}) {
    handle_tray_menu_event(mute_item_, handles_, id);
  }
  EXPECT_TRUE(main_.calls().empty());
  EXPECT_TRUE(shell_.emitted.empty());
  EXPECT_TRUE(shell_.exit_codes.empty());
  EXPECT_TRUE(mute_item_.marks.empty());

  handle_tray_menu_event(mute_item_, handles_, "show");
  EXPECT_EQ(main_.calls(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
}

TEST_F(WindowEventsTest, TrayMenuItemsCarryTextsAndTheInitialMark) {
  const std::vector<TrayMenuItem> unchecked = {
      {"show", kShowText, false, false},
      {"toggle-notifications", kMuteText, true, false},
      {"quit", kQuitText, false, false},
  };
  auto checked = unchecked;
  checked[1].checked = true;

  EXPECT_EQ(tray_menu_items(nullptr), unchecked);
  // Notifications are on by default, so a state with defaults gives the same unmarked item as
  // having no state at all.
  EXPECT_EQ(tray_menu_items(handles_.state.get()), unchecked);

  set_config([](AppConfig& c) { c.notifications_enabled = false; });
  EXPECT_EQ(tray_menu_items(handles_.state.get()), checked);

  // A lock held at this instant is not waited for.
  auto guard = handles_.state->config->write_blocking();
  // Notifications are off here, so a successful read would give the marked list; the unmarked one
  // shows the fallback. This thread holds the write lock itself, so waiting for it would never
  // end.
  EXPECT_EQ(tray_menu_items(handles_.state.get()), unchecked);
}

// The menu's show item (a middle click on the icon activates it too) brings a
// minimised main window back.
TEST_F(WindowEventsTest, ShowItemRestoresTheMinimisedMainWindow) {
  // A resize to zero by zero is what sets the minimised flag, so the test has something for the
  // show item to clear.
  on_window_event(handles_, main_, {WindowEventKind::Resized, 0, 0});
  ASSERT_TRUE(minimized_flag());
  handle_tray_menu_event(mute_item_, handles_, "show");
  EXPECT_EQ(main_.calls(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_FALSE(minimized_flag());
}

TEST_F(WindowEventsTest, ShowMainWindowGoesOnAfterFailuresAndWithoutTheWindow) {
  main_.fail_actions = true;
  on_window_event(handles_, main_, {WindowEventKind::Resized, 0, 0});
  show_main_window(handles_);
  EXPECT_EQ(main_.calls(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_FALSE(minimized_flag());

  // With no window registered there is nothing to show or focus, but the minimised flag must still
  // be cleared, just as it was when every window call failed.
  shell_.windows.clear();
  on_window_event(handles_, main_, {WindowEventKind::Resized, 0, 0});
  show_main_window(handles_);
  EXPECT_FALSE(minimized_flag());

  handles_.mpv.reset();
  show_main_window(handles_);  // neither window nor player manager: nothing to do
}

TEST_F(WindowEventsTest, QuitSavesKillsLogsThenExits) {
  FakePlayer player;
  registry().add("xqc", {player.pid()});
  // Stays empty unless the last geometry query runs, so the later comparison with 1 fails both
  // when the players were removed too early and when the geometry was never read.
  std::optional<std::size_t> players_while_saving;
  main_.after_last_query = [&] { players_while_saving = registry().size(); };
  bool saved_before_exit = false, killed_before_exit = false, logged_before_exit = false;
  // Evaluated inside the exit call. An empty registry alone would not prove a kill, so the child
  // must also have ended and been collected by the code under test.
  shell_.on_exit = [&] {
    saved_before_exit = on_disk().has_value() && on_disk()->window_width == 1600u;
    killed_before_exit = registry().size() == 0 && player.reaped();
    const auto lines = sink_.lines();
    logged_before_exit = !lines.empty() && lines.back().message == kQuitLogged;
  };

  handle_tray_menu_event(mute_item_, handles_, "quit");

  EXPECT_EQ(players_while_saving, 1u);  // the geometry is saved before the players go
  EXPECT_TRUE(saved_before_exit);
  EXPECT_TRUE(killed_before_exit);
  EXPECT_TRUE(logged_before_exit);
  EXPECT_EQ(shell_.exit_codes, (std::vector<int>{0}));
  const auto lines = sink_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].target, "vantorel_lib");
}

TEST_F(WindowEventsTest, QuitWithoutMainWindowStillKillsPlayersAndExits) {
  FakePlayer player;
  registry().add("xqc", {player.pid()});
  shell_.windows.clear();

  handle_tray_menu_event(mute_item_, handles_, "quit");

  EXPECT_TRUE(player.reaped());
  // No main window means no geometry to save, so no file appears, yet the remaining quit steps
  // still run.
  EXPECT_FALSE(on_disk());
  EXPECT_EQ(shell_.exit_codes, (std::vector<int>{0}));
}

TEST_F(WindowEventsTest, QuitBeforeSetupOnlyLogsAndExits) {
  handles_.state.reset();
  handles_.mpv.reset();
  handle_tray_menu_event(mute_item_, handles_, "quit");
  // The window exists here, but without a state there is nowhere to store its geometry, so it is
  // not even queried.
  EXPECT_TRUE(main_.calls().empty());
  EXPECT_EQ(shell_.exit_codes, (std::vector<int>{0}));
  ASSERT_EQ(sink_.lines().size(), 1u);
  EXPECT_EQ(sink_.lines()[0].message, kQuitLogged);
}

// ---- system requests ----------------------------------------------------------------

TEST_F(WindowEventsTest, SystemQuitRequestRunsTheQuitStepsOnce) {
  FakePlayer player;
  registry().add("xqc", {player.pid()});
  bool saved_before_exit = false, killed_before_exit = false;
  shell_.on_exit = [&] {
    saved_before_exit = on_disk().has_value() && on_disk()->window_width == 1600u && on_disk()->window_x == 100;
    killed_before_exit = registry().size() == 0 && player.reaped();
  };

  handle_quit_request(handles_, "SIGTERM");
  // A second request (the same or another signal) while quitting does nothing.
  handle_quit_request(handles_, "SIGTERM");
  handle_quit_request(handles_, "SIGHUP");

  EXPECT_TRUE(saved_before_exit);
  EXPECT_TRUE(killed_before_exit);
  EXPECT_EQ(shell_.exit_codes, (std::vector<int>{0}));
  const auto lines = sink_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].target, "vantorel_lib");
  EXPECT_EQ(lines[0].message, "Uygulama SIGTERM sinyaliyle kapat\xC4\xB1ld\xC4\xB1.");
  // One pass over the geometry makes five queries, so a repeated save would raise the count to ten
  // even if the written values were the same.
  EXPECT_EQ(main_.calls().size(), 5u) << "the geometry was read once";
}

TEST_F(WindowEventsTest, SystemQuitRequestAfterTheTrayQuitDoesNothing) {
  handle_tray_menu_event(mute_item_, handles_, "quit");
  // The guard against a second quit is shared between the tray and the signals. A second pass
  // would add another exit code and another log line.
  handle_quit_request(handles_, "SIGINT");
  EXPECT_EQ(shell_.exit_codes, (std::vector<int>{0}));
  ASSERT_EQ(sink_.lines().size(), 1u);
  EXPECT_EQ(sink_.lines()[0].message, kQuitLogged);
}

TEST_F(WindowEventsTest, RestartRunsTheQuitStepsOnceAndMarksTheRestart) {
  FakePlayer player;
  registry().add("xqc", {player.pid()});
  bool saved_before_exit = false, killed_before_exit = false;
  shell_.on_exit = [&] {
    saved_before_exit = on_disk().has_value() && on_disk()->window_width == 1600u;
    killed_before_exit = registry().size() == 0 && player.reaped();
  };
  request_restart(handles_);
  request_restart(handles_);
  // A signal that arrives during a restart is ignored and must not clear restart_requested, or the
  // program would end without starting again.
  handle_quit_request(handles_, "SIGTERM");
  EXPECT_TRUE(handles_.restart_requested);
  EXPECT_TRUE(saved_before_exit);
  EXPECT_TRUE(killed_before_exit);
  EXPECT_EQ(shell_.exit_codes, (std::vector<int>{0}));
  ASSERT_EQ(sink_.lines().size(), 1u);
  EXPECT_EQ(sink_.lines()[0].message, "Uygulama g\xC3\xBCncelleme i\xC3\xA7in yeniden ba\xC5\x9Flat\xC4\xB1l\xC4\xB1yor.");
}

// The answer to the message that the page cannot be shown ends the program
// through the same exit steps as a quit, once.
TEST_F(WindowEventsTest, AnsweringThePageLostMessageRunsTheQuitStepsOnce) {
  FakePlayer player;
  registry().add("xqc", {player.pid()});
  bool saved_before_exit = false, killed_before_exit = false;
  shell_.on_exit = [&] {
    saved_before_exit = on_disk().has_value() && on_disk()->window_width == 1600u;
    killed_before_exit = registry().size() == 0 && player.reaped();
  };
  int began = 0;
  // Counts how often the exit steps start. Three requests follow and just the first may begin
  // them; restart_requested staying false is what separates this ending from a restart.
  handles_.exit_steps_begin = [&began] { ++began; };
  quit_after_page_lost(handles_);
  quit_after_page_lost(handles_);
  handle_quit_request(handles_, "SIGTERM");
  EXPECT_TRUE(saved_before_exit);
  EXPECT_TRUE(killed_before_exit);
  EXPECT_EQ(began, 1);
  EXPECT_TRUE(handles_.exit_steps_begun);
  EXPECT_FALSE(handles_.restart_requested);
  EXPECT_EQ(shell_.exit_codes, (std::vector<int>{0}));
  ASSERT_EQ(sink_.lines().size(), 1u);
  EXPECT_EQ(sink_.lines()[0].message, "Uygulama, sayfas\xC4\xB1 g\xC3\xB6sterilemedi\xC4\x9Fi i\xC3\xA7in kapat\xC4\xB1ld\xC4\xB1.");
}

TEST_F(WindowEventsTest, RestartAfterAQuitDoesNotRestart) {
  handle_tray_menu_event(mute_item_, handles_, "quit");
  request_restart(handles_);
  // The flag may be set just by the request that starts the exit. If a late restart request set
  // it, a program the user had quit would come back.
  EXPECT_FALSE(handles_.restart_requested);
  EXPECT_EQ(shell_.exit_codes, (std::vector<int>{0}));
}

TEST_F(WindowEventsTest, SystemQuitRequestBeforeSetupOnlyLogsAndExits) {
  handles_.state.reset();
  handles_.mpv.reset();
  handle_quit_request(handles_, "SIGINT");
  EXPECT_TRUE(main_.calls().empty());
  EXPECT_EQ(shell_.exit_codes, (std::vector<int>{0}));
  ASSERT_EQ(sink_.lines().size(), 1u);
  EXPECT_EQ(sink_.lines()[0].message, "Uygulama SIGINT sinyaliyle kapat\xC4\xB1ld\xC4\xB1.");
}

// ---- main window ------------------------------------------------------------------

TEST_F(WindowEventsTest, CloseToTrayHidesAndKeepsPlayersRunning) {
  set_config([](AppConfig& c) { c.minimize_to_tray = true; });
  FakePlayer player;
  registry().add("xqc", {player.pid()});

  const auto decision = on_window_event(handles_, main_, {WindowEventKind::CloseRequested});

  EXPECT_EQ(decision, CloseDecision::Prevent);
  EXPECT_TRUE(main_.called("hide"));
  // Hiding to the tray counts as minimised for the player manager, although no resize event
  // arrived.
  EXPECT_TRUE(minimized_flag());
  EXPECT_TRUE(player.running());
  EXPECT_EQ(registry().size(), 1u);
  ASSERT_TRUE(on_disk());
  EXPECT_EQ(on_disk()->window_width, 1600u);
  EXPECT_EQ(on_disk()->window_x, 100);
}

TEST_F(WindowEventsTest, CloseWithoutTrayKillsPlayersAndProceeds) {
  FakePlayer player;
  registry().add("xqc", {player.pid()});

  const auto decision = on_window_event(handles_, main_, {WindowEventKind::CloseRequested});

  // Closing to the tray is off by default, so this test leaves the configuration alone. The
  // handler lets the close go on and does not call exit itself.
  EXPECT_EQ(decision, CloseDecision::Proceed);
  EXPECT_FALSE(main_.called("hide"));
  EXPECT_FALSE(minimized_flag());
  EXPECT_TRUE(player.reaped());
  EXPECT_EQ(registry().size(), 0u);
  ASSERT_TRUE(on_disk());
  EXPECT_EQ(on_disk()->window_height, 900u);
}

// The program's time limit on its exit starts before the first exit step
// (the players stop while the event loop still runs, and a player stuck there
// must not keep the process alive), once per quit, and never for a close to
// the tray.
TEST_F(WindowEventsTest, EveryWayOfEndingTheProgramStartsTheExitTimeLimitFirst) {
  struct Case {
    const char* name;
    bool to_tray;
    std::function<void()> end;
    int expected_starts;
  };
  const auto close = [this] { (void)on_window_event(handles_, main_, {WindowEventKind::CloseRequested}); };
  const std::vector<Case> cases = {
      {"tray quit", false, [this] { handle_tray_menu_event(mute_item_, handles_, "quit"); }, 1},
      {"system request twice", false,
       [this] {
         handle_quit_request(handles_, "SIGTERM");
         handle_quit_request(handles_, "SIGINT");
       },
       1},
      {"restart", false, [this] { request_restart(handles_); }, 1},
      {"close", false, close, 1},
      {"close to the tray", true, close, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, and a quit leaves this flag set. Without the reset, each later
    // quit would be taken for a repeat and its start count would be 0.
    handles_.quitting = false;
    handles_.restart_requested = false;
    set_config([&](AppConfig& config) { config.minimize_to_tray = c.to_tray; });
    FakePlayer player;
    registry().add("xqc", {player.pid()});
    int starts = 0;
    std::optional<std::size_t> players_at_start;
    handles_.exit_steps_begin = [&] {
      ++starts;
      // A size of 1 shows that the player was still registered when the callback ran, which puts
      // the start of the time limit before the kill.
      players_at_start = registry().size();
    };
    c.end();
    EXPECT_EQ(starts, c.expected_starts);
    if (c.expected_starts > 0) {
      EXPECT_EQ(players_at_start, 1u) << "started after the players were stopped";
    }
    // The close to the tray leaves its player registered. Clearing the registry here keeps it from
    // holding a pid whose process the FakePlayer destructor is about to end.
    kill_external_players(registry());
    // The callback refers to starts and players_at_start, which go out of scope with this
    // iteration while handles_ lives on.
    handles_.exit_steps_begin = nullptr;
  }
}

TEST_F(WindowEventsTest, CloseToTrayStillHidesWhenTheSaveFails) {
  set_config([](AppConfig& c) { c.minimize_to_tray = true; });
  break_config_path();
  EXPECT_EQ(on_window_event(handles_, main_, {WindowEventKind::CloseRequested}), CloseDecision::Prevent);
  EXPECT_TRUE(main_.called("hide"));
}

TEST_F(WindowEventsTest, CloseBeforeSetupJustCloses) {
  handles_.state.reset();
  // Without a state the close-to-tray setting cannot be read, so the close goes ahead and the
  // window is neither queried nor hidden.
  EXPECT_EQ(on_window_event(handles_, main_, {WindowEventKind::CloseRequested}), CloseDecision::Proceed);
  EXPECT_TRUE(main_.calls().empty());
  EXPECT_FALSE(minimized_flag());
}

// Another thread holds the write lock when the close arrives and turns close
// to the tray on before releasing it. The close waits for the lock and hides.
TEST_F(WindowEventsTest, CloseToTrayWaitsForABusyLockAndStillHides) {
  FakePlayer player;
  registry().add("xqc", {player.pid()});
  auto holder = handles_.state->config->write_blocking();

  // Tells this thread that the closing thread has read the geometry and has just the lock ahead of
  // it. A promise can be set once, so a second pass over the geometry would throw.
  std::promise<void> queried;
  main_.after_last_query = [&] { queried.set_value(); };
  std::promise<CloseDecision> decided;
  std::thread closing([&] { decided.set_value(on_window_event(handles_, main_, {WindowEventKind::CloseRequested})); });

  queried.get_future().wait();
  // It cannot have got past the lock yet.
  EXPECT_FALSE(main_.called("hide"));
  // The setting is changed while the lock is still held, so the closing thread cannot see the old
  // value. Releasing the lock first would make the outcome depend on timing.
  holder->minimize_to_tray = true;
  holder.reset();

  const auto decision = decided.get_future().get();
  closing.join();
  EXPECT_EQ(decision, CloseDecision::Prevent);
  EXPECT_TRUE(main_.called("hide"));
  EXPECT_TRUE(minimized_flag());
  EXPECT_TRUE(player.running());
  ASSERT_TRUE(on_disk());
  // The saved copy holds both the holder's change and the new geometry, so it was taken after the
  // lock was gained and not from an earlier snapshot.
  EXPECT_TRUE(on_disk()->minimize_to_tray);
  EXPECT_EQ(on_disk()->window_width, 1600u);
}

// Between the save and the decision another thread takes the lock (here: the
// moment the failed save is logged). The setting still comes from the copy
// the save took, so the window goes to the tray instead of quitting.
class LockGrabbingSink final : public vantorel::core::log::Sink {
 public:
  explicit LockGrabbingSink(SharedConfig config) : config_(std::move(config)) {
    vantorel::core::log::replace_for_tests(this, Level::Info);
  }
  // The grabber is let go and joined first, because destroying a std::thread that is still
  // joinable ends the program. Then this sink is unregistered, so the logger does not keep a
  // pointer to a destroyed object.
  ~LockGrabbingSink() override {
    release();
    vantorel::core::log::replace_for_tests(nullptr, Level::Info);
  }
  bool enabled(Level, std::string_view) const override { return true; }
  // Runs on the thread that logs. The first message starts the grabber and returns once the write
  // lock is held; later messages return at once while it is held. The caller must have released
  // its own configuration lock before logging, or the grabber could not get it and this wait would
  // not end.
  void log(Level, std::string_view, std::string_view) override {
    if (grabber_.joinable()) return;
    std::promise<void> acquired;
    auto acquired_future = acquired.get_future();
    // The lock has to stay held after log() returns, so a separate thread owns the guard and
    // sleeps until release(). The lambda is mutable because set_value() changes the captured
    // promise.
    grabber_ = std::thread([this, acquired = std::move(acquired)]() mutable {
      auto guard = config_->write_blocking();
      acquired.set_value();
      release_future_.wait();
    });
    acquired_future.wait();
  }
  void flush() override {}
  // After the join the thread is no longer joinable, so the destructor's call following an
  // explicit release() does nothing instead of setting the promise a second time.
  void release() {
    if (!grabber_.joinable()) return;
    release_.set_value();
    grabber_.join();
  }

 private:
  SharedConfig config_;
  std::promise<void> release_;
  // Initialised from release_, so it must stay declared after it.
  std::shared_future<void> release_future_ = release_.get_future().share();
  std::thread grabber_;
};

TEST_F(WindowEventsTest, CloseToTrayDoesNotTryTheLockAgainAfterSaving) {
  set_config([](AppConfig& c) { c.minimize_to_tray = true; });
  break_config_path();
  LockGrabbingSink grabbing(handles_.state->config);

  const auto decision = on_window_event(handles_, main_, {WindowEventKind::CloseRequested});

  EXPECT_EQ(decision, CloseDecision::Prevent);
  EXPECT_TRUE(main_.called("hide"));
  EXPECT_TRUE(minimized_flag());
  // Shows that the lock was unavailable right up to the decision, so the handler cannot have read
  // the setting again. Had it tried and fallen back to a default, the decision would have been
  // Proceed.
  EXPECT_FALSE(handles_.state->config->try_read().has_value());  // still held by the grabber
  grabbing.release();
}

TEST_F(WindowEventsTest, EventsOfOtherWindowsAreIgnored) {
  set_config([](AppConfig& c) { c.minimize_to_tray = true; });
  FakePlayer player;
  registry().add("xqc", {player.pid()});
  FakeWindow auth("kick-auth");

  for (auto kind : {WindowEventKind::Resized, WindowEventKind::Moved, WindowEventKind::CloseRequested,
                    WindowEventKind::Focused, WindowEventKind::Unfocused, WindowEventKind::ScaleFactorChanged,
                    WindowEventKind::Destroyed, WindowEventKind::Other}) {
    // The zero sizes would set the minimised flag and the close would hide the window if these
    // events came from the main window, so the label alone makes the difference.
    EXPECT_EQ(on_window_event(handles_, auth, {kind, 0, 0, 2.0}), CloseDecision::Proceed);
  }

  EXPECT_TRUE(auth.calls().empty());
  EXPECT_TRUE(main_.calls().empty());
  EXPECT_TRUE(shell_.emitted.empty());
  EXPECT_FALSE(minimized_flag());
  EXPECT_TRUE(player.running());
  EXPECT_FALSE(on_disk());
}

TEST_F(WindowEventsTest, ScaleChangeEmitsTheNewFactor) {
  shell_.fail_emit = true;  // a failed emit changes nothing
  on_window_event(handles_, main_, {WindowEventKind::ScaleFactorChanged, 0, 0, 1.5});
  ASSERT_EQ(shell_.emitted.size(), 1u);
  EXPECT_EQ(shell_.emitted[0].first, "window-dpi-changed");
  // The factor must travel as a floating-point JSON number, not as text or an integer.
  EXPECT_TRUE(shell_.emitted[0].second.is_number_float());
  EXPECT_EQ(shell_.emitted[0].second.get<double>(), 1.5);
  EXPECT_FALSE(minimized_flag());
  EXPECT_TRUE(main_.calls().empty());

  handles_.mpv.reset();
  // The event is still emitted when there is no player manager to inform.
  on_window_event(handles_, main_, {WindowEventKind::ScaleFactorChanged, 0, 0, 1.0});
  EXPECT_EQ(shell_.emitted.size(), 2u);
}

struct ResizeCase {
  std::uint32_t width, height;
  bool minimized;
};

TEST_F(WindowEventsTest, ZeroSizedResizeHidesPlayersAndARealSizeShowsThem) {
  // The order makes the flag change at each step, so a handler that ignored a resize would be
  // caught. One zero side is enough to count as minimised (0x820 and 1340x0), while 1x1 is a real
  // size. The last case leaves the flag set for the checks after the loop.
  for (const auto& c : {ResizeCase{0, 0, true}, ResizeCase{1340, 820, false}, ResizeCase{0, 820, true},
                        ResizeCase{1, 1, false}, ResizeCase{1340, 0, true}}) {
    on_window_event(handles_, main_, {WindowEventKind::Resized, c.width, c.height});
    EXPECT_EQ(minimized_flag(), c.minimized) << c.width << "x" << c.height;
  }
  // Moves and focus leave the flag as it is.
  on_window_event(handles_, main_, {WindowEventKind::Moved});
  on_window_event(handles_, main_, {WindowEventKind::Focused});
  on_window_event(handles_, main_, {WindowEventKind::Unfocused});
  EXPECT_TRUE(minimized_flag());
  EXPECT_TRUE(main_.calls().empty());
}

// ---- event loop ----------------------------------------------------------------------

TEST_F(WindowEventsTest, ExitRunEventsSaveAndKillEachTime) {
  for (auto event : {RunEvent::ExitRequested, RunEvent::Exit}) {
    FakePlayer player;
    registry().add("xqc", {player.pid()});
    // Removing the file makes its return proof that this very event saved. The width also differs
    // between the events, since it adds the event's numeric value to 1700.
    fs::remove(paths_->config_path);
    main_.inner = PhysicalSize{1700 + static_cast<std::uint32_t>(event), 900};

    on_run_event(handles_, event);

    EXPECT_TRUE(player.reaped());
    ASSERT_TRUE(on_disk());
    EXPECT_EQ(on_disk()->window_width, 1700u + static_cast<std::uint32_t>(event));
  }
  // The loop is already ending when these events arrive, so the handler saves and kills but does
  // not ask the shell to exit again.
  EXPECT_TRUE(shell_.exit_codes.empty());
}

TEST_F(WindowEventsTest, ExitWithoutMainWindowLeavesConfigAndPlayers) {
  FakePlayer player;
  registry().add("xqc", {player.pid()});
  shell_.windows.clear();
  // Unlike the tray quit, which kills players even without a main window, this event does nothing
  // when the window is missing.
  on_run_event(handles_, RunEvent::Exit);
  on_run_event(handles_, RunEvent::Other);
  // The window is put back so that the second Other event shows the event kind itself being
  // ignored, not just the absence of a window.
  shell_.windows["main"] = &main_;
  on_run_event(handles_, RunEvent::Other);
  EXPECT_TRUE(player.running());
  EXPECT_FALSE(on_disk());
  EXPECT_TRUE(main_.calls().empty());
}

}  // namespace

}  // namespace window_events_test
