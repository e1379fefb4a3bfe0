/*
 * Carries out window operations on a GTK window that may be destroyed before this wrapper is. The
 * window pointer is a weak one, which GObject sets to null when the window goes. Each operation
 * passes a lambda to on_main, which checks that pointer, runs the lambda on the main thread and
 * turns a vanished window or a failed hand-over into an error result. Sizes and positions are read
 * in device pixels but set in window units.
 */
#include "platform/gtk/gtk_window.hpp"

#include <cmath>
#include <optional>

#include "platform/gtk/main_thread.hpp"

namespace vantorel::platform::gtk {

GtkAppWindow::GtkAppWindow(std::string label, GtkWindow* window) : label_(std::move(label)), window_(window) {
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

GtkAppWindow::~GtkAppWindow() {
  // A window that outlives this object would otherwise write null into freed memory when it is
  // destroyed.
  if (window_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

template <class F>
auto GtkAppWindow::on_main(F&& f) const -> core::Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if (window_ == nullptr) return core::fail(core::AppError::general("Pencere artık yok: " + label_));
  if constexpr (std::is_void_v<R>) {
    return run_on_main_thread([&] {
      // Checked again here because the window can be destroyed between the first check and this
      // turn on the main thread.
      if (window_ != nullptr) f();
    });
  } else {
    // Stays empty if the lambda found no window, which tells that case apart from a hand-over that
    // failed. The lambda writes it by reference, so run_on_main_thread must have finished with it
    // before returning.
    std::optional<R> out;
    auto ran = run_on_main_thread([&] {
      if (window_ != nullptr) out = f();
    });
    if (!ran) return core::fail(std::move(ran.error()));
    if (!out) return core::fail(core::AppError::general("Pencere artık yok: " + label_));
    return std::move(*out);
  }
}

core::Result<void> GtkAppWindow::show() {
  return on_main([this] { gtk_widget_show(GTK_WIDGET(window_)); });
}

core::Result<void> GtkAppWindow::unminimize() {
  return on_main([this] { gtk_window_deiconify(window_); });
}

core::Result<void> GtkAppWindow::set_focus() {
  return on_main([this] { gtk_window_present(window_); });
}

core::Result<void> GtkAppWindow::hide() {
  return on_main([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
}

core::Result<void> GtkAppWindow::maximize() {
  return on_main([this] { gtk_window_maximize(window_); });
}

core::Result<void> GtkAppWindow::minimize() {
  return on_main([this] { gtk_window_iconify(window_); });
}

core::Result<void> GtkAppWindow::unmaximize() {
  return on_main([this] { gtk_window_unmaximize(window_); });
}

core::Result<void> GtkAppWindow::set_fullscreen(bool fullscreen) {
  return on_main([this, fullscreen] {
    if (fullscreen) {
      gtk_window_fullscreen(window_);
    } else {
      gtk_window_unfullscreen(window_);
    }
  });
}

core::Result<void> GtkAppWindow::close() {
  // Acts like the close button: the window's delete-event handler runs and can still keep it open.
  return on_main([this] { gtk_window_close(window_); });
}

core::Result<bool> GtkAppWindow::is_maximized() const {
  return on_main([this] { return gtk_window_is_maximized(window_) != FALSE; });
}

core::Result<bool> GtkAppWindow::is_minimized() const {
  // Reads the flag last stored through set_iconified, so it is only as current as the window's
  // event handlers keep it.
  return on_main([this] { return iconified_; });
}

core::Result<double> GtkAppWindow::scale_factor() const {
  return on_main([this] { return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_))); });
}

core::Result<PhysicalSize> GtkAppWindow::inner_size() const {
  return on_main([this] {
    int width = 0;
    int height = 0;
    gtk_window_get_size(window_, &width, &height);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    // A 800 by 600 window at scale 2 gives 1600 by 1200. Clamping comes before the cast, as a
    // negative value would wrap to a huge unsigned one.
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * scale)),
                        static_cast<std::uint32_t>(std::max(0, height * scale))};
  });
}

core::Result<PhysicalPosition> GtkAppWindow::outer_position() const {
  return on_main([this] {
    int x = 0;
    int y = 0;
    gtk_window_get_position(window_, &x, &y);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalPosition{x * scale, y * scale};
  });
}

core::Result<void> GtkAppWindow::set_logical_size(double width, double height) {
  return on_main([this, width, height] {
    // No scale is applied, unlike in inner_size; halves round away from zero, so 800.5 becomes
    // 801.
    gtk_window_resize(window_, static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
  });
}

core::Result<void> GtkAppWindow::set_logical_position(double x, double y) {
  return on_main([this, x, y] {
    gtk_window_move(window_, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  });
}

}  // namespace vantorel::platform::gtk
