/*
 * Takes the program from its start to its exit code: one function brings the services up in a
 * fixed order, runs GTK's main loop and takes them down again. A second start leaves before GTK is
 * touched. Page calls go through the dispatcher, and window, tray and second-start events through
 * callbacks; they meet in the shared handles. The window is made before setup fills in the state
 * and player, which happens under a mutex because commands read them on worker threads.
 */
#include "platform/gtk/application.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>

#include "app/dispatcher.hpp"
#include "app/manifest.hpp"
#include "app/setup.hpp"
#include "app/window_events.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/single_instance.hpp"
#include "platform/gtk/tray.hpp"
#include "platform/known_folders.hpp"
#include "services/logging/logging.hpp"
#include "services/shortcut/shortcut.hpp"
#include "services/logging/targets.hpp"
#include "services/polling/polling.hpp"
#include "services/sound/sound.hpp"

namespace vantorel::platform::gtk {

namespace {

using services::logging::kTargetLib;

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kContextFailedExitCode = 101;
constexpr int kSetupFailedExitCode = 1;

// Checks the embedded application context (window definition, page, policy)
// on a thread of its own with an 8 MiB stack, as the shell's context is built.
bool build_application_context() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  // The thread writes here through `out`, so this function must not return before the join.
  bool ok = false;
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* out) -> void* {
        *static_cast<bool*>(out) = app::find_asset("/index.html").has_value() &&
                                   !app::content_security_policy().empty() &&
                                   !app::main_window_definition().label.empty();
        return nullptr;
      },
      &ok);
  pthread_attr_destroy(&attr);
  if (started != 0) return false;
  pthread_join(thread, nullptr);
  return ok;
}

}  // namespace

int run(const RunOptions& options) {
  services::logging::init_logger();

  // Single instance first: a second start only brings the running window forward.
  const auto app_dir = platform::app_data_dir(platform::kAppFolderName);
  auto instance = SingleInstance::acquire(SingleInstance::default_dir(app_dir));
  if (instance->role() == SingleInstance::Role::Secondary) {
    instance->notify_primary();
    return 0;
  }

  // Before gtk_init_check, which opens the display with the backend chosen here; BoxWindow makes
  // its windows only under GDK's X11 ones.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    core::log::error(kTargetLib, "Vantorel başlatılamadı: {}", "X11 ekranı açılamadı");
    return 0;
  }
  app::after_toolkit_started();
  if (!build_application_context()) return kContextFailedExitCode;

  init_main_thread();
  core::AsyncRuntime runtime;
  GtkShell shell;
  app::AppHandles handles;
  handles.shell = &shell;
  std::mutex handles_mutex;  // commands read the records from worker threads

  // Runs when a context is asked for, not here: state and mpv are put in place further down.
  // Declared after the handles and the mutex it refers to, the dispatcher is destroyed before
  // them.
  app::Dispatcher dispatcher(runtime, [&] {
    std::lock_guard lock(handles_mutex);
    return app::CommandContext{handles.state, handles.mpv, &shell};
  });

  GtkShell::Handlers shell_handlers;
  shell_handlers.invoke = [&dispatcher](std::string_view name, std::string_view args, app::Reply reply) {
    return dispatcher.invoke(name, args, std::move(reply));
  };
  shell_handlers.window_event = [&handles](AppWindow& window, const app::WindowEvent& event) {
    return app::on_window_event(handles, window, event);
  };
  shell_handlers.page_ready = [&options, &shell] {
    if (options.on_page_ready) options.on_page_ready(shell);
  };
  shell.set_handlers(std::move(shell_handlers));

  if (auto created = shell.create_main_window(); !created) {
    core::log::error(kTargetLib, "Vantorel başlatılamadı: {}", created.error().display_text());
    return 0;
  }
  if (options.on_window_created) options.on_window_created(shell);

  // Setup: every record the commands and timers expect to find in place.
  auto state = app::build_app_state(&shell);
  if (!state) {
    core::log::error(kTargetLib, "{}", state.error().display_text());
    stop_main_thread_work();
    return kSetupFailedExitCode;
  }
  auto mpv = app::build_player_manager(main_thread_id(), &shell);
  {
    // Both records go in under one lock, so a command does not find one without the other;
    // building them above holds no command up.
    std::lock_guard lock(handles_mutex);
    handles.state = *state;
    handles.mpv = mpv;
  }
  // The flag keeps the polling task to one start.
  if (app::claim_polling_start(**state)) {
    services::polling::spawn_polling_task(*(*state)->polling, runtime.executor());
  }

  if (AppWindow* main_window = shell.window(app::kMainWindowLabel)) {
    // Copies the config out: what read_blocking returned is gone at the end of this line and is
    // not held while the window is placed.
    const auto config = *(*state)->config->read_blocking();
    app::restore_window_geometry(*main_window, config);
  }

  // Desktop shortcuts follow the program when it has moved (not for development builds).
  if (!app::is_development_build(services::shortcut::current_executable())) {
    // This thread blocks in get() until the repair ends, so the repair must not wait for the main
    // loop, which is not running yet. A returned error is only logged.
    auto repair = boost::asio::co_spawn(runtime.executor(), services::shortcut::repair_shortcuts(), boost::asio::use_future);
    if (auto repaired = repair.get(); !repaired) {
      core::log::warn(kTargetLib, "Kısayol onarımı atlandı: {}", repaired.error().display_text());
    }
  }

  std::unique_ptr<Tray> tray;
  {
    // Kept until Tray::create returns, as the view passed to it points into the icon's body;
    // without an icon it gets an empty view.
    const auto icon = app::find_asset("/favicon.png");
    Tray::Handlers tray_handlers;
    tray_handlers.menu_event = [&handles](app::CheckItem& mute_item, std::string_view id) {
      app::handle_tray_menu_event(mute_item, handles, id);
    };
    tray = Tray::create(app::tray_menu_items(handles.state.get()), icon ? std::string_view(icon->body) : "",
                        std::move(tray_handlers));
  }
  instance->listen([&handles] { app::show_main_window(handles); });
  core::log::info(kTargetLib, "Vantorel backend ve tüm servisler başarıyla başlatıldı.");

  gtk_main();

  // The exit events come while state, runtime and tray still stand; the teardown starts after
  // them.
  app::on_run_event(handles, app::RunEvent::ExitRequested);
  app::on_run_event(handles, app::RunEvent::Exit);
  stop_main_thread_work();
  runtime.stop();
  services::sound::shutdown_alert_sounds();
  tray.reset();
  return shell.exit_code();
}

}  // namespace vantorel::platform::gtk
