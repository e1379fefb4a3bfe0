#include "core/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace vantorel::core {

namespace {

// Owns the spawn attribute and file-action objects for one call.
class SpawnSettings {
 public:
  SpawnSettings() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSettings() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // Own process group, stdin from /dev/null. Returns 0 or an error number.
  int prepare() {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    if (int rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0); rc != 0) return rc;
    return ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is left unreaped rather than failing a
    // start that already happened.
  }
}

}  // namespace

Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return fail(AppError::from_errno(ENOENT));

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  SpawnSettings settings;
  if (int rc = settings.prepare(); rc != 0) return fail(AppError::from_errno(rc));

  pid_t pid = 0;
  // posix_spawnp returns the error number itself; glibc also reports a failed
  // exec (a missing program gives ENOENT) this way.
  const int rc = ::posix_spawnp(&pid, program.c_str(), settings.actions(), settings.attr(), argv.data(), environ);
  if (rc != 0) return fail(AppError::from_errno(rc));
  reap_in_background(pid);
  return pid;
}

}  // namespace vantorel::core
