#pragma once

// The settings of one child start with posix_spawn: the child leads its own
// process group, starts with no blocked signals and SIGPIPE at its default,
// and gets the file actions its caller adds.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>

namespace vantorel::core {

// Owns the spawn attribute and file-action objects for one start.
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

  // Own process group, no blocked signals, SIGPIPE back to its default.
  int prepare() {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t empty;
    sigset_t defaults;
    ::sigemptyset(&empty);
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (int rc = ::posix_spawnattr_setflags(&attr_, flags); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &empty); rc != 0) return rc;
    return ::posix_spawnattr_setsigdefault(&attr_, &defaults);
  }

  int dup_to(int fd, int target) { return ::posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  int null_to(int target, int flags) {
    return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
  }

  // Closes every descriptor from `lowest` up in the child.
  int close_from(int lowest) { return ::posix_spawn_file_actions_addclosefrom_np(&actions_, lowest); }

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

}  // namespace vantorel::core
