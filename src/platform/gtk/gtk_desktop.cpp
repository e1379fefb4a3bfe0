#include "platform/gtk/gtk_desktop.hpp"

#include <gtk/gtk.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "core/child_start.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/notifier.hpp"
#include "platform/gtk/rendering_settings.hpp"
#include "platform/gtk/single_instance.hpp"
#include "platform/gtk/software_surface.hpp"
#include "platform/gtk/tray.hpp"

namespace vantorel::platform::gtk {

namespace {

// The write end of the pipe the quit signals are reported on; -1 while none is.
std::atomic<int> g_quit_signal_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read inside a signal handler");

constexpr std::pair<int, const char*> kQuitSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// Runs on whatever thread the signal interrupts: only passes its number on.
void report_quit_signal(int number) {
  const int saved = errno;
  const int fd = g_quit_signal_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(number);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

// The quit signals' handlers and the thread that answers them. The handlers
// only write the signal's number into a pipe; the thread reads it and calls
// the desktop's current handler, so that a request is heard whatever the main
// thread is doing. Nothing is blocked in any thread's signal mask, so the
// programs the process starts get the signals as usual. A signal the program
// was started with ignored stays ignored (a start by "nohup" outlives its
// terminal, one in the background of a script its Ctrl-C), for the programs
// it starts too.
struct GtkDesktop::QuitSignals {
  int read_fd = -1;
  int write_fd = -1;
  struct sigaction previous[std::size(kQuitSignals)] = {};
  bool handled[std::size(kQuitSignals)] = {};
  std::thread thread;

  // The byte that tells the thread to end (no signal has the number 0).
  static constexpr unsigned char kStop = 0;

  static std::unique_ptr<QuitSignals> start(GtkDesktop& desktop) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    auto self = std::make_unique<QuitSignals>();
    self->read_fd = fds[0];
    self->write_fd = fds[1];
    // A burst of signals never blocks a handler: what does not fit is one request too many.
    (void)::fcntl(self->write_fd, F_SETFL, O_NONBLOCK);
    self->thread = std::thread([fd = self->read_fd, &desktop] {
      pthread_setname_np(pthread_self(), "quit-signals");
      for (;;) {
        unsigned char byte = kStop;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == kStop) return;
        for (const auto& [number, name] : kQuitSignals) {
          if (number == byte) desktop.answer_quit_request(name);
        }
      }
    });
    g_quit_signal_pipe.store(self->write_fd);
    struct sigaction action {};
    action.sa_handler = &report_quit_signal;
    sigemptyset(&action.sa_mask);
    // System calls the signal interrupts in other threads go on.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) {
      struct sigaction& previous = self->previous[i];
      if (::sigaction(kQuitSignals[i].first, nullptr, &previous) != 0 ||
          ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN)) {
        continue;
      }
      self->handled[i] = ::sigaction(kQuitSignals[i].first, &action, nullptr) == 0;
    }
    return self;
  }

  ~QuitSignals() {
    if (write_fd < 0) return;  // never started
    // The signals get their earlier action back first, then the thread ends.
    for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) {
      if (handled[i]) (void)::sigaction(kQuitSignals[i].first, &previous[i], nullptr);
    }
    g_quit_signal_pipe.store(-1);
    const unsigned char stop = kStop;
    while (::write(write_fd, &stop, 1) < 0 && errno == EINTR) {
    }
    if (thread.joinable()) thread.join();
    ::close(read_fd);
    ::close(write_fd);
  }
};

GtkDesktop::GtkDesktop()
    : shell_(std::make_unique<GtkShell>()),
      web_views_(std::make_unique<GtkWebViews>([this] { return shell_->web_context(); },
                                               [this] { return shell_->main_web_view(); })) {}

GtkDesktop::~GtkDesktop() = default;

void GtkDesktop::handle_quit_requests(std::function<void(std::string_view signal)> on_request) {
  {
    // Waits for a request being answered: the old handler is not called once this returns.
    std::lock_guard lock(quit_request_mutex_);
    on_quit_request_ = std::move(on_request);
  }
  if (!quit_signals_) quit_signals_ = QuitSignals::start(*this);
}

void GtkDesktop::answer_quit_request(std::string_view signal) {
  std::lock_guard lock(quit_request_mutex_);
  if (on_quit_request_) on_quit_request_(signal);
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
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return core::fail(core::AppError::general(
        display == nullptr || *display == '\0' ? std::string("X11 ekranı açılamadı: DISPLAY ayarlı değil")
                                                : fmt::format("X11 ekranı açılamadı (DISPLAY={})", display)));
  }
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
  // A request to end the program closes the message as its button does, and
  // is heard as before. (The request comes on the signals' thread; the dialog
  // is answered on its loop.)
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(quit_request_mutex_);
    handler = on_quit_request_;
    on_quit_request_ = [dialog, previous = handler](std::string_view signal) {
      if (previous) previous(signal);
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          +[](gpointer data) -> gboolean {
            gtk_dialog_response(GTK_DIALOG(data), GTK_RESPONSE_CLOSE);
            return G_SOURCE_REMOVE;
          },
          g_object_ref(dialog), g_object_unref);
    };
  }
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  {
    std::lock_guard lock(quit_request_mutex_);
    on_quit_request_ = std::move(handler);
  }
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
