#include "app/hangup_shelter.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vantorel::app {

namespace {

bool ignored(int number) {
  struct sigaction action {};
  return ::sigaction(number, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
         action.sa_handler == SIG_IGN;
}

// The exit code of a child that ended with `status`; one that a signal ended
// ends this process with the same signal where it can.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    ::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    (void)::raise(number);
    return 128 + number;
  }
  return 1;
}

}  // namespace

std::optional<int> shelter_from_hangups() {
  // A session's leader is in no job of a terminal's shell.
  if (!ignored(SIGHUP) || ::getsid(0) == ::getpid()) return std::nullopt;

  // The requests to end the program this process passes on: those not ignored
  // (an ignored one stays ignored in both). They, and the child's end, are
  // taken in turn below, so they stay blocked from before the split on.
  sigset_t passed;
  sigemptyset(&passed);
  for (const int number : {SIGTERM, SIGINT}) {
    if (!ignored(number)) sigaddset(&passed, number);
  }
  sigset_t waited = passed;
  sigaddset(&waited, SIGCHLD);
  // The child's end must reach this process as a signal and a status to wait for.
  struct sigaction child_end {};
  struct sigaction child_end_before {};
  child_end.sa_handler = SIG_DFL;
  sigemptyset(&child_end.sa_mask);
  if (::sigaction(SIGCHLD, &child_end, &child_end_before) != 0) return std::nullopt;
  sigset_t mask_before;
  if (::pthread_sigmask(SIG_BLOCK, &waited, &mask_before) != 0) {
    (void)::sigaction(SIGCHLD, &child_end_before, nullptr);
    return std::nullopt;
  }

  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child != 0) {
    if (child < 0) {
      // No child: the program runs here, in the job, as it would have anyway.
      (void)::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
      (void)::sigaction(SIGCHLD, &child_end_before, nullptr);
      return std::nullopt;
    }
  } else {
    (void)::setsid();
    // The program ends with the process that answers for it (one killed
    // outright passes nothing on); its request to end comes as SIGTERM.
    (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
    (void)::sigaction(SIGCHLD, &child_end_before, nullptr);
    (void)::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    // Ended before the above took hold: no one is left to answer for the program.
    if (::getppid() != parent) ::_exit(0);
    return std::nullopt;
  }

  for (;;) {
    siginfo_t info{};
    const int number = ::sigwaitinfo(&waited, &info);
    if (number < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (number == SIGCHLD) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) return exit_code_of(status);
      continue;
    }
    (void)::kill(child, number);
  }
  // Signals cannot be waited for: the program's end still can.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return exit_code_of(status);
}

}  // namespace vantorel::app
