#include "platform/gtk/gtk_desktop.hpp"

#include <gtk/gtk.h>

#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/single_instance.hpp"
#include "platform/gtk/tray.hpp"

namespace vantorel::platform::gtk {

GtkDesktop::GtkDesktop()
    : shell_(std::make_unique<GtkShell>()),
      web_views_(std::make_unique<GtkWebViews>([this] { return shell_->web_context(); },
                                               [this] { return shell_->main_web_view(); })) {}

GtkDesktop::~GtkDesktop() = default;

std::unique_ptr<InstanceGuard> GtkDesktop::acquire_single_instance(const std::filesystem::path& fallback_dir) {
  return SingleInstance::acquire(SingleInstance::default_dir(fallback_dir));
}

core::Result<void> GtkDesktop::open_display() {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return core::fail(core::AppError::general("X11 ekranı açılamadı"));
  return {};
}

void GtkDesktop::init_main_thread() { gtk::init_main_thread(); }

std::thread::id GtkDesktop::main_thread_id() const { return gtk::main_thread_id(); }

void GtkDesktop::stop_main_thread_work() { gtk::stop_main_thread_work(); }

core::Result<void> GtkDesktop::create_main_window(MainWindowSetup setup) {
  return shell_->create_main_window(std::move(setup));
}

std::unique_ptr<TrayIcon> GtkDesktop::create_tray(TraySetup setup) { return Tray::create(std::move(setup)); }

void GtkDesktop::run_event_loop() { gtk_main(); }

}  // namespace vantorel::platform::gtk
