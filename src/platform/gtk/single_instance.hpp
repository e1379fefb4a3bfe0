#pragma once

// One running instance per data folder. The first start locks the data folder
// itself (flock on a descriptor of the folder) and listens on a Unix socket in
// the abstract namespace whose name is made from the user id and a hash of the
// folder's canonical path. Neither can be undone by removing a file: the lock
// lives on the folder's descriptor, and an abstract name has no file at all; it
// vanishes with the process that holds it, so nothing stale is ever left, and
// it always fits the socket address whatever the length of the path.
//
// An abstract name has no file permissions: both ends check the other's user
// id (SO_PEERCRED) and ignore a process of another user. A second start finds
// the folder locked (or, with a folder removed and made again while the first
// runs, the name held by a program of the same user), tells the running
// instance to come forward, and waits until it answers that it has taken the
// message; one that goes without answering leaves its place to the second
// start. The primary reads what a second start sends without ever blocking
// its event loop, answers it, and drops a connection that has sent nothing
// within a short limit.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell.hpp"

namespace vantorel::platform::gtk {

class SingleInstance final : public InstanceGuard {
 public:
  // How long the primary waits for a connected second start to say something.
  static constexpr std::chrono::milliseconds kDefaultReadLimit{2000};
  // How long a second start waits for the primary to take its message: the
  // primary takes it once its event loop runs, which may be a while after its
  // own start on a busy machine.
  static constexpr std::chrono::milliseconds kDefaultAnswerLimit{20000};

  // Tries to become the primary instance of the data folder `data_dir`,
  // whatever the environment says about a runtime folder: every start on one
  // data folder meets the same lock and the same name. What stands in the
  // folder (files of earlier versions at "vantorel.lock" or "vantorel.sock",
  // links, FIFOs, folders) is never opened. When the folder cannot be locked
  // the name alone guards it (a Warn line says so); when neither can be had
  // the log says that the program runs unguarded (role Unavailable).
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& data_dir,
                                                 std::chrono::milliseconds read_limit = kDefaultReadLimit,
                                                 std::chrono::milliseconds answer_limit = kDefaultAnswerLimit);
  ~SingleInstance() override;

  // The abstract socket name of the data folder `data_dir` (without the
  // leading NUL byte of an abstract address): "vantorel-", the user id, "-",
  // and the SHA-256 of the folder's canonical path in hexadecimal.
  static std::string socket_name(const std::filesystem::path& data_dir);

  Role role() const override { return role_; }
  // Primary: starts accepting second starts on the GLib main loop; each one
  // of this user that sends anything or hangs up within the read limit calls
  // `on_second_start` (what it sent is not interpreted; one that sent
  // something is answered "ok"); one that stays silent is dropped when the
  // limit has passed, and one of another user at once.
  void listen(std::function<void()> on_second_start) override;
  // Secondary: asks the primary to show itself, and waits (at most the answer
  // limit) until it answers that it has taken the message. A primary that lets
  // the connection go without that answer (its event loop has ended on its way
  // out, or it died) has not taken it: this start then waits, at most the
  // answer limit again, for the lock to go, and takes the primary's place
  // (success, with role() Primary from then on). The error says why the
  // primary could not be reached and its place not taken.
  core::Result<void> notify_primary() override;

 private:
  SingleInstance() = default;
  // Becomes the primary when the data folder's lock and name are free.
  bool take_place_of_primary();
  Role role_ = Role::Unavailable;
  std::chrono::milliseconds read_limit_ = kDefaultReadLimit;
  std::chrono::milliseconds answer_limit_ = kDefaultAnswerLimit;
  int lock_fd_ = -1;    // the data folder, locked (primary)
  int listen_fd_ = -1;  // bound and listening until listen() hands it to GLib (primary)
  int peer_fd_ = -1;    // a connection to the holder of the name, made while acquiring (secondary)
  std::string name_;
  std::filesystem::path data_dir_;
  struct Listener;
  struct PendingRead;
  std::unique_ptr<Listener> listener_;
};

}  // namespace vantorel::platform::gtk
