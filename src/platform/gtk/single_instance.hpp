#pragma once

// One running instance per user. The first start holds a lock file and
// listens on a Unix socket beside it; a second start finds the lock taken,
// tells the running instance to come forward, and ends. The primary reads
// what a second start sends without ever blocking its event loop, and drops a
// connection that has sent nothing within a short limit.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/shell.hpp"

namespace vantorel::platform::gtk {

class SingleInstance final : public InstanceGuard {
 public:
  // How long the primary waits for a connected second start to say something.
  static constexpr std::chrono::milliseconds kDefaultReadLimit{2000};

  // Tries to become the primary instance of the data folder `data_dir`: its
  // lock file and socket lie there, whatever the environment, so that every
  // start on one data folder meets the same lock. When no lock file of its own
  // can be opened (a folder or a FIFO stands at its name, the folder is
  // read-only), the log names what is in the way and the data folder itself is
  // locked: the guard is never silently off. Only when that folder cannot be
  // opened either does the log say that the program runs unguarded (role
  // Unavailable).
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& data_dir,
                                                 std::chrono::milliseconds read_limit = kDefaultReadLimit);
  ~SingleInstance() override;

  Role role() const override { return role_; }
  // Primary: starts accepting second starts on the GLib main loop; each one
  // that sends anything or hangs up within the read limit calls
  // `on_second_start` (what it sent is not interpreted); one that stays
  // silent is dropped when the limit has passed.
  void listen(std::function<void()> on_second_start) override;
  // Secondary: asks the primary to show itself. True when it was reached.
  bool notify_primary() override;

 private:
  SingleInstance() = default;
  Role role_ = Role::Unavailable;
  std::chrono::milliseconds read_limit_ = kDefaultReadLimit;
  int lock_fd_ = -1;
  std::filesystem::path socket_path_;
  struct Listener;
  struct PendingRead;
  std::unique_ptr<Listener> listener_;
};

}  // namespace vantorel::platform::gtk
