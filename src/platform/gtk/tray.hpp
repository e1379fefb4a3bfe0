#pragma once

// The tray icon through libayatana-appindicator3, loaded at run time. Without
// the library, a session bus or a tray host the program runs on without a
// tray (a Warn line says so). The session bus is reached without blocking the
// event loop, and never started for the tray.

#include <memory>

#include "platform/shell.hpp"

namespace vantorel::platform::gtk {

class Tray final : public TrayIcon {
 public:
  // The icon with the given items: built on the main loop once the session
  // bus has answered (a Warn line when it does not, or when the library or
  // the icon cannot be had). nullptr (after a Warn line) when no session bus
  // is known: neither DBUS_SESSION_BUS_ADDRESS nor $XDG_RUNTIME_DIR/bus.
  static std::unique_ptr<Tray> create(TraySetup setup);
  ~Tray() override;

 private:
  Tray() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantorel::platform::gtk
