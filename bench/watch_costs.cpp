// What watching costs: the real program against its floor (bench/page_floor.cpp,
// a bare WebKitGTK window with the same page and a stub bridge), started
// alternately under one virtual X display, the program against the test
// kit's loopback Kick web API, HLS origin and Pusher server (run by this
// process, so their work is not counted as the program's).
//
//   xvfb-run -a -s "-screen 0 1920x1080x24 -screen 1 1920x1080x24" watch_costs <page_floor> <page folder (ui/dist)> <output dir>
//
// The program goes through, as a user would (the X server's pointer at the
// places its page reports):
//   list         the cached live channel in the drawer (start -> list);
//   playing      a click on it: the stream plays in the player tab, chat open
//                (its CPU measured only with VANTOREL_BENCH_PLAYING=1);
//   paused       a click on the pause button;
//   paused-chat  the same with the Pusher server sending 4 chat messages a second;
//   multi-view   the 2 x 2 multi-view filled and playing, then back to the
//                channels tab and the stream closed: nothing plays;
//   after-stop   the channel list again: its CPU, and the UI process's memory
//                30 s after the last slot stopped (against its figure 8 s
//                after the list first showed).
// The floor shows the same list, opens the same channel (its stub answers the
// player's commands and reports it playing, then paused), and shows the same
// chat at the same rate, with no video surface: its state paused-chat. Each
// round's floor run goes on the display's second screen while the program
// waits out its 30 s after the last stop (the program on an idle list by
// then): no window covers the other, and three rounds fit in 7 minutes.
// Without a second screen, or with one side alone, the sides take turns.
// Each CPU figure: utime + stime (and those of reaped children) of the
// process and every process below it, over 20 s after 8 s to settle, in % of
// one core; paused with the chat, the UI process's also by thread (its main
// thread, WebKit's, the HLS pipe's, libmpv's, the async pool's). Memory: the UI process alone, its resident set (VmRSS) and
// beside it its anonymous part (RssAnon): the libraries
// kept loaded (libmpv and ffmpeg's) are file-backed and show in the first only,
// buffers left behind show in both. Its /proc smaps at both points are kept
// in the output dir (ui-idle.smaps, ui-after-stop.smaps).
// VANTOREL_BENCH_RUNS sets the runs per side (3, at least 1); VANTOREL_BENCH_PLAYING=0
// passes the playing state without measuring it; VANTOREL_BENCH_SIDES
// (program or floor) measures one side alone; VANTOREL_BENCH_HOLD=<s> keeps the
// program at its after-stop state that long once measured (for a look with gdb
// or a heap profiler); VANTOREL_BENCH_HOLD_PAUSED=<s> keeps it paused that long
// once measured (for perf on its web process), VANTOREL_BENCH_HOLD_CHAT=<s>
// the same with its chat; VANTOREL_BENCH_MUTATIONS=1 lists what changed in the
// page during each state (its document, scrolling, the animations and
// transitions that started, the timers that ran), the animations running at
// its end and the focused element;
// VANTOREL_BENCH_OPAQUE=1 takes the page's see-through look off once paused
// (what transparency costs). After each state the program prints its web
// view's draws a second (one for each frame the web process sends, and one
// for each draw of a widget under it), those of the widgets under it (the
// backdrop, the video surfaces) by type, which widgets asked for those draws,
// and the events its page got, by name, and what keeping the page over the
// video took (pixels WebKit drew into memory for it, pixels sent to the X
// server, base changes, page moments handed over). Paused, the watcher also prints how
// often the slot threads went to sleep a second (their voluntary context
// switches: one for each wake). Each run prints when it reached each state. Medians and
// ratios are printed with the load average; the last line reads
//   watch: paused P% chat C% floor-chat F% chat-ui U% floor-chat-ui V% list-ratio R ui-after-stop M MB
// (U, V: the UI process alone, paused with the chat, of the program and the
// floor; R: start -> list of the program over the floor's; M: the UI process's
// anonymous memory 30 s after the last slot stopped; medians). Asserts nothing.
//
// `watch_costs --program <output dir>` is the program side, started by the above.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_kick_api.hpp"
#include "support/hls_origin.hpp"
#include "support/pusher_server.hpp"

// Last: it brings X11 headers, which define names such as Status as macros.
#include "tests/integration/program_driver.hpp"

namespace watch_costs {

using namespace vantorel::test::integration;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChannel = "izlekanal";
constexpr std::array<const char*, 4> kSquad = {"izlekanal", "dortlubir", "dortluiki", "dortluuc"};
constexpr std::int64_t kRoom = 77;
// VANTOREL_BENCH_QUICK=1 shortens every wait (a dry run of the steps, no figures to keep).
const bool kQuick = std::getenv("VANTOREL_BENCH_QUICK") != nullptr;
const std::chrono::milliseconds kSettle = kQuick ? 1s : 8s;
const std::chrono::milliseconds kMeasure = kQuick ? 1s : 20s;
const std::chrono::milliseconds kAfterStop = kQuick ? 15s : 30s;
// VANTOREL_BENCH_PLAYING=0 passes the playing state without measuring it (28 s less per run).
const bool kMeasurePlaying = [] {
  const char* text = std::getenv("VANTOREL_BENCH_PLAYING");
  return text == nullptr || std::string_view(text) != "0";
}();
constexpr int kChatPerSecond = 4;

// ---- what both sides are given ---------------------------------------------------------

std::string start_time_text() { return kick_time_before_now(754s); }

nlohmann::json cards() {
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < kSquad.size(); ++i) {
    out.push_back({{"channel_name", kSquad[i]}, {"is_live", true}, {"title", "İzleme ölçümü"}, {"category", "Sohbet"},
                   {"viewers", 400 - static_cast<int>(i)}, {"verified", false}, {"avatar_url", ""},
                   {"group_name", nullptr}, {"is_playing", false}, {"chatroom_id", kRoom + static_cast<int>(i)},
                   {"playback_url", nullptr}, {"thumbnail_url", nullptr}, {"started_at", nullptr}});
  }
  return out;
}

nlohmann::json config() {
  nlohmann::json favourites = nlohmann::json::array();
  for (const char* name : kSquad) favourites.push_back(name);
  return {{"favorites", favourites}};
}

// The chat message the page gets for number `n`, as the program's chat builds it.
std::string chat_text(int n) { return fmt::format("Yayın çok güzel, selamlar! #{}", n); }

// ---- the program side ------------------------------------------------------------------

// One line from the watcher on stdin, the main loop running meanwhile (and
// otherwise idle: no polling).
std::string wait_for_line() {
  std::string line;
  bool done = false;
  GIOChannel* channel = g_io_channel_unix_new(0);
  struct Wait {
    std::string* line;
    bool* done;
  } wait{&line, &done};
  const guint watch = g_io_add_watch(
      channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](GIOChannel*, GIOCondition condition, gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        char c = 0;
        while (true) {
          const ssize_t n = ::read(0, &c, 1);
          if (n <= 0) {
            *w->done = true;
            return G_SOURCE_REMOVE;
          }
          if (c == '\n') {
            *w->done = true;
            return G_SOURCE_REMOVE;
          }
          w->line->push_back(c);
          if ((condition & G_IO_IN) == 0) break;
        }
        return G_SOURCE_CONTINUE;
      },
      &wait);
  while (!done) g_main_context_iteration(nullptr, TRUE);
  if (g_main_context_find_source_by_id(nullptr, watch) != nullptr) g_source_remove(watch);
  g_io_channel_unref(channel);
  return line;
}

// The events the program sends its page, by name: the bench's own
// definition of WebKit's entry point comes before the library's (the program
// is linked into this executable) and passes each call on to it.
std::map<std::string, long> g_page_events;

extern "C" void webkit_web_view_call_async_javascript_function(WebKitWebView* view, const gchar* body, gssize length,
                                                               GVariant* arguments, const char* world, const char* source,
                                                               GCancellable* cancellable, GAsyncReadyCallback callback,
                                                               gpointer data) {
  using Real = void (*)(WebKitWebView*, const gchar*, gssize, GVariant*, const char*, const char*, GCancellable*,
                        GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "webkit_web_view_call_async_javascript_function"));
  const char* name = nullptr;
  if (arguments != nullptr && g_variant_is_of_type(arguments, G_VARIANT_TYPE_VARDICT) &&
      g_variant_lookup(arguments, "name", "&s", &name)) {
    ++g_page_events[name];
  }
  real(view, body, length, arguments, world, source, cancellable, callback, data);
}

// Who asks for the window to be drawn again, by widget type: the bench's own
// definitions of GTK's entry points come before the library's (for WebKit's
// calls too) and pass each call on. A web view asks when its web process sent
// a frame; a video surface when it has a picture.
std::map<std::string, long> g_queued_draws;

extern "C" void gtk_widget_queue_draw(GtkWidget* widget) {
  using Real = void (*)(GtkWidget*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gtk_widget_queue_draw"));
  if (widget != nullptr) ++g_queued_draws[G_OBJECT_TYPE_NAME(widget)];
  real(widget);
}

extern "C" void gtk_widget_queue_draw_area(GtkWidget* widget, gint x, gint y, gint width, gint height) {
  using Real = void (*)(GtkWidget*, gint, gint, gint, gint);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gtk_widget_queue_draw_area"));
  if (widget != nullptr) ++g_queued_draws[G_OBJECT_TYPE_NAME(widget)];
  real(widget, x, y, width, height);
}

// What the page did while the watcher measured a state: the web view's
// draws in the UI process (one for each frame the web process sends, and one
// whenever a widget under it in the window's overlay is drawn again: the
// backdrop or a video surface), the draws of those other widgets by type, and
// the events the page got, by name.
struct PageActivity {
  Driver* driver = nullptr;
  GtkWidget* view = nullptr;
  long draws = 0;
  std::map<std::string, long> other_draws;  // by widget type
  std::vector<GtkWidget*> watched;          // the other widgets counted so far
};
PageActivity g_activity;

// Counts the draws of the widgets beside the web view in its overlay, those
// added since the last call too (a video surface comes with its first load).
void count_other_draws() {
  GtkWidget* parent = g_activity.view != nullptr ? gtk_widget_get_parent(g_activity.view) : nullptr;
  if (parent == nullptr || !GTK_IS_CONTAINER(parent)) return;
  gtk_container_forall(GTK_CONTAINER(parent), +[](GtkWidget* child, gpointer) {
    if (child == g_activity.view ||
        std::find(g_activity.watched.begin(), g_activity.watched.end(), child) != g_activity.watched.end()) {
      return;
    }
    g_activity.watched.push_back(child);
    g_object_weak_ref(G_OBJECT(child), +[](gpointer, GObject* gone) {
      std::erase(g_activity.watched, reinterpret_cast<GtkWidget*>(gone));
    }, nullptr);
    g_signal_connect_after(child, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer) -> gboolean {
                             ++g_activity.other_draws[G_OBJECT_TYPE_NAME(widget)];
                             return FALSE;
                           }),
                           nullptr);
  }, nullptr);
}

void count_page_activity(Driver& d, WebKitWebView* view) {
  g_activity.driver = &d;
  g_activity.view = GTK_WIDGET(view);
  g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                           ++g_activity.draws;
                           return FALSE;
                         }),
                         nullptr);
}

// The program's video surfaces, for what keeping the page over the video took.
vantorel::platform::gtk::GtkVideoSurfaces* g_surfaces = nullptr;

// Tells the watcher the state the program is in now and waits until it has measured.
void reached(const char* state) {
  const long draws_before = g_activity.draws;
  const auto kept_before =
      g_surfaces != nullptr ? g_surfaces->kept_page_counts() : vantorel::platform::gtk::WebKitPartialPaints::Counts{};
  count_other_draws();
  g_activity.other_draws.clear();
  g_queued_draws.clear();
  g_page_events.clear();
  if (g_activity.driver != nullptr && std::getenv("VANTOREL_BENCH_MUTATIONS") != nullptr) {
    (void)g_activity.driver->eval(
        "(() => { window.__benchObserver?.disconnect(); window.__benchMutations = {};"
        " const name = (n) => { const e = n.nodeType === 1 ? n : n.parentElement; if (!e) return '?';"
        " const t = e.closest('[data-testid]'); return (t ? t.dataset.testid : e.tagName) + ':' + (e.className?.baseVal ?? e.className ?? '').toString().slice(0, 40); };"
        " window.__benchObserver = new MutationObserver((list) => { for (const m of list) { const k = m.type + ' ' + name(m.target) + (m.attributeName ? ' @' + m.attributeName : '');"
        " window.__benchMutations[k] = (window.__benchMutations[k] || 0) + 1; } });"
        " window.__benchObserver.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });"
        // What changes the picture without changing the document: scrolling,
        // transitions and animations that start and end in between, and the
        // timers that run.
        " window.__benchOther = {};"
        " const count = (k) => { window.__benchOther[k] = (window.__benchOther[k] || 0) + 1; };"
        " if (!window.__benchListening) { window.__benchListening = true;"
        "   for (const type of ['scroll', 'transitionstart', 'animationstart', 'animationiteration'])"
        "     document.addEventListener(type, (e) => count(type + ' ' + name(e.target) + (e.propertyName ? ' ' + e.propertyName : '')), true);"
        "   for (const timer of ['setTimeout', 'setInterval']) { const real = window[timer];"
        "     window[timer] = function (fn, ...rest) { const label = timer + ' ' + String(fn).replace(/\\s+/g, ' ').slice(0, 60);"
        "       return real.call(window, typeof fn === 'function' ? function (...a) { count(label); return fn.apply(this, a); } : fn, ...rest); }; } }"
        " return true; })()");
  }
  const auto at = std::chrono::steady_clock::now();
  std::printf("state: %s\n", state);
  std::fflush(stdout);
  (void)wait_for_line();
  if (g_activity.driver != nullptr) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count();
    std::string events;
    for (const auto& [name, count] : g_page_events) events += fmt::format(" {} {:.1f}/s", name, count / seconds);
    std::string others;
    for (const auto& [type, count] : g_activity.other_draws) others += fmt::format(" {} {:.1f}/s", type, count / seconds);
    std::string asked;
    for (const auto& [type, count] : g_queued_draws) asked += fmt::format(" {} {:.1f}/s", type, count / seconds);
    std::printf("bench: %s: %.1f web view draws/s (under it:%s; asked for by:%s), page events:%s (over %.0f s)\n",
                state, static_cast<double>(g_activity.draws - draws_before) / seconds,
                others.empty() ? " none" : others.c_str(), asked.empty() ? " none" : asked.c_str(),
                events.empty() ? " none" : events.c_str(), seconds);
    if (g_surfaces != nullptr) {
      // The page kept over the video: what WebKit drew into memory for it,
      // what went to the X server, and the page moments handed over.
      const auto k = g_surfaces->kept_page_counts();
      const auto per_second = [&](std::uint64_t after, std::uint64_t before) {
        return static_cast<double>(after - before) / seconds;
      };
      std::printf("bench: %s: kept page: %.0f px/s read (%.1f readings/s, %.0f px/s to tell the base), %.0f px/s sent, "
                  "%.1f base changes/s, %.1f moments/s\n",
                  state, per_second(k.pixels_read, kept_before.pixels_read),
                  per_second(k.bands_read, kept_before.bands_read), per_second(k.pixels_probed, kept_before.pixels_probed),
                  per_second(k.pixels_sent, kept_before.pixels_sent), per_second(k.base_changes, kept_before.base_changes),
                  per_second(k.moments, kept_before.moments));
    }
    if (std::getenv("VANTOREL_BENCH_MUTATIONS") != nullptr) {
      std::printf("bench: %s: other changes %s; focus %s\n", state,
                  g_activity.driver->eval("JSON.stringify(window.__benchOther)").c_str(),
                  g_activity.driver->eval("document.hasFocus() + ' ' + (document.activeElement?.tagName ?? '-') + ' ' + (document.activeElement?.closest?.('[data-testid]')?.dataset.testid ?? '')").c_str());
      std::printf("bench: %s: mutations %s; animations %s\n", state,
                  g_activity.driver->eval("JSON.stringify(window.__benchMutations)").c_str(),
                  g_activity.driver->eval("JSON.stringify(document.getAnimations().map(a => (a.animationName || a.constructor.name) + ' ' + a.playState + ' ' + (a.effect?.target?.closest?.('[data-testid]')?.dataset.testid ?? a.effect?.target?.tagName)))").c_str());
    }
  }
}

std::string testid(const char* id) { return fmt::format("[data-testid={}]", id); }

bool click(Driver& d, const std::string& selector) {
  const auto box = d.rect_of(selector);
  if (!box) {
    std::printf("bench: no element %s\n", selector.c_str());
    return false;
  }
  d.click_at(box->cx(), box->cy());
  return true;
}

// The pointer out of the way (over the title bar), so that nothing hovers.
void park_pointer(Driver& d) {
  if (const auto bar = d.rect_of(testid("title-drag"))) d.move_to(bar->cx(), bar->cy());
}

bool scenario(vantorel::platform::gtk::GtkShell& shell, const fs::path& artefacts) {
  Driver d(shell, artefacts);
  const std::string row = fmt::format(
      "[...document.querySelectorAll('[data-testid=drawer-row]')].find(r => r.textContent.includes('{}'))", kChannel);
  if (d.wait_js(row + " ? true : null", 60s) != "true") return false;
  count_page_activity(d, shell.main_web_view());
  g_surfaces = shell.video_surfaces();
  reached("list");

  const auto row_box = d.rect_of_element(row);
  if (!row_box) return false;
  d.click_at(row_box->cx(), row_box->cy());
  if (!wait_player_playing(d, 60s)) return false;
  if (d.wait_js("document.querySelector('[data-testid=chat-line]') || document.querySelector('[data-testid=chat-panel]')"
                " ? true : null",
                20s) != "true") {
    std::printf("bench: no chat panel\n");
  }
  park_pointer(d);
  reached("playing");

  const auto surface = d.rect_of(testid("video-surface"));
  if (!surface) return false;
  d.move_to(surface->cx(), surface->cy());
  if (!Driver::spin_until([&] { return d.eval("!!document.querySelector('[data-testid=control-pause]')") == "true"; },
                          5s) ||
      !click(d, testid("control-pause"))) {
    return false;
  }
  if (d.wait_js("document.querySelector('[data-testid=control-pause]')?.title.startsWith('Oynat') ? true : null", 10s) !=
      "true") {
    return false;
  }
  park_pointer(d);
  if (std::getenv("VANTOREL_BENCH_OPAQUE") != nullptr) (void)d.eval("document.documentElement.classList.remove('mpv-transparent'), true");
  if (GdkPixbuf* shot = d.grab("paused.png")) g_object_unref(shot);
  reached("paused");
  reached("paused-chat");
  // What the page shows after its chat has run (the chat goes on). The grab is
  // an ffmpeg child of this process: taken while the watcher measures, its CPU
  // would count as the UI process's once reaped.
  if (GdkPixbuf* shot = d.grab("paused-chat.png")) g_object_unref(shot);

  // The 2 x 2 multi-view, then the channels tab, then the stream closed.
  if (!click(d, testid("tab-squad"))) return false;
  if (d.wait_js("document.querySelector('[data-testid=squad-autofill]') ? true : null", 30s) != "true") return false;
  if (!click(d, testid("squad-autofill"))) return false;
  const auto filling = Clock::now();
  const std::string cells =
      d.wait_js("(() => { const cells = [0, 1, 2, 3].map(i => document.querySelector(`[data-testid=squad-cell-${i}]`));"
                " return cells.every(c => c && c.querySelector('[data-testid=video-surface]') &&"
                " !c.querySelector('[data-testid=player-loading]')) ? true : null; })()",
                60s);
  if (cells != "true") {
    std::printf("bench: the multi-view did not play in all four cells within %lld s (%s; names %s)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - filling).count()),
                cells.c_str(),
                d.eval("[...document.querySelectorAll('[data-testid=squad-cell-name]')].map(e => e.textContent)").c_str());
  }
  reached("multi-view");
  // Leaving the multi-view stops its four slots (opening it stopped the
  // stream); a mini player left over would be closed as a user would.
  if (!click(d, testid("tab-channels"))) return false;
  if (d.wait_js("document.querySelector('[data-testid=channels-view]') ? true : null", 10s) != "true") {
    std::printf("bench: the channels tab did not show\n");
  }
  if (d.eval("!!document.querySelector('[data-testid=mini-close]')") == "true") (void)click(d, testid("mini-close"));
  if (d.wait_js("document.querySelector('[data-testid=player-box]') ? null : true", 10s) != "true") {
    std::printf("bench: the player stayed after closing\n");
  }
  park_pointer(d);
  if (GdkPixbuf* shot = d.grab("after-stop.png")) g_object_unref(shot);
  reached("after-stop");
  shell.exit(0);
  return true;
}

void write_data_folder(const fs::path& data_home) {
  const fs::path app_dir = data_home / "Vantorel";
  fs::create_directories(app_dir);
  fs::permissions(app_dir, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(app_dir / "config.json") << config().dump();
  std::ofstream(app_dir / "cache.json") << cards().dump();
}

int program_main(const fs::path& artefacts) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line reaches the watcher as it is written
  keep_stacks_on_crash(artefacts / "crashed-threads.txt");
  return run_program([&](vantorel::platform::gtk::GtkShell& shell) { return scenario(shell, artefacts); });
}

// ---- the watcher -----------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct ProcStat {
  pid_t ppid = 0;
  long long ticks = 0;
};

std::optional<ProcStat> read_stat(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; rest >> field;) f.push_back(field);
  if (f.size() < 15) return std::nullopt;
  // f[0] is the state (stat field 3): utime is field 14, stime 15, cutime 16, cstime 17.
  return ProcStat{static_cast<pid_t>(std::stol(f[1])), std::stoll(f[11]) + std::stoll(f[12]) + std::stoll(f[13]) + std::stoll(f[14])};
}

// The process and every process below it.
std::vector<pid_t> tree(pid_t root) {
  std::map<pid_t, ProcStat> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (auto s = read_stat(std::stoi(name))) all[std::stoi(name)] = *s;
  }
  std::vector<pid_t> out;
  if (!all.contains(root)) return out;
  out.push_back(root);
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, s] : all) {
      if (s.ppid == out[i]) out.push_back(pid);
    }
  }
  return out;
}

long long tree_ticks(pid_t root) {
  long long sum = 0;
  for (pid_t pid : tree(root)) {
    if (auto s = read_stat(pid)) sum += s->ticks;
  }
  return sum;
}

struct Memory {
  double rss_mb = 0;
  double anon_mb = 0;
};

// The resident set of one process and its anonymous part, in MB; its smaps
// copied to `smaps_copy`.
std::optional<Memory> process_memory(pid_t pid, const fs::path& smaps_copy) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::optional<double> rss, anon;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) rss = std::stod(line.substr(line.find(':') + 1)) / 1024.0;
    if (line.starts_with("RssAnon:")) anon = std::stod(line.substr(line.find(':') + 1)) / 1024.0;
  }
  {
    // (Read as a stream: /proc files report no size to copy.)
    std::error_code ec;
    fs::remove(smaps_copy, ec);
    std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
    std::ofstream copy(smaps_copy, std::ios::trunc);
    copy << smaps.rdbuf();
  }
  if (!rss || !anon) return std::nullopt;
  return Memory{*rss, *anon};
}

// The anonymous memory of a kept smaps copy by where it lies, in kB: the
// main heap, glibc's thread arenas (anonymous read-write mappings starting on
// a 64 MB boundary, as glibc places them), other anonymous mappings, and the
// copied-on-write data of mapped files (the libraries' relocated data).
std::map<std::string, long long> anonymous_parts(const fs::path& smaps) {
  std::map<std::string, long long> out;
  std::ifstream in(smaps);
  std::string part;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, name;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields, name);
      name.erase(0, name.find_first_not_of(' '));
      const unsigned long long start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
      if (name == "[heap]") {
        part = "heap";
      } else if (name.empty() && perms == "rw-p" && start % (64ULL << 20) == 0) {
        part = "arenas";
      } else if (name.empty() || name.starts_with("[")) {
        part = "other";
      } else {
        part = "files";
      }
    } else if (line.starts_with("Anonymous:")) {
      out[part] += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return out;
}

// How the anonymous memory grew from one smaps copy to the other, by part.
std::string anonymous_growth(const fs::path& from, const fs::path& to) {
  auto a = anonymous_parts(from);
  auto b = anonymous_parts(to);
  std::string out;
  for (const char* part : {"heap", "arenas", "other", "files"}) {
    const char* label = std::string_view(part) == "heap"     ? "main heap"
                        : std::string_view(part) == "arenas" ? "thread arenas"
                        : std::string_view(part) == "other"  ? "other anonymous"
                                                             : "mapped files' data";
    out += fmt::format("{}{} {:+.1f}", out.empty() ? "" : ", ", label, static_cast<double>(b[part] - a[part]) / 1024.0);
  }
  return out + " MB";
}

// CPU of the whole tree over `span`, in % of one core.
// Which of the program's processes `pid` is: "ui" (the root), "web", "network" or its name.
std::string process_kind(pid_t root, pid_t pid) {
  if (pid == root) return "ui";
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  if (name.starts_with("WebKitWebProces")) return "web";
  if (name.starts_with("WebKitNetworkPr")) return "network";
  return name;
}

std::map<std::string, long long> ticks_by_kind(pid_t root) {
  std::map<std::string, long long> out;
  for (pid_t pid : tree(root)) {
    if (auto s = read_stat(pid)) out[process_kind(root, pid)] += s->ticks;
  }
  return out;
}

// The UI process's CPU ticks by thread name, its main thread as "main"
// (numbered pool threads together: "async-*").
std::map<std::string, long long> ui_ticks_by_thread(pid_t pid) {
  std::map<std::string, long long> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 0; i < 13 && rest >> field; ++i) {
      if (i == 11) utime = std::atoll(field.c_str());
      if (i == 12) stime = std::atoll(field.c_str());
    }
    if (task.path().filename() == std::to_string(pid)) {
      name = "main";
    } else {
      while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
      if (name.ends_with('-')) name += '*';
    }
    out[name] += utime + stime;
  }
  return out;
}

// CPU of the whole tree over `span`, in % of one core; `split` gets it per
// kind of process, `ui_threads` the UI process's by thread (the busiest).
double cpu_percent(pid_t root, std::chrono::milliseconds span, std::string* split = nullptr,
                   std::optional<double>* ui = nullptr, std::string* ui_threads = nullptr) {
  static const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto from = ticks_by_kind(root);
  const auto threads_from = ui_threads != nullptr ? ui_ticks_by_thread(root) : std::map<std::string, long long>{};
  const auto at = Clock::now();
  std::this_thread::sleep_for(span);
  const auto to = ticks_by_kind(root);
  const auto threads_to = ui_threads != nullptr ? ui_ticks_by_thread(root) : std::map<std::string, long long>{};
  const double seconds = std::chrono::duration<double>(Clock::now() - at).count();
  const auto percent = [&](long long ticks) { return (static_cast<double>(ticks) / ticks_per_second) / seconds * 100.0; };
  long long total = 0;
  std::string parts;
  for (const auto& [kind, ticks] : to) {
    const auto before = from.find(kind);
    const long long used = ticks - (before == from.end() ? 0 : before->second);
    total += used;
    if (used > 0) parts += fmt::format("{}{} {:.1f}", parts.empty() ? "" : ", ", kind, percent(used));
    if (ui != nullptr && kind == "ui") *ui = percent(used);
  }
  if (split != nullptr) *split = parts;
  if (ui_threads != nullptr) {
    std::vector<std::pair<long long, std::string>> used;
    long long live = 0;
    for (const auto& [name, ticks] : threads_to) {
      const auto before = threads_from.find(name);
      const long long n = ticks - (before == threads_from.end() ? 0 : before->second);
      if (n > 0) used.emplace_back(n, name);
      live += std::max(n, 0LL);
    }
    std::sort(used.rbegin(), used.rend());
    std::string text;
    for (std::size_t i = 0; i < used.size() && i < 8; ++i) {
      text += fmt::format("{}{} {:.1f}", text.empty() ? "" : ", ", used[i].second, percent(used[i].first));
    }
    // The rest of the UI process's figure: threads that ended meanwhile
    // (their time stays with the process) and children it reaped.
    const auto ui_to = to.find("ui");
    const auto ui_from = from.find("ui");
    if (ui_to != to.end()) {
      const long long ui_used = ui_to->second - (ui_from == from.end() ? 0 : ui_from->second);
      if (ui_used > live) text += fmt::format("{}ended threads and reaped children {:.1f}", text.empty() ? "" : ", ",
                                              percent(ui_used - live));
    }
    *ui_threads = text.empty() ? "-" : text;
  }
  return percent(total);
}

// How often the program's slot threads ("mpv-<slot>") have gone to sleep
// so far (their voluntary context switches): each wake of a thread that then
// sleeps again adds one.
long slot_thread_sleeps(pid_t pid) {
  long sum = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("mpv-")) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) sum += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return sum;
}

struct Child {
  pid_t pid = 0;
  int out = -1;  // its stdout
  int in = -1;   // its stdin
  std::string pending;
};

Child spawn_child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env_over) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (!env_over.contains(name) && !name.starts_with("VANTOREL_DEV_")) env.push_back(text);
  }
  for (const auto& [name, value] : env_over) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  int in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  Child child;
  const int rc = ::posix_spawn(&child.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(in[0]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(in[1]);
    return {};
  }
  child.out = out[0];
  child.in = in[1];
  return child;
}

// The next "state: X" line of the child (its other lines go to `log`, those
// of the bench and failures also to the output), or nothing by `limit`.
std::optional<std::string> next_state(Child& c, std::chrono::seconds limit, std::ofstream& log) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    for (auto end = c.pending.find('\n'); end != std::string::npos; end = c.pending.find('\n')) {
      const std::string line = c.pending.substr(0, end);
      c.pending.erase(0, end + 1);
      log << line << "\n";
      if (line.starts_with("state: ")) return line.substr(7);
      if (line.starts_with("bench:") || line.starts_with("FAILED")) std::printf("    | %s\n", line.c_str());
    }
    pollfd fd{c.out, POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(c.out, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    c.pending.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

void go_on(Child& c) { (void)!::write(c.in, "next\n", 5); }

void stop_child(Child& c) {
  if (c.pid <= 0) return;
  const auto members = tree(c.pid);
  ::kill(-c.pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50 && ::waitpid(c.pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  ::kill(-c.pid, SIGKILL);
  for (pid_t pid : members) ::kill(pid, SIGKILL);
  ::waitpid(c.pid, &status, 0);
  if (c.out >= 0) ::close(c.out);
  if (c.in >= 0) ::close(c.in);
  // Its window is gone before the next run maps one.
  for (int i = 0; i < 50; ++i) {
    if (std::none_of(members.begin(), members.end(), [](pid_t p) { return read_stat(p).has_value(); })) break;
    std::this_thread::sleep_for(100ms);
  }
  c = {};
}

struct Home {
  fs::path root;
  std::map<std::string, std::string> env;
};

Home make_home() {
  std::string root = (fs::temp_directory_path() / "vantorel-watch-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) std::abort();
  Home h{root, {}};
  for (const char* sub : {"data", "cache", "config", "runtime", "home"}) fs::create_directories(h.root / sub);
  fs::permissions(h.root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  h.env = {{"XDG_DATA_HOME", (h.root / "data").string()},   {"XDG_CACHE_HOME", (h.root / "cache").string()},
           {"XDG_CONFIG_HOME", (h.root / "config").string()}, {"XDG_RUNTIME_DIR", (h.root / "runtime").string()},
           {"HOME", (h.root / "home").string()}};
  return h;
}

struct Fixtures {
  vantorel::test::FakeKickApi kick;
  vantorel::test::HlsOrigin origin;
  vantorel::test::PusherServer pusher;

  Fixtures() : origin(live_origin_options(400)) {
    const std::string start = start_time_text();
    for (std::size_t i = 0; i < kSquad.size(); ++i) {
      const std::string channel = fmt::format(
          R"({{"id":{3},"slug":"{0}","user":{{"username":"{0}"}},"playback_url":"{1}",)"
          R"("livestream":{{"id":{4},"is_live":true,"session_title":"İzleme ölçümü","viewer_count":{5},)"
          R"("start_time":"{2}","categories":[{{"name":"Sohbet"}}]}},"chatroom":{{"id":{6}}}}})",
          kSquad[i], origin.master_url(), start, 10 + i, 100 + i, 400 - i, kRoom + static_cast<int>(i));
      kick.answer(fmt::format("/api/v2/channels/{}", kSquad[i]), vantorel::test::FakeAnswer::json(channel));
      kick.answer(fmt::format("/api/v1/channels/{}", kSquad[i]), vantorel::test::FakeAnswer::json(channel));
    }
    kick.answer("/stream/featured-livestreams/tr", vantorel::test::FakeAnswer::json(R"({"data":[]})"));
    kick.answer("/stream/livestreams/tr", vantorel::test::FakeAnswer::json(R"({"data":[]})"));
    kick.answer("/update.json", vantorel::test::FakeAnswer::json(
                                    R"({"version":"0.0.1","notes":"","pub_date":"2020-01-01T00:00:00Z","platforms":{}})"));
    vantorel::test::PusherServer::Behaviour behaviour;
    behaviour.answer_pings = true;
    pusher.set_behaviour(behaviour);
    origin.start_auto(1000ms);
  }
};

// Sends kChatPerSecond chat messages a second to the newest chat connection while it lives.
class ChatFeed {
 public:
  explicit ChatFeed(vantorel::test::PusherServer& pusher) : pusher_(pusher) {}
  ~ChatFeed() { stop(); }
  void start() {
    if (pusher_.connections() == 0) {
      std::printf("    | bench: no chat connection to feed\n");
      return;
    }
    const std::size_t connection = pusher_.connections() - 1;
    running_ = true;
    thread_ = std::thread([this, connection] {
      const std::string when = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
      auto next = Clock::now();
      while (running_) {
        const int n = ++sent_;
        pusher_.send_text(connection, vantorel::test::pusher_chat_event(fmt::format(
                                          R"({{"id":"w-{0}","chatroom_id":{1},"content":"{2}","type":"message",)"
                                          R"("created_at":"{3}","sender":{{"id":5,"username":"izleyici",)"
                                          R"("slug":"izleyici","identity":{{"color":"#60E0B1","badges":[]}}}}}})",
                                          n, kRoom, chat_text(n), when)));
        next += std::chrono::milliseconds(1000 / kChatPerSecond);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  vantorel::test::PusherServer& pusher_;
  std::atomic<bool> running_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

struct ProgramRun {
  std::optional<double> list_ms, playing, paused, paused_chat, after_stop_cpu, idle_mb, after_stop_mb, idle_anon_mb,
      after_stop_anon_mb, paused_chat_ui;
  std::string load, paused_split, chat_split, after_split, chat_ui_threads;
  std::string timeline;     // when each state was reached, in s from the start
  std::string anon_growth;  // idle to after stop, by part
};

struct FloorRun {
  std::optional<double> list_ms, paused_chat, paused_chat_ui;
  std::string load, chat_split, chat_ui_threads;
  double took_s = 0;  // start to end, with the stop
};

// `at_after_stop` runs once the program has reached its after-stop state
// (the floor's run of the round, on the display's second screen).
ProgramRun run_program_side(const std::string& self, const fs::path& out, const std::function<void()>& at_after_stop) {
  ProgramRun r;
  r.load = load_average();
  Fixtures f;
  Home home = make_home();
  write_data_folder(home.root / "data");
  const fs::path ca = home.root / "pusher-ca.pem";
  std::ofstream(ca) << f.pusher.cert_pem();
  auto env = home.env;
  env["VANTOREL_DEV_KICK_ROOT"] = f.kick.origin();
  env["VANTOREL_DEV_STREAM_ORIGIN"] = f.origin.origin();
  env["VANTOREL_DEV_EMOTE_ROOT"] = f.kick.origin();
  env["VANTOREL_DEV_UPDATE_URL"] = f.kick.origin() + "/update.json";
  env["VANTOREL_DEV_PUSHER_URL"] = fmt::format("wss://127.0.0.1:{}", f.pusher.port());
  env["VANTOREL_DEV_PUSHER_CA"] = ca.string();
  const auto started = Clock::now();
  Child c = spawn_child({self, "--program", out.string()}, env);
  std::ofstream log(out / "program.log");
  ChatFeed chat(f.pusher);
  const auto ms_since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  for (;;) {
    const auto state = next_state(c, 180s, log);
    if (!state) {
      std::printf("    | bench: the program stopped answering (its lines: %s)\n", (out / "program.log").c_str());
      break;
    }
    r.timeline += fmt::format("{}{} {:.1f}", r.timeline.empty() ? "" : ", ", *state, ms_since(started) / 1000);
    if (*state == "list") {
      r.list_ms = ms_since(started);
      std::this_thread::sleep_for(kSettle);
      if (auto m = process_memory(c.pid, out / "ui-idle.smaps")) {
        r.idle_mb = m->rss_mb;
        r.idle_anon_mb = m->anon_mb;
      }
    } else if (*state == "playing") {
      if (kMeasurePlaying) {
        std::this_thread::sleep_for(kSettle);
        r.playing = cpu_percent(c.pid, kMeasure);
      }
    } else if (*state == "paused") {
      std::this_thread::sleep_for(kSettle);
      const long woken_before = slot_thread_sleeps(c.pid);
      const auto woken_from = Clock::now();
      r.paused = cpu_percent(c.pid, kMeasure, &r.paused_split);
      std::printf("    | bench: paused: the slot threads went to sleep %.1f times a second\n",
                  static_cast<double>(slot_thread_sleeps(c.pid) - woken_before) /
                      std::chrono::duration<double>(Clock::now() - woken_from).count());
      if (const char* hold = std::getenv("VANTOREL_BENCH_HOLD_PAUSED")) {
        // A look from outside (perf on the web process) at the paused player.
        std::printf("    | holding the paused program %d for %s s\n", c.pid, hold);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
      }
    } else if (*state == "paused-chat") {
      chat.start();
      std::this_thread::sleep_for(kSettle);
      r.paused_chat = cpu_percent(c.pid, kMeasure, &r.chat_split, &r.paused_chat_ui, &r.chat_ui_threads);
      if (const char* hold = std::getenv("VANTOREL_BENCH_HOLD_CHAT")) {
        std::printf("    | holding the paused program %d with its chat for %s s\n", c.pid, hold);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
      }
      chat.stop();
    } else if (*state == "after-stop") {
      const auto stopped = Clock::now();
      if (at_after_stop) at_after_stop();
      std::this_thread::sleep_for(kSettle);
      r.after_stop_cpu = cpu_percent(c.pid, kMeasure, &r.after_split);
      std::this_thread::sleep_until(stopped + kAfterStop);
      if (auto m = process_memory(c.pid, out / "ui-after-stop.smaps")) {
        r.after_stop_mb = m->rss_mb;
        r.after_stop_anon_mb = m->anon_mb;
        r.anon_growth = anonymous_growth(out / "ui-idle.smaps", out / "ui-after-stop.smaps");
      }
      // The slot threads left in the UI process (none when every slot released its instance).
      std::string mpv_threads;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/task", c.pid), ec)) {
        std::ifstream in(entry.path() / "comm");
        std::string name;
        std::getline(in, name);
        if (name.starts_with("mpv-")) mpv_threads += " " + name;
      }
      std::printf("    | slot threads 30 s after the last slot stopped:%s\n", mpv_threads.empty() ? " none" : mpv_threads.c_str());
      if (const char* hold = std::getenv("VANTOREL_BENCH_HOLD")) {
        // A look from outside (gdb, a heap profiler) before the program ends.
        std::printf("    | holding the UI process %d for %s s\n", c.pid, hold);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
      }
      go_on(c);
      break;
    }
    go_on(c);
  }
  stop_child(c);
  r.timeline += fmt::format(", ended {:.1f}", ms_since(started) / 1000);
  std::error_code ec;
  fs::remove_all(home.root, ec);
  return r;
}

// What the floor's stub answers and does: the player's commands answered as the
// program's are, the slot reported playing and then paused, the chat at the
// same rate once paused, and the page driven by script to the same state.
nlohmann::json floor_scene() {
  const std::string start = start_time_text();
  const nlohmann::json info = {{"channel_name", kChannel}, {"is_live", true},
                               {"playback_url", "http://127.0.0.1:9/hls/master.m3u8"}, {"embed_url", nullptr},
                               {"player_mode", "internal"}, {"player_type", "internal"}, {"title", "İzleme ölçümü"},
                               {"viewers", 400}, {"started_at", start}};
  const nlohmann::json variants = nlohmann::json::array(
      {{{"index", 0}, {"label", "720p"}, {"width", 1280}, {"height", 720}, {"frame_rate", 30}, {"bandwidth", 1500000},
        {"url", "http://127.0.0.1:9/hls/720p.m3u8"}},
       {{"index", 1}, {"label", "360p"}, {"width", 640}, {"height", 360}, {"frame_rate", 30}, {"bandwidth", 600000},
        {"url", "http://127.0.0.1:9/hls/360p.m3u8"}}});
  auto stats = [](bool paused) {
    return nlohmann::json{{"slot_id", "main"},     {"latency_sec", 2.1},       {"cache_duration", 0.9},
                          {"fps", 30.0},           {"bitrate", 1400000.0},     {"is_buffering", false},
                          {"is_paused", paused},   {"is_playing", true},       {"video_height", 720},
                          {"playback_speed", 1.0}, {"dvr_mode", "live"},       {"is_timeshifted", paused},
                          {"behind_live_secs", 0.0}, {"ram_back_secs", 12.0},  {"vod_position_secs", 0.0},
                          {"vod_duration_secs", 0.0}, {"stream_uptime_secs", 754.0}, {"error", nullptr}};
  };
  const std::string script = fmt::format(R"JS(
    (async () => {{
      const post = (cmd) => window.webkit.messageHandlers.vantorel.postMessage(JSON.stringify({{ kind: "bench", cmd }}));
      const wait = async (f) => {{ for (;;) {{ const v = f(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); }} }};
      const row = await wait(() => [...document.querySelectorAll('[data-testid=drawer-row]')].find((r) => r.textContent.includes('{0}')));
      post("list");
      row.click();
      await wait(() => document.querySelector('[data-testid=control-bar]') && !document.querySelector('[data-testid=player-loading]'));
      await wait(() => document.querySelector('[data-testid=control-pause]'));
      document.querySelector('[data-testid=control-pause]').click();
      await wait(() => document.querySelector('[data-testid=control-pause]')?.title.startsWith('Oynat'));
      post("paused-chat");
    }})();
  )JS",
                                         kChannel);
  nlohmann::json chat_message = {{"username", "izleyici"}, {"color_hex", "#60E0B1"}, {"badges", nlohmann::json::array()},
                                 {"user_id", 5}, {"chatroom_id", kRoom}, {"channel_slug", kChannel}};
  // connect_chat answers the chat room the card names, as the program's does:
  // the page shows only the messages of the room it was told it joined.
  return {{"answers",
           {{"play_stream", info}, {"get_stream_info", info}, {"get_hls_variants", variants}, {"connect_chat", kRoom}}},
          {"emit_after",
           {{"mpv_load_stream", nlohmann::json::array({nlohmann::json::array({"mpv:stats", stats(false)})})},
            {"mpv_set_pause", nlohmann::json::array({nlohmann::json::array({"mpv:stats", stats(true)})})},
            {"connect_chat", nlohmann::json::array({nlohmann::json::array({"chat-connection-state", true})})}}},
          {"script", script},
          {"chat", {{"per_second", kChatPerSecond}, {"from_state", "paused-chat"}, {"message", chat_message},
                    {"text", chat_text(0).substr(0, chat_text(0).size() - 1)}}}};
}

// `display`: the X display (and screen) the floor shows on; empty: the bench's own.
FloorRun run_floor_side(const fs::path& floor_program, const fs::path& page, const fs::path& out,
                        const std::string& display) {
  FloorRun r;
  r.load = load_average();
  Home home = make_home();
  const fs::path cards_file = home.root / "cards.json";
  const fs::path config_file = home.root / "config.json";
  const fs::path scene_file = home.root / "scene.json";
  std::ofstream(cards_file) << cards().dump();
  std::ofstream(config_file) << config().dump();
  std::ofstream(scene_file) << floor_scene().dump();
  auto env = home.env;
  if (!display.empty()) env["DISPLAY"] = display;
  const auto started = Clock::now();
  Child c = spawn_child({floor_program.string(), page.string(), cards_file.string(), config_file.string(),
                         scene_file.string()},
                        env);
  std::ofstream log(out / "floor.log");
  for (;;) {
    const auto state = next_state(c, 60s, log);
    if (!state) {
      std::printf("    | bench: the floor stopped answering\n");
      break;
    }
    if (*state == "list") r.list_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (*state == "paused-chat") {
      std::this_thread::sleep_for(kSettle);
      r.paused_chat = cpu_percent(c.pid, kMeasure, &r.chat_split, &r.paused_chat_ui, &r.chat_ui_threads);
      break;
    }
  }
  stop_child(c);
  r.took_s = std::chrono::duration<double>(Clock::now() - started).count();
  std::error_code ec;
  fs::remove_all(home.root, ec);
  return r;
}

std::optional<double> median(std::vector<std::optional<double>> values) {
  std::vector<double> v;
  for (const auto& x : values) {
    if (x) v.push_back(*x);
  }
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string figure(std::optional<double> x, int digits = 1) { return x ? fmt::format("{:.{}f}", *x, digits) : "-"; }

// The bench display's second screen (":N.1"), when the X server has one.
std::string second_screen() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr) return {};
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return {};
  const int screens = ScreenCount(display);
  XCloseDisplay(display);
  if (screens < 2) return {};
  std::string text = name;
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return {};
  if (const auto dot = text.find('.', colon); dot != std::string::npos) text.erase(dot);
  return text + ".1";
}

int watcher_main(int argc, char** argv) {
  if (argc != 4 || std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "usage (under xvfb-run): %s <page_floor> <page folder> <output dir>\n", argv[0]);
    return 2;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path floor_program = fs::absolute(argv[1]);
  const fs::path page = fs::absolute(argv[2]);
  const fs::path out = fs::absolute(argv[3]) / "watch_costs";
  fs::create_directories(out);
  int runs = 3;
  if (const char* text = std::getenv("VANTOREL_BENCH_RUNS")) runs = std::max(1, std::atoi(text));
  // VANTOREL_BENCH_SIDES=program or floor measures one side alone (for a quick look).
  const std::string sides = std::getenv("VANTOREL_BENCH_SIDES") != nullptr ? std::getenv("VANTOREL_BENCH_SIDES") : "both";
  const std::string load_at_start = load_average();
  const auto bench_start = Clock::now();
  std::printf("watch bench: %d run(s) per side; load average at start %s (%u cores)\n", runs, load_at_start.c_str(),
              std::thread::hardware_concurrency());
  std::fflush(stdout);
  std::vector<ProgramRun> programs;
  std::vector<FloorRun> floors;
  const auto print_program = [](int round, const ProgramRun& r) {
    std::printf("  program run %d: list %s ms, playing %s%%, paused %s%%, paused+chat %s%%, after stop %s%%; "
                "UI RSS idle %s MB (anon %s), 30 s after stop %s MB (anon %s); load %s\n",
                round + 1, figure(r.list_ms, 0).c_str(), figure(r.playing).c_str(), figure(r.paused).c_str(),
                figure(r.paused_chat).c_str(), figure(r.after_stop_cpu).c_str(), figure(r.idle_mb).c_str(),
                figure(r.idle_anon_mb).c_str(), figure(r.after_stop_mb).c_str(), figure(r.after_stop_anon_mb).c_str(),
                r.load.c_str());
    std::printf("    | by process: paused %s; paused+chat %s; after stop %s\n", r.paused_split.c_str(),
                r.chat_split.c_str(), r.after_split.c_str());
    std::printf("    | UI process by thread, paused+chat: %s\n", r.chat_ui_threads.c_str());
    std::printf("    | anonymous memory, idle to after stop: %s\n", r.anon_growth.c_str());
    std::printf("    | states reached at (s): %s\n", r.timeline.c_str());
  };
  const auto print_floor = [](int round, const FloorRun& r, const char* where) {
    std::printf("  floor   run %d%s: list %s ms, paused+chat %s%% (%s); load %s; took %.1f s\n", round + 1, where,
                figure(r.list_ms, 0).c_str(), figure(r.paused_chat).c_str(), r.chat_split.c_str(), r.load.c_str(),
                r.took_s);
    std::printf("    | UI process by thread, paused+chat: %s\n", r.chat_ui_threads.c_str());
  };
  // With both sides and a second screen, a round's floor run goes on that
  // screen while the program waits out its 30 s after the last stop (an idle
  // channel list by then, 2 s after the stop): neither window covers the
  // other, each side's CPU is its own processes', and the rounds fit in the
  // bench's time. Otherwise the sides take turns.
  const std::string beside = sides == "both" ? second_screen() : std::string();
  if (!beside.empty()) std::printf("the floor runs on %s during the program's after-stop wait\n", beside.c_str());
  for (int round = 0; round < runs; ++round) {
    if (!beside.empty()) {
      FloorRun floor_run;
      std::thread floor_thread;
      const ProgramRun r = run_program_side(self, out, [&] {
        floor_thread = std::thread([&] {
          std::this_thread::sleep_for(2s);
          floor_run = run_floor_side(floor_program, page, out, beside);
        });
      });
      if (floor_thread.joinable()) floor_thread.join();
      print_program(round, r);
      programs.push_back(r);
      if (floor_run.took_s > 0) {
        print_floor(round, floor_run, " (beside)");
        floors.push_back(floor_run);
      }
      std::fflush(stdout);
      continue;
    }
    // Which side goes first alternates from round to round.
    for (int side = 0; side < 2; ++side) {
      const bool program_side = (side == 0) == (round % 2 == 0);
      if (sides != "both" && (sides == "program") != program_side) continue;
      if (program_side) {
        const ProgramRun r = run_program_side(self, out, {});
        print_program(round, r);
        programs.push_back(r);
      } else {
        const FloorRun r = run_floor_side(floor_program, page, out, {});
        print_floor(round, r, "");
        floors.push_back(r);
      }
      std::fflush(stdout);
    }
  }
  const auto of = [](const auto& runs_, auto field) {
    std::vector<std::optional<double>> v;
    for (const auto& r : runs_) v.push_back(r.*field);
    return median(v);
  };
  const auto list = of(programs, &ProgramRun::list_ms);
  const auto floor_list = of(floors, &FloorRun::list_ms);
  const auto playing = of(programs, &ProgramRun::playing);
  const auto paused = of(programs, &ProgramRun::paused);
  const auto chat = of(programs, &ProgramRun::paused_chat);
  const auto after_cpu = of(programs, &ProgramRun::after_stop_cpu);
  const auto floor_chat = of(floors, &FloorRun::paused_chat);
  const auto chat_ui = of(programs, &ProgramRun::paused_chat_ui);
  const auto floor_chat_ui = of(floors, &FloorRun::paused_chat_ui);
  const auto idle_mb = of(programs, &ProgramRun::idle_mb);
  const auto after_mb = of(programs, &ProgramRun::after_stop_mb);
  const auto idle_anon = of(programs, &ProgramRun::idle_anon_mb);
  const auto after_anon = of(programs, &ProgramRun::after_stop_anon_mb);
  const auto ratio = [](std::optional<double> a, std::optional<double> b) -> std::optional<double> {
    if (!a || !b || *b <= 0) return std::nullopt;
    return *a / *b;
  };
  const auto list_ratio = ratio(list, floor_list);
  const auto chat_ratio = ratio(chat, floor_chat);
  const auto chat_ui_ratio = ratio(chat_ui, floor_chat_ui);
  std::printf("\nmedians of %d interleaved runs per side (CPU: %% of one core, all processes):\n", runs);
  std::printf("  start -> list (live row in the page)  program %s ms, floor %s ms, ratio %s\n", figure(list, 0).c_str(),
              figure(floor_list, 0).c_str(), figure(list_ratio, 2).c_str());
  std::printf("  playing                               program %s%%%s\n", figure(playing).c_str(),
              kMeasurePlaying ? "" : " (measured with VANTOREL_BENCH_PLAYING=1)");
  std::printf("  paused                                program %s%%   goal <= 2%%\n", figure(paused).c_str());
  std::printf("  paused + chat 4/s                     program %s%%, floor %s%%, ratio %s   goal <= 1.1x\n",
              figure(chat).c_str(), figure(floor_chat).c_str(), figure(chat_ratio, 2).c_str());
  std::printf("    the UI process alone                program %s%%, floor %s%%, ratio %s   goal <= 1.3x\n",
              figure(chat_ui).c_str(), figure(floor_chat_ui).c_str(), figure(chat_ui_ratio, 2).c_str());
  std::printf("  list after the last slot stopped      program %s%%\n", figure(after_cpu).c_str());
  std::printf("  UI process RSS: idle %s MB, 30 s after the last slot stopped %s MB   goal: within 20 MB\n",
              figure(idle_mb).c_str(), figure(after_mb).c_str());
  std::printf("    of which anonymous: idle %s MB, after stop %s MB (the rest: mapped files, the libraries kept loaded)\n",
              figure(idle_anon).c_str(), figure(after_anon).c_str());
  std::printf("load average at start %s; at end %s; the runs took %.0f s\n", load_at_start.c_str(),
              load_average().c_str(), std::chrono::duration<double>(Clock::now() - bench_start).count());
  std::printf("watch: paused %s%% chat %s%% floor-chat %s%% chat-ui %s%% floor-chat-ui %s%% list-ratio %s ui-after-stop %s MB\n",
              figure(paused).c_str(), figure(chat).c_str(), figure(floor_chat).c_str(), figure(chat_ui).c_str(),
              figure(floor_chat_ui).c_str(), figure(list_ratio, 2).c_str(), figure(after_anon).c_str());
  return 0;
}

}  // namespace watch_costs

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--program") return watch_costs::program_main(argv[2]);
  return watch_costs::watcher_main(argc, argv);
}
