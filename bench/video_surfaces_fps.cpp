// What the program's video surfaces draw and cost under a virtual X server,
// measured the way a user runs them: in the program's own main window (built
// by the program's shell, WebKit set up as the program sets it) under the
// program's built page, on the drawing path the program picks by itself and
// on the GL path forced with VANTOREL_VIDEO=gl, against mpv's own player
// drawing the same clip through X11 (mpv --vo=x11) with the program's
// decoder settings.
//
// Cases, each in a process of its own (this program started again with
// --case, VANTOREL_VIDEO unset for the automatic path and "gl" for the forced
// one):
//   one   a 720p30 clip in the page's player: the page (the program's
//         embedded build of ui/, served from its app scheme) opens a live
//         channel's player with its chat, the window sized so that the
//         player's box is 1280x720;
//   four  the same clip in the four cells of the page's 2x2 multi-view (the
//         window sized so that a cell is 640x360);
//   hd60  a 1080p60 clip in the player's 1280x720 box, as in one, with the
//         chat open beside it and moving: three messages a second sent to the
//         page as the program's chat sends what its room receives (the
//         "chat-message" event; nothing goes over a network);
//   mpv   (started by the driver, not by this program) mpv --vo=x11 playing
//         the 1080p60 clip in a 1280x720 window, read through its IPC socket.
//   hd60 in other settings: the chat at 16 messages a second; the player's
//         controls kept shown (a mouse move sent to the page's surface box
//         every 0.7 s); beside 8 busy loops (processes that spin, started by
//         the driver for the case's time, mpv's case beside them too); on an
//         X server of the driver's own without GLX (Xvfb -extension GLX);
//   four60 the 1080p60 clip in the four cells of the 2x2 (cells of 640x360),
//         against four mpv --vo=x11 windows of 640x360 in a 2x2;
//   floor  the page's floor: the same page in a bare WebKit window
//         (page_floor) of the hd60 window's size in the hd60 state (the first
//         channel's player open, its records twice a second, the chat at 3 a
//         second), for its web process's CPU.
// Pictures on screen, alike for the program and mpv: another X client (the
// driver; screen_pictures.hpp) follows the X server's damage of the root
// window, which takes in whatever drew into any window (an image put, a copy
// from a pixmap, a GL swap, a Present, a child window of the program's), and
// on each damage over a box reads the box's middle row back from the screen:
// the bench's clips carry their frame number there (the Makefile's
// marked_row). A picture counts when the number read changes; the spacing
// of the pictures is taken from the X server's times of the damage that
// brought them (milliseconds), so that the driver's own delays on a busy
// machine do not move them. The program's case writes its boxes'
// places on the screen to a file (VIDEO_SURFACES_BOXES) before its measured
// seconds; mpv's windows are placed by the driver. From these: pictures on
// screen a second, the share of a box's intervals over 1.5 refreshes and
// within half a refresh (the program's refresh as its case reports it; mpv's
// taken as 60 Hz), pictures older than one shown before them, and the CPU of
// the UI process with the X server's per picture on screen (mpv's with the X
// server's likewise). Through the relay nothing is counted on screen.
// In every case of the program a 50 ms main-loop timer (re-armed on each
// firing) records how late it fires.
// The page talks to a stand-in for the program's native side: the channel
// list, the configuration and the stream lookups are answered from memory
// (four live channels at loopback addresses that nothing contacts); the
// commands that place and show the player's boxes go to the program's own
// command functions and player manager (mpv_set_bounds, mpv_set_visible), and
// a load (mpv_load_stream) plays the bench's clip in a loop in that slot,
// muted. A file's load sends the page no "mpv:stats" (the slots send them
// for live streams), so the bench sends each loaded slot's record twice a
// second, as the slots do for a stream (playing, the clip's rate and height,
// the stream's age moving on): the page shows and redraws its playing
// controls as it does for a stream. The X screen must hold a window in which
// the player's box is 1280 wide beside the sidebar and the chat (about
// 1990 x 820; make bench-surfaces starts a 2560x1440 one); the window is
// kept at the screen's top left corner, wholly on it. VIDEO_SURFACES_TRACE=1
// prints the page's commands and the events sent to it (a case's stderr).
//
// Decoder settings, the same in both arms: the program's players start libmpv
// with the program's options (profile=low-latency, which decodes on one thread,
// framedrop=vo, video-sync=audio, its demuxer, cache and audio-output
// settings; muted); the mpv arm is given the same options on its command line
// (from the same table, services/mpv_player startup_options), all but the four
// of the render API's output (vo, gpu-api, gpu-hwdec-interop, swapchain-depth),
// with the hwdec of the profile the program's slot ran in the automatic hd60
// case before it. Both loop the file; what each decoded with is printed.
//
// Per case, over the measured seconds after a warm-up: frames drawn per
// surface per second (the surfaces' frame counters; for mpv, the frames it
// decoded less those it dropped), seconds of media played per wall second
// (libmpv's time-pos, sampled off the UI thread, loops counted), the CPU time
// (utime + stime from /proc/<pid>/stat) of the playing process, of the X
// server and of WebKit's web process, and for a single surface the spacing of
// its pictures: the times they reached the window (the surfaces'
// picture_times, g_get_monotonic_time), their intervals' median and 90th
// percentile, and the share of pictures followed by the next within half of
// the display's refresh interval (the window's monitor's refresh rate as GDK
// reports it, else its frame clock's refresh interval; printed, with where
// it came from). The hd60 case also says whether the chat panel was shown
// and how many lines it held.
// The 1080p60 cases of the program and mpv run twice: straight to the X
// server, for every figure but the bytes, and through a counting relay run by
// the driver (x_counting_relay.hpp), for the bytes sent to the X server: the
// request stream, the images MIT-SHM PutImage requests name, and what the
// server copies out of MIT-SHM pixmaps (core CopyArea and RENDER Composite
// from a pixmap made by MIT-SHM CreatePixmap: how cairo uploads the page's
// drawings, the kept page's columns among them), of the playing process and
// the processes below it (the web process). Going through the relay changes
// the CPU measured (over three interleaved rounds mpv's was about 7% lower
// through it, the X server's about 12%), so a relayed run's CPU is printed
// and in no figure.
//
// Rounds: a round runs its own cases first, each program case of a setting
// followed by mpv's in it: hd60 (chat 3/s) and mpv, the floor, hd60 chat 16/s,
// hd60 with the controls shown, the three beside the busy loops and mpv
// beside them, the 2x2 and four mpv, without GLX and mpv there; in the first
// round also one and four (720p30) and the relayed automatic hd60 case; then,
// as the budget leaves room, the others, those run fewest times first: the
// forced GL path's hd60 case straight and relayed, its one and four, mpv
// relayed (its bytes, beside the picture's own, check the count). Each is
// expected to take as long as it (or the longest case of its side) took so
// far, plus 15%; a round starts only when its own cases should end within the
// budget, another case runs only when the later rounds' own cases would still
// fit (a program case takes about 13-23 s, mpv's 6-8 s: the default 560 s
// holds three rounds of the own cases on a quiet machine and leaves the GL
// path's cases and mpv relayed out; a busy one may leave the third round
// out). The summary takes the medians over the rounds. Every wait is bounded,
// so the run always ends.
//
// Printed: a line per case and round, the medians, the load average at the
// start and the end, the wall time, then two lines
//   surfaces (VANTOREL_VIDEO=gl): path gl one F1/R four F4/R hd60 H ui-late-p99 L ms cpu-vs-player X with-x XX with-web W x-bytes B/P pace-p90 J ms doubled D%
//   surfaces: path P one F1/R four F4/R hd60 H ui-late-p99 L ms cpu-vs-player X with-x XX with-web W x-bytes B/P pace-p90 J ms doubled D%
// P the path the program chose; F1 and F4 the frames per second per surface
// of the clip's rate R; H media seconds per second in hd60; L the 99th
// percentile of the timer's lateness in hd60; X the UI process's CPU per
// frame drawn in hd60 over mpv's per frame shown; XX the same with the X
// server's CPU added on both sides (UI process + X server against mpv + X
// server); W the whole program's (UI process + web process + X server)
// against mpv + X server; B the MB (10^6 bytes) the program's processes sent
// to the X server per frame drawn in hd60 (relayed), P the picture's own
// 1280 x 720 x 4 bytes in MB; J the 90th percentile of the intervals between
// the pictures put on screen in hd60, D the share of them followed by the
// next within half a refresh. "-" where a figure is missing (the GL path
// records no picture times).
// Goals: F1 >= 0.95 R, F4 >= 0.9 R, H >= 0.98, L <= 25 ms, X <= 1.1,
// XX <= 1.2, B <= 1.5 P, J <= 18.5 ms, D <= 0.5% (W stays printed).
// Then, per setting, the pictures on screen against mpv's with the goals
// (each marked MISSED where missed): pictures on screen >= 0.97 of mpv's
// (0.95 in the 2x2 and without GLX), gaps over 1.5 refreshes <= mpv's share +
// 1 point, none within half a refresh, UI + X per picture on screen <= 1.2x
// mpv + X's; the web process in hd60 against its floor's (<= 1.1x); and as
// the last line
//   screen: hd60 S gaps G/g% close C/c% chat16 ... controls ... busy ...
//           chat16-busy ... controls-busy ... 2x2 ... noglx ... web-vs-floor V
// S the program's pictures on screen over mpv's, G and g the gaps' shares
// (the program's, mpv's), C and c within half a refresh, V the web process's CPU
// over its floor's. Asserts nothing.
//
// Usage (make bench-surfaces runs it):
//   xvfb-run -a -s "-screen 0 2560x1440x24" video_surfaces_fps CLIP_720P30 CLIP_1080P60 [SECONDS [ROUNDS [BUDGET [PAGE_FLOOR PAGE]]]]
// (defaults: 5 s measured per case, 3 rounds, 220 s for all rounds, cut at
// 260 s; make bench-surfaces gives 560 s; no floor case without PAGE_FLOOR).
// VIDEO_SURFACES_ONLY=<text> runs only the cases whose label holds the text.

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
#include <cerrno>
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
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/manifest.hpp"
#include "bench_stats.hpp"
#include "commands/player.hpp"
#include "core/log.hpp"
#include "display_bench_support.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/video_surfaces.hpp"
#include "services/mpv_player/mpv_calls.hpp"
#include "services/mpv_player/player_manager.hpp"
#include "services/mpv_player/slot_thread.hpp"
#include "services/mpv_player/stats.hpp"
#include "services/mpv_player/surface_renderer.hpp"
#include "services/chat/chat_message.hpp"
#include "support/mpv_test_options.hpp"
#include "screen_pictures.hpp"
#include "x_counting_relay.hpp"

namespace mpv = vantorel::services::mpv_player;
namespace bench = vantorel::bench;
namespace chat = vantorel::services::chat;
namespace logging = vantorel::core::log;
namespace platform = vantorel::platform;
using vantorel::platform::gtk::GtkVideoSurfaces;

namespace {

using Clock = std::chrono::steady_clock;
using Figures = std::map<std::string, double>;
using Json = nlohmann::ordered_json;

constexpr int kWidth = 1280;  // the player's box in one and hd60, and mpv's window
constexpr int kHeight = 720;
constexpr double kPictureMb = kWidth * kHeight * 4 / 1e6;
constexpr double kWarmUpSeconds = 2.0;
constexpr int kTimerMs = 50;
// How long a case may take beyond its measured seconds before it is ended.
constexpr double kCaseSlackSeconds = 45.0;
// How far past its budget the driver may run (a round is started only when
// it should end within the budget; a slow one is cut at this limit).
constexpr double kOverrunSeconds = 40.0;
// The live channels the page lists; the first one's player is opened.
const std::vector<std::string> kChannels = {"olcum_bir", "olcum_iki", "olcum_uc", "olcum_dort"};
constexpr int kRoom = 610;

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

// What `script` evaluates to in the page, as a string; empty when the page
// gave nothing within `limit_seconds`.
std::string page_value(WebKitWebView* view, const std::string& script, double limit_seconds) {
  struct Answer {
    bool done = false;
    std::string text;
  };
  auto answer = std::make_shared<Answer>();
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Answer>> held(static_cast<std::shared_ptr<Answer>*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          (*held)->text = text != nullptr ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        (*held)->done = true;
      },
      new std::shared_ptr<Answer>(answer));
  run_until([&] { return answer->done; }, limit_seconds);
  return answer->text;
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

// ---- the program's side (one case in this process) -------------------------------

// A broadcast start `ago` before now, as Kick's API writes it.
std::string kick_time_before_now(std::chrono::seconds ago) {
  const std::time_t started = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
  std::tm utc{};
  gmtime_r(&started, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

Json channel_cards() {
  Json cards = Json::array();
  for (std::size_t i = 0; i < kChannels.size(); ++i) {
    cards.push_back({{"channel_name", kChannels[i]}, {"is_live", true}, {"title", "Görüntü ölçümü"},
                     {"category", "Sohbet"}, {"viewers", 900 - static_cast<int>(i)}, {"verified", false},
                     {"avatar_url", ""}, {"group_name", nullptr}, {"is_playing", false},
                     {"chatroom_id", kRoom + static_cast<int>(i)}, {"playback_url", nullptr},
                     {"thumbnail_url", nullptr}, {"started_at", nullptr}});
  }
  return cards;
}

// The program's native side as far as the page needs it to open its player
// and its multi-view (see the header): answers from memory, the boxes to the
// program's commands, the loads to the bench's clip.
class CaseBridge {
 public:
  CaseBridge(std::string clip, bool hd) : clip_(std::move(clip)), hd_(hd) {}
  ~CaseBridge() {
    for (auto& load : loads_) {
      if (load.joinable()) load.join();
    }
  }

  void attach(mpv::MpvPlayerManager* manager, platform::Shell* shell) {
    manager_ = manager;
    shell_ = shell;
  }

  // Called on the main thread.
  bool invoke(std::string_view name, std::string_view args_json, platform::Reply reply) {
    const auto args = nlohmann::json::parse(args_json, nullptr, false);
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
      return std::nullopt;
    };
    auto number = [&](const char* key) {
      return args.is_object() && args.contains(key) && args[key].is_number() ? args[key].get<double>() : 0.0;
    };
    auto flag = [&](const char* key) -> std::optional<bool> {
      if (args.is_object() && args.contains(key) && args[key].is_boolean()) return args[key].get<bool>();
      return std::nullopt;
    };
    auto answer = [&](Json value) {
      reply(true, std::move(value));
      return true;
    };
    auto answer_result = [&](const vantorel::commands::player::CommandResult& result) {
      if (result) return answer(*result);
      reply(false, Json(result.error().display_text()));
      return true;
    };
    const std::string command(name);
    if (std::getenv("VIDEO_SURFACES_TRACE") != nullptr) {
      std::fprintf(stderr, "page: %s %.*s\n", command.c_str(), static_cast<int>(args_json.size()), args_json.data());
    }
    if (command == "get_config") {
      Json favourites = Json::array();
      for (const auto& channel : kChannels) favourites.push_back(channel);
      return answer({{"favorites", favourites}});
    }
    if (command == "get_channels") return answer(channel_cards());
    if (command == "refresh_channels") return answer({{"cards", channel_cards()}, {"failed", 0}, {"total", 0}});
    if (command == "get_top_tr_channels" || command == "get_small_tr_channels") return answer(Json::array());
    if (command == "play_stream" || command == "get_stream_info") {
      return answer(stream_info(text("channelName").value_or(kChannels.front())));
    }
    if (command == "get_hls_variants") {
      return answer(Json::array({{{"index", 0}, {"label", hd_ ? "1080p60" : "720p"}, {"width", hd_ ? 1920 : 1280},
                                  {"height", hd_ ? 1080 : 720}, {"frame_rate", hd_ ? 60 : 30},
                                  {"bandwidth", hd_ ? 6000000 : 2500000}, {"url", text("masterUrl").value_or("")}}}));
    }
    if (command == "connect_chat") {
      // Joined: the page shows the room as connected, as with the program's chat.
      g_idle_add(
          +[](gpointer data) -> gboolean {
            (void)static_cast<platform::Shell*>(data)->emit("chat-connection-state", Json(true));
            return G_SOURCE_REMOVE;
          },
          shell_);
      return answer(args.is_object() && args.contains("chatroomId") ? Json::parse(args["chatroomId"].dump()) : Json(kRoom));
    }
    if (command == "mpv_set_bounds") {
      const auto slot = text("slotId");
      boxes_[mpv::slot_id_or_main(slot)] = vantorel::commands::player::device_rect(
          number("x"), number("y"), number("width"), number("height"), number("scaleFactor"));
      return answer_result(vantorel::commands::player::mpv_set_bounds(*manager_, number("x"), number("y"),
                                                                       number("width"), number("height"),
                                                                       number("scaleFactor"), slot,
                                                                       flag("aboveParent")));
    }
    if (command == "mpv_set_visible") {
      return answer_result(vantorel::commands::player::mpv_set_visible(*manager_, flag("visible").value_or(false),
                                                                        text("slotId"), flag("aboveParent")));
    }
    if (command == "mpv_load_stream") {
      const std::string slot = mpv::slot_id_or_main(text("slotId"));
      if (!requested_.insert(slot).second) return answer(nullptr);
      // Starting a slot's thread blocks, and needs the main loop meanwhile.
      loads_.emplace_back([this, slot, reply = std::move(reply)] {
        (void)manager_->set_slot_mute(slot, true);
        auto channel = manager_->ensure_slot(slot);
        if (!channel) {
          std::fprintf(stderr, "slot %s did not start: %s\n", slot.c_str(), channel.error().display_text().c_str());
          reply(false, Json(channel.error().display_text()));
          return;
        }
        (void)manager_->set_slot_mute(slot, true);
        (void)(*channel)->try_push(mpv::slot_command::LoadVodDvr{clip_, 0.0, 0.0});
        {
          std::lock_guard lock(mutex_);
          loaded_.push_back(slot);
        }
        reply(true, Json(nullptr));
      });
      return true;
    }
    // The rest (the player's volume, mute and pause, the chat, the window's
    // own settings): nothing to do for a measurement.
    return answer(nullptr);
  }

  std::vector<std::string> loaded() const {
    std::lock_guard lock(mutex_);
    auto out = loaded_;
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<mpv::SlotRect> box(const std::string& slot) const {
    const auto it = boxes_.find(slot);
    return it == boxes_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  Json stream_info(const std::string& channel) const {
    return {{"channel_name", channel},
            {"is_live", true},
            {"playback_url", "http://127.0.0.1:9/hls/" + channel + "/master.m3u8"},
            {"embed_url", nullptr},
            {"player_mode", "internal"},
            {"player_type", "internal"},
            {"title", "Görüntü ölçümü"},
            {"viewers", 900},
            {"started_at", kick_time_before_now(std::chrono::seconds(754))}};
  }

  std::string clip_;
  bool hd_;
  mpv::MpvPlayerManager* manager_ = nullptr;
  platform::Shell* shell_ = nullptr;
  std::map<std::string, mpv::SlotRect> boxes_;  // main thread
  std::set<std::string> requested_;             // main thread
  mutable std::mutex mutex_;
  std::vector<std::string> loaded_;
  std::vector<std::thread> loads_;
};

// The players' events on their way to the page (printed with VIDEO_SURFACES_TRACE set).
class PageEvents final : public vantorel::core::EventSink {
 public:
  explicit PageEvents(platform::Shell& shell) : shell_(shell) {}
  vantorel::core::Result<void> emit(std::string_view event, const Json& payload) override {
    if (std::getenv("VIDEO_SURFACES_TRACE") != nullptr) {
      std::fprintf(stderr, "event: %.*s %s\n", static_cast<int>(event.size()), event.data(), payload.dump().c_str());
    }
    return shell_.emit(event, payload);
  }

 private:
  platform::Shell& shell_;
};

// What the page is driven through: a live channel's player, or the 2x2
// multi-view filled with the live channels.
std::string page_script(const std::string& kind) {
  const std::string wait =
      "const wait = async (f) => { for (let i = 0; i < 600; ++i) { const v = f(); if (v) return v;"
      " await new Promise((r) => setTimeout(r, 50)); } return null; };";
  if (kind.rfind("four", 0) == 0) {
    return "(async () => { " + wait +
           " (await wait(() => document.querySelector('[data-testid=tab-squad]')))?.click();"
           " (await wait(() => document.querySelector('[data-testid=squad-autofill]')))?.click(); })()";
  }
  return "(async () => { " + wait +
         " (await wait(() => [...document.querySelectorAll('[data-testid=drawer-row]')]"
         ".find((r) => r.textContent.includes('" + kChannels.front() + "'))))?.click(); })()";
}

// The chat of the opened channel: some messages a second, of a few lengths,
// sent to the page as the program's chat sends what its room receives.
class ChatFeed {
 public:
  explicit ChatFeed(vantorel::core::EventSink* events) : events_(events) {}
  ~ChatFeed() { stop(); }
  void start(int per_second) {
    source_ = g_timeout_add(static_cast<guint>(1000 / std::max(1, per_second)), &ChatFeed::send, this);
  }
  void stop() {
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
  }
  int sent() const { return sent_; }

 private:
  static gboolean send(gpointer self) {
    auto* feed = static_cast<ChatFeed*>(self);
    static const char* const kNames[] = {"izleyici_bir", "izleyici_iki", "uzun_isimli_izleyici", "kisa"};
    static const char* const kTexts[] = {"selam", "bu yayın çok iyi gidiyor, devam",
                                         "az önceki an inanılmazdı, herkes gördü mü? tekrarını izlemek lazım",
                                         "gg", "hangi oyunu oynayacaksın sonra?"};
    const int n = feed->sent_++;
    chat::ChatMessage message;
    message.id = "olcum-" + std::to_string(n);
    message.username = kNames[n % 4];
    message.color_hex = n % 2 == 0 ? "#E9113C" : "#60E0B1";
    message.message = kTexts[n % 5];
    message.raw_message = message.message;
    message.timestamp = chat::format_local_time(std::chrono::system_clock::now());
    message.chatroom_id = kRoom;
    message.channel_slug = kChannels.front();
    (void)chat::emit_chat_message(feed->events_, message);
    return G_SOURCE_CONTINUE;
  }
  vantorel::core::EventSink* events_;
  guint source_ = 0;
  int sent_ = 0;
};

// The display's refresh interval in milliseconds and where it was read: the
// window's monitor's refresh rate, else its frame clock's refresh interval,
// else 60 Hz assumed.
std::pair<double, std::string> refresh_interval_ms(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GdkWindow* window = gtk_widget_get_window(top);
  if (window != nullptr) {
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(window), window)) {
      const int millihertz = gdk_monitor_get_refresh_rate(monitor);
      if (millihertz > 0) return {1e6 / millihertz, "monitor"};
    }
  }
  if (GdkFrameClock* clock = gtk_widget_get_frame_clock(top)) {
    gint64 interval = 0;
    gint64 presentation = 0;
    gdk_frame_clock_get_refresh_info(clock, g_get_monotonic_time(), &interval, &presentation);
    if (interval > 0) return {static_cast<double>(interval) / 1000.0, "frame-clock"};
  }
  return {1000.0 / 60.0, "assumed"};
}

// The spacing of the pictures put on screen (microsecond times in order):
// the median and 90th percentile of the intervals in milliseconds, and the
// share (%) of pictures followed by the next within half a refresh.
struct Pacing {
  double p50 = -1;
  double p90 = -1;
  double doubled = -1;
};
Pacing pacing_of(const std::vector<std::int64_t>& times, double refresh_ms) {
  std::vector<double> intervals;
  for (std::size_t i = 1; i < times.size(); ++i) intervals.push_back(static_cast<double>(times[i] - times[i - 1]) / 1000.0);
  if (intervals.empty()) return {};
  const auto close = std::count_if(intervals.begin(), intervals.end(), [&](double ms) { return ms < refresh_ms / 2; });
  return {percentile(intervals, 0.5), percentile(intervals, 0.9),
          100.0 * static_cast<double>(close) / static_cast<double>(intervals.size())};
}

// Ends the case's process at once: its players' threads may be starting
// slots, which waits for the main loop that no longer runs.
[[noreturn]] void end_case_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

// One case in this process: prints one "figures" line.
int measure(const std::string& kind, const std::string& clip, double seconds, pid_t x_server, int start_width,
            int start_height) {
  // What the driver asks beyond the kind: the chat's messages a second, the
  // controls kept shown, and where to write the boxes' places on the screen.
  const char* rate_text = std::getenv("VIDEO_SURFACES_CHAT_RATE");
  const int chat_per_second = rate_text != nullptr ? std::max(1, std::atoi(rate_text)) : 3;
  const bool controls_shown = std::getenv("VIDEO_SURFACES_CONTROLS") != nullptr;
  const char* boxes_file = std::getenv("VIDEO_SURFACES_BOXES");
  const auto process_start = Clock::now();
  alarm(static_cast<unsigned>(seconds + kCaseSlackSeconds));  // a hung case ends instead of stalling the bench
  static KeptLog kept;
  logging::install(&kept, logging::Level::Debug);
  vantorel::test::set_mpv_startup_options({{"loop-file", "inf"}});
  vantorel::test::set_mpv_catch_up_disabled(true);

  platform::gtk::GtkDesktop desktop;
  if (auto opened = desktop.open_display(); !opened) {
    std::fprintf(stderr, "no display: %s\n", opened.error().display_text().c_str());
    return 1;
  }
  std::setlocale(LC_NUMERIC, "C");  // the figures' decimal point, whatever the display's start set
  desktop.init_main_thread();
  g_main_context_acquire(nullptr);
  const bool hd = kind == "hd60" || kind == "four60";
  CaseBridge bridge(clip, hd);
  bool ready = false;
  platform::MainWindowSetup setup;
  setup.definition = vantorel::app::main_window_definition();
  if (start_width > 0 && start_height > 0) {
    setup.definition.width = start_width;
    setup.definition.height = start_height;
  }
  setup.find_asset = [](std::string_view path) { return vantorel::app::find_asset(path); };
  setup.content_security_policy = [] { return vantorel::app::content_security_policy(); };
  setup.window_may_call = [](std::string_view label, std::string_view module, std::string_view operation) {
    return vantorel::app::window_may_call(label, module, operation);
  };
  setup.invoke = [&bridge](std::string_view name, std::string_view args, platform::Reply reply) {
    return bridge.invoke(name, args, std::move(reply));
  };
  setup.window_event = [](platform::AppWindow&, const platform::WindowEvent&) { return platform::CloseDecision::Proceed; };
  setup.page_ready = [&ready] { ready = true; };
  if (auto created = desktop.create_main_window(std::move(setup)); !created) {
    std::fprintf(stderr, "the main window could not be made: %s\n", created.error().display_text().c_str());
    return 1;
  }
  GtkVideoSurfaces* surfaces = desktop.gtk_shell().video_surfaces();
  platform::AppWindow* window = desktop.shell().window("main");
  PageEvents events(desktop.shell());
  mpv::MpvPlayerManager manager(std::this_thread::get_id(), &events);
  manager.set_libmpv_search(mpv::LibmpvSearch::for_process(std::nullopt, false));
  if (surfaces == nullptr || window == nullptr || !mpv::attach_main_window(manager, surfaces)) {
    std::fprintf(stderr, "surfaces could not be attached\n");
    return 1;
  }
  bridge.attach(&manager, &desktop.shell());
  // The players' records, twice a second as the program's slots send them
  // for a live stream (a file's load sends none): the page shows its playing
  // controls and redraws what they show, as it does for a stream.
  struct Records {
    CaseBridge* bridge;
    PageEvents* events;
    double rate;
    int height;
    gint64 start;
  } records{&bridge, &events, hd ? 60.0 : 30.0, hd ? 1080 : 720, g_get_monotonic_time()};
  g_timeout_add(500, +[](gpointer data) -> gboolean {
    const auto* r = static_cast<Records*>(data);
    const double playing_for = static_cast<double>(g_get_monotonic_time() - r->start) / 1e6;
    for (const auto& slot : r->bridge->loaded()) {
      mpv::MpvStats stats = mpv::MpvStats::blank(slot);
      stats.latency_sec = 2.1;
      stats.cache_duration = 1.0;
      stats.fps = r->rate;
      stats.bitrate = r->height > 720 ? 6e6 : 2.5e6;
      stats.is_playing = true;
      stats.video_height = r->height;
      stats.ram_back_secs = std::min(playing_for, 120.0);
      stats.stream_uptime_secs = 754 + playing_for;
      (void)mpv::emit_mpv_stats(r->events, stats);
    }
    return G_SOURCE_CONTINUE;
  }, &records);
  (void)window->set_logical_position(0, 0);

  if (!run_until([&] { return ready; }, 30.0)) {
    std::fprintf(stderr, "the page did not report ready\n");
    end_case_now(1);
  }
  webkit_web_view_evaluate_javascript(desktop.gtk_shell().main_web_view(), page_script(kind).c_str(), -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  // The single 1080p60 view watches with its chat moving.
  ChatFeed chat_feed(&events);
  if (kind == "hd60") chat_feed.start(chat_per_second);
  const std::size_t count = kind.rfind("four", 0) == 0 ? 4 : 1;
  auto frames_of = [&](const std::string& id) {
    std::lock_guard lock(manager.slots_mutex);
    const auto it = manager.slots.find(id);
    return it == manager.slots.end() ? std::uint64_t{0} : surfaces->frames_drawn(it->second.host);
  };
  std::vector<std::string> ids;
  if (!run_until(
          [&] {
            ids = bridge.loaded();
            return ids.size() >= count;
          },
          30.0)) {
    std::fprintf(stderr, "the page loaded %zu of %zu players within 30 s\n", ids.size(), count);
    end_case_now(1);
  }
  if (!run_until([&] { return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return frames_of(id) > 0; }); },
                 20.0)) {
    std::fprintf(stderr, "a surface drew nothing within 20 s\n");
    for (const auto& id : ids) {
      std::lock_guard lock(manager.slots_mutex);
      const auto& slot = manager.slots.at(id);
      const auto state = surfaces->surface_state(slot.host);
      std::fprintf(stderr, "  %s: page wants it %s, main window shown %d, hidden flag %d, surface %s at %d,%d %dx%d\n",
                   id.c_str(), slot.visible ? "shown" : "hidden", surfaces->main_window_shown(),
                   manager.main_hidden.load(), state && state->visible ? "shown" : "hidden", state ? state->rect.x : -1,
                   state ? state->rect.y : -1, state ? state->rect.width : -1, state ? state->rect.height : -1);
    }
  }

  // The window sized so that the first box has the case's size (the page
  // lays its boxes out from the window's size); kept on the screen.
  const int want_width = count == 1 ? kWidth : kWidth / 2;
  const int want_height = count == 1 ? kHeight : kHeight / 2;
  const int per_box = count == 1 ? 1 : 2;  // the multi-view's cells share the window two by two
  GdkRectangle screen{0, 0, 1920, 1080};
  if (GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default())) {
    gdk_monitor_get_geometry(monitor, &screen);
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto box = bridge.box(ids.front());
    const auto size = window->inner_size();
    if (!box || !size) break;
    const int dw = want_width - box->width;
    const int dh = want_height - box->height;
    if (std::abs(dw) <= 1 && std::abs(dh) <= 1) break;
    const int width = std::clamp(static_cast<int>(size->width) + dw * per_box, 820, std::max(820, screen.width));
    const int height = std::clamp(static_cast<int>(size->height) + dh * per_box, 560, std::max(560, screen.height));
    if (width == static_cast<int>(size->width) && height == static_cast<int>(size->height)) break;
    (void)window->set_logical_size(width, height);
    (void)window->set_logical_position(0, 0);
    const auto before = *box;
    run_until([&] { return bridge.box(ids.front()) != std::optional(before); }, 2.0);
    run_for(0.2);
  }
  const double first_frames = seconds_since(process_start);
  run_for(kWarmUpSeconds);
  // The page's start animations (the live markers pulse three times, about
  // 6 s, when a player starts) end before the measured seconds: the figures
  // are those of watching, in which the page still redraws what the players'
  // records and the chat's clock change.
  const auto settle_start = Clock::now();
  const bool settled = run_until(
      [&] {
        return page_value(desktop.gtk_shell().main_web_view(),
                          "String(document.getAnimations().filter((a) => a.playState === 'running').length)",
                          2.0) == "0";
      },
      15.0);
  const double settle = seconds_since(settle_start);

  // Each slot's libmpv instance, through the renderer of its surface.
  auto lib = manager.libmpv();
  std::vector<mpv_handle*> cores;
  std::string hwdec = "?";
  std::string decoder = "?";
  std::string threads = "?";
  for (const auto& id : ids) {
    platform::SurfaceId host = 0;
    {
      std::lock_guard lock(manager.slots_mutex);
      const auto& slot = manager.slots.at(id);
      host = slot.host;
      if (id == ids.front() && slot.worker) hwdec = slot.worker->profile.hwdec;
    }
    auto renderer = std::dynamic_pointer_cast<mpv::MpvSurfaceRenderer>(surfaces->renderer(host));
    if (renderer) cores.push_back(renderer->core());
  }
  if (!lib || cores.size() != ids.size()) cores.clear();
  double rate = 0;
  if (!cores.empty()) {
    (void)(*lib)->get_property(cores.front(), "container-fps", MPV_FORMAT_DOUBLE, &rate);
    decoder = mpv::get_property_string(**lib, cores.front(), "hwdec-current").value_or("no");
    threads = mpv::get_property_string(**lib, cores.front(), "vd-lavc-threads").value_or("?");
    if (decoder.empty()) decoder = "no";
  }

  // The controls kept shown: the pointer "moves" over the video every 0.7 s
  // (a mouse move sent to the page's surface box, as the pointer's would be).
  struct Mover {
    WebKitWebView* view;
    int step = 0;
  } mover{desktop.gtk_shell().main_web_view()};
  guint move_source = 0;
  if (controls_shown) {
    auto move = +[](gpointer data) -> gboolean {
      auto* m = static_cast<Mover*>(data);
      const std::string script =
          "(() => { const box = document.querySelector('[data-testid=video-surface]'); if (!box) return false;"
          " const r = box.getBoundingClientRect(); box.dispatchEvent(new MouseEvent('mousemove', {bubbles: true,"
          " clientX: r.left + r.width / 2 + " + std::to_string(m->step++ % 2) + ", clientY: r.top + r.height / 3}));"
          " return true; })()";
      webkit_web_view_evaluate_javascript(m->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      return G_SOURCE_CONTINUE;
    };
    move(&mover);
    move_source = g_timeout_add(700, move, &mover);
    run_for(1.0);
  }
  // The boxes' places on the screen (root window pixels), for the driver's
  // count of the pictures that reach it.
  if (boxes_file != nullptr) {
    int origin_x = 0;
    int origin_y = 0;
    GtkWidget* top = GTK_WIDGET(desktop.gtk_shell().main_web_view());
    if (GdkWindow* gdk = gtk_widget_get_window(gtk_widget_get_toplevel(top))) {
      gdk_window_get_origin(gdk_window_get_toplevel(gdk), &origin_x, &origin_y);
    }
    const int s = std::max(gtk_widget_get_scale_factor(top), 1);
    std::ofstream out(std::string(boxes_file) + ".part");
    for (const auto& id : ids) {
      const auto b = bridge.box(id);
      if (b) out << origin_x * s + b->x << ' ' << origin_y * s + b->y << ' ' << b->width << ' ' << b->height << '\n';
    }
    out.close();
    std::filesystem::rename(std::string(boxes_file) + ".part", boxes_file);
    run_for(0.3);  // the driver's first reads
  }
  const auto web = bench::descendants_running(getpid(), "WebKitWebProcess");
  // libmpv's own drops (its video output's, and its decoder's), all players together.
  auto drops_now = [&](const char* property) {
    double dropped = 0;
    for (mpv_handle* core : cores) {
      std::int64_t value = 0;
      if ((*lib)->get_property(core, property, MPV_FORMAT_INT64, &value) >= 0) dropped += static_cast<double>(value);
    }
    return dropped;
  };
  const double vo_drops_before = drops_now("frame-drop-count");
  const double decoder_drops_before = drops_now("decoder-frame-drop-count");
  std::vector<std::uint64_t> frames_before;
  for (const auto& id : ids) frames_before.push_back(frames_of(id));
  std::optional<PositionSampler> sampler;
  if (!cores.empty()) sampler.emplace(*lib, cores);
  LateTimer timer;
  timer.start();
  const double own_before = bench::own_cpu_seconds();
  const double server_before = x_server > 0 ? bench::process_cpu_seconds(x_server) : 0;
  const double web_before = web.size() == 1 ? bench::process_cpu_seconds(web.front()) : 0;
  const double window_start = bench::XCountingRelay::steady_seconds();
  const auto started = Clock::now();
  const double ready_at = seconds_since(process_start);
  surfaces->keep_picture_times(true);
  run_for(seconds);
  const double elapsed = seconds_since(started);
  const double window_end = bench::XCountingRelay::steady_seconds();
  const auto picture_times = surfaces->picture_times();
  surfaces->keep_picture_times(false);
  if (move_source != 0) g_source_remove(move_source);
  const double own = bench::own_cpu_seconds() - own_before;
  const double served = x_server > 0 ? bench::process_cpu_seconds(x_server) - server_before : -1;
  const double webbed = web.size() == 1 ? bench::process_cpu_seconds(web.front()) - web_before : -1;
  timer.stop();
  const double vo_drops = drops_now("frame-drop-count") - vo_drops_before;
  const double decoder_drops = drops_now("decoder-frame-drop-count") - decoder_drops_before;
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
  const auto box = bridge.box(ids.front()).value_or(mpv::SlotRect{});
  const auto size = window->inner_size();
  // The pictures' spacing, of a single surface (four interleave theirs).
  const auto [refresh_ms, refresh_from] = refresh_interval_ms(GTK_WIDGET(desktop.gtk_shell().main_web_view()));
  const Pacing pace = count == 1 ? pacing_of(picture_times, refresh_ms) : Pacing{};
  // Whether the chat was open beside the player, and the lines it showed at the end.
  const std::string chat_shown = page_value(
      desktop.gtk_shell().main_web_view(),
      "(() => { const p = document.querySelector('[data-testid=chat-panel]');"
      " const shown = p !== null && p.getBoundingClientRect().width > 0 ? 1 : 0;"
      " return shown + ' ' + document.querySelectorAll('[data-testid=chat-line]').length; })()",
      2.0);
  int chat_panel = -1;
  int chat_lines = -1;
  std::sscanf(chat_shown.c_str(), "%d %d", &chat_panel, &chat_lines);

  std::printf("figures path=%s surfaces=%zu seconds=%.3f frames=%.0f frames_min=%.0f media=%.3f rate=%.3f own_cpu=%.3f "
              "x_cpu=%.3f web_cpu=%.3f late_p50=%.1f late_p99=%.1f late_max=%.1f late_n=%zu first_frames=%.2f "
              "ready=%.2f window_start=%.6f window_end=%.6f box_w=%d box_h=%d window_w=%d window_h=%d hwdec=%s "
              "decoder=%s threads=%s settle=%.2f settled=%d pictures=%zu pace_p50=%.2f pace_p90=%.2f doubled=%.3f "
              "refresh_ms=%.3f refresh_from=%s chat_panel=%d chat_lines=%d chat_sent=%d vo_drops=%.0f "
              "decoder_drops=%.0f\n",
              drawing_path(*surfaces, kept.lines()).c_str(), ids.size(), elapsed, frames_all,
              *std::min_element(frames.begin(), frames.end()), media, rate, own, served, webbed,
              percentile(timer.late_ms(), 0.5), percentile(timer.late_ms(), 0.99), percentile(timer.late_ms(), 1.0),
              timer.late_ms().size(), first_frames, ready_at, window_start, window_end, box.width, box.height,
              size ? static_cast<int>(size->width) : 0, size ? static_cast<int>(size->height) : 0, hwdec.c_str(),
              decoder.c_str(), threads.c_str(), settle, settled ? 1 : 0, picture_times.size(), pace.p50, pace.p90,
              pace.doubled, refresh_ms, refresh_from.c_str(), chat_panel, chat_lines, chat_feed.sent(), vo_drops,
              decoder_drops);
  // Nothing after the figures is measured: the process ends at once (its
  // players' threads with it) and the driver ends the web process.
  end_case_now(0);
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

// What a process sent to the X server over a measured window, as figures.
void add_traffic(Figures& numbers, const bench::XTrafficSplit& traffic) {
  numbers["x_bytes"] = static_cast<double>(traffic.own.bytes());
  numbers["x_socket"] = static_cast<double>(traffic.own.socket_bytes);
  numbers["x_shm"] = static_cast<double>(traffic.own.shm_image_bytes);
  numbers["x_ui_bytes"] = static_cast<double>(traffic.own_root.bytes());
  numbers["x_puts"] = static_cast<double>(traffic.own.shm_puts);
  numbers["x_pixmaps"] = static_cast<double>(traffic.own.shm_pixmaps);
  numbers["x_shm_pixmap"] = static_cast<double>(traffic.own.shm_pixmap_bytes);
  numbers["x_copies"] = static_cast<double>(traffic.own.shm_copies);
}

struct Result {
  Figures numbers;
  std::map<std::string, std::string> texts;
};

// What a case runs beside and on: the X display (the bench's own, or the
// one without GLX), 8 busy loops or none, the chat's rate, the controls.
struct Setting {
  std::string display;     // empty: the bench's own
  pid_t x_server = 0;      // that display's server, for its CPU
  bool busy = false;       // beside 8 busy loops
  int chat_per_second = 3;
  bool controls = false;   // the player's controls kept shown
};

// Starts counting the pictures that reach the setting's display, seen by
// another X client; says why when it cannot.
bool start_counting(bench::ScreenPictures& screen, const Setting& setting, const std::string& tag) {
  std::string why;
  const char* bench_display = std::getenv("DISPLAY");
  if (screen.start(!setting.display.empty() ? setting.display : std::string(bench_display ? bench_display : ""), why)) {
    return true;
  }
  std::printf("  %s: pictures on screen not counted: %s\n", tag.c_str(), why.c_str());
  return false;
}

// Eight processes that spin until ended (the load a busy machine puts beside the player).
class BusyLoops {
 public:
  explicit BusyLoops(bool on) {
    if (!on) return;
    for (int i = 0; i < 8; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The pictures that reached the screen in the measured window, as figures:
// screen (pictures a second, all boxes together), screen_min (the fewest of
// a box, a second), gaps (% of a box's intervals over 1.5 refreshes),
// close (% within half a refresh), back (pictures older than one shown
// before them, the clip's start over aside), unread (reads that found no
// whole marker row).
void add_screen(Figures& numbers, const bench::ScreenPictures& screen, std::size_t boxes, double from, double to,
                double refresh_ms) {
  const auto pictures = screen.between(from, to);
  const double seconds = std::max(1e-3, to - from);
  double fewest = -1;
  std::size_t intervals = 0;
  std::size_t gaps = 0;
  std::size_t close = 0;
  std::size_t back = 0;
  for (std::size_t box = 0; box < boxes; ++box) {
    std::vector<const bench::ScreenPicture*> mine;
    for (const auto& p : pictures) {
      if (p.box == static_cast<int>(box)) mine.push_back(&p);
    }
    const double rate = static_cast<double>(mine.size()) / seconds;
    fewest = fewest < 0 ? rate : std::min(fewest, rate);
    for (std::size_t i = 1; i < mine.size(); ++i) {
      // The server's times where it gave them, else the reads'.
      const bool served = mine[i]->server_ms != 0 && mine[i - 1]->server_ms != 0;
      const double ms = served ? static_cast<double>(static_cast<long>(mine[i]->server_ms - mine[i - 1]->server_ms))
                               : (mine[i]->seconds - mine[i - 1]->seconds) * 1000;
      ++intervals;
      if (ms > 1.5 * refresh_ms) ++gaps;
      if (ms < 0.5 * refresh_ms) ++close;
      const int step = mine[i]->frame - mine[i - 1]->frame;
      if (step < 0 && step > -200) ++back;  // a jump far back is the clip starting over
    }
  }
  numbers["screen"] = static_cast<double>(pictures.size()) / seconds;
  numbers["screen_min"] = std::max(0.0, fewest);
  numbers["gaps"] = intervals > 0 ? 100.0 * static_cast<double>(gaps) / static_cast<double>(intervals) : -1;
  numbers["close"] = intervals > 0 ? 100.0 * static_cast<double>(close) / static_cast<double>(intervals) : -1;
  numbers["back"] = static_cast<double>(back);
  numbers["unread"] = static_cast<double>(screen.unread());
  numbers["screen_refresh_ms"] = refresh_ms;
}

// Boxes from a file of "x y width height" lines.
std::vector<bench::ScreenBox> read_boxes(const std::filesystem::path& path) {
  std::vector<bench::ScreenBox> boxes;
  std::ifstream in(path);
  for (bench::ScreenBox b; in >> b.x >> b.y >> b.width >> b.height;) boxes.push_back(b);
  return boxes;
}

// An X server of the bench's own without GLX (the same size as the bench's),
// on a number it picks itself (-displayfd): its display and process.
struct OwnServer {
  pid_t pid = -1;
  std::string display;
};
OwnServer start_server_without_glx() {
  OwnServer server;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return server;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    const std::string fd = std::to_string(pipe_fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0", "2560x1440x24",
           "-extension", "GLX", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return server;
  }
  std::string number;
  pollfd ready{pipe_fds[0], POLLIN, 0};
  const auto start = Clock::now();
  while (seconds_since(start) < 10 && number.find('\n') == std::string::npos) {
    if (poll(&ready, 1, 200) <= 0) continue;
    char chunk[32];
    const ssize_t n = read(pipe_fds[0], chunk, sizeof(chunk));
    if (n <= 0) break;
    number.append(chunk, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return server;
  }
  server.pid = pid;
  server.display = ":" + number;
  return server;
}

// One case of the program in a fresh process of this program; through the
// relay (when given) its traffic to the X server over its measured window.
std::optional<Result> run_program_case(const std::string& self, const std::filesystem::path& folder,
                                       const std::string& tag, const std::string& kind, const std::string& clip,
                                       double seconds, const std::optional<std::string>& video, double limit,
                                       pid_t x_server, std::pair<int, int> start_size, bench::XCountingRelay* relay,
                                       const Setting& setting) {
  std::map<std::string, std::optional<std::string>> env{{"VANTOREL_VIDEO", video}};
  if (!setting.display.empty()) {
    env["DISPLAY"] = setting.display;
    x_server = setting.x_server;
  }
  if (relay != nullptr) env["DISPLAY"] = relay->display();
  env["VIDEO_SURFACES_CHAT_RATE"] = std::to_string(setting.chat_per_second);
  if (setting.controls) env["VIDEO_SURFACES_CONTROLS"] = "1";
  const auto boxes_file = folder / (tag + ".boxes");
  env["VIDEO_SURFACES_BOXES"] = boxes_file.string();
  // The pictures reaching the screen, counted by another X client (not
  // through the relay: its CPU is in no figure).
  bench::ScreenPictures screen;
  const bool counting = relay == nullptr && start_counting(screen, setting, tag);
  BusyLoops busy(setting.busy);
  const Child child = start_child({self, "--case", kind, clip, std::to_string(seconds), std::to_string(x_server),
                                   std::to_string(start_size.first), std::to_string(start_size.second)},
                                  env, folder, tag);
  if (relay != nullptr && child.pid > 0) relay->set_own_pid(child.pid);
  std::atomic<bool> case_over{false};
  std::size_t box_count = 0;
  std::thread boxes_watch([&] {
    while (!case_over && counting) {
      if (std::filesystem::exists(boxes_file)) {
        auto boxes = read_boxes(boxes_file);
        box_count = boxes.size();
        screen.watch(std::move(boxes));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool clean = finish_child(child, std::min(seconds + kCaseSlackSeconds + 10, limit));
  case_over = true;
  boxes_watch.join();
  screen.stop();
  const std::string output = read_whole(child.out);
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("figures ", 0) != 0) continue;
    Result result;
    read_pairs(line, result.numbers, result.texts);
    if (!clean) std::printf("  (%s did not end cleanly; its figures were printed before)\n", tag.c_str());
    if (relay != nullptr && result.numbers.count("window_start") && result.numbers.count("window_end")) {
      add_traffic(result.numbers,
                  relay->at(result.numbers.at("window_end")) - relay->at(result.numbers.at("window_start")));
    }
    if (counting && box_count > 0 && result.numbers.count("window_start")) {
      const double refresh = result.numbers.count("refresh_ms") && result.numbers.at("refresh_ms") > 0
                                 ? result.numbers.at("refresh_ms")
                                 : 1000.0 / 60;
      add_screen(result.numbers, screen, box_count, result.numbers.at("window_start"), result.numbers.at("window_end"),
                 refresh);
    }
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

// The options mpv's player knows, from `mpv --list-options`.
std::set<std::string> player_option_names() {
  std::set<std::string> names;
  FILE* list = popen("mpv --no-config --list-options 2>/dev/null", "r");
  if (list == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof(line), list) != nullptr) {
    std::istringstream words(line);
    std::string name;
    std::string kind;
    words >> name >> kind;
    if (name.rfind("--", 0) == 0 && kind != "removed") names.insert(name.substr(2));
  }
  pclose(list);
  return names;
}

// The program's libmpv start-up options for a slot on the profile that
// decodes with `hwdec`, as mpv command-line options: all but those of the
// render API's output. Options this mpv does not know go to `left_out`.
std::vector<std::string> program_decoder_options(const std::string& hwdec, const std::set<std::string>& known,
                                                 std::vector<std::string>& left_out) {
  mpv::VideoOutputProfile profile = mpv::video_output_profiles().front();
  profile.hwdec = hwdec;
  std::vector<std::string> args;
  for (const auto& option : mpv::startup_options("main", profile, 100.0, true)) {
    if (option.name == "vo" || option.name == "gpu-api" || option.name == "gpu-hwdec-interop" ||
        option.name == "swapchain-depth") {
      continue;
    }
    std::string name = option.name;
    if (!known.count(name) && option.older_name && known.count(*option.older_name)) name = *option.older_name;
    if (!known.count(name)) {
      left_out.push_back(option.name);
      continue;
    }
    args.push_back("--" + name + "=" + option.value);
  }
  return args;
}

// mpv's own player drawing the clip through X11 in a 1280x720 window (or
// four of them, each 640x360, in a 2x2), with the program's decoder options;
// through the relay (when given) its traffic to the X server over the
// measured window. Its pictures on screen are counted as the program's are.
std::optional<Result> run_player_case(const std::filesystem::path& folder, const std::string& tag,
                                      const std::string& clip, double seconds, const std::vector<std::string>& options,
                                      std::optional<pid_t> server, bench::XCountingRelay* relay,
                                      const Setting& setting, int windows) {
  std::map<std::string, std::optional<std::string>> env;
  if (!setting.display.empty()) {
    env["DISPLAY"] = setting.display;
    server = setting.x_server;
  }
  if (relay != nullptr) env["DISPLAY"] = relay->display();
  const int width = windows == 1 ? kWidth : kWidth / 2;
  const int height = windows == 1 ? kHeight : kHeight / 2;
  std::vector<bench::ScreenBox> boxes;
  for (int i = 0; i < windows; ++i) boxes.push_back({(i % 2) * width, (i / 2) * height, width, height});
  bench::ScreenPictures screen;
  const bool counting = relay == nullptr && start_counting(screen, setting, tag);
  if (counting) screen.watch(boxes);
  BusyLoops busy(setting.busy);
  std::vector<Child> children;
  std::vector<std::unique_ptr<MpvIpc>> ipcs;
  bool opened = true;
  for (int i = 0; i < windows; ++i) {
    const std::string name = tag + (windows > 1 ? "-" + std::to_string(i) : "");
    const auto socket_path = folder / (name + ".socket");
    std::vector<std::string> args{"mpv", "--no-config"};
    args.insert(args.end(), options.begin(), options.end());
    for (std::string arg : std::vector<std::string>{"--vo=x11", "--loop-file=inf",
                            "--geometry=" + std::to_string(width) + "x" + std::to_string(height) + "+" +
                                std::to_string(boxes[i].x) + "+" + std::to_string(boxes[i].y),
                            std::string("--no-border"), std::string("--really-quiet"),
                            std::string("--no-input-terminal"), "--input-ipc-server=" + socket_path.string()}) {
      args.push_back(arg);
    }
    args.push_back(clip);
    children.push_back(start_child(args, env, folder, name));
    if (relay != nullptr && children.back().pid > 0) relay->set_own_pid(children.back().pid);
    ipcs.push_back(std::make_unique<MpvIpc>());
    if (children.back().pid <= 0 || !ipcs.back()->connect_to(socket_path, 15.0)) opened = false;
  }
  std::optional<Result> result;
  if (opened) {
    const auto started_at = Clock::now();
    for (auto& ipc : ipcs) {
      while (ipc->number("time-pos") < 0 && seconds_since(started_at) < 15.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
    MpvIpc& ipc = *ipcs.front();
    const double duration = ipc.number("duration", 0);
    const double rate = ipc.number("container-fps", 0);
    const auto decoder = ipc.get("hwdec-current");
    const auto threads = ipc.get("vd-lavc-threads");
    auto dropped_now = [&](const char* property) {
      double dropped = 0;
      for (auto& one : ipcs) dropped += one->number(property, 0);
      return dropped;
    };
    auto cpu_now = [&] {
      double cpu = 0;
      for (const auto& child : children) cpu += bench::process_cpu_seconds(child.pid);
      return cpu;
    };
    const double vo_drops_before = dropped_now("frame-drop-count");
    const double decoder_drops_before = dropped_now("decoder-frame-drop-count");
    const double own_before = cpu_now();
    const double server_before = server ? bench::process_cpu_seconds(*server) : 0;
    const auto traffic_before = relay != nullptr ? relay->now() : bench::XTrafficSplit{};
    const double window_start = bench::ScreenPictures::steady_seconds();
    std::vector<MediaClock> clocks(ipcs.size());
    const auto started = Clock::now();
    while (seconds_since(started) < seconds) {
      for (std::size_t i = 0; i < ipcs.size(); ++i) {
        const double position = ipcs[i]->number("time-pos");
        if (position >= 0) clocks[i].sample(position, duration);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double window_end = bench::ScreenPictures::steady_seconds();
    const double elapsed = seconds_since(started);
    const double own = cpu_now() - own_before;
    const double served = server ? bench::process_cpu_seconds(*server) - server_before : -1;
    const auto traffic = relay != nullptr ? relay->now() - traffic_before : bench::XTrafficSplit{};
    const double vo_drops = dropped_now("frame-drop-count") - vo_drops_before;
    const double decoder_drops = dropped_now("decoder-frame-drop-count") - decoder_drops_before;
    const double dropped = vo_drops + decoder_drops;
    double played = 0;
    for (std::size_t i = 0; i < ipcs.size(); ++i) {
      const double position = ipcs[i]->number("time-pos");
      if (position >= 0) clocks[i].sample(position, duration);
      played += clocks[i].played();
    }
    Result r;
    const double count = static_cast<double>(windows);
    r.numbers = {{"surfaces", count},      {"seconds", elapsed}, {"media", played / count},
                 {"rate", rate},           {"own_cpu", own},     {"x_cpu", served},
                 {"web_cpu", -1},          {"dropped", dropped}, {"frames", std::max(0.0, played * rate - dropped)},
                 {"window_start", window_start}, {"window_end", window_end},
                 {"vo_drops", vo_drops},   {"decoder_drops", decoder_drops}};
    r.numbers["frames_min"] = r.numbers["frames"] / count;
    if (relay != nullptr) add_traffic(r.numbers, traffic);
    if (counting) add_screen(r.numbers, screen, boxes.size(), window_start, window_end, 1000.0 / 60);
    r.texts["path"] = "x11";
    r.texts["decoder"] = decoder.is_string() && !decoder.get<std::string>().empty() ? decoder.get<std::string>() : "no";
    r.texts["threads"] = threads.is_number() ? std::to_string(threads.get<long>()) : threads.is_string() ? threads.get<std::string>() : "?";
    result = r;
    for (auto& one : ipcs) one->quit();
  } else {
    std::printf("  %s: mpv did not open its IPC socket; its errors:\n%s\n", tag.c_str(),
                children.empty() ? "" : read_whole(children.front().err).c_str());
  }
  screen.stop();
  for (const auto& child : children) finish_child(child, 5.0);
  return result;
}

// The page's floor: the same page in a bare WebKit window (page_floor) in the
// hd60 case's state: the window of the program's size, the first channel's
// player open with its records twice a second and the chat at its rate. Its
// web process's CPU over the measured seconds ("web_cpu"), measured as the
// program's is.
std::optional<Result> run_floor_case(const std::string& floor_program, const std::string& page,
                                     const std::filesystem::path& folder, const std::string& tag, double seconds,
                                     std::pair<int, int> size, const Setting& setting) {
  const std::string first = kChannels.front();
  Json favourites = Json::array();
  for (const auto& channel : kChannels) favourites.push_back(channel);
  const Json info = {{"channel_name", first}, {"is_live", true},
                     {"playback_url", "http://127.0.0.1:9/hls/" + first + "/master.m3u8"}, {"embed_url", nullptr},
                     {"player_mode", "internal"}, {"player_type", "internal"}, {"title", "Görüntü ölçümü"},
                     {"viewers", 900}, {"started_at", kick_time_before_now(std::chrono::seconds(754))}};
  mpv::MpvStats stats = mpv::MpvStats::blank("main");
  stats.latency_sec = 2.1;
  stats.cache_duration = 1.0;
  stats.fps = 60;
  stats.bitrate = 6e6;
  stats.is_playing = true;
  stats.video_height = 1080;
  stats.ram_back_secs = 0;
  stats.stream_uptime_secs = 754;
  const Json stats_payload = stats.serialize();
  const std::string script =
      "(async () => { const post = (cmd) => window.webkit.messageHandlers.vantorel.postMessage(JSON.stringify({kind:"
      " 'bench', cmd}));"
      " const wait = async (f) => { for (;;) { const v = f(); if (v) return v; await new Promise((r) => setTimeout(r,"
      " 50)); } };"
      " (await wait(() => [...document.querySelectorAll('[data-testid=drawer-row]')].find((r) =>"
      " r.textContent.includes('" + first + "')))).click();"
      " await wait(() => document.querySelector('[data-testid=control-bar]'));"
      " post('playing'); })()";
  const Json message = {{"username", "izleyici_bir"}, {"color_hex", "#E9113C"}, {"badges", Json::array()},
                        {"user_id", 5}, {"chatroom_id", kRoom}, {"channel_slug", first}};
  const Json scene = {
      {"size", Json::array({size.first > 0 ? size.first : 1990, size.second > 0 ? size.second : 820})},
      {"answers",
       {{"play_stream", info},
        {"get_stream_info", info},
        {"get_hls_variants", Json::array({{{"index", 0}, {"label", "1080p60"}, {"width", 1920}, {"height", 1080},
                                           {"frame_rate", 60}, {"bandwidth", 6000000}, {"url", ""}}})},
        {"connect_chat", kRoom}}},
      {"emit_after",
       {{"connect_chat", Json::array({Json::array({"chat-connection-state", true})})},
        {"mpv_load_stream", Json::array({Json::array({"mpv:stats", stats_payload})})}}},
      {"script", script},
      {"repeat", {{"from_state", "playing"}, {"every_ms", 500}, {"event", "mpv:stats"}, {"payload", stats_payload},
                  {"grow", Json::array({"stream_uptime_secs", "ram_back_secs"})}}},
      {"chat", {{"per_second", setting.chat_per_second}, {"from_state", "playing"}, {"message", message},
                {"text", "bu yayın çok iyi gidiyor, devam "}}}};
  const auto cards_file = folder / (tag + ".cards.json");
  const auto config_file = folder / (tag + ".config.json");
  const auto scene_file = folder / (tag + ".scene.json");
  std::ofstream(cards_file) << channel_cards().dump();
  std::ofstream(config_file) << Json{{"favorites", favourites}}.dump();
  std::ofstream(scene_file) << scene.dump();
  const Child child = start_child({floor_program, page, cards_file.string(), config_file.string(), scene_file.string()},
                                  {}, folder, tag);
  std::optional<Result> result;
  const auto started = Clock::now();
  bool playing = false;
  while (!playing && seconds_since(started) < 40) {
    playing = read_whole(child.out).find("state: playing") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto web = bench::descendants_running(child.pid, "WebKitWebProcess");
  if (playing && web.size() == 1) {
    // As the program's case: a warm-up, and the page's start animations over.
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds + 6.0));
    const double web_before = bench::process_cpu_seconds(web.front());
    const double own_before = bench::process_cpu_seconds(child.pid);
    const auto measured = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Result r;
    r.numbers = {{"seconds", seconds_since(measured)},
                 {"web_cpu", bench::process_cpu_seconds(web.front()) - web_before},
                 {"own_cpu", bench::process_cpu_seconds(child.pid) - own_before}};
    result = r;
  } else {
    std::printf("  %s: the floor did not reach its player (%zu web processes)\n", tag.c_str(), web.size());
  }
  kill(child.pid, SIGTERM);
  finish_child(child, 5.0);
  return result;
}

// A figure with `decimals` decimals, or "-" when it is not known (negative).
std::string known(double value, int decimals = 2) {
  if (value < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

struct Arm {
  std::string label;  // how its lines name it
  std::string kind;   // one, four, hd60, player
  std::optional<std::string> video;
  bool wide;  // plays the 1080p60 clip
  bool relayed = false;  // reaches the X server through the counting relay: its bytes (its CPU is in no figure)
  // The rounds, from the first, of which it is one of the round's own cases;
  // in the later ones it runs when the budget leaves room (see drive).
  int own_rounds = 1 << 20;
  int chat = 3;           // the chat's messages a second (hd60)
  bool controls = false;  // the player's controls kept shown
  bool busy = false;      // beside 8 busy loops
  bool no_glx = false;    // on the bench's X server without GLX
  int windows = 1;        // mpv's windows (player): 1, or 4 in a 2x2
};

// A case's word: its text, or its number as read.
std::string word_of(const Result& r, const std::string& key) {
  if (const auto it = r.texts.find(key); it != r.texts.end()) return it->second;
  if (const auto it = r.numbers.find(key); it != r.numbers.end()) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", it->second);
    return text;
  }
  return "?";
}

int drive(const std::string& clip720, const std::string& clip1080, double seconds, int rounds, double budget,
          const std::string& floor_program, const std::string& page) {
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

  const auto server = bench::x_server_pid();
  if (!server) std::printf("the X server's process was not found: its CPU is not measured\n");
  bench::XCountingRelay relay;
  std::string why;
  const char* display = std::getenv("DISPLAY");
  const bool relayed = display != nullptr && relay.start(display, why);
  if (relayed) {
    std::printf("X traffic of the hd60 cases counted through display %s%s\n", relay.display().c_str(),
                relay.shm_known() ? "" : " (the server has no MIT-SHM)");
  } else {
    std::printf("X traffic not counted: %s\n", display == nullptr ? "no DISPLAY" : why.c_str());
  }
  const auto player_options = player_option_names();
  std::string program_hwdec = mpv::video_output_profiles().front().hwdec;
  {
    std::vector<std::string> left_out;
    const auto options = program_decoder_options(program_hwdec, player_options, left_out);
    std::string joined;
    for (const auto& option : options) joined += " " + option;
    std::printf("mpv arm: mpv --no-config%s --vo=x11 --loop-file=inf ...\n", joined.c_str());
    if (!left_out.empty()) {
      std::string names;
      for (const auto& name : left_out) names += " " + name;
      std::printf("  options of the program this mpv does not know (left out):%s\n", names.c_str());
    }
  }
  std::fflush(stdout);

  // A round's own cases first, in this order (the program's hd60 case
  // straight before mpv's); then the others, those run fewest times first.
  // Each program case of the 1080p60 clip is followed by mpv's case in the
  // same setting (the program's cases in one setting share mpv's).
  auto arm = [](std::string label, std::string kind, bool wide, int own_rounds) {
    Arm a{std::move(label), std::move(kind), std::nullopt, wide};
    a.own_rounds = own_rounds;
    return a;
  };
  auto with = [](Arm a, auto change) {
    change(a);
    return a;
  };
  const int all = 1 << 20;
  const std::vector<Arm> arms{
      arm("auto hd60", "hd60", true, all),
      arm("mpv  hd60", "player", true, all),
      arm("floor hd60", "floor", true, all),
      with(arm("auto hd60 chat16", "hd60", true, all), [](Arm& a) { a.chat = 16; }),
      with(arm("auto hd60 controls", "hd60", true, all), [](Arm& a) { a.controls = true; }),
      with(arm("auto hd60 busy", "hd60", true, all), [](Arm& a) { a.busy = true; }),
      with(arm("mpv  hd60 busy", "player", true, all), [](Arm& a) { a.busy = true; }),
      with(arm("auto hd60 chat16 busy", "hd60", true, all), [](Arm& a) { a.chat = 16, a.busy = true; }),
      with(arm("auto hd60 controls busy", "hd60", true, all), [](Arm& a) { a.controls = true, a.busy = true; }),
      arm("auto 2x2 hd60", "four60", true, all),
      with(arm("mpv  2x2 hd60", "player", true, all), [](Arm& a) { a.windows = 4; }),
      with(arm("auto hd60 noglx", "hd60", true, all), [](Arm& a) { a.no_glx = true; }),
      with(arm("mpv  hd60 noglx", "player", true, all), [](Arm& a) { a.no_glx = true; }),
      arm("auto one ", "one", false, 1),
      arm("auto four", "four", false, 1),
      {"auto hd60 relayed", "hd60", std::nullopt, true, true, 1},
      {"gl   hd60", "hd60", "gl", true, false, 0},
      {"gl   hd60 relayed", "hd60", "gl", true, true, 0},
      {"gl   one ", "one", "gl", false, false, 0},
      {"gl   four", "four", "gl", false, false, 0},
      {"mpv  hd60 relayed", "player", std::nullopt, true, true, 0},
  };
  // The bench's X server without GLX, for the cases that need one.
  const OwnServer no_glx = start_server_without_glx();
  if (no_glx.pid > 0) {
    std::printf("an X server without GLX on %s for the noglx cases\n", no_glx.display.c_str());
  } else {
    std::printf("no X server without GLX could be started: the noglx cases are left out\n");
  }
  std::map<std::string, std::vector<Result>> results;  // by label
  std::map<std::string, std::pair<int, int>> window_sizes;  // the fitted window of each kind, for its next case
  // The longest each arm took so far; one not run yet is expected to take
  // as long as the longest of its side (the program's cases or mpv's).
  std::map<std::string, double> longest;
  std::map<std::string, int> runs;
  auto estimate = [&](const Arm& arm) {
    if (longest[arm.label] > 0) return longest[arm.label] * 1.15;
    double side = 0;
    for (const Arm& other : arms) {
      if ((other.kind == "player") == (arm.kind == "player")) side = std::max(side, longest[other.label]);
    }
    return side * 1.15;
  };
  // A round starts when its own cases should end within the budget; another
  // case runs when it should end there with the later rounds' own cases.
  auto own_time = [&](int round) {
    double total = 0;
    for (const Arm& arm : arms) {
      if (round < arm.own_rounds) total += estimate(arm);
    }
    return total;
  };
  auto later_rounds_time = [&](int round) {
    double total = 0;
    for (int later = round + 1; later < rounds; ++later) total += own_time(later);
    return total;
  };
  int done_rounds = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0 && seconds_since(begun) + own_time(round) > budget) {
      std::printf("round %d left out: it would end past the budget\n", round + 1);
      break;
    }
    std::vector<const Arm*> order;
    for (const Arm& arm : arms) {
      if (round < arm.own_rounds) order.push_back(&arm);
    }
    std::vector<const Arm*> others;
    for (const Arm& arm : arms) {
      if (round >= arm.own_rounds) others.push_back(&arm);
    }
    std::stable_sort(others.begin(), others.end(), [&](const Arm* a, const Arm* b) { return runs[a->label] < runs[b->label]; });
    order.insert(order.end(), others.begin(), others.end());
    for (const Arm* arm_at : order) {
      const Arm& arm = *arm_at;
      if (round >= arm.own_rounds &&
          seconds_since(begun) + estimate(arm) + later_rounds_time(round) > budget) {
        std::printf("round %d %s left out: it would end past the budget\n", round + 1, arm.label.c_str());
        continue;
      }
      std::string tag = "r" + std::to_string(round + 1) + "-";
      for (char c : arm.label) tag += c == ' ' ? '-' : c;
      const std::string& clip = arm.wide ? clip1080 : clip720;
      // However the cases go, the run ends by the hard limit.
      const double left = budget + kOverrunSeconds - seconds_since(begun);
      if (left < seconds + 5) {
        std::printf("round %d %s left out: the time is up\n", round + 1, arm.label.c_str());
        continue;
      }
      if (arm.relayed && !relayed) continue;
      bench::XCountingRelay* through = arm.relayed ? &relay : nullptr;
      const auto case_start = Clock::now();
      std::optional<Result> result;
      const auto took = [&] { longest[arm.label] = std::max(longest[arm.label], seconds_since(case_start)); };
      if (arm.no_glx && no_glx.pid <= 0) continue;
      if (arm.kind == "floor" && (floor_program.empty() || page.empty())) continue;
      // VIDEO_SURFACES_ONLY=<text>: only the cases whose label holds it (a quick look).
      if (const char* only = std::getenv("VIDEO_SURFACES_ONLY"); only != nullptr && arm.label.find(only) == std::string::npos) {
        continue;
      }
      Setting setting;
      if (arm.no_glx) setting.display = no_glx.display, setting.x_server = no_glx.pid;
      setting.busy = arm.busy;
      setting.chat_per_second = arm.chat;
      setting.controls = arm.controls;
      if (arm.kind == "floor") {
        result = run_floor_case(floor_program, page, folder, tag, seconds, window_sizes["hd60"], setting);
        took();
        ++runs[arm.label];
        if (result) {
          const Figures& f = result->numbers;
          std::printf("round %d %-23s: web process CPU %.2f s/s, its window's process %.2f s/s [%.0f s]\n", round + 1,
                      arm.label.c_str(), f.at("web_cpu") / f.at("seconds"), f.at("own_cpu") / f.at("seconds"),
                      seconds_since(case_start));
          results[arm.label].push_back(*result);
        }
        continue;
      }
      if (arm.kind == "player") {
        std::vector<std::string> left_out;
        result = run_player_case(folder, tag, clip, seconds,
                                 program_decoder_options(program_hwdec, player_options, left_out), server, through,
                                 setting, arm.windows);
      } else {
        result = run_program_case(self, folder, tag, arm.kind, clip, seconds, arm.video, left, server ? *server : 0,
                                  window_sizes[arm.kind + (arm.no_glx ? "-noglx" : "")], through, setting);
      }
      took();
      ++runs[arm.label];
      if (!result) continue;
      const Figures& f = result->numbers;
      if (arm.kind != "player" && f.count("window_w") && f.at("window_w") > 0) {
        window_sizes[arm.kind + (arm.no_glx ? "-noglx" : "")] = {static_cast<int>(f.at("window_w")), static_cast<int>(f.at("window_h"))};
      }
      if (arm.label == "auto hd60" && result->texts.count("hwdec")) program_hwdec = result->texts.at("hwdec");
      const double s = f.at("seconds");
      const double count = f.at("surfaces");
      const double frames = f.at("frames");
      std::printf("round %d %-23s: path %-8s %5.1f frames/s per surface (slowest %5.1f) of %.0f; media %.3f s/s; "
                  "CPU ms per frame: process %6.2f, X %5.2f; CPU s/s: process %.2f, X %.2f, web %s; decoder %s, "
                  "threads %s",
                  round + 1, arm.label.c_str(), result->texts.count("path") ? result->texts.at("path").c_str() : "?",
                  frames / count / s, f.at("frames_min") / s, f.at("rate"), f.at("media") / s,
                  frames > 0 ? f.at("own_cpu") * 1000 / frames : 0.0, frames > 0 ? f.at("x_cpu") * 1000 / frames : 0.0,
                  f.at("own_cpu") / s, f.at("x_cpu") / s, known(f.at("web_cpu") / s).c_str(),
                  word_of(*result, "decoder").c_str(), word_of(*result, "threads").c_str());
      if (f.count("vo_drops")) {
        std::printf("; libmpv dropped %.0f (output) + %.0f (decoder)", f.at("vo_drops"), f.at("decoder_drops"));
      }
      if (f.count("box_w")) std::printf("; box %.0fx%.0f", f.at("box_w"), f.at("box_h"));
      if (f.count("x_bytes") && frames > 0) {
        std::printf("; to X %.2f MB per frame (socket %.3f, MIT-SHM images %.2f in %.1f puts, MIT-SHM pixmaps %.3f "
                    "in %.1f copies; UI process %.2f)",
                    f.at("x_bytes") / frames / 1e6, f.at("x_socket") / frames / 1e6, f.at("x_shm") / frames / 1e6,
                    f.at("x_puts") / frames, f.at("x_shm_pixmap") / frames / 1e6, f.at("x_copies") / frames,
                    f.at("x_ui_bytes") / frames / 1e6);
        if (f.at("x_pixmaps") > 0) std::printf(" [%.0f shared-memory pixmaps made]", f.at("x_pixmaps"));
      }
      if (f.count("late_p99")) {
        std::printf("; 50 ms timer late p50 %.1f p99 %.1f max %.1f ms (%.0f firings)", f.at("late_p50"),
                    f.at("late_p99"), f.at("late_max"), f.at("late_n"));
      }
      if (f.count("pace_p90") && f.at("pace_p90") >= 0) {
        std::printf("; pictures %.0f, apart p50 %.2f p90 %.2f ms, %.2f%% within half a refresh of %.2f ms (%s)",
                    f.at("pictures"), f.at("pace_p50"), f.at("pace_p90"), f.at("doubled"), f.at("refresh_ms"),
                    word_of(*result, "refresh_from").c_str());
      }
      if (f.count("screen")) {
        std::printf("; ON SCREEN %.1f pictures/s (fewest of a box %.1f), gaps over 1.5 refreshes %.2f%%, within half "
                    "a refresh %.2f%%, older back %.0f, unread %.0f",
                    f.at("screen"), f.at("screen_min"), f.at("gaps"), f.at("close"), f.at("back"), f.at("unread"));
      }
      if (arm.kind == "hd60" && f.count("chat_panel")) {
        std::printf("; chat %s, %.0f lines shown of %.0f sent", f.at("chat_panel") > 0 ? "open" : "NOT OPEN",
                    f.at("chat_lines"), f.at("chat_sent"));
      }
      std::printf(" [%.0f s]\n", seconds_since(case_start));
      std::fflush(stdout);
      results[arm.label].push_back(*result);
    }
    ++done_rounds;
  }
  relay.stop();
  if (no_glx.pid > 0) {
    kill(no_glx.pid, SIGTERM);
    waitpid(no_glx.pid, nullptr, 0);
  }

  auto median_of = [&](const std::string& label, const std::function<double(const Figures&)>& value) {
    std::vector<double> values;
    for (const auto& r : results[label]) {
      const double v = value(r.numbers);
      if (v >= 0) values.push_back(v);
    }
    return bench::median(values, -1);
  };
  auto per_surface_fps = [](const Figures& f) { return f.at("frames") / f.at("surfaces") / f.at("seconds"); };
  auto media_rate = [](const Figures& f) { return f.at("media") / f.at("seconds"); };
  auto rate = [](const Figures& f) { return f.at("rate"); };
  auto own_ms = [](const Figures& f) { return f.at("frames") > 0 ? f.at("own_cpu") * 1000 / f.at("frames") : -1; };
  auto all_ms = [](const Figures& f) {
    return f.at("frames") > 0 && f.at("x_cpu") >= 0 ? (f.at("own_cpu") + f.at("x_cpu")) * 1000 / f.at("frames") : -1;
  };
  auto web_ms = [](const Figures& f) {
    return f.at("frames") > 0 && f.at("web_cpu") >= 0 ? f.at("web_cpu") * 1000 / f.at("frames") : -1;
  };
  auto mb_per_frame = [](const char* key) {
    return [key](const Figures& f) { return f.count(key) && f.at("frames") > 0 ? f.at(key) / f.at("frames") / 1e6 : -1; };
  };
  auto figure = [](const char* key) {
    return [key](const Figures& f) { return f.count(key) ? f.at(key) : -1; };
  };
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

  // CPU, frames and timing from the runs straight to the X server; bytes from those through the relay.
  const double player_ms = median_of("mpv  hd60", own_ms);
  const double player_all_ms = median_of("mpv  hd60", all_ms);
  std::printf("medians over %d round(s):\n", done_rounds);
  std::printf("  mpv --vo=x11, 1080p60 in 1280x720: %.1f frames/s shown, media %.3f s/s, CPU %.2f ms per frame "
              "(%.2f with the X server's); to X %s MB per frame\n",
              median_of("mpv  hd60", per_surface_fps), median_of("mpv  hd60", media_rate), player_ms, player_all_ms,
              known(median_of("mpv  hd60 relayed", mb_per_frame("x_bytes"))).c_str());
  std::vector<std::string> summary;
  for (const std::string prefix : {"gl  ", "auto"}) {
    const std::string one = prefix + " one ";
    const std::string four = prefix + " four";
    const std::string hd60 = prefix + " hd60";
    const std::string hd60_relayed = hd60 + " relayed";
    const double hd_ms = median_of(hd60, own_ms);
    const double hd_all_ms = median_of(hd60, all_ms);
    const double hd_web_ms = median_of(hd60, web_ms);
    const double ratio = player_ms > 0 && hd_ms > 0 ? hd_ms / player_ms : -1;
    const double ratio_all = player_all_ms > 0 && hd_all_ms > 0 ? hd_all_ms / player_all_ms : -1;
    const double ratio_web =
        player_all_ms > 0 && hd_all_ms > 0 && hd_web_ms >= 0 ? (hd_all_ms + hd_web_ms) / player_all_ms : -1;
    const double bytes = median_of(hd60_relayed, mb_per_frame("x_bytes"));
    std::printf("  %s: one %s frames/s of %s; four %s each of %s, timer late p99 %s ms; hd60 (%zu straight, %zu "
                "relayed) %s frames/s, media %s s/s, CPU %s ms per frame, %s with the X server's, web process %s more "
                "(with it %sx mpv + X); timer late p99 %s ms; pictures apart p90 %s ms, %s%% within half a refresh "
                "of %s ms; to X per frame %s MB (socket %s, MIT-SHM images %s, MIT-SHM pixmaps %s; UI process %s) of "
                "a %.2f MB picture\n",
                prefix == "gl  " ? "forced gl" : "automatic", known(median_of(one, per_surface_fps), 1).c_str(),
                known(median_of(one, rate), 0).c_str(), known(median_of(four, per_surface_fps), 1).c_str(),
                known(median_of(four, rate), 0).c_str(), known(median_of(four, figure("late_p99")), 1).c_str(),
                results[hd60].size(), results[hd60_relayed].size(), known(median_of(hd60, per_surface_fps), 1).c_str(),
                known(median_of(hd60, media_rate), 3).c_str(), known(hd_ms).c_str(), known(hd_all_ms).c_str(),
                known(hd_web_ms).c_str(), known(ratio_web).c_str(), known(median_of(hd60, figure("late_p99")), 1).c_str(),
                known(median_of(hd60, figure("pace_p90"))).c_str(), known(median_of(hd60, figure("doubled"))).c_str(),
                known(median_of(hd60, figure("refresh_ms"))).c_str(), known(bytes).c_str(),
                known(median_of(hd60_relayed, mb_per_frame("x_socket")), 3).c_str(),
                known(median_of(hd60_relayed, mb_per_frame("x_shm"))).c_str(),
                known(median_of(hd60_relayed, mb_per_frame("x_shm_pixmap")), 3).c_str(),
                known(median_of(hd60_relayed, mb_per_frame("x_ui_bytes"))).c_str(), kPictureMb);
    char line[512];
    std::snprintf(line, sizeof(line),
                  "surfaces%s: path %s one %s/%s four %s/%s hd60 %s ui-late-p99 %s ms cpu-vs-player %s with-x %s "
                  "with-web %s x-bytes %s/%.2f pace-p90 %s ms doubled %s%%",
                  prefix == "gl  " ? " (VANTOREL_VIDEO=gl)" : "", path_of(hd60).c_str(),
                  known(median_of(one, per_surface_fps), 1).c_str(), known(median_of(one, rate), 0).c_str(),
                  known(median_of(four, per_surface_fps), 1).c_str(), known(median_of(four, rate), 0).c_str(),
                  known(median_of(hd60, media_rate)).c_str(), known(median_of(hd60, figure("late_p99")), 1).c_str(),
                  known(ratio).c_str(), known(ratio_all).c_str(), known(ratio_web).c_str(), known(bytes).c_str(),
                  kPictureMb, known(median_of(hd60, figure("pace_p90"))).c_str(),
                  known(median_of(hd60, figure("doubled"))).c_str());
    summary.emplace_back(line);
  }
  std::printf("load average at the end %.2f (start %.2f); wall time %.0f s\n", bench::load_average(), load_start,
              seconds_since(begun));
  for (const auto& line : summary) std::printf("%s\n", line.c_str());

  // What a user sees: the pictures reaching the screen, the program's against
  // mpv's in the same setting of the same run.
  auto screen_rate = [](const Figures& f) { return f.count("screen") ? f.at("screen") : -1; };
  auto per_picture_ms = [](const Figures& f) {
    if (!f.count("screen") || f.at("screen") <= 0 || f.at("x_cpu") < 0) return -1.0;
    return (f.at("own_cpu") + f.at("x_cpu")) * 1000 / (f.at("screen") * f.at("seconds"));
  };
  auto web_per_picture_ms = [](const Figures& f) {
    if (!f.count("screen") || f.at("screen") <= 0 || f.at("x_cpu") < 0 || f.at("web_cpu") < 0) return -1.0;
    return (f.at("own_cpu") + f.at("x_cpu") + f.at("web_cpu")) * 1000 / (f.at("screen") * f.at("seconds"));
  };
  auto drops_per_second = [](const Figures& f) {
    if (!f.count("vo_drops") || f.at("seconds") <= 0) return -1.0;
    return (f.at("vo_drops") + f.at("decoder_drops")) / f.at("seconds");
  };
  struct Pair {
    const char* name;
    const char* program;
    const char* player;
    double goal;
  };
  const Pair pairs[] = {
      {"hd60", "auto hd60", "mpv  hd60", 0.97},
      {"chat16", "auto hd60 chat16", "mpv  hd60", 0.97},
      {"controls", "auto hd60 controls", "mpv  hd60", 0.97},
      {"busy", "auto hd60 busy", "mpv  hd60 busy", 0.97},
      {"chat16-busy", "auto hd60 chat16 busy", "mpv  hd60 busy", 0.97},
      {"controls-busy", "auto hd60 controls busy", "mpv  hd60 busy", 0.97},
      {"2x2", "auto 2x2 hd60", "mpv  2x2 hd60", 0.95},
      {"noglx", "auto hd60 noglx", "mpv  hd60 noglx", 0.95},
  };
  std::printf("pictures on screen (counted alike for both by another X client: the screen's damage and the clip's "
              "frame number read back; medians over the rounds; mpv's refresh taken as 60 Hz):\n");
  std::string screen_line = "screen:";
  for (const Pair& pair : pairs) {
    const double ours = median_of(pair.program, screen_rate);
    const double theirs = median_of(pair.player, screen_rate);
    const double ratio = ours >= 0 && theirs > 0 ? ours / theirs : -1;
    const double gaps = median_of(pair.program, figure("gaps"));
    const double their_gaps = median_of(pair.player, figure("gaps"));
    const double close = median_of(pair.program, figure("close"));
    const double their_close = median_of(pair.player, figure("close"));
    const double cost = median_of(pair.program, per_picture_ms);
    const double their_cost = median_of(pair.player, per_picture_ms);
    const double cost_ratio = cost > 0 && their_cost > 0 ? cost / their_cost : -1;
    const double with_web = median_of(pair.program, web_per_picture_ms);
    const double drops = median_of(pair.program, drops_per_second);
    const double their_drops = median_of(pair.player, drops_per_second);
    std::printf("  %-13s (%zu/%zu runs): %s pictures/s against mpv's %s: %s (goal >= %.2f)%s; gaps over 1.5 refreshes "
                "%s%% against mpv's %s%% (goal <= mpv's + 1)%s; within half a refresh %s%% (mpv's %s%%; goal 0)%s; "
                "older back %s; "
                "UI + X %s ms per picture on screen against mpv + X %s: %sx (goal <= 1.2)%s; with the web process "
                "%sx; libmpv's drops %s/s (mpv's %s/s)\n",
                pair.name, results[pair.program].size(), results[pair.player].size(), known(ours, 1).c_str(),
                known(theirs, 1).c_str(), known(ratio).c_str(), pair.goal,
                ratio >= 0 && ratio < pair.goal ? " MISSED" : "", known(gaps).c_str(), known(their_gaps).c_str(),
                gaps >= 0 && their_gaps >= 0 && gaps > their_gaps + 1 ? " MISSED" : "", known(close).c_str(),
                known(their_close).c_str(), close > 0 ? " MISSED" : "", known(median_of(pair.program, figure("back")), 0).c_str(),
                known(cost).c_str(), known(their_cost).c_str(), known(cost_ratio).c_str(),
                cost_ratio > 1.2 ? " MISSED" : "",
                known(with_web > 0 && their_cost > 0 ? with_web / their_cost : -1).c_str(), known(drops, 1).c_str(),
                known(their_drops, 1).c_str());
    screen_line += std::string(" ") + pair.name + " " + known(ratio) + " gaps " + known(gaps) + "/" + known(their_gaps) +
                   "% close " + known(close) + "/" + known(their_close) + "%";
  }
  auto web_rate = [](const Figures& f) { return f.at("web_cpu") >= 0 ? f.at("web_cpu") / f.at("seconds") : -1; };
  const double web_ours = median_of("auto hd60", web_rate);
  const double web_floor = median_of("floor hd60", web_rate);
  const double web_ratio = web_ours >= 0 && web_floor > 0 ? web_ours / web_floor : -1;
  std::printf("  web process in hd60: %s s/s against the same page's in a bare WebKit window in the same state %s "
              "(%zu/%zu runs): %sx (goal <= 1.1)%s\n",
              known(web_ours).c_str(), known(web_floor).c_str(), results["auto hd60"].size(),
              results["floor hd60"].size(), known(web_ratio).c_str(), web_ratio > 1.1 ? " MISSED" : "");
  screen_line += " web-vs-floor " + known(web_ratio);
  std::printf("load average now %.2f\n%s\n", bench::load_average(), screen_line.c_str());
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
    const pid_t x_server = argc > 5 ? static_cast<pid_t>(std::atol(argv[5])) : 0;
    const int width = argc > 6 ? std::atoi(argv[6]) : 0;
    const int height = argc > 7 ? std::atoi(argv[7]) : 0;
    std::setlocale(LC_NUMERIC, "C");
    return measure(kind, clip, seconds, x_server, width, height);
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
  return drive(argv[1], argv[2], seconds, rounds, budget, argc > 6 ? argv[6] : "", argc > 7 ? argv[7] : "");
}
