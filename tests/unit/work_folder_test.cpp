// Working folders: the lock a program holds on the folder it uses stays its
// own. A child it starts meanwhile (a library's helper, a browser, a player)
// must not inherit it: such a child often outlives the program, and while it
// held the lock the next start could never clear away a folder the program
// left behind.

#include "core/work_folder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/test_support.hpp"

extern char** environ;

namespace work_folder_test {

namespace {

namespace fs = std::filesystem;
using vantorel::core::WorkFolder;
using vantorel::core::WorkFolderKind;

constexpr std::string_view kPrefix = "vntr_wf_";

struct Report {
  pid_t child = 0;  // what the program started while it held the folder
  char path[512] = {};
};

}  // namespace

// A program makes its working folder, starts a long-lived child the plain way
// (no descriptors closed for it, as a library starts its helpers) and ends
// without removing the folder (a crash, SIGKILL). The next start removes the
// left-over although that child still runs.
TEST(WorkFolder, AChildStartedMeanwhileDoesNotKeepTheLock) {
  vantorel::test::TempDir parent;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(pipe_fds[0]);
    Report report;
    auto folder = WorkFolder::create(parent.path(), kPrefix);
    if (!folder) ::_exit(2);
    std::snprintf(report.path, sizeof report.path, "%s", folder->path().c_str());
    char sleep_program[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_program, seconds, nullptr};
    if (::posix_spawn(&report.child, sleep_program, nullptr, nullptr, argv, environ) != 0) ::_exit(3);
    if (::write(pipe_fds[1], &report, sizeof report) != static_cast<ssize_t>(sizeof report)) ::_exit(4);
    ::_exit(0);  // ends holding the folder: nothing is removed, nothing unlocked by hand
  }
  ::close(pipe_fds[1]);
  Report report;
  const ssize_t got = ::read(pipe_fds[0], &report, sizeof report);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
  // The child outlives the program; it is ended at the close of the test.
  struct Ender {
    pid_t pid;
    ~Ender() { ::kill(pid, SIGKILL); }
  } ender{report.child};
  ASSERT_EQ(::kill(report.child, 0), 0) << "the child is still running";
  const fs::path left_over = report.path;
  ASSERT_TRUE(fs::is_directory(left_over));

  WorkFolderKind kind;
  kind.name = [](std::string_view name) { return vantorel::core::is_made_name(name, kPrefix); };
  const auto cutoff = std::chrono::system_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(vantorel::core::remove_left_over_folders(parent.path(), kind, cutoff), 1u)
      << "the running child holds the left-over's lock";
  EXPECT_FALSE(fs::exists(left_over));
}

}  // namespace work_folder_test
