// What the program's video surfaces draw and cost under a virtual X server,
// on the drawing path the program picks by itself and on the GL path forced
// with VANTOREL_VIDEO=gl, against mpv's own player drawing the same clip
// through X11 (mpv --vo=x11) in a window of the same size.
//
// Cases, each in a process of its own (this program started again with
// --case, VANTOREL_VIDEO unset for the automatic path and "gl" for the forced
// one), in a window built as the program builds its own (an RGBA window, a
// GtkOverlay with a backdrop, the surfaces and a transparent web view over
// them), the player slots muted and playing a looping clip:
//   one   a 720p30 clip in one 1280x720 surface;
//   four  the same clip in four 640x360 surfaces side by side, while a 50 ms
//         main-loop timer (re-armed on each firing) records how late it fires;
//   hd60  a 1080p60 clip in one 1280x720 surface;
//   mpv   (started by the driver, not by this program) mpv --vo=x11 playing
//         the 1080p60 clip in a 1280x720 window, read through its IPC socket.
// Per case, over the measured seconds after a warm-up: frames drawn per
// surface per second (the surfaces' frame counters; for mpv, the frames it
// decoded less those it dropped), seconds of media played per wall second
// (libmpv's time-pos, sampled off the UI thread, loops counted), and the CPU
// time (utime + stime from /proc/<pid>/stat) of the playing process, of the
// X server and of WebKit's web process.
//
// Rounds: every round runs each case once, the program's hd60 case straight
// before and after the mpv arm it is compared with; the summary takes the
// medians over the rounds. Rounds stop early when the next would overrun the
// time budget, and every wait is bounded, so the run always ends.
//
// Printed: a line per case and round, the medians, the load average at the
// start and the end, the wall time, and as the last two lines
//   surfaces (VANTOREL_VIDEO=gl): path gl one F1/R four F4/R hd60 H ui-late-p99 L ms cpu-vs-player X
//   surfaces: path P one F1/R four F4/R hd60 H ui-late-p99 L ms cpu-vs-player X
// P the path the program chose, F1 and F4 the frames per second per surface
// of the clip's rate R, H media seconds per second, L the 99th percentile of
// the timer's lateness in the four case, X the playing process's CPU per
// drawn frame in the hd60 case over mpv's per shown frame. Asserts nothing.
//
// Usage (make bench-surfaces runs it):
//   xvfb-run -a -s "-screen 0 1920x1080x24" video_surfaces_fps CLIP_720P30 CLIP_1080P60 [SECONDS [ROUNDS [BUDGET]]]
// (defaults: 5 s measured per case, 3 rounds, 220 s for all rounds, cut at 260 s).

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.hpp"
#include "core/log.hpp"
#include "display_bench_support.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/video_surfaces.hpp"
#include "services/mpv_player/player_manager.hpp"
#include "services/mpv_player/surface_renderer.hpp"
#include "support/mpv_test_options.hpp"

namespace mpv = vantorel::services::mpv_player;
namespace bench = vantorel::bench;
namespace logging = vantorel::core::log;
using vantorel::platform::gtk::GtkVideoSurfaces;

namespace {

using Clock = std::chrono::steady_clock;
using Figures = std::map<std::string, double>;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr double kWarmUpSeconds = 2.0;
constexpr int kTimerMs = 50;
// How long a case may take beyond its measured seconds before it is ended.
constexpr double kCaseSlackSeconds = 45.0;
// How far past its budget the driver may run (a round is started only when
// it should end within the budget; a slow one is cut at this limit).
constexpr double kOverrunSeconds = 40.0;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the program's side (one case in this process) -------------------------------

// Keeps the program's log lines (the drawing path chosen is logged) and
// passes warnings and errors on to stderr.
class KeptLog final : public logging::Sink {
 public:
  bool enabled(logging::Level, std::string_view) const override { return true; }
  void log(logging::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(std::string(target) + ": " + std::string(message));
    if (level <= logging::Level::Warn) std::fprintf(stderr, "log %.*s\n", static_cast<int>(message.size()), message.data());
  }
  void flush() override {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The drawing path the surfaces took: what they say where they can tell
// (video_path()), else the program's log line "Video yolu: <path> ...", else
// "gl" when a GL driver is mapped into this process (builds with the one
// read-back path through GL never choose), else "software".
template <class Surfaces>
std::string drawing_path(Surfaces& surfaces, const std::vector<std::string>& lines) {
  if constexpr (requires { surfaces.video_path(); }) {
    using Path = decltype(surfaces.video_path());
    return surfaces.video_path() == Path::Software ? "software" : "gl";
  }
  for (const auto& line : lines) {
    const std::string text = lower(line);
    for (const char* marker : {"video yolu: ", "video path: "}) {
      const auto at = text.find(marker);
      if (at == std::string::npos) continue;
      const std::string rest = text.substr(at + std::strlen(marker));
      if (rest.rfind("software", 0) == 0) return "software";
      if (rest.rfind("gl", 0) == 0) return "gl";
    }
  }
  std::ifstream maps("/proc/self/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  const bool gl_driver = mapped.find("_dri.so") != std::string::npos || mapped.find("libgallium") != std::string::npos;
  return gl_driver ? "gl" : "software";
}

// Runs the main loop for `seconds`. The quitting source outranks every other,
// so a loop that never empties still ends on time.
void run_for(double seconds) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add_full(G_PRIORITY_HIGH, static_cast<guint>(std::max(1.0, seconds * 1000)),
                     +[](gpointer data) -> gboolean {
                       g_main_loop_quit(static_cast<GMainLoop*>(data));
                       return G_SOURCE_REMOVE;
                     },
                     loop, nullptr);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// Runs the main loop until `done` holds (checked every 20 ms); false after `limit_seconds`.
bool run_until(const std::function<bool()>& done, double limit_seconds) {
  const auto start = Clock::now();
  while (!done()) {
    if (seconds_since(start) >= limit_seconds) return false;
    run_for(0.02);
  }
  return true;
}

// A 50 ms main-loop timer at the default priority, armed again each time it
// fires; records by how many milliseconds each firing came after its time.
class LateTimer {
 public:
  void start() {
    armed_ = g_get_monotonic_time();
    source_ = g_timeout_add(kTimerMs, &LateTimer::fire, this);
  }
  void stop() {
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
  }
  ~LateTimer() { stop(); }
  const std::vector<double>& late_ms() const { return late_ms_; }

 private:
  static gboolean fire(gpointer self) {
    auto* timer = static_cast<LateTimer*>(self);
    const gint64 now = g_get_monotonic_time();
    timer->late_ms_.push_back(std::max(0.0, static_cast<double>(now - timer->armed_) / 1000.0 - kTimerMs));
    timer->armed_ = now;
    timer->source_ = g_timeout_add(kTimerMs, &LateTimer::fire, self);
    return G_SOURCE_REMOVE;
  }
  gint64 armed_ = 0;
  guint source_ = 0;
  std::vector<double> late_ms_;
};

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// Media seconds played, from positions sampled in order; a position that went
// back by more than half a second is the clip starting over.
class MediaClock {
 public:
  void sample(double position, double duration) {
    if (last_ && position >= *last_) {
      played_ += position - *last_;
    } else if (last_ && *last_ - position > 0.5 && duration > 0) {
      played_ += std::max(0.0, duration - *last_) + position;
    }
    last_ = position;
  }
  double played() const { return played_; }

 private:
  std::optional<double> last_;
  double played_ = 0;
};

// Samples each player's time-pos every 50 ms on a thread of its own (libmpv's
// client calls may come from any thread), so a busy main loop does not skew it.
class PositionSampler {
 public:
  PositionSampler(std::shared_ptr<const mpv::MpvLib> lib, std::vector<mpv_handle*> cores)
      : lib_(std::move(lib)), cores_(std::move(cores)), clocks_(cores_.size()) {
    thread_ = std::thread([this] { loop(); });
  }
  ~PositionSampler() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // Media seconds played since the start, per player.
  std::vector<double> played() {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (const auto& clock : clocks_) out.push_back(clock.played());
    return out;
  }

 private:
  void loop() {
    while (running_) {
      for (std::size_t i = 0; i < cores_.size(); ++i) {
        double position = 0;
        double duration = 0;
        if (lib_->get_property(cores_[i], "time-pos", MPV_FORMAT_DOUBLE, &position) < 0) continue;
        (void)lib_->get_property(cores_[i], "duration", MPV_FORMAT_DOUBLE, &duration);
        std::lock_guard lock(mutex_);
        clocks_[i].sample(position, duration);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::shared_ptr<const mpv::MpvLib> lib_;
  std::vector<mpv_handle*> cores_;
  std::mutex mutex_;
  std::vector<MediaClock> clocks_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// One case in this process: prints one "figures" line.
int measure(const std::string& kind, const std::string& clip, double seconds) {
  const auto process_start = Clock::now();
  alarm(static_cast<unsigned>(seconds + kCaseSlackSeconds));  // a hung case ends instead of stalling the bench
  static KeptLog kept;
  logging::install(&kept, logging::Level::Debug);
  vantorel::test::set_mpv_startup_options({{"loop-file", "inf"}});
  vantorel::test::set_mpv_catch_up_disabled(true);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, visual);
  }
  gtk_widget_set_app_paintable(window, TRUE);
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* backdrop = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(overlay), backdrop);
  WebKitWebView* page = WEBKIT_WEB_VIEW(webkit_web_view_new());
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(page, &clear);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(page));
  gtk_container_add(GTK_CONTAINER(window), overlay);
  GtkVideoSurfaces surfaces(GTK_WINDOW(window), GTK_OVERLAY(overlay), backdrop, GTK_WIDGET(page));
  bool loaded = false;
  g_signal_connect(page, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(page, "<html><body style='margin:0;background:transparent'></body></html>", nullptr);
  gtk_widget_show_all(window);
  mpv::MpvPlayerManager manager(std::this_thread::get_id());
  manager.set_libmpv_search(mpv::LibmpvSearch::for_process(std::nullopt, false));
  if (!mpv::attach_main_window(manager, &surfaces)) {
    std::fprintf(stderr, "surfaces could not be attached\n");
    return 1;
  }
  const int count = kind == "four" ? 4 : 1;
  std::vector<std::string> ids;
  for (int index = 0; index < count; ++index) {
    const std::string id = count == 1 ? "main" : "squad-" + std::to_string(index);
    const mpv::SlotRect rect = count == 1 ? mpv::SlotRect{0, 0, kWidth, kHeight}
                                          : mpv::SlotRect{(index % 2) * kWidth / 2, (index / 2) * kHeight / 2,
                                                          kWidth / 2, kHeight / 2};
    if (!manager.set_slot_bounds(id, rect, false) || !manager.set_slot_visible(true, id, std::nullopt) ||
        !manager.set_slot_mute(id, true)) {
      std::fprintf(stderr, "slot %s could not be placed\n", id.c_str());
      return 1;
    }
    auto channel = manager.ensure_slot(id);
    if (!channel) {
      std::fprintf(stderr, "slot %s did not start: %s\n", id.c_str(), channel.error().display_text().c_str());
      return 1;
    }
    (void)(*channel)->try_push(mpv::slot_command::LoadVodDvr{clip, 0.0, 0.0});
    ids.push_back(id);
  }
  auto frames_of = [&](const std::string& id) { return surfaces.frames_drawn(manager.slots.at(id).host); };
  // Warm-up: the page is there and every surface has drawn, then a little more.
  if (!run_until([&] { return loaded; }, 20.0)) {
    std::fprintf(stderr, "the page did not load\n");
    return 1;
  }
  if (!run_until([&] { return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return frames_of(id) > 0; }); },
                 20.0)) {
    std::fprintf(stderr, "a surface drew nothing within 20 s\n");
  }
  const double first_frames = seconds_since(process_start);
  run_for(kWarmUpSeconds);

  // Each slot's libmpv instance, through the renderer of its surface.
  auto lib = manager.libmpv();
  std::vector<mpv_handle*> cores;
  for (const auto& id : ids) {
    auto renderer = std::dynamic_pointer_cast<mpv::MpvSurfaceRenderer>(surfaces.renderer(manager.slots.at(id).host));
    if (renderer) cores.push_back(renderer->core());
  }
  if (!lib || cores.size() != ids.size()) cores.clear();
  double rate = 0;
  if (!cores.empty()) (void)(*lib)->get_property(cores.front(), "container-fps", MPV_FORMAT_DOUBLE, &rate);

  const auto server = bench::x_server_pid();
  const auto web = bench::descendants_running(getpid(), "WebKitWebProcess");
  std::vector<std::uint64_t> frames_before;
  for (const auto& id : ids) frames_before.push_back(frames_of(id));
  std::optional<PositionSampler> sampler;
  if (!cores.empty()) sampler.emplace(*lib, cores);
  LateTimer timer;
  timer.start();
  const double own_before = bench::own_cpu_seconds();
  const double server_before = server ? bench::process_cpu_seconds(*server) : 0;
  const double web_before = web.size() == 1 ? bench::process_cpu_seconds(web.front()) : 0;
  const auto started = Clock::now();
  const double ready = seconds_since(process_start);
  run_for(seconds);
  const double elapsed = seconds_since(started);
  const double own = bench::own_cpu_seconds() - own_before;
  const double served = server ? bench::process_cpu_seconds(*server) - server_before : -1;
  const double webbed = web.size() == 1 ? bench::process_cpu_seconds(web.front()) - web_before : -1;
  timer.stop();
  std::vector<double> frames;
  for (std::size_t i = 0; i < ids.size(); ++i) frames.push_back(static_cast<double>(frames_of(ids[i]) - frames_before[i]));
  std::vector<double> played;
  if (sampler) {
    played = sampler->played();
    sampler->stop();
  }
  double frames_all = 0;
  for (double f : frames) frames_all += f;
  double media = -1;  // media seconds per slot, the mean
  if (!played.empty()) {
    media = 0;
    for (double p : played) media += p;
    media /= static_cast<double>(played.size());
  }

  std::printf("figures path=%s surfaces=%d seconds=%.3f frames=%.0f frames_min=%.0f media=%.3f rate=%.3f own_cpu=%.3f "
              "x_cpu=%.3f web_cpu=%.3f late_p50=%.1f late_p99=%.1f late_max=%.1f late_n=%zu first_frames=%.2f ready=%.2f\n",
              drawing_path(surfaces, kept.lines()).c_str(), count, elapsed, frames_all,
              *std::min_element(frames.begin(), frames.end()), media, rate, own, served, webbed,
              percentile(timer.late_ms(), 0.5), percentile(timer.late_ms(), 0.99), percentile(timer.late_ms(), 1.0),
              timer.late_ms().size(), first_frames, ready);
  std::fflush(stdout);
  // Nothing after the figures is measured: the process ends at once (its
  // players' threads with it) and the driver ends the web process.
  std::fflush(stderr);
  _exit(0);
}

// ---- the driver ----------------------------------------------------------------------

// key=value pairs of a line; words without a number are kept as text.
void read_pairs(const std::string& line, Figures& numbers, std::map<std::string, std::string>& texts) {
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string value = word.substr(eq + 1);
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (end != value.c_str() && *end == '\0') {
      numbers[word.substr(0, eq)] = number;
    } else {
      texts[word.substr(0, eq)] = value;
    }
  }
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A child started in a process group of its own, its output in files.
struct Child {
  pid_t pid = -1;
  std::filesystem::path out;
  std::filesystem::path err;
};

Child start_child(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                  const std::filesystem::path& folder, const std::string& tag) {
  Child child;
  child.out = folder / (tag + ".out");
  child.err = folder / (tag + ".err");
  const int out = open(child.out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const int err = open(child.err.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) {
    std::fprintf(stderr, "cannot make the output files of %s\n", tag.c_str());
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    return child;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  close(out);
  close(err);
  child.pid = pid;
  return child;
}

// Waits for the child at most `limit_seconds`, ends it if it is still there,
// then ends whatever it left in its process group (WebKit's processes).
// True when it exited with status 0 on its own.
bool finish_child(const Child& child, double limit_seconds) {
  if (child.pid <= 0) return false;
  const auto start = Clock::now();
  int status = 0;
  bool exited = false;
  while (seconds_since(start) < limit_seconds) {
    const pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!exited) {
    kill(-child.pid, SIGKILL);
    waitpid(child.pid, &status, 0);
  } else {
    // Its helpers (the web process) go with it; give them a moment, then end them.
    for (int i = 0; i < 25 && kill(-child.pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(-child.pid, SIGKILL);
  }
  return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Result {
  Figures numbers;
  std::map<std::string, std::string> texts;
};

// One case of the program in a fresh process of this program.
std::optional<Result> run_program_case(const std::string& self, const std::filesystem::path& folder,
                                       const std::string& tag, const std::string& kind, const std::string& clip,
                                       double seconds, const std::optional<std::string>& video, double limit) {
  const Child child = start_child({self, "--case", kind, clip, std::to_string(seconds)}, {{"VANTOREL_VIDEO", video}},
                                  folder, tag);
  const bool clean = finish_child(child, std::min(seconds + kCaseSlackSeconds + 10, limit));
  const std::string output = read_whole(child.out);
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("figures ", 0) != 0) continue;
    Result result;
    read_pairs(line, result.numbers, result.texts);
    if (!clean) std::printf("  (%s did not end cleanly; its figures were printed before)\n", tag.c_str());
    return result;
  }
  std::string errors = read_whole(child.err);
  if (errors.size() > 1500) errors = "..." + errors.substr(errors.size() - 1500);
  std::printf("  %s printed no figures; its errors:\n%s\n", tag.c_str(), errors.c_str());
  return std::nullopt;
}

// A line-per-message JSON client of mpv's IPC socket.
class MpvIpc {
 public:
  bool connect_to(const std::filesystem::path& socket_path, double limit_seconds) {
    const auto start = Clock::now();
    while (seconds_since(start) < limit_seconds) {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return true;
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~MpvIpc() {
    if (fd_ >= 0) close(fd_);
  }
  // A property's value, or null when mpv did not give it within a second.
  nlohmann::json get(const std::string& property) {
    const int id = ++request_;
    const std::string request =
        nlohmann::json{{"command", {"get_property", property}}, {"request_id", id}}.dump() + "\n";
    if (!send_all(request)) return nullptr;
    const auto start = Clock::now();
    while (seconds_since(start) < 1.0) {
      const auto newline = buffer_.find('\n');
      if (newline == std::string::npos) {
        if (!read_some()) return nullptr;
        continue;
      }
      const std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      const auto reply = nlohmann::json::parse(line, nullptr, false);
      if (reply.is_discarded() || !reply.contains("request_id") || reply["request_id"] != id) continue;
      return reply.value("error", "") == "success" && reply.contains("data") ? reply["data"] : nlohmann::json();
    }
    return nullptr;
  }
  double number(const std::string& property, double otherwise = -1) {
    const auto value = get(property);
    return value.is_number() ? value.get<double>() : otherwise;
  }
  void quit() { (void)send_all(R"({"command":["quit"]})" "\n"); }

 private:
  bool send_all(const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool read_some() {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, 200) <= 0) return true;  // nothing yet; the caller's clock bounds the wait
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  int request_ = 0;
  std::string buffer_;
};

// mpv's own player drawing the clip through X11 in a 1280x720 window.
std::optional<Result> run_player_case(const std::filesystem::path& folder, const std::string& tag,
                                      const std::string& clip, double seconds) {
  const auto socket_path = folder / (tag + ".socket");
  const Child child = start_child({"mpv", "--no-config", "--vo=x11", "--ao=null", "--mute=yes", "--loop-file=inf",
                                   "--geometry=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + "+0+0",
                                   "--no-border", "--osd-level=0", "--osc=no", "--really-quiet",
                                   "--input-ipc-server=" + socket_path.string(), clip},
                                  {}, folder, tag);
  std::optional<Result> result;
  MpvIpc ipc;
  if (child.pid > 0 && ipc.connect_to(socket_path, 15.0)) {
    const auto opened = Clock::now();
    while (ipc.number("time-pos") < 0 && seconds_since(opened) < 15.0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
    const auto server = bench::x_server_pid();
    const double duration = ipc.number("duration", 0);
    const double rate = ipc.number("container-fps", 0);
    const double dropped_before = ipc.number("frame-drop-count", 0) + ipc.number("decoder-frame-drop-count", 0);
    const double own_before = bench::process_cpu_seconds(child.pid);
    const double server_before = server ? bench::process_cpu_seconds(*server) : 0;
    MediaClock clock;
    const auto started = Clock::now();
    while (seconds_since(started) < seconds) {
      const double position = ipc.number("time-pos");
      if (position >= 0) clock.sample(position, duration);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double position = ipc.number("time-pos");
    const double elapsed = seconds_since(started);
    const double own = bench::process_cpu_seconds(child.pid) - own_before;
    const double served = server ? bench::process_cpu_seconds(*server) - server_before : -1;
    const double dropped = ipc.number("frame-drop-count", 0) + ipc.number("decoder-frame-drop-count", 0) -
                           dropped_before;
    if (position >= 0) clock.sample(position, duration);
    Result r;
    r.numbers = {{"surfaces", 1},   {"seconds", elapsed}, {"media", clock.played()},
                 {"rate", rate},    {"own_cpu", own},     {"x_cpu", served},
                 {"web_cpu", -1},   {"dropped", dropped}, {"frames", std::max(0.0, clock.played() * rate - dropped)}};
    r.numbers["frames_min"] = r.numbers["frames"];
    r.texts["path"] = "x11";
    result = r;
    ipc.quit();
  } else {
    std::printf("  %s: mpv did not open its IPC socket; its errors:\n%s\n", tag.c_str(),
                read_whole(child.err).c_str());
  }
  finish_child(child, 5.0);
  return result;
}

// A figure with two decimals, or "-" when it is not known (negative).
std::string known(double value) {
  if (value < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", value);
  return text;
}

struct Arm {
  std::string label;  // how its lines name it
  std::string kind;   // one, four, hd60, player
  std::optional<std::string> video;
  bool wide;  // plays the 1080p60 clip
};

int drive(const std::string& clip720, const std::string& clip1080, double seconds, int rounds, double budget) {
  const auto begun = Clock::now();
  gchar* self_path = g_file_read_link("/proc/self/exe", nullptr);
  if (self_path == nullptr) {
    std::fprintf(stderr, "cannot find this program\n");
    return 1;
  }
  const std::string self = self_path;
  g_free(self_path);
  char folder_template[] = "/tmp/video-surfaces-XXXXXX";
  if (mkdtemp(folder_template) == nullptr) {
    std::fprintf(stderr, "cannot make a folder for the cases' output\n");
    return 1;
  }
  const std::filesystem::path folder = folder_template;
  const double load_start = bench::load_average();
  std::printf("video surfaces: %d round(s) of %.1f s per case, budget %.0f s; load average at the start %.2f\n", rounds,
              seconds, budget, load_start);
  std::fflush(stdout);

  const std::vector<Arm> arms{
      {"auto one ", "one", std::nullopt, false},  {"auto four", "four", std::nullopt, false},
      {"auto hd60", "hd60", std::nullopt, true},  {"mpv  hd60", "player", std::nullopt, true},
      {"gl   hd60", "hd60", "gl", true},          {"gl   one ", "one", "gl", false},
      {"gl   four", "four", "gl", false},
  };
  std::map<std::string, std::vector<Result>> results;  // by label
  double longest_round = 0;
  int done_rounds = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0 && seconds_since(begun) + longest_round * 1.15 > budget) {
      std::printf("round %d left out: it would end past the budget\n", round + 1);
      break;
    }
    const auto round_start = Clock::now();
    for (const Arm& arm : arms) {
      const std::string tag = "r" + std::to_string(round + 1) + "-" + arm.kind + "-" + (arm.video ? *arm.video : "auto");
      const std::string& clip = arm.wide ? clip1080 : clip720;
      // However the cases go, the run ends by the hard limit.
      const double left = budget + kOverrunSeconds - seconds_since(begun);
      if (left < seconds + 5) {
        std::printf("round %d %s left out: the time is up\n", round + 1, arm.label.c_str());
        continue;
      }
      const auto case_start = Clock::now();
      const auto result = arm.kind == "player"
                              ? run_player_case(folder, tag, clip, seconds)
                              : run_program_case(self, folder, tag, arm.kind, clip, seconds, arm.video, left);
      if (!result) continue;
      const Figures& f = result->numbers;
      const double s = f.at("seconds");
      const double count = f.at("surfaces");
      const double frames = f.at("frames");
      std::printf("round %d %s: path %-8s %5.1f frames/s per surface (slowest %5.1f) of %.0f; media %.3f s/s; "
                  "CPU ms per frame: process %6.2f, X %5.2f; CPU s/s: process %.2f, X %.2f, web %s",
                  round + 1, arm.label.c_str(), result->texts.count("path") ? result->texts.at("path").c_str() : "?",
                  frames / count / s, f.at("frames_min") / s, f.at("rate"), f.at("media") / s,
                  frames > 0 ? f.at("own_cpu") * 1000 / frames : 0.0, frames > 0 ? f.at("x_cpu") * 1000 / frames : 0.0,
                  f.at("own_cpu") / s, f.at("x_cpu") / s,
                  known(f.at("web_cpu") / s).c_str());
      if (f.count("late_p99")) {
        std::printf("; 50 ms timer late p50 %.1f p99 %.1f max %.1f ms (%.0f firings)", f.at("late_p50"),
                    f.at("late_p99"), f.at("late_max"), f.at("late_n"));
      }
      std::printf(" [%.0f s]\n", seconds_since(case_start));
      std::fflush(stdout);
      results[arm.label].push_back(*result);
    }
    longest_round = std::max(longest_round, seconds_since(round_start));
    ++done_rounds;
  }

  auto median_of = [&](const std::string& label, const std::function<double(const Figures&)>& value) {
    std::vector<double> values;
    for (const auto& r : results[label]) values.push_back(value(r.numbers));
    return bench::median(values, -1);
  };
  auto per_surface_fps = [](const Figures& f) { return f.at("frames") / f.at("surfaces") / f.at("seconds"); };
  auto media_rate = [](const Figures& f) { return f.at("media") / f.at("seconds"); };
  auto rate = [](const Figures& f) { return f.at("rate"); };
  auto own_ms = [](const Figures& f) { return f.at("frames") > 0 ? f.at("own_cpu") * 1000 / f.at("frames") : -1; };
  auto all_ms = [](const Figures& f) {
    return f.at("frames") > 0 ? (f.at("own_cpu") + std::max(0.0, f.at("x_cpu"))) * 1000 / f.at("frames") : -1;
  };
  auto late_p99 = [](const Figures& f) { return f.count("late_p99") ? f.at("late_p99") : -1; };
  auto path_of = [&](const std::string& label) {
    std::map<std::string, int> seen;
    for (const auto& r : results[label]) ++seen[r.texts.count("path") ? r.texts.at("path") : "?"];
    std::string most = "?";
    int best = 0;
    for (const auto& [path, n] : seen) {
      if (n > best) most = path, best = n;
    }
    return seen.size() > 1 ? most + "(mixed)" : most;
  };

  const double player_ms = median_of("mpv  hd60", own_ms);
  const double player_all_ms = median_of("mpv  hd60", all_ms);
  std::printf("medians over %d round(s):\n", done_rounds);
  std::printf("  mpv --vo=x11, 1080p60 in 1280x720: %.1f frames/s shown, media %.3f s/s, CPU %.2f ms per frame "
              "(%.2f with the X server's)\n",
              median_of("mpv  hd60", per_surface_fps), median_of("mpv  hd60", media_rate), player_ms, player_all_ms);
  std::vector<std::string> summary;
  for (const std::string prefix : {"gl  ", "auto"}) {
    const std::string one = prefix + " one ";
    const std::string four = prefix + " four";
    const std::string hd60 = prefix + " hd60";
    const double hd_ms = median_of(hd60, own_ms);
    const double hd_all_ms = median_of(hd60, all_ms);
    const double ratio = player_ms > 0 && hd_ms > 0 ? hd_ms / player_ms : -1;
    const double ratio_all = player_all_ms > 0 && hd_all_ms > 0 ? hd_all_ms / player_all_ms : -1;
    std::printf("  %s: one %.1f frames/s of %.0f; four %.1f each of %.0f; hd60 %.1f frames/s, media %.3f s/s, CPU "
                "%.2f ms per frame (%.2f with the X server's: %.2fx mpv's); timer late p99 %.1f ms\n",
                prefix == "gl  " ? "forced gl" : "automatic", median_of(one, per_surface_fps), median_of(one, rate),
                median_of(four, per_surface_fps), median_of(four, rate), median_of(hd60, per_surface_fps),
                median_of(hd60, media_rate), hd_ms, hd_all_ms, ratio_all, median_of(four, late_p99));
    char line[512];
    std::snprintf(line, sizeof(line), "surfaces%s: path %s one %.1f/%.0f four %.1f/%.0f hd60 %.2f ui-late-p99 %.1f ms "
                  "cpu-vs-player %.2f",
                  prefix == "gl  " ? " (VANTOREL_VIDEO=gl)" : "", path_of(hd60).c_str(), median_of(one, per_surface_fps),
                  median_of(one, rate), median_of(four, per_surface_fps), median_of(four, rate),
                  median_of(hd60, media_rate), median_of(four, late_p99), ratio);
    summary.emplace_back(line);
  }
  std::printf("load average at the end %.2f (start %.2f); wall time %.0f s\n", bench::load_average(), load_start,
              seconds_since(begun));
  for (const auto& line : summary) std::printf("%s\n", line.c_str());
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return results["auto hd60"].empty() || results["mpv  hd60"].empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--case") {
    const std::string kind = argv[2];
    const std::string clip = argv[3];
    const double seconds = std::atof(argv[4]);
    gtk_init(&argc, &argv);
    std::setlocale(LC_NUMERIC, "C");
    vantorel::platform::gtk::init_main_thread();
    return measure(kind, clip, seconds);
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CLIP_720P30 CLIP_1080P60 [SECONDS [ROUNDS [BUDGET]]]\n", argv[0]);
    return 2;
  }
  std::setlocale(LC_NUMERIC, "C");
  const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const double budget = argc > 5 ? std::atof(argv[5]) : 220.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "SECONDS must be above 0\n");
    return 2;
  }
  return drive(argv[1], argv[2], seconds, rounds, budget);
}
