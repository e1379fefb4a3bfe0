#pragma once

// The desktop on Linux: GTK3 on X11 with its main loop, the main-thread
// hand-over through that loop, the WebKitGTK shell and its main window, the
// application-indicator tray, the desktop notifications and the
// single-instance lock and socket.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/gtk_shell.hpp"
#include "platform/gtk/remote_window.hpp"
#include "platform/shell.hpp"

namespace vantorel::platform::gtk {

class GtkDesktop final : public Desktop {
 public:
  GtkDesktop();
  ~GtkDesktop() override;
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  std::unique_ptr<InstanceGuard> acquire_single_instance(const std::filesystem::path& data_dir) override;
  core::Result<void> open_display() override;
  void show_message_alone(const std::string& title, const std::string& text) override;

  void init_main_thread() override;
  std::thread::id main_thread_id() const override;
  void stop_main_thread_work() override;
  bool post_to_main_loop(std::function<void()> work) override;

  Shell& shell() override { return *shell_; }
  core::Result<void> create_main_window(MainWindowSetup setup) override;
  WebViews* web_views() override { return web_views_.get(); }
  std::unique_ptr<TrayIcon> create_tray(TraySetup setup) override;
  std::shared_ptr<core::DesktopNotifier> create_notifier(NotificationSetup setup) override;
  VideoSurfaces* video_surfaces() override { return shell_->video_surfaces(); }

  void handle_quit_requests(std::function<void(std::string_view signal)> on_request) override;

  void run_event_loop() override;
  core::Result<void> restart_process(const std::filesystem::path& program) override;
  int exit_code() const override { return shell_->exit_code(); }

  // The GTK shell itself, for tests that drive its web view.
  GtkShell& gtk_shell() { return *shell_; }

 private:
  std::unique_ptr<GtkShell> shell_;
  std::unique_ptr<GtkWebViews> web_views_;
  // Calls the current handler of the quit requests, on the signals' thread.
  void answer_quit_request(std::string_view signal);

  std::mutex quit_request_mutex_;  // held while the handler is replaced or called
  std::function<void(std::string_view)> on_quit_request_;
  struct QuitSignals;
  std::unique_ptr<QuitSignals> quit_signals_;  // last: its thread ends before the handler goes
};

}  // namespace vantorel::platform::gtk
