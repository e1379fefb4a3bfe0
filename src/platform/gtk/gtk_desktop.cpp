#include "platform/gtk/gtk_desktop.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "core/child_start.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/notifier.hpp"
#include "platform/gtk/rendering_settings.hpp"
#include "platform/gtk/single_instance.hpp"
#include "platform/gtk/software_surface.hpp"
#include "platform/gtk/tray.hpp"

namespace vantorel::platform::gtk {

// One watched signal: GLib takes it in a signal-safe way and dispatches it on
// the main loop, where the desktop's current handler answers it.
struct GtkDesktop::QuitSignal {
  GtkDesktop* desktop = nullptr;
  const char* name = "";
  guint source = 0;
};

GtkDesktop::GtkDesktop()
    : shell_(std::make_unique<GtkShell>()),
      web_views_(std::make_unique<GtkWebViews>([this] { return shell_->web_context(); },
                                               [this] { return shell_->main_web_view(); })) {}

GtkDesktop::~GtkDesktop() {
  // With the last source of a signal gone GLib gives it its default action again.
  for (auto& watched : quit_signals_) g_source_remove(watched->source);
}

void GtkDesktop::handle_quit_requests(std::function<void(std::string_view signal)> on_request) {
  on_quit_request_ = std::move(on_request);
  if (!quit_signals_.empty()) return;
  constexpr std::pair<int, const char*> kSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [number, name] : kSignals) {
    auto watched = std::make_unique<QuitSignal>();
    watched->desktop = this;
    watched->name = name;
    watched->source = g_unix_signal_add(number, +[](gpointer data) -> gboolean {
      auto* self = static_cast<QuitSignal*>(data);
      // Copied first: the handler may replace itself.
      auto handler = self->desktop->on_quit_request_;
      if (handler) handler(self->name);
      return G_SOURCE_CONTINUE;
    }, watched.get());
    quit_signals_.push_back(std::move(watched));
  }
}

std::unique_ptr<InstanceGuard> GtkDesktop::acquire_single_instance(const std::filesystem::path& data_dir) {
  return SingleInstance::acquire(data_dir);
}

core::Result<void> GtkDesktop::open_display() {
  // Before the toolkit and WebKit start: they and the web processes read it then.
  use_webkit_rendering_settings();
  // Before any other X call: the video surfaces' render threads each talk to
  // the X server over a connection of their own.
  init_x11_threads();
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return core::fail(core::AppError::general("X11 ekranı açılamadı"));
  return {};
}

void GtkDesktop::show_message_alone(const std::string& title, const std::string& text) {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                             title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Kapat", GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), "Vantorel");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // A request to end the program closes the message as its button does.
  auto handler = std::exchange(on_quit_request_, [dialog](std::string_view) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  });
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  on_quit_request_ = std::move(handler);
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

void GtkDesktop::init_main_thread() { gtk::init_main_thread(); }

std::thread::id GtkDesktop::main_thread_id() const { return gtk::main_thread_id(); }

void GtkDesktop::stop_main_thread_work() { gtk::stop_main_thread_work(); }

bool GtkDesktop::post_to_main_loop(std::function<void()> work) { return gtk::post_to_main_loop(std::move(work)); }

core::Result<void> GtkDesktop::create_main_window(MainWindowSetup setup) {
  return shell_->create_main_window(std::move(setup));
}

std::unique_ptr<TrayIcon> GtkDesktop::create_tray(TraySetup setup) { return Tray::create(std::move(setup)); }

std::shared_ptr<core::DesktopNotifier> GtkDesktop::create_notifier(NotificationSetup setup) {
  return std::make_shared<Notifier>(std::move(setup));
}

void GtkDesktop::run_event_loop() { gtk_main(); }

core::Result<void> GtkDesktop::restart_process(const std::filesystem::path& program) {
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  // The new start gets the user's environment, as every started program does.
  std::vector<std::string> env_storage;
  const auto envp = core::child_environment({}, env_storage);
  ::execve(path.c_str(), argv, envp.data());
  return core::fail(core::AppError::from_errno(errno));
}

}  // namespace vantorel::platform::gtk
