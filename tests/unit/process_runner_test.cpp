#include "core/process_runner.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/child_start.hpp"
#include "core/file_io.hpp"
#include "core/process.hpp"
#include "core/spawn_settings.hpp"
#include "support/child_processes.hpp"
#include "support/run_async.hpp"
#include "support/test_support.hpp"

namespace process_runner_test {

namespace {

namespace fs = std::filesystem;
using vantorel::core::AppError;
using vantorel::core::ProcessOutput;
using vantorel::core::ProcessSpec;
using vantorel::core::Result;
using vantorel::core::run_process;
using vantorel::test::run_async;

Result<ProcessOutput> run(ProcessSpec spec) { return run_async(run_process(std::move(spec))); }

ProcessSpec shell(const std::string& script) { return ProcessSpec{"/bin/sh", {"-c", script}, {}, 0, false}; }

// True once the child `pid` has been collected by its parent (here: us).
bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ProcessRunner, ExitStatusAndSignals) {
  struct Case {
    std::string script;
    int exit_code;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", -SIGTERM},
      {"kill -KILL $$", -SIGKILL},
  };
  for (const auto& c : cases) {
    auto out = run(shell(c.script));
    ASSERT_TRUE(out.has_value()) << c.script;
    EXPECT_EQ(out->exit_code, c.exit_code) << c.script;
    EXPECT_FALSE(out->truncated) << c.script;
  }
}

TEST(ProcessRunner, StdoutComesBackByteForByteAndStderrIsDropped) {
  auto out = run(shell("printf 'a\\000b\\nc'; echo noise >&2"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_data, std::string("a\0b\nc", 5));
  EXPECT_EQ(out->exit_code, 0);
}

TEST(ProcessRunner, ProgramWithoutSlashIsFoundOnPathAndStdinIsWrittenThenClosed) {
  // More than a pipe holds, so writing and reading must overlap; cat only
  // ends when stdin has been closed.
  std::string input;
  for (int i = 0; input.size() < (1u << 20); ++i) input += std::string(1, static_cast<char>(i % 251)) + "line\n";
  auto out = run(ProcessSpec{"cat", {}, input, 0, false});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_TRUE(out->stdout_data == input) << "got " << out->stdout_data.size() << " of " << input.size() << " bytes";
}

TEST(ProcessRunner, NoStdinGivenMeansDevNull) {
  auto out = run(ProcessSpec{"cat", {}, std::nullopt, 0, false});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stdout_data, "");
}

TEST(ProcessRunner, ChildThatNeverReadsStdinDoesNotHurtTheCaller) {
  // The write fails with EPIPE once the child is gone; no SIGPIPE may reach this process.
  auto out = run(ProcessSpec{"/bin/sh", {"-c", "exit 4"}, std::string(4u << 20, 'x'), 0, false});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 4);
}

TEST(ProcessRunner, ChildLeadsItsOwnProcessGroupAndIsReaped) {
  // Field 5 of /proc/PID/stat is the process group.
  auto out = run(shell("echo $$; cut -d' ' -f5 /proc/$$/stat"));
  ASSERT_TRUE(out.has_value());
  std::istringstream lines(out->stdout_data);
  pid_t pid = 0;
  pid_t group = 0;
  lines >> pid >> group;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, ::getpgrp());
  EXPECT_TRUE(reaped(pid));
}

// Once the program's own new files are private, the programs it starts still
// create theirs with the mask the process was started with (an unpacked
// update, a launcher, a player's files), on both ways of starting one.
TEST(ProcessRunner, StartedProgramsKeepTheStartMaskWhileTheProgramsOwnFilesArePrivate) {
  vantorel::test::TempDir dir;
  const mode_t outer = ::umask(022);  // the user's mask at start
  vantorel::core::make_new_files_private();

  auto out = run(shell("umask"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_data, "0022\n") << "run_process";

  const std::string report = (dir / "mask").string();
  auto pid = vantorel::core::spawn_group_leader("/bin/sh", {"-c", "umask > \"$0\"", report});
  ASSERT_TRUE(pid.has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(vantorel::test::read_file(report), "0022\n") << "spawn_group_leader";

  // This process's own new files stay private, on this thread and on another.
  for (const char* name : {"here", "there"}) {
    const std::string path = (dir / name).string();
    const auto create = [path] { ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)); };
    if (std::string(name) == "here") {
      create();
    } else {
      std::thread(create).join();
    }
    EXPECT_EQ(vantorel::test::file_mode(path) & 0777, 0600u) << name;
  }

  vantorel::core::restore_start_file_mask();
  ::umask(outer);
}

// A thread made by a thread that has started a program is no different from
// any other: while a later start is under way (held here inside posix_spawn,
// before the exec, by the child's opens of two FIFOs), files it makes are
// private, and so are those of the other threads; only the started program
// gets the start mask.
TEST(ProcessRunner, NoThreadEverCreatesFilesWithTheStartMask) {
  vantorel::test::TempDir dir;
  const mode_t outer = ::umask(022);  // the user's mask at start
  vantorel::core::make_new_files_private();
  const fs::path arrived = dir / "arrived";
  const fs::path hold = dir / "hold";
  ASSERT_EQ(::mkfifo(arrived.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  const auto create = [&dir](const char* name) {
    ::close(::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    return vantorel::test::file_mode(dir / name) & 0777;
  };

  std::map<std::string, unsigned> modes;
  std::thread starting_thread([&] {
    // The first start of this thread.
    auto first = vantorel::core::spawn_group_leader("/bin/true", {});
    ASSERT_TRUE(first.has_value());
    int status = 0;
    ::waitpid(*first, &status, 0);

    // A thread made after it (a lazily started pool thread, the GTK main thread's helpers).
    std::thread later([&] {
      // Returns once the child of the second start has reached its first open:
      // the start is under way and holds until `hold` gets a writer.
      ::close(::open(arrived.c_str(), O_RDONLY | O_CLOEXEC));
      modes["made after a start"] = create("later");
      std::thread([&] { modes["brand new, meanwhile"] = create("brand new"); }).join();
      ::close(::open(hold.c_str(), O_WRONLY | O_CLOEXEC));
    });

    vantorel::core::SpawnSettings settings;
    ASSERT_EQ(settings.prepare(), 0);
    ASSERT_EQ(::posix_spawn_file_actions_addopen(settings.actions(), 3, arrived.c_str(), O_WRONLY, 0), 0);
    ASSERT_EQ(::posix_spawn_file_actions_addopen(settings.actions(), 4, hold.c_str(), O_RDONLY, 0), 0);
    const std::string report = (dir / "mask").string();
    std::vector<std::string> args = {"/bin/sh", "-c", "umask > \"$0\"", report};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    const auto envp = vantorel::core::child_environment({}, env_storage);
    pid_t second = 0;
    const int started = vantorel::core::start_program(second, "/bin/sh", vantorel::core::ProgramLookup::AsWritten,
                                                      settings, argv.data(), envp.data());
    EXPECT_EQ(started, 0);
    if (started != 0) {  // no child to meet the other thread at the FIFOs
      ::close(::open(arrived.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      ::close(::open(hold.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    later.join();
    if (second > 0) ::waitpid(second, &status, 0);
    modes["the starting thread, after"] = create("after");
  });
  starting_thread.join();

  EXPECT_EQ(vantorel::test::read_file(dir / "mask"), "0022\n") << "the started program";
  ASSERT_EQ(modes.size(), 3u);
  for (const auto& [who, mode] : modes) EXPECT_EQ(mode, 0600u) << who;
  EXPECT_EQ(create("main"), 0600u);

  vantorel::core::restore_start_file_mask();
  ::umask(outer);
}

// Variables the program sets for its libraries' helper processes never reach
// the programs it starts, on any way of starting one; the user's own values do.
TEST(ProcessRunner, StartedProgramsGetTheUsersEnvironment) {
  constexpr const char* kName = "VNTR_TEST_HELPER_SETTING";
  struct Case {
    const char* label;
    std::optional<std::string> users;
  };
  const Case cases[] = {{"not the user's", std::nullopt}, {"the user's", "0"}, {"the user's, empty", ""}};
  vantorel::test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vantorel::test::ScopedEnv given(kName, c.users);
    vantorel::core::set_for_library_helpers(kName, "1");
    ASSERT_NE(std::getenv(kName), nullptr);  // the helpers' own processes get it
    const std::string expected = c.users ? std::string(kName) + "=" + *c.users + "\n" : "";
    const std::string script = std::string("env | grep '^") + kName + "=' || true";

    auto out = run(shell(script));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stdout_data, expected) << "run_process";

    ProcessSpec with_extra = shell(script + "; echo \"$VNTR_TEST_EXTRA\"");
    with_extra.extra_env = {{"VNTR_TEST_EXTRA", "x"}};
    out = run(with_extra);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stdout_data, expected + "x\n") << "run_process with variables of its own";

    // The group leader is this test's own child to wait for.
    const std::string report = (dir / "env").string();
    auto leader = vantorel::core::spawn_group_leader("/bin/sh", {"-c", "(" + script + ") > \"$0\"", report});
    ASSERT_TRUE(leader.has_value());
    ::waitpid(*leader, nullptr, 0);
    EXPECT_EQ(vantorel::test::read_file(report), expected) << "spawn_group_leader";

    // A detached child is reaped elsewhere: it writes to a pipe read to its end.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    auto detached = vantorel::core::spawn_detached("/bin/sh", {"-c", "(" + script + ") >&" + std::to_string(fds[1])});
    ::close(fds[1]);
    std::string seen;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ASSERT_TRUE(detached.has_value());
    EXPECT_EQ(seen, expected) << "spawn_detached";
  }
}

TEST(ProcessRunner, OutputCapKillsTheWholeGroupAndReapsTheChild) {
  // The shell starts a background sleeper in its group, then turns into an endless writer.
  auto out = run(ProcessSpec{"/bin/sh", {"-c", "echo $$; sleep 1000 & echo $!; exec yes"}, std::nullopt, 4096, false});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->stdout_data.size(), 4096u);
  EXPECT_NE(out->exit_code, 0);
  std::istringstream lines(out->stdout_data);
  pid_t pid = 0;
  pid_t sleeper = 0;
  lines >> pid >> sleeper;
  ASSERT_GT(pid, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(reaped(pid));
  // The sleeper got the same SIGKILL, as did anything else in the group.
  EXPECT_TRUE(vantorel::test::processes_end({sleeper}, {pid}));
}

TEST(ProcessRunner, OutputUpToTheCapIsNotTruncated) {
  auto out = run(ProcessSpec{"/bin/sh", {"-c", "printf 0123456789"}, std::nullopt, 10, false});
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->truncated);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stdout_data, "0123456789");
}

TEST(ProcessRunner, DiscardedStdoutStillWaitsForTheExit) {
  auto out = run(ProcessSpec{"/bin/sh", {"-c", "yes | head -c 1000000; exit 6"}, std::nullopt, 10, true});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 6);
  EXPECT_EQ(out->stdout_data, "");
  EXPECT_FALSE(out->truncated);
}

TEST(ProcessRunner, MissingProgramFailsWithEnoent) {
  vantorel::test::TempDir dir;
  for (const std::string& program : {(dir / "missing").string(), std::string("vantorel-no-such-program-7f3a"),
                                    std::string()}) {
    auto out = run(ProcessSpec{program, {"x"}, std::string("in"), 0, false});
    ASSERT_FALSE(out.has_value()) << program;
    EXPECT_EQ(out.error().kind(), AppError::Kind::Io) << program;
    EXPECT_EQ(out.error().io_code(), std::error_code(ENOENT, std::generic_category())) << program;
  }
}

TEST(ProcessRunner, WaitingDoesNotBlockTheThread) {
  // One thread runs both tasks: the first child only ends once the second has
  // run, so a blocking wait would never return.
  vantorel::test::TempDir dir;
  const std::string flag = (dir / "flag").string();
  const std::string waiter_pid = (dir / "waiter.pid").string();
  boost::asio::io_context io;
  auto waiter = boost::asio::co_spawn(
      io,
      run_process(shell("echo $$ > '" + waiter_pid + "'; while [ ! -e '" + flag +
                        "' ]; do sleep 0.01; done; echo seen")),
      boost::asio::use_future);
  auto setter = boost::asio::co_spawn(io, run_process(shell("touch '" + flag + "'")), boost::asio::use_future);
  std::thread worker([&io] { io.run(); });
  if (waiter.wait_for(vantorel::test::kChildEndDeadline) != std::future_status::ready) {
    // Named and killed, so that the waiting thread and the test can end.
    const std::string recorded = vantorel::test::read_file(waiter_pid);
    const std::vector<pid_t> group = recorded.empty() ? std::vector<pid_t>{} : std::vector<pid_t>{std::stoi(recorded)};
    ADD_FAILURE() << "the first child never ended: "
                  << vantorel::test::processes_end({}, group, vantorel::test::ProcessEnd::Exited,
                                                   std::chrono::milliseconds(0)).message();
  }
  worker.join();
  auto first = waiter.get();
  auto second = setter.get();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->stdout_data, "seen\n");
}

// A refused thread for starting programs (EAGAIN near the thread limit)
// fails only the start that met it: the next start makes the thread and runs
// on it, and every later one uses that same thread.
TEST(ProcessRunner, AStarterThreadRefusedOnceIsMadeOnTheNextStart) {
  int asked = 0;
  vantorel::core::ProgramStarter starter([&asked](std::function<void()> body) {
    if (++asked == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  std::vector<std::thread::id> ran_on;
  const std::function<int()> start = [&ran_on] {
    ran_on.push_back(std::this_thread::get_id());
    return 0;
  };
  EXPECT_EQ(starter.run(start), EAGAIN);
  EXPECT_TRUE(ran_on.empty()) << "a start without its thread ran anyway";
  EXPECT_EQ(starter.run(start), 0);
  EXPECT_EQ(starter.run(start), 0);
  ASSERT_EQ(ran_on.size(), 2u);
  EXPECT_NE(ran_on[0], std::this_thread::get_id());
  EXPECT_EQ(ran_on[0], ran_on[1]) << "each start made a thread of its own";
  EXPECT_EQ(asked, 2);
}

}  // namespace

}  // namespace process_runner_test
