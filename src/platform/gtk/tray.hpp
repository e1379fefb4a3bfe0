#pragma once

// The tray icon through libayatana-appindicator3, loaded at run time. Without
// the library, a session bus or a tray host the program runs on without a
// tray (a Warn line says so).

#include <memory>

#include "platform/shell.hpp"

namespace vantorel::platform::gtk {

class Tray final : public TrayIcon {
 public:
  // Builds the icon with the given items; nullptr (after a Warn line) when no tray is available.
  static std::unique_ptr<Tray> create(TraySetup setup);
  ~Tray() override;

 private:
  Tray() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::platform::gtk
