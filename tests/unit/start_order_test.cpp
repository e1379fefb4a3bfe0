// The program's start on a desktop stand-in: the first polling cycle, the
// desktop-shortcut repair and the tray wait for the page's report that its
// channel list is painted (or for the fallback time when none comes), never
// start once the program is on its way out, and the repair never holds up the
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
#include <utility>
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

// The guard of a first start, or of a second one whose notice reaches the
// running instance or fails with `refusal`.
class FakeGuard final : public platform::InstanceGuard {
 public:
  FakeGuard(Role role, std::optional<std::string> refusal) : role_(role), refusal_(std::move(refusal)) {}
  Role role() const override { return role_; }
  void listen(std::function<void()>) override {}
  vantorel::core::Result<void> notify_primary() override {
    ++notified;
    if (during_wait) during_wait();
    if (stopped_) return vantorel::core::fail(vantorel::core::AppError::general("bekleme durduruldu"));
    if (refusal_) return vantorel::core::fail(vantorel::core::AppError::general(*refusal_));
    return {};
  }
  void stop_waiting() override { stopped_ = true; }
  static inline std::atomic<int> notified{0};
  // What happens while a second start waits for the running instance.
  static inline std::function<void()> during_wait;

 private:
  Role role_;
  std::optional<std::string> refusal_;
  std::atomic<bool> stopped_{false};
};

class FakeTray final : public platform::TrayIcon {};

// The desktop without a display: its event loop runs `script` on the main
// thread; work handed to the main loop runs while the script waits.
class FakeDesktop final : public platform::Desktop {
 public:
  std::unique_ptr<platform::InstanceGuard> acquire_single_instance(const fs::path&) override {
    return std::make_unique<FakeGuard>(guard_role, guard_refusal);
  }
  vantorel::core::Result<void> open_display() override {
    ++displays_opened;
    return {};
  }
  void show_message_alone(const std::string& title, const std::string& text) override {
    messages.emplace_back(title, text);
  }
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
  void handle_quit_requests(std::function<void(std::string_view)> on_request) override {
    quit_request_ = std::move(on_request);
  }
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
  // The page reports its channel list painted, as the shell does on the main thread.
  void page_painted() {
    if (setup_.page_painted) setup_.page_painted();
  }
  // The system asks the program to end, as the desktop passes it on on the main thread.
  void quit(std::string_view signal) {
    if (quit_request_) quit_request_(signal);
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
  platform::InstanceGuard::Role guard_role = platform::InstanceGuard::Role::Primary;
  std::optional<std::string> guard_refusal;
  std::vector<std::pair<std::string, std::string>> messages;  // shown alone: title, text
  int displays_opened = 0;
  std::atomic<int> trays{0};
  std::atomic<int> trays_on_main_thread{0};

 private:
  FakeShell shell_;
  platform::MainWindowSetup setup_;
  std::function<void(std::string_view)> quit_request_;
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

  // Runs the main loop until `done` holds; a failure naming `step` when it
  // does not within seconds (a start that slips fails there, not at the
  // time limit of the whole run).
  static bool reached(FakeDesktop& d, const char* step, const std::function<bool()>& done) {
    if (d.spin_until(done, kStepLimit)) return true;
    ADD_FAILURE() << "not within " << kStepLimit.count() << " ms: " << step;
    return false;
  }

  // Anything of the gate's work under way: a favourite's card asked for, the
  // repair's script started, a tray built.
  bool gate_work_started(const FakeDesktop& d) const {
    return favourite_requests() > 0 || repair_started() || launcher_repaired() || d.trays.load() > 0;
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

  static constexpr std::chrono::milliseconds kStepLimit{20'000};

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

TEST_F(StartOrder, PollingRepairAndTrayWaitForThePagesPaintedReport) {
  // The probe's answer comes late: by then a cycle started at set-up would
  // long have asked for the favourites.
  FakeAnswer late = FakeAnswer::json(channel_body(9, "probe"));
  late.delay = 400ms;
  kick.answer("/api/v2/channels/probe", late);

  FakeDesktop desktop;
  bool held_checked = false;
  desktop.script = [&](FakeDesktop& d) {
    // However the script ends, the repair held in xdg-user-dir goes on.
    struct AtEnd {
      std::function<void()> run;
      ~AtEnd() { run(); }
    } release{[this] { release_repair(); }};
    // The page has not painted: a page command still works.
    const auto probe = d.invoke("get_stream_info", R"({"channelName":"probe"})", kStepLimit);
    ASSERT_EQ(probe, std::optional<bool>(true)) << "the page command before the painted report";
    EXPECT_EQ(kick.count("/api/v2/channels/probe"), 1u);
    // Ready is not painted: the page's script runs before its list is drawn.
    d.page_ready();
    d.drain();
    EXPECT_EQ(favourite_requests(), 0u) << "the polling cycle started before the list was painted";
    EXPECT_FALSE(repair_started());
    EXPECT_FALSE(launcher_repaired()) << "the shortcut repair ran before the list was painted";
    EXPECT_EQ(desktop.trays.load(), 0) << "the tray was built before the list was painted";
    held_checked = true;

    d.page_painted();
    // The repair is held in xdg-user-dir meanwhile: the loop goes on (the
    // tray is built on it) and the polling cycle reaches the stand-in.
    ASSERT_TRUE(reached(d, "the polling cycle after the painted report", [&] { return favourite_requests() > 0; }));
    ASSERT_TRUE(reached(d, "the shortcut repair after the painted report", [&] { return repair_started(); }));
    ASSERT_TRUE(reached(d, "the tray after the painted report", [&] { return desktop.trays.load() == 1; }));
    EXPECT_EQ(desktop.trays_on_main_thread.load(), 1);
    EXPECT_FALSE(launcher_repaired());
    release_repair();
    EXPECT_TRUE(reached(d, "the launcher rewritten", [&] { return launcher_repaired(); })) << vantorel::test::read_file(launcher());
  };
  EXPECT_EQ(run(desktop, 1h), 0);
  EXPECT_TRUE(held_checked);
  // One start only, whatever else reported.
  EXPECT_EQ(desktop.trays.load(), 1);
}

// A second start that reaches the running instance ends with 0 and nothing
// else; one that cannot reach it says why, in the log and in a message of its
// own, and ends with 1. Neither opens a window nor starts any work.
TEST_F(StartOrder, ASecondStartThatCannotReachTheFirstSaysSo) {
  struct Case {
    const char* name;
    std::optional<std::string> refusal;
    int code;
  };
  const Case cases[] = {
      {"reached", std::nullopt, 0},
      {"not answered", std::string("çalışan örnek 20 saniye içinde yanıt vermedi"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vantorel::test::CapturingSink sink;
    FakeDesktop desktop;
    desktop.guard_role = platform::InstanceGuard::Role::Secondary;
    desktop.guard_refusal = c.refusal;
    bool ran = false;
    desktop.script = [&](FakeDesktop&) { ran = true; };
    const int notified_before = FakeGuard::notified;
    EXPECT_EQ(run(desktop, 1h), c.code);
    EXPECT_EQ(FakeGuard::notified - notified_before, 1);
    EXPECT_FALSE(ran) << "a second start ran the event loop";
    EXPECT_EQ(desktop.displays_opened, 0);
    EXPECT_EQ(desktop.trays.load(), 0);
    std::vector<std::string> errors;
    for (const auto& line : sink.lines()) {
      if (line.level == vantorel::core::log::Level::Error) errors.push_back(std::string(line.target) + " " + line.message);
    }
    if (!c.refusal) {
      EXPECT_TRUE(desktop.messages.empty());
      EXPECT_TRUE(errors.empty()) << errors.front();
      continue;
    }
    ASSERT_EQ(desktop.messages.size(), 1u);
    EXPECT_EQ(desktop.messages[0].first, "Vantorel zaten çalışıyor");
    EXPECT_NE(desktop.messages[0].second.find(*c.refusal), std::string::npos) << desktop.messages[0].second;
    EXPECT_EQ(errors, std::vector<std::string>{"vantorel_lib Vantorel zaten çalışıyor, ama çalışan Vantorel'e "
                                               "ulaşılamadı: " + *c.refusal});
  }
}

// A request to end the program while a second start waits for the running
// instance stops the wait and ends the start with 0: no message, no error.
TEST_F(StartOrder, AQuitRequestWhileASecondStartWaitsEndsIt) {
  vantorel::test::CapturingSink sink;
  FakeDesktop desktop;
  desktop.guard_role = platform::InstanceGuard::Role::Secondary;
  // What the wait would have come to, had it not been stopped.
  desktop.guard_refusal = "çalışan örnek 20 saniye içinde yanıt vermedi";
  FakeGuard::during_wait = [&desktop] { desktop.quit("SIGTERM"); };
  struct AtEnd {
    ~AtEnd() { FakeGuard::during_wait = nullptr; }
  } at_end;
  bool ran = false;
  desktop.script = [&](FakeDesktop&) { ran = true; };
  EXPECT_EQ(run(desktop, 1h), 0);
  EXPECT_FALSE(ran) << "a second start ran the event loop";
  EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front().second;
  bool stop_logged = false;
  for (const auto& line : sink.lines()) {
    EXPECT_NE(line.level, vantorel::core::log::Level::Error) << line.message;
    stop_logged |= line.message == "Vantorel'in ikinci başlatılışı SIGTERM sinyaliyle durduruldu.";
  }
  EXPECT_TRUE(stop_logged);
}

TEST_F(StartOrder, WithoutAPaintedReportTheWorkStartsAfterTheFallbackTime) {
  release_repair();
  FakeDesktop desktop;
  desktop.script = [&](FakeDesktop& d) {
    ASSERT_TRUE(reached(d, "the polling cycle after the fallback time", [&] { return favourite_requests() > 0; }));
    ASSERT_TRUE(reached(d, "the tray after the fallback time", [&] { return desktop.trays.load() == 1; }));
    EXPECT_EQ(desktop.trays_on_main_thread.load(), 1);
    ASSERT_TRUE(reached(d, "the launcher rewritten after the fallback time", [&] { return launcher_repaired(); }));
    // A painted report after the fallback starts nothing a second time.
    d.page_painted();
    d.drain();
    EXPECT_EQ(desktop.trays.load(), 1);
  };
  EXPECT_EQ(run(desktop, 50ms), 0);
}

// A quit before the gate opens disarms it: neither the painted report nor
// the fallback time that come after it start a polling cycle (no curl child
// reaches the stand-in), the launcher repair or the tray.
TEST_F(StartOrder, AQuitBeforeTheGateOpensLeavesItClosed) {
  release_repair();
  constexpr auto kFallback = 1500ms;
  struct Case {
    const char* name;
    bool painted;  // the page reports after the quit; otherwise only the fallback time passes
  };
  for (const Case& c : {Case{"painted report after the quit", true}, Case{"fallback time after the quit", false}}) {
    SCOPED_TRACE(c.name);
    FakeDesktop desktop;
    desktop.script = [&](FakeDesktop& d) {
      d.quit("SIGTERM");
      if (c.painted) d.page_painted();
      d.drain();
      EXPECT_EQ(desktop.trays.load(), 0) << "the tray was built on the way out";
      // Whatever the gate would start shows within its fallback time and a
      // little more; nothing may.
      EXPECT_FALSE(d.spin_until([&] { return gate_work_started(desktop); }, kFallback + 2s))
          << "the gate's work started after the quit";
    };
    EXPECT_EQ(run(desktop, kFallback), 0);
    EXPECT_EQ(favourite_requests(), 0u) << "a polling cycle's curl reached the stand-in";
    EXPECT_EQ(kick.requests().size(), 0u);
    EXPECT_FALSE(repair_started()) << "the launcher repair ran";
    EXPECT_FALSE(launcher_repaired());
    EXPECT_EQ(desktop.trays.load(), 0);
  }
}

}  // namespace

}  // namespace start_order_test
