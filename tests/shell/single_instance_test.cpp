#include "platform/gtk/single_instance.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/gtk/gtk_desktop.hpp"
#include "support/test_support.hpp"

using vantorel::platform::gtk::SingleInstance;

TEST(SingleInstance, SecondStartReachesThePrimary) {
  vantorel::test::TempDir dir;
  auto primary = SingleInstance::acquire(dir.path());
  ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
  int shown = 0;
  primary->listen([&] { ++shown; });

  auto secondary = SingleInstance::acquire(dir.path());
  ASSERT_EQ(secondary->role(), SingleInstance::Role::Secondary);
  auto reached = std::async(std::launch::async, [&] { return secondary->notify_primary(); });
  // The primary answers on the GLib loop of this thread.
  while (shown == 0) g_main_context_iteration(nullptr, TRUE);
  EXPECT_TRUE(reached.get());
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(vantorel::test::file_mode(dir / "vantorel.sock") & 0777, 0600u);

  // Once the primary has ended, the next start becomes the primary.
  secondary.reset();
  primary.reset();
  auto next = SingleInstance::acquire(dir.path());
  EXPECT_EQ(next->role(), SingleInstance::Role::Primary);
}

namespace {

using namespace std::chrono_literals;

// Ends the test program when a test hangs (a blocked main loop never returns
// to check a deadline), so the run fails instead of waiting for ever.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "FAILED: the test did not finish within %lld s\n",
                         static_cast<long long>(limit.count()));
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// Runs the GLib loop of this thread until `done` holds or `limit` has passed.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A local client of the instance socket, connected and still open.
int connect_client(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(SingleInstance, SilentClientDoesNotHoldUpASecondStart) {
  Watchdog watchdog(30s);
  vantorel::test::TempDir dir;
  // A limit far beyond the test: the second start must get through while the silent client still waits.
  auto primary = SingleInstance::acquire(dir.path(), std::chrono::minutes(5));
  ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
  int shown = 0;
  primary->listen([&] { ++shown; });

  const int silent = connect_client(dir / "vantorel.sock");
  ASSERT_GE(silent, 0);
  iterate_until([] { return false; }, 100ms);  // the primary takes the connection and starts reading

  auto secondary = SingleInstance::acquire(dir.path());
  ASSERT_EQ(secondary->role(), SingleInstance::Role::Secondary);
  auto reached = std::async(std::launch::async, [&] { return secondary->notify_primary(); });
  EXPECT_TRUE(iterate_until([&] { return shown == 1; }, 10s)) << "the second start did not raise the window";
  EXPECT_TRUE(reached.get());

  // The silent client is still connected and has not counted as a start.
  pollfd poll_fd{silent, POLLIN, 0};
  EXPECT_EQ(::poll(&poll_fd, 1, 0), 0);
  EXPECT_EQ(shown, 1);
  ::close(silent);
  EXPECT_TRUE(iterate_until([&] { return shown == 2; }, 10s)) << "a hang-up counts as a start, as before";
}

struct ClientCase {
  const char* name;
  std::optional<std::string> sends;  // nullopt: sends nothing and stays connected
  bool hangs_up;
  bool shown;  // whether the primary comes forward
};

class SingleInstanceClients : public ::testing::TestWithParam<ClientCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleInstanceClients,
    ::testing::Values(ClientCase{"Silent", std::nullopt, false, false},
                      ClientCase{"Show", std::string("show\n"), false, true},
                      ClientCase{"Garbage", std::string("\xff\x00\x1b[2J not a message at all\r\n", 32), false, true},
                      ClientCase{"HangsUpAtOnce", std::string(), true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SingleInstanceClients, ConnectionEndsWithinTheReadLimit) {
  Watchdog watchdog(30s);
  const ClientCase& c = GetParam();
  vantorel::test::TempDir dir;
  auto primary = SingleInstance::acquire(dir.path(), 150ms);
  ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
  int shown = 0;
  primary->listen([&] { ++shown; });

  const int client = connect_client(dir / "vantorel.sock");
  ASSERT_GE(client, 0);
  if (c.sends && !c.sends->empty()) {
    ASSERT_EQ(::write(client, c.sends->data(), c.sends->size()), static_cast<ssize_t>(c.sends->size()));
  }
  if (c.hangs_up) ::shutdown(client, SHUT_WR);

  // Whatever the client does, the primary closes the connection, at the latest after the limit.
  auto closed = std::async(std::launch::async, [client] {
    char buf[8];
    // A reset when the primary closed with bytes of the client still unread.
    const ssize_t n = ::read(client, buf, sizeof buf);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  });
  EXPECT_TRUE(iterate_until([&] { return closed.wait_for(0s) == std::future_status::ready; }, 10s));
  EXPECT_TRUE(closed.get());
  iterate_until([] { return false; }, 50ms);  // let a late answer show itself
  EXPECT_EQ(shown, c.shown ? 1 : 0);
  ::close(client);

  // The primary still answers the next second start.
  auto secondary = SingleInstance::acquire(dir.path());
  auto reached = std::async(std::launch::async, [&] { return secondary->notify_primary(); });
  EXPECT_TRUE(iterate_until([&] { return shown == (c.shown ? 2 : 1); }, 10s));
  EXPECT_TRUE(reached.get());
}

// A lock that cannot be opened (something other than a file of its own stands
// at its name) never leaves the guard off: the log names what is in the way,
// the data folder itself is locked, and second starts still reach the primary
// through the socket in the data folder.
TEST(SingleInstance, AnUnusableLockFallsBackToTheDataFolder) {
  Watchdog watchdog(60s);
  enum class Hostile { Folder, Fifo };
  for (const auto& [kind, label, named] :
       {std::tuple{Hostile::Folder, "folder", "bir klasör"}, std::tuple{Hostile::Fifo, "FIFO", "bir FIFO"}}) {
    SCOPED_TRACE(label);
    vantorel::test::TempDir data;
    const auto lock = data / "vantorel.lock";
    if (kind == Hostile::Folder) {
      ASSERT_TRUE(std::filesystem::create_directory(lock));
    } else {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    }

    vantorel::test::CapturingSink sink;
    auto primary = SingleInstance::acquire(data.path());
    ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, vantorel::core::log::Level::Warn);
    EXPECT_EQ(lines[0].target, "vantorel_lib");
    EXPECT_NE(lines[0].message.find(lock.string()), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[0].message.find(data.path().string()), std::string::npos) << lines[0].message;
    // The reason is what stands there, not an unrelated error text.
    EXPECT_NE(lines[0].message.find(named), std::string::npos) << lines[0].message;
    EXPECT_EQ(lines[0].message.find("Invalid argument"), std::string::npos) << lines[0].message;
    int shown = 0;
    primary->listen([&] { ++shown; });
    EXPECT_EQ(vantorel::test::file_mode(data / "vantorel.sock") & 0777, 0600u);

    auto secondary = SingleInstance::acquire(data.path());
    ASSERT_EQ(secondary->role(), SingleInstance::Role::Secondary);
    auto reached = std::async(std::launch::async, [&] { return secondary->notify_primary(); });
    EXPECT_TRUE(iterate_until([&] { return shown == 1; }, 10s)) << "the second start did not raise the window";
    EXPECT_TRUE(reached.get());
  }
}

// Starts on one data folder meet whatever their environments say about a
// runtime folder, with a usable lock file and with the data folder itself
// locked instead: the second is always secondary and reaches the primary.
TEST(SingleInstance, StartsOnOneDataFolderMeetWhateverTheRuntimeFolder) {
  Watchdog watchdog(120s);
  vantorel::test::TempDir runtimes;
  const std::filesystem::path runtime_a = runtimes / "a";
  const std::filesystem::path runtime_b = runtimes / "b";
  std::filesystem::create_directory(runtime_a);
  std::filesystem::create_directory(runtime_b);
  struct Case {
    const char* label;
    std::optional<std::string> first;
    std::optional<std::string> second;
  };
  const Case cases[] = {
      {"without, then with", std::nullopt, runtime_a.string()},
      {"with, then without", runtime_a.string(), std::nullopt},
      {"two different ones", runtime_a.string(), runtime_b.string()},
  };
  for (const bool unusable_lock : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (unusable_lock ? ", data folder locked itself" : ""));
      vantorel::test::TempDir data;
      if (unusable_lock) {
        ASSERT_EQ(::mkfifo((data / "vantorel.lock").c_str(), 0600), 0);
      }
      vantorel::test::CapturingSink quiet;
      vantorel::platform::gtk::GtkDesktop desktop;

      std::unique_ptr<vantorel::platform::InstanceGuard> primary;
      {
        vantorel::test::ScopedEnv runtime("XDG_RUNTIME_DIR", c.first);
        primary = desktop.acquire_single_instance(data.path());
      }
      ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
      int shown = 0;
      primary->listen([&] { ++shown; });

      vantorel::test::ScopedEnv runtime("XDG_RUNTIME_DIR", c.second);
      auto secondary = desktop.acquire_single_instance(data.path());
      ASSERT_EQ(secondary->role(), SingleInstance::Role::Secondary);
      auto reached = std::async(std::launch::async, [&] { return secondary->notify_primary(); });
      EXPECT_TRUE(iterate_until([&] { return shown == 1; }, 10s)) << "the second start did not raise the window";
      EXPECT_TRUE(reached.get());
    }
  }
  // Nothing of the guard's lies in a runtime folder.
  EXPECT_TRUE(std::filesystem::is_empty(runtime_a));
  EXPECT_TRUE(std::filesystem::is_empty(runtime_b));
}
