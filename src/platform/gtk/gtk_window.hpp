#pragma once

// A GTK top-level window as the application's handlers see it. Every call is
// made on the main thread (handed over when called from elsewhere).

#include <gtk/gtk.h>

#include <string>

#include "platform/shell.hpp"

namespace vantorel::platform::gtk {

class GtkAppWindow final : public AppWindow {
 public:
  GtkAppWindow(std::string label, GtkWindow* window);
  ~GtkAppWindow() override;
  GtkAppWindow(const GtkAppWindow&) = delete;
  GtkAppWindow& operator=(const GtkAppWindow&) = delete;

  GtkWindow* gtk_window() const { return window_; }
  // Called by the window's event handlers to keep the iconified state.
  void set_iconified(bool iconified) { iconified_ = iconified; }

  std::string label() const override { return label_; }
  core::Result<void> show() override;
  core::Result<void> unminimize() override;
  core::Result<void> set_focus() override;
  core::Result<void> hide() override;
  core::Result<void> maximize() override;
  core::Result<bool> is_maximized() const override;
  core::Result<bool> is_minimized() const override;
  core::Result<double> scale_factor() const override;
  core::Result<PhysicalSize> inner_size() const override;
  core::Result<PhysicalPosition> outer_position() const override;
  core::Result<void> set_logical_size(double width, double height) override;
  core::Result<void> set_logical_position(double x, double y) override;

  core::Result<void> minimize();
  core::Result<void> unmaximize();
  core::Result<void> set_fullscreen(bool fullscreen);
  core::Result<void> close();

 private:
  template <class F>
  auto on_main(F&& f) const -> core::Result<std::invoke_result_t<F>>;

  std::string label_;
  GtkWindow* window_;
  bool iconified_ = false;
};

}  // namespace vantorel::platform::gtk
