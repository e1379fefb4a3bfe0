#include "platform/gtk/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/gtk/gtk_desktop.hpp"
#include "support/held_primary.hpp"
#include "support/test_support.hpp"

using vantorel::platform::gtk::SingleInstance;
using vantorel::test::HeldPrimary;
using vantorel::test::instance_address;

TEST(SingleInstance, SecondStartReachesThePrimary) {
  vantorel::test::TempDir dir;
  auto primary = SingleInstance::acquire(dir.path());
  ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
  int shown = 0;
  primary->listen([&] { ++shown; });

  auto secondary = SingleInstance::acquire(dir.path());
  ASSERT_EQ(secondary->role(), SingleInstance::Role::Secondary);
  auto reached = std::async(std::launch::async, [&] { return secondary->notify_primary().has_value(); });
  // The primary answers on the GLib loop of this thread.
  while (shown == 0) g_main_context_iteration(nullptr, TRUE);
  EXPECT_TRUE(reached.get());
  EXPECT_EQ(shown, 1);
  // Nothing of the guard's lies in the data folder: nothing there to remove or to replace.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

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

// A local client of the instance socket of `data_dir`, connected and still open.
int connect_client(const std::filesystem::path& data_dir) {
  sockaddr_un addr;
  const socklen_t length = instance_address(data_dir, addr);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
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

  const int silent = connect_client(dir.path());
  ASSERT_GE(silent, 0);
  iterate_until([] { return false; }, 100ms);  // the primary takes the connection and starts reading

  auto secondary = SingleInstance::acquire(dir.path());
  ASSERT_EQ(secondary->role(), SingleInstance::Role::Secondary);
  auto reached = std::async(std::launch::async, [&] { return secondary->notify_primary().has_value(); });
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
  bool shown;     // whether the primary comes forward
  bool answered;  // whether the primary says it took the message before it closes
};

class SingleInstanceClients : public ::testing::TestWithParam<ClientCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleInstanceClients,
    ::testing::Values(ClientCase{"Silent", std::nullopt, false, false, false},
                      ClientCase{"Show", std::string("show\n"), false, true, true},
                      ClientCase{"Garbage", std::string("\xff\x00\x1b[2J not a message at all\r\n", 32), false, true, true},
                      ClientCase{"HangsUpAtOnce", std::string(), true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SingleInstanceClients, ConnectionEndsWithinTheReadLimit) {
  Watchdog watchdog(30s);
  const ClientCase& c = GetParam();
  vantorel::test::TempDir dir;
  auto primary = SingleInstance::acquire(dir.path(), 150ms);
  ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
  int shown = 0;
  primary->listen([&] { ++shown; });

  const int client = connect_client(dir.path());
  ASSERT_GE(client, 0);
  if (c.sends && !c.sends->empty()) {
    ASSERT_EQ(::write(client, c.sends->data(), c.sends->size()), static_cast<ssize_t>(c.sends->size()));
  }
  if (c.hangs_up) ::shutdown(client, SHUT_WR);

  // Whatever the client does, the primary closes the connection, at the
  // latest after the limit; what it said before is its answer.
  auto closed = std::async(std::launch::async, [client]() -> std::optional<std::string> {
    std::string answer;
    for (;;) {
      char buf[8];
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // A reset when the primary closed with bytes of the client still unread.
      if (n == 0 || errno == ECONNRESET) return answer;
      return std::nullopt;
    }
  });
  EXPECT_TRUE(iterate_until([&] { return closed.wait_for(0s) == std::future_status::ready; }, 10s));
  const auto answer = closed.get();
  ASSERT_TRUE(answer.has_value()) << "the connection did not end in a close";
  EXPECT_EQ(*answer, c.answered ? "ok\n" : "");
  iterate_until([] { return false; }, 50ms);  // let a late answer show itself
  EXPECT_EQ(shown, c.shown ? 1 : 0);
  ::close(client);

  // The primary still answers the next second start.
  auto secondary = SingleInstance::acquire(dir.path());
  auto reached = std::async(std::launch::async, [&] { return secondary->notify_primary().has_value(); });
  EXPECT_TRUE(iterate_until([&] { return shown == (c.shown ? 2 : 1); }, 10s));
  EXPECT_TRUE(reached.get());
}

// What stands at the names earlier versions used for their lock and socket
// ("vantorel.lock", "vantorel.sock") is never opened, followed or changed: a
// link leads nowhere, a FIFO or a folder is no hindrance, and the guard works
// the same with each, without a word in the log.
TEST(SingleInstance, WhatStandsAtTheOldLockAndSocketNamesIsNeverOpened) {
  Watchdog watchdog(60s);
  enum class Hostile { Folder, Fifo, DanglingLink, LinkToAFile, OldFile };
  for (const auto& [kind, label] : {std::pair{Hostile::Folder, "folder"}, std::pair{Hostile::Fifo, "FIFO"},
                                    std::pair{Hostile::DanglingLink, "link to nothing"},
                                    std::pair{Hostile::LinkToAFile, "link to a file elsewhere"},
                                    std::pair{Hostile::OldFile, "an earlier version's file"}}) {
    for (const char* name : {"vantorel.lock", "vantorel.sock"}) {
      SCOPED_TRACE(std::string(label) + " at " + name);
      vantorel::test::TempDir data;
      vantorel::test::TempDir elsewhere;
      const auto at = data / name;
      const auto target = elsewhere / "target";
      switch (kind) {
        case Hostile::Folder: ASSERT_TRUE(std::filesystem::create_directory(at)); break;
        case Hostile::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
        case Hostile::DanglingLink: std::filesystem::create_symlink(target, at); break;
        case Hostile::LinkToAFile:
          vantorel::test::write_file(target, "theirs");
          std::filesystem::create_symlink(target, at);
          break;
        case Hostile::OldFile: vantorel::test::write_file(at, ""); break;
      }
      const auto type_before = std::filesystem::symlink_status(at).type();

      vantorel::test::CapturingSink sink;
      auto primary = SingleInstance::acquire(data.path());
      ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
      EXPECT_TRUE(sink.lines().empty()) << sink.lines().front().message;
      int shown = 0;
      primary->listen([&] { ++shown; });

      // Nothing was made or locked through a link.
      if (kind == Hostile::DanglingLink) {
        EXPECT_FALSE(std::filesystem::exists(target));
      }
      if (kind == Hostile::LinkToAFile) {
        EXPECT_EQ(vantorel::test::read_file(target), "theirs");
        const int theirs = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(theirs, 0);
        EXPECT_EQ(::flock(theirs, LOCK_EX | LOCK_NB), 0) << "the program holds a lock on a file a link points at";
        ::close(theirs);
      }
      EXPECT_EQ(std::filesystem::symlink_status(at).type(), type_before);

      auto secondary = SingleInstance::acquire(data.path());
      ASSERT_EQ(secondary->role(), SingleInstance::Role::Secondary);
      auto reached = std::async(std::launch::async, [&] { return secondary->notify_primary().has_value(); });
      EXPECT_TRUE(iterate_until([&] { return shown == 1; }, 10s)) << "the second start did not raise the window";
      EXPECT_TRUE(reached.get());
    }
  }
}

// Whatever is removed from the data folder while the primary runs, even the
// folder itself (made again at once), a second start stays a second start and
// brings the running window forward: two instances never share one data folder.
// While the folder itself stays, the second start meets the lock, and says
// nothing; only a folder made again (a new folder: the lock went with the old
// one) is met by the socket's name alone, which the second start logs.
TEST(SingleInstance, RemovingFilesOrTheFolderDoesNotUndoTheGuard) {
  Watchdog watchdog(60s);
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> before;  // while nothing runs
    std::function<void(const fs::path&)> remove;  // while the primary runs
    bool lock_met;                                // the second start found the lock held
  };
  const auto nothing = [](const fs::path&) {};
  const Case cases[] = {
      {"an earlier version's lock file removed", [](const fs::path& d) { vantorel::test::write_file(d / "vantorel.lock", ""); },
       [](const fs::path& d) { fs::remove(d / "vantorel.lock"); }, true},
      {"a folder at the lock's name removed", [](const fs::path& d) { fs::create_directory(d / "vantorel.lock"); },
       [](const fs::path& d) { fs::remove(d / "vantorel.lock"); }, true},
      {"everything in the data folder removed", [](const fs::path& d) { vantorel::test::write_file(d / "config.json", "{}"); },
       [](const fs::path& d) {
         for (const auto& entry : fs::directory_iterator(d)) fs::remove_all(entry.path());
       }, true},
      {"the data folder removed and made again", nothing,
       [](const fs::path& d) {
         fs::remove_all(d);
         fs::create_directory(d);
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vantorel::test::TempDir root;
    const fs::path data = root / "Vantorel";
    fs::create_directory(data);
    c.before(data);
    auto primary = SingleInstance::acquire(data);
    ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
    int shown = 0;
    primary->listen([&] { ++shown; });

    c.remove(data);
    vantorel::test::CapturingSink sink;
    auto secondary = SingleInstance::acquire(data);
    ASSERT_EQ(secondary->role(), SingleInstance::Role::Secondary);
    if (c.lock_met) {
      EXPECT_TRUE(sink.lines().empty()) << "the lock was undone; the second start met only the socket's name: "
                                        << sink.lines().front().message;
    } else {
      ASSERT_EQ(sink.lines().size(), 1u);
      EXPECT_EQ(sink.lines().front().level, vantorel::core::log::Level::Warn);
    }
    auto reached = std::async(std::launch::async, [&] { return secondary->notify_primary().has_value(); });
    EXPECT_TRUE(iterate_until([&] { return shown == 1; }, 10s)) << "the second start did not raise the window";
    EXPECT_TRUE(reached.get());
  }
}

// The socket's name fits whatever the length of the data folder's path (a
// path socket ends at 108 bytes): a second start on a long path still reaches
// the primary.
TEST(SingleInstance, ALongDataFolderPathStillReachesThePrimary) {
  Watchdog watchdog(30s);
  vantorel::test::TempDir root;
  std::filesystem::path data = root.path();
  while (data.string().size() < 300) data /= std::string(60, 'v');
  std::filesystem::create_directories(data);
  vantorel::test::CapturingSink sink;
  auto primary = SingleInstance::acquire(data);
  ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
  int shown = 0;
  primary->listen([&] { ++shown; });
  EXPECT_TRUE(sink.lines().empty()) << sink.lines().front().message;

  auto secondary = SingleInstance::acquire(data);
  ASSERT_EQ(secondary->role(), SingleInstance::Role::Secondary);
  auto reached = std::async(std::launch::async, [&] { return secondary->notify_primary().has_value(); });
  EXPECT_TRUE(iterate_until([&] { return shown == 1; }, 10s)) << "the second start did not raise the window";
  EXPECT_TRUE(reached.get());
}

// A second start that comes while the primary is still starting (its event
// loop not yet running) waits in the queue and is taken once the loop runs; a
// primary whose loop never comes round is not "reached": the second start
// says so once its limit has passed.
TEST(SingleInstance, ASecondStartCountsAsReachedOnlyOnceThePrimaryTookIt) {
  Watchdog watchdog(60s);
  vantorel::test::TempDir data;
  auto primary = SingleInstance::acquire(data.path());
  ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);

  // Held: the primary has not started listening and its loop does not run.
  auto unanswered = SingleInstance::acquire(data.path(), SingleInstance::kDefaultReadLimit, 300ms);
  ASSERT_EQ(unanswered->role(), SingleInstance::Role::Secondary);
  const auto started = std::chrono::steady_clock::now();
  const auto refused = unanswered->notify_primary();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("yanıt vermedi"), std::string::npos) << refused.error().message();
  // (Waited out in whole milliseconds: it may end a fraction of one early.)
  EXPECT_GE(std::chrono::steady_clock::now() - started, 299ms);

  // One that connects before the loop runs is taken once it does.
  auto early = SingleInstance::acquire(data.path());
  ASSERT_EQ(early->role(), SingleInstance::Role::Secondary);
  auto reached = std::async(std::launch::async, [&] { return early->notify_primary().has_value(); });
  EXPECT_EQ(reached.wait_for(200ms), std::future_status::timeout) << "counted as reached before the primary took it";
  int shown = 0;
  primary->listen([&] { ++shown; });
  EXPECT_TRUE(iterate_until([&] { return reached.wait_for(0s) == std::future_status::ready; }, 10s))
      << "the waiting second start was not taken";
  EXPECT_TRUE(reached.get());
  EXPECT_GE(shown, 1);
}

namespace {

// Runs `body` in a child process under another user (nobody), returning its
// exit code; nullopt when this test cannot change its user (not run as root).
// The child makes only system calls: what it needs is prepared before.
template <class Body>
std::optional<pid_t> start_as_other_user(Body body) {
  if (::geteuid() != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  return child;
}

int exit_code_of(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

// An abstract name has no file permissions, so both ends check who is at the
// other: a program of another user that connects is not heard (and the log
// says so once), and one that holds the name first never gets a second start's
// message nor decides whether a start is the primary.
TEST(SingleInstance, AProgramOfAnotherUserIsNeverHeardNorTold) {
  Watchdog watchdog(60s);
  vantorel::test::TempDir data;
  sockaddr_un addr;
  const socklen_t length = instance_address(data.path(), addr);

  {
    SCOPED_TRACE("another user connects to the primary");
    vantorel::test::CapturingSink sink;
    auto primary = SingleInstance::acquire(data.path());
    ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
    int shown = 0;
    primary->listen([&] { ++shown; });
    const auto client = start_as_other_user([&] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) return 2;
      if (::send(fd, "show\n", 5, MSG_NOSIGNAL) != 5) return 3;
      pollfd wait{fd, POLLIN, 0};
      char buf[8];
      // The primary closes the connection at once.
      return ::poll(&wait, 1, 20000) == 1 && ::read(fd, buf, sizeof buf) <= 0 ? 0 : 4;
    });
    if (!client) GTEST_SKIP() << "needs root to act as another user";
    int code = -1;
    auto ended = std::async(std::launch::async, [&] { code = exit_code_of(*client); });
    EXPECT_TRUE(iterate_until([&] { return ended.wait_for(0s) == std::future_status::ready; }, 30s));
    ended.get();
    EXPECT_EQ(code, 0);
    iterate_until([] { return false; }, 100ms);  // let a late answer show itself
    EXPECT_EQ(shown, 0) << "a program of another user brought the window forward";
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, vantorel::core::log::Level::Warn);
    EXPECT_NE(lines[0].message.find("65534"), std::string::npos) << lines[0].message;

    // This user's second start still gets through.
    auto secondary = SingleInstance::acquire(data.path());
    auto reached = std::async(std::launch::async, [&] { return secondary->notify_primary().has_value(); });
    EXPECT_TRUE(iterate_until([&] { return shown == 1; }, 10s));
    EXPECT_TRUE(reached.get());
  }

  {
    SCOPED_TRACE("another user holds the name first");
    int ready[2];
    int stop[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    // Holds the name and takes every connection; says whether any sent a byte.
    const auto holder = start_as_other_user([&] {
      ::close(ready[0]);
      ::close(stop[1]);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0 || ::listen(fd, 8) != 0) {
        return 2;
      }
      if (::write(ready[1], "1", 1) != 1) return 3;
      bool heard = false;
      for (;;) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
        if (::poll(waits, 2, 30000) <= 0 || waits[1].revents != 0) break;
        const int connection = ::accept(fd, nullptr, nullptr);
        if (connection < 0) continue;
        pollfd sent{connection, POLLIN, 0};
        char buf[8];
        if (::poll(&sent, 1, 300) == 1 && ::read(connection, buf, sizeof buf) > 0) heard = true;
        ::close(connection);
      }
      return heard ? 1 : 0;
    });
    ::close(ready[1]);
    ::close(stop[0]);
    if (!holder) {
      ::close(ready[0]);
      ::close(stop[1]);
      GTEST_SKIP() << "needs root to act as another user";
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    vantorel::test::CapturingSink sink;
    auto primary = SingleInstance::acquire(data.path());
    // The folder's lock decides; the held name is only reported.
    EXPECT_EQ(primary->role(), SingleInstance::Role::Primary);
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, vantorel::core::log::Level::Error);
    EXPECT_NE(lines[0].message.find("65534"), std::string::npos) << lines[0].message;

    auto secondary = SingleInstance::acquire(data.path());
    ASSERT_EQ(secondary->role(), SingleInstance::Role::Secondary);
    const auto refused = secondary->notify_primary();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("65534"), std::string::npos) << refused.error().message();

    ::close(stop[1]);
    EXPECT_EQ(exit_code_of(*holder), 0) << "the holder of another user was sent the message";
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
      auto reached = std::async(std::launch::async, [&] { return secondary->notify_primary().has_value(); });
      EXPECT_TRUE(iterate_until([&] { return shown == 1; }, 10s)) << "the second start did not raise the window";
      EXPECT_TRUE(reached.get());
    }
  }
  // Nothing of the guard's lies in a runtime folder.
  EXPECT_TRUE(std::filesystem::is_empty(runtime_a));
  EXPECT_TRUE(std::filesystem::is_empty(runtime_b));
}

// A primary on its way out (its event loop has ended) or one that has died
// lets a second start's connection go without reading the message. That is
// no answer: the second start does not count the primary as reached; it
// takes the primary's place once the lock goes, and is then the primary a
// third start reaches. Should the lock stay, it says why it could not.
TEST(SingleInstance, APrimaryThatClosesWithoutTakingTheMessageLeavesItsPlace) {
  Watchdog watchdog(60s);
  struct Case {
    const char* label;
    bool lock_goes;
  };
  for (const Case& c : {Case{"the lock goes", true}, Case{"the lock stays", false}}) {
    SCOPED_TRACE(c.label);
    vantorel::test::TempDir data;
    HeldPrimary held(data.path());
    ASSERT_TRUE(held.holding());
    // (The limit bounds the wait for the place; the lock that goes is let go well before it.)
    auto second = SingleInstance::acquire(data.path(), SingleInstance::kDefaultReadLimit, c.lock_goes ? 20s : 3s);
    ASSERT_EQ(second->role(), SingleInstance::Role::Secondary);
    auto notified = std::async(std::launch::async, [&] { return second->notify_primary(); });

    // Held here: the message has arrived, and the primary closes without reading it.
    const int connection = held.take_message(10s);
    ASSERT_GE(connection, 0) << "the second start sent nothing";
    ::close(connection);
    held.release_name();
    if (c.lock_goes) held.release_lock();

    ASSERT_EQ(notified.wait_for(30s), std::future_status::ready);
    const auto result = notified.get();
    if (!c.lock_goes) {
      ASSERT_FALSE(result.has_value()) << "a primary that never took the message counted as reached";
      EXPECT_NE(result.error().message().find("iletiyi almadan"), std::string::npos) << result.error().message();
      EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_EQ(second->role(), SingleInstance::Role::Primary)
        << "the second start counted a primary that never took its message as reached";

    // It is the primary now: the next start reaches it.
    int shown = 0;
    second->listen([&] { ++shown; });
    auto third = SingleInstance::acquire(data.path());
    ASSERT_EQ(third->role(), SingleInstance::Role::Secondary);
    auto reached = std::async(std::launch::async, [&] { return third->notify_primary().has_value(); });
    EXPECT_TRUE(iterate_until([&] { return shown == 1; }, 10s)) << "the third start did not raise the window";
    EXPECT_TRUE(reached.get());
    EXPECT_EQ(third->role(), SingleInstance::Role::Secondary);
  }
}

// Reads the message on `connection` as a primary takes it: true when it came whole.
bool read_message(int connection) {
  char buf[16];
  return ::read(connection, buf, sizeof buf) == 5 && std::string_view(buf, 5) == "show\n";
}

// A primary of an earlier version reads the message, raises its window and
// closes the connection without an answer: the message is taken, and the
// second start ends once it has found the place held for the take-over
// limit. One that died right after reading lets its place go, before the
// connection ends or (as the system tears the process down) a moment after
// the second start found it still held: either way the second start takes it.
TEST(SingleInstance, APrimaryThatReadsTheMessageWithoutAnsweringHasTakenIt) {
  Watchdog watchdog(90s);
  enum class Place { Stays, GoesFirst, GoesAfterATry };
  struct Case {
    const char* label;
    Place place;
  };
  for (const Case& c : {Case{"it keeps its place", Place::Stays}, Case{"it dies after reading", Place::GoesFirst},
                        Case{"it dies after reading, its place let go after the connection", Place::GoesAfterATry}}) {
    SCOPED_TRACE(c.label);
    vantorel::test::TempDir data;
    HeldPrimary held(data.path());
    ASSERT_TRUE(held.holding());
    // (An answer limit far beyond the test: a start that waits for it has not
    // counted the message as taken. A take-over limit far beyond the test
    // where the place goes: it is taken as soon as it is free.)
    auto second = SingleInstance::acquire(data.path(), SingleInstance::kDefaultReadLimit, 5min,
                                          SingleInstance::kDefaultConnectLimit,
                                          c.place == Place::Stays ? 300ms : 5min);
    ASSERT_EQ(second->role(), SingleInstance::Role::Secondary);
    vantorel::test::FolderCloses tries(data.path());
    ASSERT_TRUE(tries.watching());
    auto notified = std::async(std::launch::async, [&] { return second->notify_primary(); });

    const int connection = held.take_message(10s);
    ASSERT_GE(connection, 0) << "the second start sent nothing";
    ASSERT_TRUE(read_message(connection));
    if (c.place == Place::GoesFirst) {
      held.release_name();
      held.release_lock();
    }
    ::close(connection);
    if (c.place == Place::GoesAfterATry) {
      // Held here: the second start has seen the connection end and tried
      // the lock while the dead primary still held it.
      ASSERT_TRUE(tries.wait(30s)) << "the second start never tried for the place";
      held.release_name();
      held.release_lock();
    }

    ASSERT_EQ(notified.wait_for(30s), std::future_status::ready)
        << "a message read by the primary did not count as taken";
    const auto result = notified.get();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(second->role(), c.place == Place::Stays ? SingleInstance::Role::Secondary : SingleInstance::Role::Primary)
        << "a start whose primary died before answering ends with nothing running";
  }
}

// Two starts while the primary closes: one takes its place, and the other,
// which met the closing primary, finds the new one at the name (it tries the
// name each round, not only the lock, which the new one holds) and reaches it.
TEST(SingleInstance, AStartWaitingForAClosingPrimarysPlaceReachesTheOneThatTookIt) {
  Watchdog watchdog(60s);
  vantorel::test::TempDir data;
  HeldPrimary held(data.path());
  ASSERT_TRUE(held.holding());
  auto second = SingleInstance::acquire(data.path(), SingleInstance::kDefaultReadLimit, 5s);
  ASSERT_EQ(second->role(), SingleInstance::Role::Secondary);
  auto notified = std::async(std::launch::async, [&] { return second->notify_primary(); });

  // The closing primary: the name goes, then the connection with the message unread.
  const int unread = held.take_message(10s);
  ASSERT_GE(unread, 0) << "the second start sent nothing";
  held.release_name();
  ::close(unread);
  // The start that took its place holds the lock (kept here) and the name.
  ASSERT_TRUE(held.hold_name(data.path()));
  const int connection = held.take_message(10s);
  ASSERT_GE(connection, 0) << "the waiting start never told the primary that took the place";
  ASSERT_TRUE(read_message(connection));
  ASSERT_EQ(::write(connection, "ok\n", 3), 3);
  ::close(connection);

  ASSERT_EQ(notified.wait_for(10s), std::future_status::ready);
  const auto result = notified.get();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
}

// A primary on its way out may take a while to end (its exit steps run up to
// five seconds): its place is waited for as long as an answer, well past the
// short limit for connecting to a primary that is still starting.
TEST(SingleInstance, TheWaitForAClosingPrimarysPlaceOutlastsTheConnectLimit) {
  Watchdog watchdog(60s);
  constexpr auto kConnectLimit = 200ms;
  vantorel::test::TempDir data;
  HeldPrimary held(data.path());
  ASSERT_TRUE(held.holding());
  auto second = SingleInstance::acquire(data.path(), SingleInstance::kDefaultReadLimit, 30s, kConnectLimit);
  ASSERT_EQ(second->role(), SingleInstance::Role::Secondary);
  auto notified = std::async(std::launch::async, [&] { return second->notify_primary(); });

  const int unread = held.take_message(10s);
  ASSERT_GE(unread, 0) << "the second start sent nothing";
  held.release_name();
  ::close(unread);
  // Ten connect limits on, the lock still held: the second start still waits.
  const auto waiting = notified.wait_for(10 * kConnectLimit);
  held.release_lock();
  if (waiting != std::future_status::timeout) {
    const auto early = notified.get();
    FAIL() << "did not wait for the closing primary's place past the connect limit: "
           << (early.has_value() ? std::string("took it while the lock was held") : early.error().message());
  }
  ASSERT_EQ(notified.wait_for(10s), std::future_status::ready);
  const auto result = notified.get();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(second->role(), SingleInstance::Role::Primary);
}

// A primary that stops listening (on its way out) with a second start's
// message read but not yet taken (its read reports on the next round of the
// loop, which never comes) says so: the second start does not count that
// message as taken, and takes the place once the primary has gone.
TEST(SingleInstance, APrimaryOnItsWayOutSaysSoToAStartWhoseMessageItReadButDidNotTake) {
  Watchdog watchdog(60s);
  vantorel::test::TempDir data;
  auto primary = SingleInstance::acquire(data.path());
  ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
  int shown = 0;
  primary->listen([&] { ++shown; });
  // The message waits in the queue before the primary takes the connection.
  const int client = connect_client(data.path());
  ASSERT_GE(client, 0);
  ASSERT_EQ(::send(client, "show\n", 5, MSG_NOSIGNAL), 5);
  const auto consumed = [&] {
    int unread = -1;
    return ::ioctl(client, SIOCOUTQ, &unread) == 0 && unread == 0;
  };
  // One round of the loop at a time, until the primary has read the bytes.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!consumed() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(consumed()) << "the primary never read the message";
  ASSERT_EQ(shown, 0) << "the message was taken in the round it was read: nothing held here";
  primary.reset();  // its loop has ended: it stops listening

  pollfd answer{client, POLLIN, 0};
  ASSERT_EQ(::poll(&answer, 1, 10'000), 1) << "no answer nor end: the start would count the message as taken";
  char buf[16];
  const ssize_t n = ::read(client, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "bye\n");
  ::close(client);
}

// A second start told to stop (the program is asked to end) gives up at once:
// while it waits for the primary's answer, and while it tries again and again
// to reach a primary that holds the lock but not yet the name (told before it
// began).
TEST(SingleInstance, StopWaitingEndsTheWaitAtOnce) {
  Watchdog watchdog(60s);
  for (const bool name_held : {true, false}) {
    SCOPED_TRACE(name_held ? "waiting for the answer" : "trying to connect");
    vantorel::test::TempDir data;
    HeldPrimary held(data.path());
    ASSERT_TRUE(held.holding());
    if (!name_held) held.release_name();
    // (Limits far beyond the test.)
    auto second = SingleInstance::acquire(data.path(), SingleInstance::kDefaultReadLimit, 5min, 5min);
    ASSERT_EQ(second->role(), SingleInstance::Role::Secondary);
    if (!name_held) second->stop_waiting();
    auto notified = std::async(std::launch::async, [&] { return second->notify_primary(); });
    int connection = -1;
    if (name_held) {
      connection = held.take_message(10s);
      ASSERT_GE(connection, 0) << "the second start sent nothing";
      second->stop_waiting();
    }
    ASSERT_EQ(notified.wait_for(10s), std::future_status::ready) << "still waiting after stop_waiting()";
    const auto result = notified.get();
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
    if (connection >= 0) ::close(connection);
  }
}

namespace {

// Runs in `dir` while it lives (for relative spellings of a folder).
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCurrentDir() { std::filesystem::current_path(previous_); }
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace

// One data folder however it is spelt (relative, through a link, with "./",
// "//", "..", a trailing "/"): every start on it meets the same primary.
TEST(SingleInstance, EverySpellingOfOneDataFolderReachesTheSamePrimary) {
  Watchdog watchdog(120s);
  namespace fs = std::filesystem;
  vantorel::test::TempDir root;
  const fs::path data = root / "Vantorel";
  fs::create_directories(data);
  fs::create_directories(root / "other");
  fs::create_directory_symlink(data, root / "link");
  fs::create_directory_symlink(root.path(), root / "parent-link");
  const ScopedCurrentDir in_root(root.path());
  const std::string plain = data.string();
  const std::string spellings[] = {
      "Vantorel",                                    // relative
      "./Vantorel/",                                 // "./", trailing "/"
      "other/../Vantorel",                           // ".."
      (root / "link").string(),                      // a link to the folder
      "parent-link/Vantorel",                        // through a linked parent, relative
      root.path().string() + "//Vantorel",           // "//"
      "/" + plain,                                   // a doubled leading "/"
  };
  for (const std::string& spelling : spellings) {
    for (const bool primary_spelt : {false, true}) {
      const std::string first = primary_spelt ? spelling : plain;
      const std::string second_path = primary_spelt ? plain : spelling;
      SCOPED_TRACE("primary on \"" + first + "\", second start on \"" + second_path + "\"");
      auto primary = SingleInstance::acquire(first);
      ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
      int shown = 0;
      primary->listen([&] { ++shown; });
      auto second = SingleInstance::acquire(second_path, SingleInstance::kDefaultReadLimit, 10s);
      ASSERT_EQ(second->role(), SingleInstance::Role::Secondary);
      EXPECT_EQ(SingleInstance::socket_name(second_path), SingleInstance::socket_name(first));
      auto reached = std::async(std::launch::async, [&] { return second->notify_primary(); });
      EXPECT_TRUE(iterate_until([&] { return shown == 1; }, 15s)) << "the second start did not raise the window";
      const auto result = reached.get();
      EXPECT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
    }
  }
}
