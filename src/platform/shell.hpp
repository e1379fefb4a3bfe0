#pragma once

// What the application's handlers need of the desktop shell, as interfaces, so
// that the handlers can be tested with fakes. The GTK/WebKit implementation
// lives beside this file.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/event_sink.hpp"

namespace vantorel::platform {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// One web-view window ("main", "kick-auth", "kick-follow").
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual std::string label() const = 0;

  virtual core::Result<void> show() = 0;
  virtual core::Result<void> unminimize() = 0;
  virtual core::Result<void> set_focus() = 0;
  virtual core::Result<void> hide() = 0;
  virtual core::Result<void> maximize() = 0;

  virtual core::Result<bool> is_maximized() const = 0;
  // Iconified (minimised to the task bar); its size and position are then not the user's.
  virtual core::Result<bool> is_minimized() const = 0;
  virtual core::Result<double> scale_factor() const = 0;
  virtual core::Result<PhysicalSize> inner_size() const = 0;
  virtual core::Result<PhysicalPosition> outer_position() const = 0;

  virtual core::Result<void> set_logical_size(double width, double height) = 0;
  virtual core::Result<void> set_logical_position(double x, double y) = 0;
};

// The shell as a whole: windows by label, events to the page (as the event
// sink the services send through), exit.
class Shell : public core::EventSink {
 public:
  // The window with that label, or nullptr.
  virtual AppWindow* window(std::string_view label) = 0;
  // Ends the event loop with `code`; the exit run events follow.
  virtual void exit(int code) = 0;
};

}  // namespace vantorel::platform
