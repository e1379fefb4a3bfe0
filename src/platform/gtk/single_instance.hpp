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
// instance to come forward, and waits until it has taken the message: it
// answers "ok", or (as earlier versions did) reads the message and closes the
// connection without a word. One that lets the connection go with the message
// unread, or answers that it is on its way out, leaves its place to the
// second start. The
// primary reads what a second start sends without ever blocking its event
// loop, answers it, and drops a connection that has sent nothing within a
// short limit.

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
  // How long a second start tries to connect while the primary may still be
  // between taking the lock and holding the name.
  static constexpr std::chrono::milliseconds kDefaultConnectLimit{5000};
  // How long a second start tries for the place of a primary that read its
  // message and let the connection go without an answer: one that died
  // between the two lets its lock and name go a moment after the connection.
  static constexpr std::chrono::milliseconds kDefaultTakeOverLimit{2000};

  // Tries to become the primary instance of the data folder `data_dir`,
  // whatever the environment says about a runtime folder: every start on one
  // data folder meets the same lock and the same name. What stands in the
  // folder (files of earlier versions at "vantorel.lock" or "vantorel.sock",
  // links, FIFOs, folders) is never opened. When the folder cannot be locked
  // the name alone guards it (a Warn line says so); when neither can be had
  // the log says that the program runs unguarded (role Unavailable).
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& data_dir,
                                                 std::chrono::milliseconds read_limit = kDefaultReadLimit,
                                                 std::chrono::milliseconds answer_limit = kDefaultAnswerLimit,
                                                 std::chrono::milliseconds connect_limit = kDefaultConnectLimit,
                                                 std::chrono::milliseconds take_over_limit = kDefaultTakeOverLimit);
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
  // limit has passed, and one of another user at once. Once this instance
  // stops listening, a second start still waiting is answered "bye".
  void listen(std::function<void()> on_second_start) override;
  // Secondary: asks the primary to show itself, and waits (at most the answer
  // limit) until it has taken the message: it answers "ok", or it has read the
  // message and closes the connection (a primary of an earlier version, or
  // one that died between reading and answering: its place is tried for the
  // take-over limit, and taken once its lock and name are free; only a place
  // held all that while counts the message as taken). A primary that lets the connection go with the message unread, or
  // answers that it is on its way out (its event loop has ended, or it died),
  // has not taken it: this
  // start then waits, at most the answer limit again, for its place, trying
  // the name each round as well: a primary found there (another start that
  // took the place first) is told as the first one was. After
  // kMostPrimariesGone primaries that let the message go unread it gives up.
  // Success means the message was taken, or the place: role() is Primary from
  // then on. The error says why the primary could not be reached and its
  // place not taken.
  core::Result<void> notify_primary() override;
  // Any thread: notify_primary() gives up at once (now or when it is called).
  void stop_waiting() override;
  static constexpr int kMostPrimariesGone = 3;

 private:
  SingleInstance() = default;
  // What became of a message sent to the holder of the name.
  enum class Delivery { Answered, ReadWithoutAnswer, LeftUnread };
  // Becomes the primary when the data folder's lock and name are free.
  bool take_place_of_primary();
  // Sends the message on `fd` (closed on return) and waits for what the
  // primary does with it.
  core::Result<Delivery> tell(int fd);
  // Waits `pause`, or less when stop_waiting() is called: then false.
  bool pause(std::chrono::milliseconds pause) const;
  Role role_ = Role::Unavailable;
  std::chrono::milliseconds read_limit_ = kDefaultReadLimit;
  std::chrono::milliseconds answer_limit_ = kDefaultAnswerLimit;
  std::chrono::milliseconds connect_limit_ = kDefaultConnectLimit;
  std::chrono::milliseconds take_over_limit_ = kDefaultTakeOverLimit;
  int stop_fd_ = -1;    // readable once stop_waiting() was called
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
