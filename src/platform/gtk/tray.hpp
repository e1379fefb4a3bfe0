#pragma once

// The tray icon through libayatana-appindicator3, loaded at run time. Without
// the library, a session bus or a tray host the program runs on without a
// tray (a Warn line says so).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/window_events.hpp"

namespace vantorel::platform::gtk {

class Tray {
 public:
  struct Handlers {
    // A menu item was chosen; the check item is the mute item.
    std::function<void(app::CheckItem& mute_item, std::string_view id)> menu_event;
  };

  // Builds the icon with the given items; nullptr (after a Warn line) when no tray is available.
  static std::unique_ptr<Tray> create(const std::vector<app::TrayMenuItem>& items, std::string_view icon_png,
                                      Handlers handlers);
  ~Tray();

 private:
  Tray() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::platform::gtk
