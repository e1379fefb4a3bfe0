#pragma once

// A running primary played by a test: the data folder's lock and the
// instance socket's name held as the program holds them, with the
// connections of second starts taken by hand.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/gtk/single_instance.hpp"

namespace vantorel::test {

// The abstract address of the instance socket of `data_dir`.
inline socklen_t instance_address(const std::filesystem::path& data_dir, sockaddr_un& addr) {
  const std::string name = platform::gtk::SingleInstance::socket_name(data_dir);
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// A primary held by the test: the data folder's lock and the instance
// socket's name, with the connections of second starts taken by hand.
class HeldPrimary {
 public:
  explicit HeldPrimary(const std::filesystem::path& data_dir) {
    lock_ = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_ >= 0 && ::flock(lock_, LOCK_EX | LOCK_NB) != 0) release_lock();
    hold_name(data_dir);
  }
  // Binds the name (again): a start that took the place of the one that held it.
  bool hold_name(const std::filesystem::path& data_dir) {
    sockaddr_un addr;
    const socklen_t length = instance_address(data_dir, addr);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ >= 0 && (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(listener_, 4) != 0)) {
      release_name();
    }
    return listener_ >= 0;
  }
  ~HeldPrimary() {
    release_name();
    release_lock();
  }
  HeldPrimary(const HeldPrimary&) = delete;
  HeldPrimary& operator=(const HeldPrimary&) = delete;

  bool holding() const { return lock_ >= 0 && listener_ >= 0; }
  // The next second start's connection, once its message has arrived (unread); -1 when none came within `limit`.
  int take_message(std::chrono::milliseconds limit) const {
    pollfd incoming{listener_, POLLIN, 0};
    if (::poll(&incoming, 1, static_cast<int>(limit.count())) != 1) return -1;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    pollfd message{connection, POLLIN, 0};
    if (connection < 0 || ::poll(&message, 1, static_cast<int>(limit.count())) != 1) {
      if (connection >= 0) ::close(connection);
      return -1;
    }
    return connection;
  }
  void release_name() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }
  void release_lock() {
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
  }

 private:
  int lock_ = -1;
  int listener_ = -1;
};

// Sees each time a start is done with the data folder itself (it opened it
// to lock it and closed it again): a start that tried for the lock.
class FolderCloses {
 public:
  explicit FolderCloses(const std::filesystem::path& data_dir) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, data_dir.c_str(), IN_CLOSE_NOWRITE | IN_ONLYDIR) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FolderCloses() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderCloses(const FolderCloses&) = delete;
  FolderCloses& operator=(const FolderCloses&) = delete;

  bool watching() const { return fd_ >= 0; }
  // True once the folder itself was closed after an open that did not write
  // (files in it do not count); false when that did not happen within `limit`.
  bool wait(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        if (event->len == 0 && (event->mask & IN_CLOSE_NOWRITE) != 0) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{fd_, POLLIN, 0};
      (void)::poll(&ready, 1, static_cast<int>(left.count()));
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace vantorel::test
