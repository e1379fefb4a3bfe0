// What the player's controls cost while they change over playing video, with
// WebKit's GL rendering against its CPU rendering. A window built as the
// program builds its own (an RGBA window, a GtkOverlay with a backdrop, a
// transparent WebKitWebView over it and the video surface below the page,
// taking no input) plays a 720p clip through libmpv's render API into the
// program's GL video surface, while the page shows a control bar like the
// player's over the video: a dark gradient with buttons, a seek bar and a
// time text, moved and rewritten on every animation frame, so the page
// repaints over the video all the time.
//
// Each arm runs in a process of its own (WebKit reads its rendering variables
// when it starts): this program starts itself once per run and arm, the arms
// alternating which goes first, all under the one X server. The arms:
//   gl   WEBKIT_SKIA_ENABLE_CPU_RENDERING=0
//   cpu  WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 with one painting thread
//        (WEBKIT_SKIA_CPU_PAINTING_THREADS=1, WEBKIT_SKIA_GPU_PAINTING_THREADS=1)
// (any WEBKIT_SKIA_* of the caller's environment is dropped first).
//
// Per run, over the measured seconds after a 3 s warm-up:
//  - page frames/s and the interval between frames (mean, 95th percentile,
//    longest): the page's own requestAnimationFrame callbacks, their
//    timestamps kept by the page and read back with evaluate_javascript;
//  - video frames/s: frames libmpv drew into the surface (its render calls);
//  - CPU seconds per second (utime + stime from /proc/<pid>/stat) of the
//    measuring process (GTK, libmpv's decoder and renderer, Mesa), of the X
//    server, and of WebKit's web process (the WebKitWebProcess below it);
//    the web process's and all three's also per page frame;
//  - a check that the video shows through the page: the share of coloured
//    pixels in a grab of the player box above the bar (the clip is a colour
//    test pattern; an opaque page leaves none);
//  - which renderer the web process ran: its Skia painting threads
//    (SkiaCPUWorker, SkiaGPUWorker), counted at the end.
// Under Xvfb a run's X server settles in one of two states for the life of a
// client, whichever the arm: a cheap one (about 0.43 CPU s/s here) and one
// with more pixman compositing per frame (about 0.58), in which fewer frames
// are drawn. The per-run lines show it; the CPU per page frame compares runs
// across states.
// Printed: every run, then per arm the medians and CPU/GL, with the load
// average at the start and the end. Asserts nothing.
//
// Usage (make bench-controls runs it):
//   xvfb-run -a -s "-screen 0 1920x1080x24" controls_over_video CLIP [SECONDS [RUNS]]
// (defaults 8 s and 5 runs per arm).

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.hpp"
#include "display_bench_support.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/video_surfaces.hpp"
#include "services/mpv_player/player_manager.hpp"
#include "support/mpv_test_options.hpp"

namespace mpv = vantorel::services::mpv_player;
namespace bench = vantorel::bench;
using vantorel::platform::gtk::GtkVideoSurfaces;

namespace {

using Clock = std::chrono::steady_clock;
using Figures = std::map<std::string, double>;

// The program's main window: its default size, its title bar and sidebar, and
// the player box below the player's header.
constexpr int kWindowWidth = 1340;
constexpr int kWindowHeight = 820;
constexpr mpv::SlotRect kPlayerBox{64, 96, kWindowWidth - 64, kWindowHeight - 96};
constexpr int kBarHeight = 96;  // the control bar at the bottom of the player box
constexpr double kWarmUpSeconds = 3.0;

struct Arm {
  const char* name;
  std::vector<std::pair<const char*, const char*>> environment;
};

const std::vector<Arm>& arms() {
  static const std::vector<Arm> all{
      {"gl", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}},
      {"cpu",
       {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
        {"WEBKIT_SKIA_CPU_PAINTING_THREADS", "1"},
        {"WEBKIT_SKIA_GPU_PAINTING_THREADS", "1"}}},
  };
  return all;
}

// The page: the window's still parts in the program's colours, a clear player
// box, and over its bottom a control bar like the player's whose seek bar and
// time text change on every animation frame.
constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; background: transparent; overflow: hidden;
  font: 600 11px sans-serif; color: #e2e8f0; user-select: none; }
#title { position: absolute; left: 0; top: 0; right: 0; height: 39px; background: #101318;
  border-bottom: 1px solid rgba(46,53,66,.5); display: flex; align-items: center; padding: 0 12px; gap: 10px; }
#side { position: absolute; left: 0; top: 40px; bottom: 0; width: 63px; background: #101318;
  border-right: 1px solid rgba(46,53,66,.5); }
#head { position: absolute; left: 64px; top: 40px; right: 0; height: 55px; background: #151921;
  border-bottom: 1px solid rgba(46,53,66,.5); display: flex; align-items: center; padding: 0 12px; font-size: 13px; }
#box { position: absolute; left: 64px; top: 96px; right: 0; bottom: 0; }
#bar { position: absolute; left: 0; right: 0; bottom: 0; padding: 32px 16px 12px;
  background: linear-gradient(to top, rgba(0,0,0,.85), rgba(0,0,0,.5) 50%, transparent); }
#seek { position: relative; height: 16px; margin-bottom: 8px; display: flex; align-items: center; }
#track { position: relative; width: 100%; height: 6px; border-radius: 3px; background: rgba(255,255,255,.2); }
#buffered { position: absolute; top: 0; bottom: 0; left: 0; width: 80%; border-radius: 3px; background: rgba(96,224,177,.35); }
#fill { position: absolute; top: 0; bottom: 0; left: 0; width: 0; border-radius: 3px;
  background: linear-gradient(to right, #247553, #4ce0ac); }
#thumb { position: absolute; top: 50%; left: 0; width: 12px; height: 12px; margin: -6px 0 0 -6px;
  border-radius: 50%; background: #4ce0ac; box-shadow: 0 1px 3px rgba(0,0,0,.5); }
#row { display: flex; align-items: center; gap: 6px; }
.button { display: flex; align-items: center; gap: 4px; height: 32px; padding: 0 8px; border-radius: 8px; }
.button svg { width: 16px; height: 16px; fill: none; stroke: currentColor; stroke-width: 2; }
#volume { width: 80px; height: 4px; border-radius: 2px; background: linear-gradient(to right, #60e0b1 60%, rgba(255,255,255,.3) 60%); }
#live { display: flex; align-items: center; gap: 6px; padding: 4px 8px; border-radius: 8px; background: rgba(96,224,177,.15); color: #60e0b1; }
#live i { width: 8px; height: 8px; border-radius: 50%; background: #60e0b1; }
#clock { font-variant-numeric: tabular-nums; color: #cbd5e1; }
</style></head><body>
<div id="title"><b>Vantorel</b></div><div id="side"></div><div id="head">kanal00 · Canlı yayın</div>
<div id="box"><div id="bar">
  <div id="seek"><div id="track"><div id="buffered"></div><div id="fill"></div><div id="thumb"></div></div></div>
  <div id="row">
    <div class="button"><svg viewBox="0 0 24 24"><rect x="6" y="4" width="4" height="16"/><rect x="14" y="4" width="4" height="16"/></svg></div>
    <div class="button"><svg viewBox="0 0 24 24"><path d="M3 12a9 9 0 1 0 3-6.7L3 8"/><path d="M3 3v5h5"/></svg>10s</div>
    <div class="button">10s<svg viewBox="0 0 24 24"><path d="M21 12a9 9 0 1 1-3-6.7L21 8"/><path d="M21 3v5h-5"/></svg></div>
    <div class="button"><svg viewBox="0 0 24 24"><path d="M11 5 6 9H2v6h4l5 4z"/><path d="M15.5 8.5a5 5 0 0 1 0 7"/></svg></div>
    <div id="volume"></div>
    <div id="live"><i></i>CANLI · <span id="behind">-00:00</span></div>
    <span id="clock">00:00.00</span>
    <div style="flex: 1"></div>
    <div class="button"><svg viewBox="0 0 24 24"><path d="M21 15a2 2 0 0 1-2 2H7l-4 4V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2z"/></svg></div>
    <div class="button"><svg viewBox="0 0 24 24"><path d="M15 3h6v6M9 21H3v-6M21 3l-7 7M3 21l7-7"/></svg></div>
  </div>
</div></div>
<script>
const fill = document.getElementById("fill"), thumb = document.getElementById("thumb");
const clock = document.getElementById("clock"), behind = document.getElementById("behind");
const two = (n) => String(Math.floor(n)).padStart(2, "0");
const stamp = (ms) => two(ms / 60000 % 60) + ":" + two(ms / 1000 % 60) + "." + two(ms / 10 % 100);
let counted = null, since = 0;
function frame(t) {
  const share = (t % 20000) / 20000 * 100;
  fill.style.width = share.toFixed(3) + "%";
  thumb.style.left = share.toFixed(3) + "%";
  clock.textContent = stamp(t);
  behind.textContent = "-" + stamp(20000 - t % 20000).slice(0, 5);
  if (counted) counted.push(t);
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
window.benchStart = () => { counted = []; since = performance.now(); return "started"; };
window.benchStop = () => {
  const seconds = (performance.now() - since) / 1000, stamps = counted || [];
  counted = null;
  const gaps = [];
  for (let i = 1; i < stamps.length; ++i) gaps.push(stamps[i] - stamps[i - 1]);
  gaps.sort((a, b) => a - b);
  const mean = gaps.length ? gaps.reduce((a, b) => a + b, 0) / gaps.length : 0;
  const at = (q) => gaps.length ? gaps[Math.min(gaps.length - 1, Math.ceil(q * gaps.length) - 1)] : 0;
  return `page_frames=${stamps.length} page_seconds=${seconds} page_mean_ms=${mean} page_p95_ms=${at(0.95)} page_max_ms=${at(1)}`;
};
</script></body></html>)html";

// Runs the main loop for `seconds`.
void run_for(double seconds) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(static_cast<guint>(seconds * 1000), +[](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// Runs the main loop until `done` holds (checked every 10 ms); false after `limit_seconds`.
bool run_until(const std::function<bool()>& done, double limit_seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(limit_seconds);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    run_for(0.01);
  }
  return true;
}

// The string a script of the page returns, or nothing when it failed.
std::optional<std::string> evaluate(WebKitWebView* view, const char* script) {
  struct Reply {
    bool done = false;
    std::optional<std::string> text;
  } reply;
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Reply*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            out->text = text;
            g_free(text);
          }
          g_object_unref(value);
        } else {
          std::fprintf(stderr, "script failed: %s\n", error != nullptr ? error->message : "?");
          g_clear_error(&error);
        }
        out->done = true;
      },
      &reply);
  if (!run_until([&] { return reply.done; }, 20.0)) {
    std::fprintf(stderr, "script did not answer\n");
    std::exit(1);
  }
  return reply.text;
}

// key=value pairs of a line.
void read_pairs(const std::string& line, Figures& into) {
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    into[word.substr(0, eq)] = std::atof(word.c_str() + eq + 1);
  }
}

// Share of coloured pixels (channels spread by more than 60) in the player
// box above the control bar, grabbed from the screen.
double coloured_share() {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* grab = gdk_pixbuf_get_from_window(root, kPlayerBox.x, kPlayerBox.y, kPlayerBox.width,
                                               kPlayerBox.height - kBarHeight);
  if (grab == nullptr) return -1;
  const int width = gdk_pixbuf_get_width(grab);
  const int height = gdk_pixbuf_get_height(grab);
  const int stride = gdk_pixbuf_get_rowstride(grab);
  const int channels = gdk_pixbuf_get_n_channels(grab);
  const guchar* pixels = gdk_pixbuf_read_pixels(grab);
  long coloured = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + static_cast<long>(y) * stride + static_cast<long>(x) * channels;
      if (std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 60) ++coloured;
    }
  }
  g_object_unref(grab);
  return static_cast<double>(coloured) / (static_cast<double>(width) * height);
}

// One arm in this process: prints one "figures" line and returns 0.
int measure(const std::string& arm, const std::string& clip, double seconds) {
  alarm(static_cast<unsigned>(seconds) + 120);  // a hung run ends instead of stalling the bench
  vantorel::test::set_mpv_startup_options({{"loop-file", "inf"}});

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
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
  webkit_web_view_load_html(page, kPage, nullptr);
  gtk_widget_show_all(window);
  if (!run_until([&] { return loaded; }, 30.0)) {
    std::fprintf(stderr, "the page did not load\n");
    return 1;
  }

  mpv::MpvPlayerManager manager(std::this_thread::get_id());
  manager.set_libmpv_search(mpv::LibmpvSearch::for_process(std::nullopt, false));
  if (!mpv::attach_main_window(manager, &surfaces)) {
    std::fprintf(stderr, "surfaces could not be attached\n");
    return 1;
  }
  const std::string id = "main";
  if (!manager.set_slot_bounds(id, kPlayerBox, false) || !manager.set_slot_visible(true, id, std::nullopt) ||
      !manager.set_slot_mute(id, true)) {
    std::fprintf(stderr, "the slot could not be placed\n");
    return 1;
  }
  auto channel = manager.ensure_slot(id);
  if (!channel) {
    std::fprintf(stderr, "the slot did not start: %s\n", channel.error().display_text().c_str());
    return 1;
  }
  (void)(*channel)->try_push(mpv::slot_command::LoadVodDvr{clip, 0.0, 0.0});
  run_for(kWarmUpSeconds);

  const auto web = bench::descendants_running(getpid(), "WebKitWebProcess");
  if (web.size() != 1) {
    std::fprintf(stderr, "expected one web process below this one, found %zu\n", web.size());
    return 1;
  }
  const auto server = bench::x_server_pid();
  if (!server) {
    std::fprintf(stderr, "the X server of DISPLAY was not found\n");
    return 1;
  }
  auto video_frames = [&] { return surfaces.frames_drawn(manager.slots.at(id).host); };

  if (evaluate(page, "benchStart()") != "started") {
    std::fprintf(stderr, "the page's counter did not start\n");
    return 1;
  }
  const auto video_before = video_frames();
  const double own_before = bench::own_cpu_seconds();
  const double server_before = bench::process_cpu_seconds(*server);
  const double web_before = bench::process_cpu_seconds(web.front());
  const auto started = Clock::now();
  run_for(seconds);
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double video = static_cast<double>(video_frames() - video_before);
  const double own = bench::own_cpu_seconds() - own_before;
  const double served = bench::process_cpu_seconds(*server) - server_before;
  const double webbed = bench::process_cpu_seconds(web.front()) - web_before;
  const auto page_figures = evaluate(page, "benchStop()");
  if (!page_figures) {
    std::fprintf(stderr, "the page's counter did not answer\n");
    return 1;
  }
  const double coloured = coloured_share();
  // Which renderer the web process runs: its Skia painting threads.
  const int cpu_workers = bench::threads_named(web.front(), "SkiaCPUWorker");
  const int gpu_workers = bench::threads_named(web.front(), "SkiaGPUWorker");

  std::printf("figures arm=%s %s seconds=%.3f video_frames=%.0f own_cpu=%.3f x_cpu=%.3f web_cpu=%.3f coloured=%.3f "
              "skia_cpu_workers=%d skia_gpu_workers=%d\n",
              arm.c_str(), page_figures->c_str(), elapsed, video, own, served, webbed, coloured, cpu_workers,
              gpu_workers);
  std::fflush(stdout);
  mpv::shutdown_player_slots(manager);
  gtk_widget_destroy(window);
  run_for(0.2);
  return 0;
}

// Runs one arm in a fresh process of this program; its figures, or nothing.
std::optional<Figures> run_arm(const std::string& self, const Arm& arm, const std::string& clip, double seconds) {
  gchar** environment = g_get_environ();
  for (const char* name : {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_SKIA_CPU_PAINTING_THREADS",
                           "WEBKIT_SKIA_GPU_PAINTING_THREADS"}) {
    environment = g_environ_unsetenv(environment, name);
  }
  for (const auto& [name, value] : arm.environment) environment = g_environ_setenv(environment, name, value, TRUE);
  const std::string seconds_text = std::to_string(seconds);
  const char* argv[] = {self.c_str(), "--arm", arm.name, clip.c_str(), seconds_text.c_str(), nullptr};
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool spawned = g_spawn_sync(nullptr, const_cast<gchar**>(argv), environment, G_SPAWN_DEFAULT, nullptr,
                                    nullptr, &out, nullptr, &status, &error);
  g_strfreev(environment);
  if (!spawned) {
    std::fprintf(stderr, "%s arm could not start: %s\n", arm.name, error->message);
    g_clear_error(&error);
    return std::nullopt;
  }
  const std::string output = out != nullptr ? out : "";
  g_free(out);
  if (!g_spawn_check_wait_status(status, nullptr)) {
    std::fprintf(stderr, "%s arm failed (wait status %d)\n", arm.name, status);
    return std::nullopt;
  }
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("figures ", 0) != 0) continue;
    Figures figures;
    read_pairs(line, figures);
    const double s = figures["seconds"];
    const double page_seconds = figures["page_seconds"];
    if (s <= 0 || page_seconds <= 0) return std::nullopt;
    figures["page_fps"] = figures["page_frames"] / page_seconds;
    figures["video_fps"] = figures["video_frames"] / s;
    figures["own_cpu_per_s"] = figures["own_cpu"] / s;
    figures["x_cpu_per_s"] = figures["x_cpu"] / s;
    figures["web_cpu_per_s"] = figures["web_cpu"] / s;
    figures["all_cpu_per_s"] = (figures["own_cpu"] + figures["x_cpu"] + figures["web_cpu"]) / s;
    // Per page frame, so that runs drawing at different rates compare.
    const double page_fps = figures["page_fps"];
    figures["web_ms_per_frame"] = page_fps > 0 ? figures["web_cpu_per_s"] * 1000 / page_fps : 0;
    figures["all_ms_per_frame"] = page_fps > 0 ? figures["all_cpu_per_s"] * 1000 / page_fps : 0;
    return figures;
  }
  std::fprintf(stderr, "%s arm printed no figures\n", arm.name);
  return std::nullopt;
}

int drive(const std::string& clip, double seconds, int runs) {
  gchar* self = g_file_read_link("/proc/self/exe", nullptr);
  if (self == nullptr) {
    std::fprintf(stderr, "cannot find this program\n");
    return 1;
  }
  const std::string program = self;
  g_free(self);
  std::printf("controls over video: %d run(s) per arm of %.1f s, arms alternating; load average %.2f\n", runs, seconds,
              bench::load_average());
  std::fflush(stdout);
  std::map<std::string, std::vector<Figures>> results;
  for (int run = 0; run < runs; ++run) {
    for (int turn = 0; turn < 2; ++turn) {
      const Arm& arm = arms()[(run + turn) % 2];
      const auto figures = run_arm(program, arm, clip, seconds);
      if (!figures) continue;
      const Figures& f = *figures;
      std::printf(
          "run %d %-3s page %5.1f frames/s (interval mean %5.1f ms, p95 %5.1f, max %6.1f); video %5.1f frames/s; "
          "CPU s/s: here %.2f, X %.2f, web %.2f, all %.2f; video shows through: %.0f%% coloured; "
          "Skia workers: %.0f CPU, %.0f GPU\n",
          run + 1, arm.name, f.at("page_fps"), f.at("page_mean_ms"), f.at("page_p95_ms"), f.at("page_max_ms"),
          f.at("video_fps"), f.at("own_cpu_per_s"), f.at("x_cpu_per_s"), f.at("web_cpu_per_s"),
          f.at("all_cpu_per_s"), f.at("coloured") * 100, f.at("skia_cpu_workers"), f.at("skia_gpu_workers"));
      std::fflush(stdout);
      results[arm.name].push_back(f);
    }
  }
  const auto median_of = [&](const std::string& arm, const std::string& key) {
    std::vector<double> values;
    for (const auto& f : results[arm]) values.push_back(f.at(key));
    return bench::median(values, -1);
  };
  std::printf("medians (gl: %zu runs, cpu: %zu runs)          gl        cpu     cpu/gl\n", results["gl"].size(),
              results["cpu"].size());
  const std::vector<std::pair<const char*, const char*>> rows{
      {"page_fps", "page frames/s"},
      {"page_mean_ms", "page frame interval, mean ms"},
      {"page_p95_ms", "page frame interval, p95 ms"},
      {"page_max_ms", "page frame interval, longest ms"},
      {"video_fps", "video frames/s"},
      {"own_cpu_per_s", "CPU s/s, this process"},
      {"x_cpu_per_s", "CPU s/s, X server"},
      {"web_cpu_per_s", "CPU s/s, web process"},
      {"all_cpu_per_s", "CPU s/s, all three"},
      {"web_ms_per_frame", "CPU ms per page frame, web process"},
      {"all_ms_per_frame", "CPU ms per page frame, all three"},
      {"coloured", "video shows through (coloured share)"},
  };
  for (const auto& [key, label] : rows) {
    const double gl = median_of("gl", key);
    const double cpu = median_of("cpu", key);
    std::printf("  %-40s %9.3f %9.3f %9.2fx\n", label, gl, cpu, gl > 0 ? cpu / gl : 0.0);
  }
  std::printf("load average at the end: %.2f\n", bench::load_average());
  return results["gl"].empty() || results["cpu"].empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--arm") {
    const std::string arm = argv[2];
    const std::string clip = argv[3];
    const double seconds = std::atof(argv[4]);
    gtk_init(&argc, &argv);
    std::setlocale(LC_NUMERIC, "C");
    vantorel::platform::gtk::init_main_thread();
    return measure(arm, clip, seconds);
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CLIP [SECONDS [RUNS]]\n", argv[0]);
    return 2;
  }
  const std::string clip = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 8.0;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  if (seconds <= 0) {
    std::fprintf(stderr, "SECONDS must be above 0\n");
    return 2;
  }
  return drive(clip, seconds, runs);
}
