// The program's start on a desktop stand-in: the first polling cycle, the
// desktop-shortcut repair and the tray wait for the page's ready report (or
// for the fallback time when none comes), and the repair never holds up the
// event loop. The Kick web API is a loopback stand-in reached by the real
// curl; the user's folders are private to the test.

#include "app/run.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/file_io.hpp"
#include "platform/shell.hpp"
#include "support/fake_kick_api.hpp"
#include "support/recording_sink.hpp"
#include "support/test_support.hpp"

namespace start_order_test {

namespace {

namespace fs = std::filesystem;
namespace platform = vantorel::platform;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::ScopedEnv;
using vantorel::test::TempDir;
using namespace std::chrono_literals;

const std::vector<std::string> kFavourites = {"alpha", "beta"};

std::string channel_body(int id, const std::string& slug) {
  return fmt::format(R"({{"id":{},"slug":"{}","user":{{"username":"{}"}}}})", id, slug, slug);
}

class FakeShell final : public platform::Shell {
 public:
  vantorel::core::Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    return events.emit(event, payload);
  }
  platform::AppWindow* window(std::string_view) override { return nullptr; }
  void exit(int code) override { exit_code = code; }

  vantorel::test::RecordingEventSink events;
  int exit_code = 0;
};

class FakeGuard final : public platform::InstanceGuard {
 public:
  Role role() const override { return Role::Primary; }
  void listen(std::function<void()>) override {}
  bool notify_primary() override { return false; }
};

class FakeTray final : public platform::TrayIcon {};

// The desktop without a display: its event loop runs `script` on the main
// thread; work handed to the main loop runs while the script waits.
class FakeDesktop final : public platform::Desktop {
 public:
  std::unique_ptr<platform::InstanceGuard> acquire_single_instance(const fs::path&) override {
    return std::make_unique<FakeGuard>();
  }
  vantorel::core::Result<void> open_display() override { return {}; }
  void init_main_thread() override { main_thread_ = std::this_thread::get_id(); }
  std::thread::id main_thread_id() const override { return main_thread_; }
  void stop_main_thread_work() override {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    queued_.clear();
  }
  bool post_to_main_loop(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    queued_.push_back(std::move(work));
    wake_.notify_all();
    return true;
  }
  platform::Shell& shell() override { return shell_; }
  vantorel::core::Result<void> create_main_window(platform::MainWindowSetup setup) override {
    setup_ = std::move(setup);
    return {};
  }
  std::unique_ptr<platform::TrayIcon> create_tray(platform::TraySetup) override {
    trays_on_main_thread += std::this_thread::get_id() == main_thread_ ? 1 : 0;
    ++trays;
    return std::make_unique<FakeTray>();
  }
  void handle_quit_requests(std::function<void(std::string_view)>) override {}
  void run_event_loop() override {
    if (script) script(*this);
  }
  int exit_code() const override { return shell_.exit_code; }

  // Runs the main loop's work until `done` holds or `limit` passes; true when it held.
  bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        if (queued_.empty()) wake_.wait_for(lock, 5ms);
        if (!queued_.empty()) {
          work = std::move(queued_.front());
          queued_.pop_front();
        }
      }
      if (work) work();
      if (std::chrono::steady_clock::now() >= deadline) return done();
    }
    return true;
  }

  // Runs the work handed to the main loop so far.
  void drain() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      work.swap(queued_);
    }
    for (auto& item : work) item();
  }

  // The page reports ready, as the shell does on the main thread.
  void page_ready() {
    if (setup_.page_ready) setup_.page_ready();
  }
  // A page command; its answer, or nothing within `limit`.
  std::optional<bool> invoke(std::string_view name, std::string_view args, std::chrono::milliseconds limit) {
    auto answer = std::make_shared<std::atomic<int>>(-1);
    if (!setup_.invoke(name, args, [answer](bool ok, nlohmann::ordered_json) { *answer = ok ? 1 : 0; })) {
      return std::nullopt;
    }
    if (!spin_until([&] { return *answer >= 0; }, limit)) return std::nullopt;
    return *answer == 1;
  }

  std::function<void(FakeDesktop&)> script;
  std::atomic<int> trays{0};
  std::atomic<int> trays_on_main_thread{0};

 private:
  FakeShell shell_;
  platform::MainWindowSetup setup_;
  std::thread::id main_thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queued_;
  bool accepting_ = true;
};

// A start with private folders, two favourite channels, a launcher that
// points elsewhere (the repair rewrites it), the Kick stand-in and an
// xdg-user-dir that the test can hold.
class StartOrder : public ::testing::Test {
 protected:
  StartOrder() {
    for (const char* name : {"home", "data", "config", "cache", "run", "tmp", "bin", "marks"}) {
      fs::create_directories(root / name);
    }
    ::chmod((root / "run").c_str(), 0700);
    const fs::path app_dir = root / "data" / "Vantorel";
    fs::create_directories(app_dir);
    vantorel::test::write_file(app_dir / "config.json", R"({"favorites": ["alpha", "beta"]})");
    fs::create_directories(root / "data" / "applications");
    vantorel::test::write_file(launcher(), "[Desktop Entry]\nType=Application\nName=Vantorel\nExec=/old/place/vantorel\n");
    // The repair's script asks xdg-user-dir for the desktop folder: this one
    // says it has started and waits for the word to answer (two minutes at most).
    const fs::path marks = root / "marks";
    vantorel::test::write_file(root / "bin" / "xdg-user-dir",
                               fmt::format("#!/bin/sh\n: > '{0}/started'\ni=0\n"
                                           "while [ ! -e '{0}/release' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n"
                                           "printf '%s\\n' \"$HOME/Desktop\"\n",
                                           marks.string()));
    ::chmod((root / "bin" / "xdg-user-dir").c_str(), 0755);
    for (std::size_t i = 0; i < kFavourites.size(); ++i) {
      kick.answer("/api/v2/channels/" + kFavourites[i], FakeAnswer::json(channel_body(static_cast<int>(i) + 1, kFavourites[i])));
    }
  }

  fs::path launcher() const { return root / "data" / "applications" / "Vantorel.desktop"; }
  bool launcher_repaired() const {
    return vantorel::test::read_file(launcher()).find("Exec=/old/place/vantorel") == std::string::npos;
  }
  bool repair_started() const { return fs::exists(root / "marks" / "started"); }
  void release_repair() const { vantorel::test::write_file(root / "marks" / "release", ""); }

  // Requests for the favourites' cards (the polling cycle's), to the stand-in so far.
  std::size_t favourite_requests() const {
    std::size_t count = 0;
    for (const auto& name : kFavourites) count += kick.count("/api/v2/channels/" + name);
    return count;
  }

  // Runs the program with `desktop`; its exit code.
  int run(FakeDesktop& desktop, std::chrono::milliseconds first_paint_wait) {
    vantorel::app::RunOptions options;
    options.first_paint_wait = first_paint_wait;
    int code = -1;
    vantorel::test::run_with_time_limit(180s, "the program's run", [&] { code = vantorel::app::run(desktop, options); });
    vantorel::core::restore_start_file_mask();
    return code;
  }

  TempDir root_dir;
  const fs::path root = root_dir.path();
  FakeKickApi kick;
  ScopedEnv home{"HOME", (root / "home").string()};
  ScopedEnv data{"XDG_DATA_HOME", (root / "data").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (root / "config").string()};
  ScopedEnv cache{"XDG_CACHE_HOME", (root / "cache").string()};
  ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (root / "run").string()};
  ScopedEnv tmpdir{"TMPDIR", (root / "tmp").string()};
  ScopedEnv path{"PATH", (root / "bin").string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  ScopedEnv kick_root{"VANTOREL_DEV_KICK_ROOT", kick.origin()};
};

TEST_F(StartOrder, PollingRepairAndTrayWaitForThePagesReadyReport) {
  // The probe's answer comes late: by then a cycle started at set-up would
  // long have asked for the favourites.
  FakeAnswer late = FakeAnswer::json(channel_body(9, "probe"));
  late.delay = 400ms;
  kick.answer("/api/v2/channels/probe", late);

  FakeDesktop desktop;
  bool held_checked = false;
  desktop.script = [&](FakeDesktop& d) {
    // The page has not reported ready: a page command still works.
    const auto probe = d.invoke("get_stream_info", R"({"channelName":"probe"})", 60s);
    EXPECT_EQ(probe, std::optional<bool>(true));
    EXPECT_EQ(kick.count("/api/v2/channels/probe"), 1u);
    EXPECT_EQ(favourite_requests(), 0u) << "the polling cycle started before the page was ready";
    EXPECT_FALSE(repair_started());
    EXPECT_FALSE(launcher_repaired()) << "the shortcut repair ran before the page was ready";
    EXPECT_EQ(desktop.trays.load(), 0);
    held_checked = true;

    d.page_ready();
    // The repair is held in xdg-user-dir meanwhile: the loop goes on (the
    // tray is built on it) and the polling cycle reaches the stand-in.
    EXPECT_TRUE(d.spin_until([&] { return favourite_requests() > 0; }, 60s)) << "no polling request after ready";
    EXPECT_TRUE(d.spin_until([&] { return repair_started(); }, 60s));
    EXPECT_TRUE(d.spin_until([&] { return desktop.trays.load() == 1; }, 60s));
    EXPECT_EQ(desktop.trays_on_main_thread.load(), 1);
    EXPECT_FALSE(launcher_repaired());
    release_repair();
    EXPECT_TRUE(d.spin_until([&] { return launcher_repaired(); }, 60s)) << vantorel::test::read_file(launcher());
  };
  EXPECT_EQ(run(desktop, 1h), 0);
  EXPECT_TRUE(held_checked);
  // One start only, whatever else reported ready.
  EXPECT_EQ(desktop.trays.load(), 1);
}

TEST_F(StartOrder, WithoutAReadyReportTheWorkStartsAfterTheFallbackTime) {
  release_repair();
  FakeDesktop desktop;
  desktop.script = [&](FakeDesktop& d) {
    EXPECT_TRUE(d.spin_until([&] { return favourite_requests() > 0; }, 60s)) << "the polling cycle never started";
    EXPECT_TRUE(d.spin_until([&] { return desktop.trays.load() == 1; }, 60s));
    EXPECT_EQ(desktop.trays_on_main_thread.load(), 1);
    EXPECT_TRUE(d.spin_until([&] { return launcher_repaired(); }, 60s));
    // A ready report after the fallback starts nothing a second time.
    d.page_ready();
    d.drain();
    EXPECT_EQ(desktop.trays.load(), 1);
  };
  EXPECT_EQ(run(desktop, 50ms), 0);
}

}  // namespace

}  // namespace start_order_test
