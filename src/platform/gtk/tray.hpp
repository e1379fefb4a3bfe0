#pragma once

// The tray icon through libayatana-appindicator3, loaded at run time. Without
// the library, a session bus or a tray host the program runs on without a
// tray (a Warn line says so). The session bus is reached without blocking the
// event loop, and never started for the tray.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/shell.hpp"

namespace vantorel::platform::gtk {

// The indicator takes its icon by folder and name: a private folder of the
// temporary folder named with this and mkdtemp's six characters, holding only
// the icon file, locked and removed by the tray.
inline constexpr std::string_view kIconFolderPrefix = "vantorel-tray-";
inline constexpr std::string_view kIconFileName = "vantorel-tray.png";
// An icon folder unchanged for longer than this and locked by no program is left over.
inline constexpr std::chrono::minutes kStaleIconFolderAge{1};

// Removes the icon folders that runs ended before the tray did (a forced exit,
// a crash) left in `base`, with the checks of core::remove_left_over_folders.
// Called when a tray is made. Returns how many were removed.
std::size_t remove_stale_tray_folders(const std::filesystem::path& base, std::chrono::system_clock::time_point now);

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
