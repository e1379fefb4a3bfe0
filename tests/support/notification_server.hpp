#pragma once

// The desktop's notification service, for tests: a private message bus
// (dbus-daemon on a socket in a fresh folder, starting no services on demand)
// and a freedesktop notification server on it that records what it receives.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace vantorel::test {

// A message bus of its own for the lifetime of the object; throws when it cannot be started.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // The bus's D-Bus address ("unix:path=...").
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// The "image-data" hint of a Notify call, without its pixels.
struct NotifyImage {
  int width = 0;
  int height = 0;
  int rowstride = 0;
  bool has_alpha = false;
  int bits_per_sample = 0;
  int channels = 0;
  std::size_t bytes = 0;
};

// One Notify call as the server received it, with the id it answered.
struct NotifyCall {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::optional<NotifyImage> image;
  std::uint32_t id = 0;
};

// Owns org.freedesktop.Notifications on the bus at `bus_address` and answers
// Notify (the replaced id when one is given, else a new one; ids count from 1
// in each server), GetCapabilities (`capabilities`), GetServerInformation and
// CloseNotification on a thread of its own. It lets another server take the
// name over; with `take_over` it takes the name from the server that owns it.
// Throws when it cannot take the name.
class NotificationServer {
 public:
  explicit NotificationServer(const std::string& bus_address, std::vector<std::string> capabilities = {"body"},
                              bool take_over = false);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  std::vector<NotifyCall> calls() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantorel::test
