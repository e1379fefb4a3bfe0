// The tray's way to the session bus: with none known it starts none (no
// dbus-launch), and a bus that is slow to answer never holds up the caller,
// which is the event loop's thread.

#include "platform/gtk/tray.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace tray_test {

namespace {

namespace fs = std::filesystem;
using vantorel::core::log::Level;
using vantorel::platform::gtk::Tray;
using vantorel::test::CapturingSink;
using vantorel::test::ScopedEnv;
using vantorel::test::TempDir;
using namespace std::chrono_literals;

constexpr char kNoBusLine[] = "Sistem tepsisi kullanılamıyor (oturum veri yolu yok)";

vantorel::platform::TraySetup tray_setup() {
  vantorel::platform::TraySetup setup;
  setup.items = {{"show", "Uygulamayı Göster", false, false}};
  return setup;
}

std::size_t no_bus_lines(const CapturingSink& log) {
  std::size_t count = 0;
  for (const auto& line : log.lines()) {
    if (line.level == Level::Warn && line.message.starts_with(kNoBusLine)) ++count;
  }
  return count;
}

// Runs the default main context until `done` holds or `limit` passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A bus socket that takes the connection and says nothing until released
// (or `limit` has passed), then closes it: the client's authentication waits
// all that time.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& path, std::chrono::milliseconds limit) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener_, 4) == 0;
    thread_ = std::thread([this, limit] {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      accepted_ = connection >= 0;
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, limit, [this] { return release_asked_; });
      released_ = true;
      if (connection >= 0) ::close(connection);
    });
  }
  ~SilentBus() {
    release();
    ::shutdown(listener_, SHUT_RDWR);  // an accept still waiting ends
    thread_.join();
    ::close(listener_);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  bool bound() const { return bound_; }
  bool accepted() const { return accepted_; }
  bool released() const { return released_; }
  void release() {
    std::lock_guard lock(mutex_);
    release_asked_ = true;
    wake_.notify_all();
  }
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  fs::path path_;
  int listener_ = -1;
  bool bound_ = false;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> released_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool release_asked_ = false;
  std::thread thread_;
};

}  // namespace

TEST(Tray, WithNoSessionBusKnownNoneIsStartedForIt) {
  TempDir root;
  // GLib would run dbus-launch from the search path to start a bus for an X
  // display: this one notes that it ran.
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  const fs::path launched = root / "dbus-launch-ran";
  vantorel::test::write_file(bin / "dbus-launch", "#!/bin/sh\n: > '" + launched.string() + "'\nexit 1\n");
  ::chmod((bin / "dbus-launch").c_str(), 0755);
  const fs::path runtime = root / "runtime";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  ScopedEnv display("DISPLAY", ":4242");
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.string());

  for (const std::optional<std::string>& address : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(address ? "an empty DBUS_SESSION_BUS_ADDRESS" : "no DBUS_SESSION_BUS_ADDRESS");
    fs::remove(launched);
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
    CapturingSink log;
    auto tray = Tray::create(tray_setup());
    spin_until([] { return false; }, 50ms);
    EXPECT_EQ(tray, nullptr);
    EXPECT_FALSE(fs::exists(launched)) << "a session bus was launched for the tray";
    EXPECT_EQ(no_bus_lines(log), 1u);
  }
}

TEST(Tray, ABusSlowToAnswerDoesNotHoldTheCaller) {
  // kept: the tray lives until the bus gives up, which the log tells once;
  // dropped: the tray is gone before that, and nothing more happens.
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept" : "dropped");
    TempDir root;
    SilentBus bus(root / "bus", 10s);
    ASSERT_TRUE(bus.bound());
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    CapturingSink log;

    auto tray = Tray::create(tray_setup());
    // The connection is made and held unanswered: the caller is back all the same.
    EXPECT_FALSE(bus.released()) << "Tray::create waited for the bus";
    EXPECT_NE(tray, nullptr);
    EXPECT_TRUE(spin_until([&] { return bus.accepted(); }, 10s)) << "the tray never reached for the bus";
    if (!kept) tray.reset();
    bus.release();
    if (kept) {
      EXPECT_TRUE(spin_until([&] { return no_bus_lines(log) == 1; }, 10s)) << "the failed connection was not logged";
    } else {
      spin_until([] { return false; }, 300ms);
      EXPECT_EQ(no_bus_lines(log), 0u);
    }
  }
}

}  // namespace tray_test
