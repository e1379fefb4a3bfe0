#pragma once

// A running primary played by a test: the data folder's lock and the
// instance socket's name held as the program holds them, with the
// connections of second starts taken by hand.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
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

}  // namespace vantorel::test
