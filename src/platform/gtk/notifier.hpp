#pragma once

// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus, over GDBus). The calls
// run one after another on a thread of the notifier's own, each with a time
// limit, so neither the main loop nor the caller ever waits for the bus. The
// notification a tag showed last is replaced by the tag's next one, as long
// as the same server owns the service's name: a server that takes it over is
// asked its capabilities anew and is given no id of its predecessor. Without a
// session bus or a notification server a Warn line says so (once, until a
// notification gets through again) and the notifications are dropped.

#include <memory>
#include <string_view>

#include "platform/shell.hpp"

namespace vantorel::platform::gtk {

class Notifier final : public core::DesktopNotifier {
 public:
  explicit Notifier(NotificationSetup setup);
  // Breaks off a call under way, drops what is still queued and waits for the thread.
  ~Notifier() override;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void show(std::string_view tag, std::string_view title, std::string_view body) override;

  // Waits until every notification handed in so far has been sent or given up.
  void wait_idle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::platform::gtk
