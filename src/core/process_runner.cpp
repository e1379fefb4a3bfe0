#include "core/process_runner.hpp"

#include "core/child_start.hpp"
#include "core/process.hpp"
#include "core/spawn_settings.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace vantorel::core {

namespace asio = boost::asio;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A file descriptor closed when it goes out of scope unless released.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

// Both ends close-on-exec, so no other child started meanwhile inherits them.
int make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pipe.read = OwnedFd(fds[0]);
  pipe.write = OwnedFd(fds[1]);
  return 0;
}

// The started child until it has been reaped. Should the waiting task end
// early (its executor stopped), the child's group is killed and a background
// thread reaps it, so that no zombie is left behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    kill_group();
    reap_in_background(pid_);
  }

  pid_t pid() const { return pid_; }

  // The child is its own group leader; until it is reaped its pid and group
  // id cannot be reused, so this never hits another process.
  void kill_group() const { ::kill(-pid_, SIGKILL); }

  // Collects the status of a child that has exited (or, with `block` false,
  // reports nothing when it is still running).
  bool try_reap(bool block, int& status) {
    for (;;) {
      const pid_t rc = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
      if (rc == pid_) {
        reaped_ = true;
        return true;
      }
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        // ECHILD: someone else reaped it; nothing is left to wait for.
        reaped_ = true;
        status = 0;
        return true;
      }
      return false;
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// One write that never raises SIGPIPE: a reader that went away shows as EPIPE.
// SIGPIPE for a pipe write is sent to the writing thread, so blocking it here
// and taking back a pending one keeps the process-wide disposition untouched.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigset_t old_set;
  ::sigemptyset(&pipe_set);
  ::sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  ::sigpending(&pending);
  const bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
  const ssize_t written = ::write(fd, data, size);
  const int err = errno;
  if (written < 0 && err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return written;
}

// Writes all of `data` to the child's stdin, then closes it. A child that stops
// reading just ends the writing.
asio::awaitable<void> feed_stdin(asio::posix::stream_descriptor pipe, std::string data) {
  boost::system::error_code ec;
  pipe.native_non_blocking(true, ec);
  std::size_t offset = 0;
  while (!ec && offset < data.size()) {
    const ssize_t n = write_without_sigpipe(pipe.native_handle(), data.data() + offset, data.size() - offset);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::tie(ec) = co_await pipe.async_wait(asio::posix::stream_descriptor::wait_write, kAsTuple);
    } else {
      break;
    }
  }
  pipe.close(ec);
}

struct Collected {
  std::string data;
  bool truncated = false;
};

// Reads stdout to its end, or up to `limit` bytes (0: no limit); past the limit
// the child's group is killed.
asio::awaitable<Collected> collect_stdout(asio::posix::stream_descriptor pipe, std::size_t limit, Child& child) {
  Collected out;
  std::array<char, 65536> buffer{};
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kAsTuple);
    out.data.append(buffer.data(), n);
    if (limit != 0 && out.data.size() > limit) {
      out.data.resize(limit);
      out.truncated = true;
      child.kill_group();
      break;
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
  co_return out;
}

// Waits for the child's exit without blocking the thread: a pidfd becomes
// readable when the process ends. Kernels without pidfd get a short poll.
// Gives the wait's error when the wait itself was cancelled; the child is then
// left to Child's destructor.
asio::awaitable<std::pair<boost::system::error_code, int>> wait_for_exit(Child& child) {
  auto executor = co_await asio::this_coro::executor;
  int status = 0;
#ifdef SYS_pidfd_open
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor waiter(executor, pidfd);
    auto [ec] = co_await waiter.async_wait(asio::posix::stream_descriptor::wait_read, kAsTuple);
    if (!ec) child.try_reap(true, status);
    co_return std::pair{ec, status};
  }
#endif
  asio::steady_timer timer(executor);
  while (!child.try_reap(false, status)) {
    timer.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await timer.async_wait(kAsTuple);
    if (ec) co_return std::pair{ec, 0};
  }
  co_return std::pair{boost::system::error_code(), status};
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

asio::awaitable<Result<ProcessOutput>> run_process(ProcessSpec spec) {
  using namespace asio::experimental::awaitable_operators;

  if (spec.program.empty()) co_return fail(AppError::from_errno(ENOENT));

  std::vector<std::string> owned;
  owned.reserve(spec.args.size() + 1);
  owned.push_back(spec.program.string());
  owned.insert(owned.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  SpawnSettings settings;
  if (int rc = settings.prepare(); rc != 0) co_return fail(AppError::from_errno(rc));

  Pipe in;
  Pipe out;
  if (spec.stdin_data) {
    if (int rc = make_pipe(in); rc != 0) co_return fail(AppError::from_errno(rc));
    if (int rc = settings.dup_to(in.read.get(), STDIN_FILENO); rc != 0) co_return fail(AppError::from_errno(rc));
  } else if (int rc = settings.null_to(STDIN_FILENO, O_RDONLY); rc != 0) {
    co_return fail(AppError::from_errno(rc));
  }
  if (spec.discard_stdout) {
    if (int rc = settings.null_to(STDOUT_FILENO, O_WRONLY); rc != 0) co_return fail(AppError::from_errno(rc));
  } else {
    if (int rc = make_pipe(out); rc != 0) co_return fail(AppError::from_errno(rc));
    if (int rc = settings.dup_to(out.write.get(), STDOUT_FILENO); rc != 0) co_return fail(AppError::from_errno(rc));
  }
  Pipe err;
  if (spec.capture_stderr) {
    if (int rc = make_pipe(err); rc != 0) co_return fail(AppError::from_errno(rc));
    if (int rc = settings.dup_to(err.write.get(), STDERR_FILENO); rc != 0) co_return fail(AppError::from_errno(rc));
  } else if (int rc = settings.null_to(STDERR_FILENO, O_WRONLY); rc != 0) {
    co_return fail(AppError::from_errno(rc));
  }

  std::vector<std::string> env_storage;
  const auto envp = child_environment(spec.extra_env, env_storage);

  pid_t pid = 0;
  // posix_spawnp returns the error number itself, also for a failed exec (a
  // missing program gives ENOENT, with or without a slash in its name); glibc
  // reaps such a child before returning.
  const int rc =
      start_program(pid, owned.front().c_str(), ProgramLookup::SearchPath, settings, argv.data(), envp.data());
  if (rc != 0) co_return fail(AppError::from_errno(rc));
  Child child(pid);

  // The child holds its own copies now.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  auto executor = co_await asio::this_coro::executor;
  ProcessOutput result;
  // Descriptors are wrapped into locals first: g++ 12 may destroy temporaries
  // of a co_await expression twice.
  if (spec.capture_stderr) {
    // All streams at once: the child may fill one pipe while we wait on another.
    asio::posix::stream_descriptor err_reader(executor, err.read.release());
    auto collecting_err = collect_stdout(std::move(err_reader), spec.max_stdout_bytes, child);
    Collected collected_out;
    Collected collected_err;
    if (spec.discard_stdout) {
      if (spec.stdin_data) {
        asio::posix::stream_descriptor writer(executor, in.write.release());
        auto feeding = feed_stdin(std::move(writer), std::move(*spec.stdin_data));
        collected_err = co_await (std::move(feeding) && std::move(collecting_err));
      } else {
        collected_err = co_await std::move(collecting_err);
      }
    } else {
      asio::posix::stream_descriptor reader(executor, out.read.release());
      auto collecting = collect_stdout(std::move(reader), spec.max_stdout_bytes, child);
      if (spec.stdin_data) {
        asio::posix::stream_descriptor writer(executor, in.write.release());
        auto feeding = feed_stdin(std::move(writer), std::move(*spec.stdin_data));
        std::tie(collected_out, collected_err) =
            co_await (std::move(feeding) && std::move(collecting) && std::move(collecting_err));
      } else {
        std::tie(collected_out, collected_err) = co_await (std::move(collecting) && std::move(collecting_err));
      }
    }
    result.stdout_data = std::move(collected_out.data);
    result.stderr_data = std::move(collected_err.data);
    result.truncated = collected_out.truncated || collected_err.truncated;
  } else if (spec.discard_stdout) {
    if (spec.stdin_data) {
      asio::posix::stream_descriptor writer(executor, in.write.release());
      co_await feed_stdin(std::move(writer), std::move(*spec.stdin_data));
    }
  } else {
    asio::posix::stream_descriptor reader(executor, out.read.release());
    Collected collected;
    if (spec.stdin_data) {
      // Written and read at once: a child may answer before it has read all of its input.
      asio::posix::stream_descriptor writer(executor, in.write.release());
      auto feeding = feed_stdin(std::move(writer), std::move(*spec.stdin_data));
      auto collecting = collect_stdout(std::move(reader), spec.max_stdout_bytes, child);
      collected = co_await (std::move(feeding) && std::move(collecting));
    } else {
      collected = co_await collect_stdout(std::move(reader), spec.max_stdout_bytes, child);
    }
    result.stdout_data = std::move(collected.data);
    result.truncated = collected.truncated;
  }

  const auto [wait_error, status] = co_await wait_for_exit(child);
  if (wait_error) co_return fail(AppError::io(std::error_code(wait_error.value(), std::system_category())));
  result.exit_code = exit_code_of(status);
  if (result.truncated && result.exit_code == 0) result.exit_code = -SIGKILL;
  co_return result;
}

}  // namespace vantorel::core
