#include "app/run.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/dispatcher.hpp"
#include "app/exit_watchdog.hpp"
#include "app/first_paint_gate.hpp"
#include "app/malloc_thresholds.hpp"
#include "app/manifest.hpp"
#include "app/page_process.hpp"
#include "app/program_operations.hpp"
#include "app/service_endpoints.hpp"
#include "app/setup.hpp"
#include "app/stop_workers.hpp"
#include "app/website_data.hpp"
#include "app/window_events.hpp"
#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "platform/known_folders.hpp"
#include "services/logging/logging.hpp"
#include "services/logging/targets.hpp"
#include "services/polling/polling.hpp"
#include "services/shortcut/shortcut.hpp"
#include "services/sound/sound.hpp"
#include "services/updater/updater.hpp"

namespace vantorel::app {

namespace {

using services::logging::kTargetLib;

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kContextFailedExitCode = 101;
constexpr int kSetupFailedExitCode = 1;
// A second start whose running instance could not be reached.
constexpr int kSecondStartUnansweredExitCode = 1;
// A start without a display: the launcher or terminal learns that it failed.
constexpr int kNoDisplayExitCode = 1;
// The exit steps normally take well under a second, players included.
constexpr std::chrono::milliseconds kExitStepsLimit{5000};

// Checks the embedded application context (window definition, page, policy)
// on a thread of its own with an 8 MiB stack, as the shell's context is built.
bool build_application_context() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  bool ok = false;
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* out) -> void* {
        *static_cast<bool*>(out) = find_asset("/index.html").has_value() && !content_security_policy().empty() &&
                                   !main_window_definition().label.empty();
        return nullptr;
      },
      &ok);
  pthread_attr_destroy(&attr);
  if (started != 0) return false;
  pthread_join(thread, nullptr);
  return ok;
}

// The system's requests to end the program (SIGTERM, SIGINT, SIGHUP) run the
// same exit steps as the tray's quit, on the main thread. They are taken from
// the first moment of the start, so that none ends the process before it can
// quit cleanly, and they are heard on a thread of their own, so that one that
// comes while the main thread is blocked still ends the program: once the
// event loop runs, a request begins the exit steps at once (their time limit
// runs, the work that waits for the page's first paint is called off) and
// hands the rest to the loop; should the loop never take them, the limit
// ends the process. One that comes during the start waits until the start
// reaches the loop, except while a second start waits for the running
// instance: that wait ends at once, and so does the start.
//
// The time limit itself is kept here: a request may start it from the
// requests' thread, the exit steps from the main thread. It runs until this
// object goes, the last of the start's.
class QuitRequests {
  // Clears one of the pointers below when it goes.
  template <class T>
  struct ClearedAtEnd {
    QuitRequests* self;
    T** pointer;
    ~ClearedAtEnd() {
      std::lock_guard lock(self->mutex_);
      *pointer = nullptr;
    }
  };

 public:
  explicit QuitRequests(platform::Desktop& desktop) : desktop_(desktop) {
    desktop_.handle_quit_requests([this](std::string_view signal) { on_request(signal); });
  }
  // No request is answered from here on; then the time limit is disarmed.
  ~QuitRequests() { desktop_.handle_quit_requests({}); }
  QuitRequests(const QuitRequests&) = delete;
  QuitRequests& operator=(const QuitRequests&) = delete;

  // Starts the time limit on the exit steps, once: past kExitStepsLimit the
  // process ends with `exit_code`.
  void start_exit_time_limit(int exit_code) {
    std::lock_guard lock(limit_mutex_);
    if (exit_watchdog_) return;
    exit_watchdog_.emplace(kExitStepsLimit, [exit_code] { end_process_now(exit_code, kExitStepsLimit); });
  }

  // The event loop is about to run: while the result lives, requests reach
  // the exit steps of `handles`, a request made during the start first.
  [[nodiscard]] auto answer_with(AppHandles& handles) {
    {
      std::lock_guard lock(mutex_);
      handles_ = &handles;
      if (pending_) hand_over(*std::exchange(pending_, std::nullopt));
    }
    return ClearedAtEnd<AppHandles>{this, &handles_};
  }

  // A second start waits for the running instance: while the result lives,
  // a request (or one made before) stops the wait of `guard`.
  [[nodiscard]] auto stop_waiting_of(platform::InstanceGuard& guard) {
    {
      std::lock_guard lock(mutex_);
      waiting_ = &guard;
      if (pending_) guard.stop_waiting();
    }
    return ClearedAtEnd<platform::InstanceGuard>{this, &waiting_};
  }

  // The signal of a request made during the start, if one was.
  std::optional<std::string> made_during_start() {
    std::lock_guard lock(mutex_);
    return pending_;
  }

 private:
  // On the requests' thread.
  void on_request(std::string_view signal) {
    std::lock_guard lock(mutex_);
    if (handles_ == nullptr) {
      if (!pending_) pending_ = std::string(signal);
      if (waiting_ != nullptr) waiting_->stop_waiting();
      return;
    }
    hand_over(std::string(signal));
  }

  // With mutex_ held and handles_ set. The work is refused once the loop
  // has ended, so it never outlives the handles.
  void hand_over(std::string signal) {
    AppHandles* handles = handles_;
    // At once, whatever the main thread is doing: the time limit runs, and
    // nothing that waits for the page's first paint starts any more.
    if (handles->exit_steps_begin) handles->exit_steps_begin();
    (void)desktop_.post_to_main_loop(
        [handles, signal = std::move(signal)] { handle_quit_request(*handles, signal); });
  }

  platform::Desktop& desktop_;
  std::mutex mutex_;
  AppHandles* handles_ = nullptr;                // while the loop may answer
  platform::InstanceGuard* waiting_ = nullptr;  // while a second start waits
  std::optional<std::string> pending_;          // a request made during the start
  std::mutex limit_mutex_;
  std::optional<ExitWatchdog> exit_watchdog_;
};

}  // namespace

int run(platform::Desktop& desktop, const RunOptions& options) {
  // Before anything is created: what the program, WebKit and its helper
  // processes create in the data folder is the user's alone.
  core::make_new_files_private();
  // Before any thread starts: freed memory goes back to the system.
  set_malloc_thresholds();
  // Before anything can block: a request to end the program from now on quits it cleanly.
  QuitRequests quit_requests(desktop);
  services::logging::init_logger();
  if (options.on_start) options.on_start();

  // Single instance first: a second start only brings the running window forward.
  const auto app_dir = platform::app_data_dir(platform::kAppFolderName);
  auto instance = desktop.acquire_single_instance(app_dir);
  if (instance->role() == platform::InstanceGuard::Role::Secondary) {
    const auto reached = [&] {
      const auto waiting = quit_requests.stop_waiting_of(*instance);
      return instance->notify_primary();
    }();
    // Asked to end while it waited: it ends, whatever came of the wait.
    if (const auto signal = quit_requests.made_during_start()) {
      core::log::info(kTargetLib, "Vantorel'in ikinci başlatılışı {} sinyaliyle durduruldu.", *signal);
      return 0;
    }
    if (!reached) {
      // Vantorel runs, but its window could not be brought forward: said, never a silent end.
      core::log::error(kTargetLib, "Vantorel zaten çalışıyor, ama çalışan Vantorel'e ulaşılamadı: {}",
                       reached.error().message());
      desktop.show_message_alone(
          "Vantorel zaten çalışıyor",
          fmt::format("Çalışan Vantorel'e ulaşılamadı, penceresi öne getirilemedi ({}).\n\nVantorel'i sistem "
                      "tepsisindeki simgesinden açın ya da kapatıp yeniden başlatın.",
                      reached.error().message()));
      // The message closes at a request to end, which ends the start as asked.
      return quit_requests.made_during_start() ? 0 : kSecondStartUnansweredExitCode;
    }
    if (instance->role() != platform::InstanceGuard::Role::Primary) return 0;
    // The running one was on its way out and did not take the message: this start takes its place.
    core::log::info(kTargetLib, "Çalışan Vantorel kapanırken başlatıldı; yerine bu başlatma açılıyor.");
  }

  // The program as it was started: an update puts its new version at this path.
  const auto executable = services::shortcut::current_executable();
  if (executable && services::updater::remove_previous_install(executable->parent_path())) {
    core::log::info(kTargetLib, "Önceki sürümün klasörü kaldırıldı.");
  }

  if (auto display = desktop.open_display(); !display) {
    // Said where the one who started it looks too, with a failing exit code.
    const std::string why = fmt::format("Vantorel başlatılamadı: {}", display.error().message());
    core::log::error(kTargetLib, "{}", why);
    fmt::print(stderr, "{}\n", why);
    return kNoDisplayExitCode;
  }
  app::after_toolkit_started();
  if (!build_application_context()) return kContextFailedExitCode;

  desktop.init_main_thread();
  // Where the services are reached: the live ones unless the development
  // variables point elsewhere. Read once, here.
  const ServiceEndpoints endpoints = read_service_endpoints_from_process();
  for (const auto& note : endpoints.notes) core::log::warn(kTargetLib, "{}", note);
  if (endpoints.redirected) {
    core::log::warn(kTargetLib, "Geliştirme uç noktaları etkin: Kick {}, sohbet {}:{}, güncelleme {}",
                    endpoints.kick.web_root, endpoints.pusher.host, endpoints.pusher.port, endpoints.update_endpoint);
  }
  core::AsyncRuntime runtime;
  platform::Shell& shell = desktop.shell();
  // The time limit on the exit steps runs from the first of them (a quit or a
  // closing main window stops the players while the event loop still runs)
  // until the end of this function.
  const auto start_exit_time_limit = [&quit_requests](int exit_code) {
    quit_requests.start_exit_time_limit(exit_code);
  };
  // What waits for the page's first painted channel list (made once the
  // records it starts exist), and whether the program is on its way out:
  // from then on the gate opens no more and starts nothing.
  std::unique_ptr<FirstPaintGate> first_paint;
  std::atomic<bool> leaving{false};
  // Set once the program is on its way out: a channel-cache read under way
  // ends early (the exit does not wait for a slow disk).
  auto cache_read_stop = std::make_shared<std::atomic<bool>>(false);
  const auto disarm_first_paint = [&first_paint, &leaving] {
    leaving = true;
    if (first_paint) first_paint->disarm();
  };
  AppHandles handles;
  handles.shell = &shell;
  // Also called on the quit requests' thread: each part may be.
  handles.exit_steps_begin = [&start_exit_time_limit, &disarm_first_paint, cache_read_stop] {
    cache_read_stop->store(true);
    // Every way the user or the system ends the program exits with 0. First:
    // disarming waits for a gate's work under way on the main thread.
    start_exit_time_limit(0);
    // No polling cycle, shortcut repair or tray starts while the exit steps
    // stop the workers.
    disarm_first_paint();
  };
  std::mutex handles_mutex;  // commands read the records from worker threads

  ProgramOperations program_operations;
  program_operations.runtime = &runtime;
  if (executable) {
    program_operations.updater = std::make_shared<services::updater::Updater>(updater_settings(*executable, endpoints));
  }
  program_operations.restart = [&handles] { request_restart(handles); };

  Dispatcher dispatcher(runtime, [&] {
    std::lock_guard lock(handles_mutex);
    return CommandContext{handles.state, handles.mpv, &shell, desktop.web_views()};
  });

  platform::MainWindowSetup window_setup;
  window_setup.definition = main_window_definition();
  window_setup.website_data = prepare_website_data_folders(app_dir);
  window_setup.find_asset = [](std::string_view path) { return find_asset(path); };
  window_setup.content_security_policy = [] { return content_security_policy(); };
  window_setup.window_may_call = [](std::string_view label, std::string_view module, std::string_view operation) {
    return window_may_call(label, module, operation);
  };
  window_setup.invoke = [&dispatcher](std::string_view name, std::string_view args, Reply reply) {
    return dispatcher.invoke(name, args, std::move(reply));
  };
  window_setup.window_event = [&handles](platform::AppWindow& window, const WindowEvent& event) {
    return on_window_event(handles, window, event);
  };
  window_setup.program_operation = [&program_operations](std::string_view module, std::string_view operation,
                                                         std::string_view args, platform::Report report, Reply reply) {
    return handle_program_operation(program_operations, module, operation, args, std::move(report), std::move(reply));
  };
  // A page whose process ended loads again with nothing playing, unless it keeps ending.
  PageProcessEnds page_process_ends(core::system_clock());
  window_setup.page_process_ended = [&handles, &page_process_ends, &runtime](platform::PageProcessEnd why) {
    return on_page_process_ended(handles, page_process_ends, why, runtime.executor());
  };
  window_setup.page_lost_answered = [&handles] { quit_after_page_lost(handles); };
  window_setup.page_ready = [&options, &shell] {
    if (options.on_page_ready) options.on_page_ready(shell);
  };
  window_setup.page_painted = [&first_paint] {
    if (first_paint) first_paint->page_painted();
  };

  if (auto created = desktop.create_main_window(std::move(window_setup)); !created) {
    core::log::error(kTargetLib, "Vantorel başlatılamadı: {}", created.error().display_text());
    return 0;
  }
  if (options.on_window_created) options.on_window_created(shell);

  // Setup: every record the commands and timers expect to find in place.
  std::shared_ptr<services::polling::CacheSeeding> cache_seeding;
  auto state = build_app_state(&shell, core::system_clock(), endpoints, &cache_seeding);
  if (!state) {
    core::log::error(kTargetLib, "{}", state.error().display_text());
    desktop.stop_main_thread_work();
    return kSetupFailedExitCode;
  }
  // The channel cache is read on the blocking workers, with the window
  // answering meanwhile; whatever asks for the channel list waits for it.
  boost::asio::post(runtime.blocking_executor(),
                    [cache_seeding, cache_read_stop, hold = options.before_cache_read] {
                      if (hold) hold(*cache_read_stop);
                      cache_seeding->read(cache_read_stop.get());
                    });
  cache_seeding.reset();
  auto mpv = build_player_manager(desktop.main_thread_id(), &shell, endpoints);
  {
    std::lock_guard lock(handles_mutex);
    handles.state = *state;
    handles.mpv = mpv;
  }
  // The player's surfaces follow the main window from now on.
  if (platform::VideoSurfaces* surfaces = desktop.video_surfaces(); surfaces == nullptr) {
    core::log::warn(services::logging::kTargetMpvPlayer, "Ana pencere HWND alınamadı (attach_main_window): {}",
                    "ana pencere yok");
  } else if (auto attached = services::mpv_player::attach_main_window(*mpv, surfaces); !attached) {
    core::log::warn(services::logging::kTargetMpvPlayer, "Ana pencere alt sınıfı bağlanamadı: {}",
                    attached.error().display_text());
  }
  // The alerts show on the desktop too (before the polling task takes its copy of the record).
  (*state)->polling->notifier = desktop.create_notifier(notification_setup());

  if (platform::AppWindow* main_window = shell.window(kMainWindowLabel)) {
    const auto config = *(*state)->config->read_blocking();
    restore_window_geometry(*main_window, config);
  }

  // The first polling cycle (its curl children), the shortcut repair (a shell
  // and xdg-user-dir) and the tray wait until the page has painted its
  // channel list, so that none of them competes with WebKit while it paints
  // it; without that report they start after options.first_paint_wait all
  // the same.
  std::unique_ptr<platform::TrayIcon> tray;
  const auto build_tray = [&desktop, &handles, &tray, &leaving] {
    if (leaving) return;
    const auto icon = find_asset("/favicon.png");
    platform::TraySetup tray_setup;
    tray_setup.items = tray_menu_items(handles.state.get());
    if (icon) tray_setup.icon_png = icon->body;
    tray_setup.middle_click_item = std::string(kTrayItemShow);
    tray_setup.menu_event = [&handles](CheckItem& mute_item, std::string_view id) {
      handle_tray_menu_event(mute_item, handles, id);
    };
    tray = desktop.create_tray(std::move(tray_setup));
  };
  first_paint = std::make_unique<FirstPaintGate>(runtime.executor(), options.first_paint_wait, [&, app_state = *state] {
    // The flag keeps the polling task to one start.
    if (claim_polling_start(*app_state)) {
      services::polling::spawn_polling_task(*app_state->polling, runtime.executor());
    }
    // Desktop shortcuts follow the program when it has moved (not for
    // development builds), on the runtime: the loop never waits for the script.
    if (!is_development_build(services::shortcut::current_executable())) {
      boost::asio::co_spawn(runtime.executor(), services::shortcut::repair_shortcuts(),
                            [](std::exception_ptr error, core::Result<unsigned> repaired) {
                              if (error) {
                                core::log::warn(kTargetLib, "Kısayol onarımı atlandı: {}", core::exception_text(error));
                              } else if (!repaired) {
                                core::log::warn(kTargetLib, "Kısayol onarımı atlandı: {}",
                                                repaired.error().display_text());
                              }
                            });
    }
    desktop.post_to_main_loop(build_tray);
  });
  instance->listen([&handles] { show_main_window(handles); });
  core::log::info(kTargetLib, "Vantorel backend ve tüm servisler başarıyla başlatıldı.");

  const auto answering = quit_requests.answer_with(handles);
  desktop.run_event_loop();
  cache_read_stop->store(true);
  disarm_first_paint();

  // With the loop gone nothing would run work handed over from other threads:
  // refuse it from here on so that no worker waits on it while the exit steps
  // wait on that worker. The exit steps themselves run here, on the main thread.
  desktop.stop_main_thread_work();
  start_exit_time_limit(desktop.exit_code());
  on_run_event(handles, RunEvent::ExitRequested);
  on_run_event(handles, RunEvent::Exit);
  stop_workers(runtime, program_operations.updater.get());
  services::sound::shutdown_alert_sounds();
  tray.reset();
  if (handles.restart_requested && executable) {
    // The new start must be able to become the primary instance.
    instance.reset();
    core::restore_start_file_mask();
    auto restarted = desktop.restart_process(*executable);
    core::log::error(kTargetLib, "Yeniden başlatılamadı: {}", restarted.error().display_text());
  }
  return desktop.exit_code();
}

}  // namespace vantorel::app
