// The scripted run of the real program once more, this time with faults of
// its loopback servers (the fake Kick web API, a live HLS origin, a Pusher
// server), under a virtual X server:
//   1. the Kick web API answers 500 to every channel lookup of one refresh:
//      the list keeps the channels with their last known cards, the notice
//      says so (never "updated"), nothing is lost from config.json or
//      cache.json, and the next refresh shows them live again without raising
//      a "went live" alert for them;
//   2. while a channel plays with its chat open, the Pusher server drops the
//      connection: the chat panel says it was lost and when it retries, the program
//      reconnects and subscribes the room again, a message sent after that
//      reaches the panel, and the line shown before is still there;
//   3. the HLS origin answers 404 for one segment and stalls the body of
//      another: the program skips the one and gives up on the other after its
//      read deadline, the video moves on, and the page and the commands answer
//      all the while;
//   4. the HLS origin answers 404 for the playlists and the stream is
//      reloaded: the player counts its attempts up to 4/4 and then shows the
//      error screen with the player's reason in Turkish (the time from the
//      last attempt to the error is printed);
// then it quits through the close button (the watcher checks the files and
// that no process is left). Screenshots of each step are kept in the artefact
// folder.
//
// Usage: faults_run <artefact folder>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/run.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "support/fake_kick_api.hpp"
#include "support/hls_origin.hpp"
#include "support/pusher_server.hpp"

// Last: it brings X11 headers, which define names such as Status as macros.
#include "program_driver.hpp"

namespace {

using namespace vantorel::test::integration;
using vantorel::test::FakeAnswer;
using vantorel::test::HlsFault;

constexpr const char* kFirst = "hataone";  // played, with its chat
constexpr const char* kSecond = "hatatwo";
constexpr std::int64_t kFirstRoom = 61;
constexpr std::int64_t kSecondRoom = 62;

std::string channel_path(const char* name, const char* version = "v2") {
  return fmt::format("/api/{}/channels/{}", version, name);
}

struct Fixtures {
  vantorel::test::FakeKickApi kick;
  vantorel::test::HlsOrigin origin;
  vantorel::test::PusherServer pusher;
  std::string start_time;

  std::string live_answer(const char* name, std::int64_t room, const char* title) const {
    return fmt::format(
        R"({{"id":{1},"slug":"{0}","user":{{"username":"{0}"}},"playback_url":"{2}",)"
        R"("livestream":{{"id":{1},"is_live":true,"session_title":"{4}","viewer_count":55,)"
        R"("start_time":"{3}","categories":[{{"name":"Sohbet"}}]}},"chatroom":{{"id":{1}}}}})",
        name, room, origin.master_url(), start_time, title);
  }

  // Both channels live with this title, on both API paths.
  void answer_live(const char* title) {
    for (const char* version : {"v2", "v1"}) {
      kick.answer(channel_path(kFirst, version), FakeAnswer::json(live_answer(kFirst, kFirstRoom, title)));
      kick.answer(channel_path(kSecond, version), FakeAnswer::json(live_answer(kSecond, kSecondRoom, title)));
    }
  }
  // Every lookup of both channels fails on the server's side.
  void answer_500() {
    for (const char* version : {"v2", "v1"}) {
      for (const char* name : {kFirst, kSecond}) {
        kick.answer(channel_path(name, version), FakeAnswer::json(R"({"message":"Server Error"})", 500));
      }
    }
  }
  std::size_t lookups() const {
    std::size_t n = 0;
    for (const char* version : {"v2", "v1"}) n += kick.count(channel_path(kFirst, version)) + kick.count(channel_path(kSecond, version));
    return n;
  }

  Fixtures() : origin(live_origin_options(180)) {
    start_time = kick_time_before_now(300s);
    answer_live("Arıza günü");
    kick.answer("/stream/featured-livestreams/tr", FakeAnswer::json(R"({"data":[]})"));
    kick.answer("/stream/livestreams/tr", FakeAnswer::json(R"({"data":[]})"));
    origin.start_auto(1000ms);
  }
};

fs::path app_dir() { return fs::path(std::getenv("XDG_DATA_HOME")) / "Vantorel"; }

void write_data_folder() {
  const fs::path dir = app_dir();
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(dir / "config.json") << fmt::format(R"({{"favorites": ["{}", "{}"]}})", kFirst, kSecond);
  std::ofstream(dir / "cache.json") << fmt::format(R"([
    {{"channel_name": "{0}", "is_live": true, "title": "Önbellekten", "category": "Önbellek", "viewers": 40,
     "verified": false, "avatar_url": "", "group_name": null, "is_playing": false, "chatroom_id": {2},
     "playback_url": null, "thumbnail_url": null, "started_at": null}},
    {{"channel_name": "{1}", "is_live": true, "title": "Önbellekten", "category": "Önbellek", "viewers": 30,
     "verified": false, "avatar_url": "", "group_name": null, "is_playing": false, "chatroom_id": {3},
     "playback_url": null, "thumbnail_url": null, "started_at": null}}])",
                                                   kFirst, kSecond, kFirstRoom, kSecondRoom);
}

nlohmann::json read_json(const fs::path& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(in, nullptr, false);
}

// "name:live" for each card of cache.json, in order ("unreadable" when it does not parse).
std::string cache_summary() {
  const nlohmann::json cache = read_json(app_dir() / "cache.json");
  if (!cache.is_array()) return "unreadable";
  std::string out;
  for (const auto& card : cache) {
    out += fmt::format("{}{}:{}:{}", out.empty() ? "" : " ", card.value("channel_name", "?"),
                       card.value("is_live", false) ? "live" : "offline", card.value("category", "?"));
  }
  return out;
}

std::string favourites() {
  const nlohmann::json config = read_json(app_dir() / "config.json");
  if (!config.is_object() || !config.contains("favorites")) return "unreadable";
  return config["favorites"].dump();
}

std::string log_text() {
  std::ifstream in(app_dir() / "app.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names in the drawer's live rows and in its offline rows, as "live: a,b
// | offline: c". The offline section starts closed: it is opened first (and
// shows its rows at the page's next render).
constexpr const char* kDrawerState =
    "(() => { const t = document.querySelector('[data-testid=drawer-offline-toggle]');"
    " if (t && !document.querySelector('[data-testid=drawer-offline-row]')) t.click();"
    " const names = s => [...document.querySelectorAll(s)].map(r => r.textContent.match(/hata(one|two)/)?.[0]).sort().join(',');"
    " return 'live: ' + names('[data-testid=drawer-row]') + ' | offline: ' + names('[data-testid=drawer-offline-row]'); })()";

std::string drawer_state(Driver& d) {
  d.eval(kDrawerState);
  Driver::spin(300ms);
  return d.eval(kDrawerState);
}

std::string quoted(const char* text) { return nlohmann::json(text).dump(); }

std::string events_named(const char* name) {
  return fmt::format("window.__events.filter(e => e[0] === {})", quoted(name));
}

// Grey values of the region in two shots: mean absolute difference.
double mean_difference(GdkPixbuf* a, GdkPixbuf* b, Rect r) {
  if (a == nullptr || b == nullptr || r.empty()) return -1;
  r.w = std::min({r.w, gdk_pixbuf_get_width(a) - r.x, gdk_pixbuf_get_width(b) - r.x});
  r.h = std::min({r.h, gdk_pixbuf_get_height(a) - r.y, gdk_pixbuf_get_height(b) - r.y});
  const auto grey = [](GdkPixbuf* shot, int row, int col) {
    const guchar* px = gdk_pixbuf_get_pixels(shot) + row * gdk_pixbuf_get_rowstride(shot) +
                       col * gdk_pixbuf_get_n_channels(shot);
    return 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2];
  };
  double sum = 0;
  for (int row = r.y; row < r.y + r.h; ++row) {
    for (int col = r.x; col < r.x + r.w; ++col) sum += std::abs(grey(a, row, col) - grey(b, row, col));
  }
  return sum / (static_cast<double>(r.w) * r.h);
}

// Clicks the refresh button until the channels are looked up again, then
// waits for the cycle's final list to reach the page; false when none came.
bool refresh_once(Driver& d, Fixtures& f) {
  const auto refresh = d.rect_of("[data-testid=refresh-button]");
  if (!refresh) return false;
  // (A refresh within the program's refresh short-cut or its lookup cache
  // gives the cards it holds: the user clicks again when nothing changed.)
  const std::size_t before = f.lookups();
  const std::string updates = d.eval(events_named("channels-updated") + ".length");
  for (int attempt = 0; attempt < 8 && f.lookups() == before; ++attempt) {
    d.click_at(refresh->cx(), refresh->cy());
    Driver::spin_until([&] { return f.lookups() > before; }, 2s);
  }
  if (f.lookups() == before) return false;
  // The cycle ends with its final list sent to the page; the command's
  // answer (and its toast) follows.
  const bool ended = d.wait_js(fmt::format("{}.length > {} ? true : null", events_named("channels-updated"), updates),
                               20s) == "true";
  Driver::spin(400ms);
  return ended;
}

// How long the page takes to run a native command (get_config) now, in ms.
double command_round_trip(Driver& d) {
  d.eval(
      "window.__rt = null; (() => { const t0 = performance.now();"
      " window.webkit.messageHandlers.vantorel.postMessage(JSON.stringify({token: window.__VANTOREL_IPC__.token,"
      " kind: 'invoke', cmd: 'get_config', args: {}}))"
      ".then(r => { window.__rt = r && r.ok ? performance.now() - t0 : -1; }); })()");
  const std::string took = d.wait_js("window.__rt", 10s);
  return std::strtod(took.c_str(), nullptr);
}

Clock::time_point quit_clicked{};

bool scenario(vantorel::platform::gtk::GtkShell& shell, Fixtures& f, const fs::path& artefacts) {
  Driver d(shell, artefacts);
  const auto snap = [&](const char* name) {
    if (GdkPixbuf* shot = d.grab(name)) g_object_unref(shot);
  };

  // ---- the list from the first poll ----
  const bool polled =
      d.wait_js(fmt::format("{} === 'live: hataone,hatatwo | offline: ' && "
                            "document.body.textContent.includes('Arıza günü') ? true : null",
                            kDrawerState),
                30s) == "true";
  check(polled, "the first poll shows both channels live: " + drawer_state(d));
  if (!polled) return false;
  // On screen: the first row's own pixels (its name and texts) are drawn.
  const auto first_row = d.rect_of("[data-testid=drawer-row]");
  GreyStats row_pixels{};
  const bool painted = first_row && wait_for_pixels(d, "01-list.png", *first_row, 15, 20s, row_pixels);
  check(painted, fmt::format("the list is on screen (first row grey spread {:.1f})", row_pixels.spread));

  // ---- 1. the Kick web API answers 500 for one refresh ----
  Driver::spin(1600ms);  // past the refresh short-cut of the first cycle
  const std::size_t notices_before = nlohmann::json::parse(d.eval(events_named("desktop-notification") + ".length")).get<std::size_t>();
  f.answer_500();
  const bool failed_cycle = refresh_once(d, f);
  const std::string during = drawer_state(d);
  const std::string cache_during = cache_summary();
  const std::string favourites_during = favourites();
  // The refresh's own notice follows the command's answer.
  const std::string toast = d.wait_js(
      "(() => { const t = [...document.querySelectorAll('[data-testid=toast]')].map(t => t.textContent).join(' / ');"
      " return /Yenilen|Güncellendi/.test(t) ? t : null; })()",
      10s);
  snap("02-kick-500.png");
  f.answer_live("Geri geldik");
  check(failed_cycle, "a refresh ran while the Kick web API answered 500 (" + std::to_string(f.lookups()) + " lookups)");
  std::printf("seen: after the 500 refresh the drawer shows \"%s\", the toast \"%s\"\n", during.c_str(), toast.c_str());
  check(during == "\"live: hataone,hatatwo | offline: \"",
        "the list keeps both channels with their last known (live) cards: " + during);
  check(favourites_during == fmt::format(R"(["{}","{}"])", kFirst, kSecond),
        "config.json still holds both favourites: " + favourites_during);
  check(cache_during == "hataone:live:Sohbet hatatwo:live:Sohbet",
        "cache.json still holds both channels as last seen: " + cache_during);
  check(log_text().find("Genel ağ kesintisi algılandı (2/2 kanal hata aldı)") != std::string::npos,
        "the log names the failed cycle an outage");
  check(toast.find("Güncellendi") == std::string::npos && toast.find("Liste Yenilenemedi") != std::string::npos &&
            toast.find("son bilinen durum") != std::string::npos,
        "the refresh's notice says the list could not be refreshed and shows the last known cards, never "
        "\"Güncellendi\": " + toast);

  Driver::spin(1600ms);
  const bool recovered =
      refresh_once(d, f) &&
      d.wait_js(fmt::format("{} === 'live: hataone,hatatwo | offline: ' && "
                            "document.querySelectorAll('[data-testid=drawer-row]')[1]?.textContent.includes('Geri geldik')"
                            " && document.querySelectorAll('[data-testid=drawer-row]')[0].textContent.includes('Geri geldik')"
                            " ? true : null",
                            kDrawerState),
                10s) == "true";
  check(recovered, "the next refresh shows both channels live again: " + drawer_state(d));
  check(cache_summary() == "hataone:live:Sohbet hatatwo:live:Sohbet", "cache.json after it: " + cache_summary());
  Driver::spin(500ms);
  const std::size_t notices_after = nlohmann::json::parse(d.eval(events_named("desktop-notification") + ".length")).get<std::size_t>();
  check(notices_after == notices_before,
        fmt::format("no channel is announced as gone live after the failed cycle ({} notification events)",
                    notices_after - notices_before));
  snap("03-recovered.png");
  if (!recovered) return false;

  // ---- play a channel with its chat ----
  const auto row = d.rect_of_element(
      "[...document.querySelectorAll('[data-testid=drawer-row]')].find(r => r.textContent.includes('hataone'))");
  if (!row) return false;
  const auto shown = open_row_and_see_video(d, *row, "04-playing.png");
  if (!shown) return false;
  const Rect picture = *shown;

  const std::string subscribe = fmt::format("chatrooms.{}.v2", kFirstRoom);
  const auto subscribed_on = [&](std::size_t connection) {
    for (const auto& frame : f.pusher.received(connection)) {
      if (frame.find(subscribe) != std::string::npos) return true;
    }
    return false;
  };
  const auto wait_subscription = [&](std::size_t from) -> std::optional<std::size_t> {
    std::optional<std::size_t> found;
    Driver::spin_until(
        [&] {
          for (std::size_t i = from; i < f.pusher.connections(); ++i) {
            if (subscribed_on(i)) found = i;
          }
          return found.has_value();
        },
        20s);
    return found;
  };
  const auto first_connection = wait_subscription(0);
  check(first_connection.has_value(), "the chat subscribed to the channel's room on the Pusher server");
  if (!first_connection) return false;
  const auto chat_message = [&](const char* id, const char* text) {
    return vantorel::test::pusher_chat_event(fmt::format(
        R"({{"id":"{}","chatroom_id":{},"content":"{}","type":"message","created_at":"{}",)"
        R"("sender":{{"id":5,"username":"izleyici","slug":"izleyici","identity":{{"color":"#60E0B1","badges":[]}}}}}})",
        id, kFirstRoom, text, f.start_time));
  };
  const auto line_shown = [&](const char* text) {
    return fmt::format("[...document.querySelectorAll('[data-testid=chat-line]')].some(l => l.textContent.includes({}))",
                       quoted(text));
  };
  f.pusher.send_text(*first_connection, chat_message("f-1", "kopmadan önce"));
  const bool before_shown = d.wait_js(line_shown("kopmadan önce") + " ? true : null", 10s) == "true";
  check(before_shown, "the chat panel shows the message sent before the drop");
  const bool live_status = d.wait_js("document.body.textContent.includes('Pusher Canlı') ? true : null", 10s) == "true";
  check(live_status, "the chat panel says the connection is live");

  // ---- 2. the Pusher server drops the connection ----
  const std::size_t states_before =
      nlohmann::json::parse(d.eval(events_named("chat-connection-state") + ".length")).get<std::size_t>();
  const auto dropped_at = Clock::now();
  f.pusher.drop(*first_connection);
  const bool waiting_shown =
      d.wait_js("/Bağlanamadı: bağlantı koptu · \\d+ sn içinde yeniden denenecek/"
                ".test(document.querySelector('[data-testid=chat-status]')?.textContent ?? '') ? true : null",
                10s) == "true";
  check(waiting_shown,
        "the chat panel says the connection was lost and when it tries again (\"Bağlanamadı: bağlantı koptu · N sn "
        "içinde yeniden denenecek\")");
  snap("05-chat-dropped.png");
  const auto second_connection = wait_subscription(*first_connection + 1);
  check(second_connection.has_value(),
        fmt::format("the program connected again and subscribed the room once more ({} connections)",
                    f.pusher.connections()));
  if (!second_connection) return false;
  std::printf("figure: chat connection dropped to its room subscribed again %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dropped_at).count()));
  const std::string states_script =
      fmt::format("{}.slice({}).map(e => e[1]).join(',')", events_named("chat-connection-state"), states_before);
  const bool told = d.wait_js(fmt::format("{} === 'false,true' ? true : null", states_script), 10s) == "true";
  check(told, "the page was told the connection was lost, then open again: " + d.eval(states_script));
  f.pusher.send_text(*second_connection, chat_message("f-2", "koptuktan sonra"));
  const bool after_shown = d.wait_js(line_shown("koptuktan sonra") + " ? true : null", 10s) == "true";
  check(after_shown, "a message sent after the reconnect reaches the chat panel");
  check(d.eval(line_shown("kopmadan önce")) == "true", "the line shown before the drop is still there");
  check(d.wait_js("document.body.textContent.includes('Pusher Canlı') ? true : null", 5s) == "true",
        "the chat panel says the connection is live again");
  snap("06-chat-reconnected.png");

  // ---- 3. a lost segment and a stalled one ----
  const auto newest = f.origin.newest_sequence();
  if (!newest) return false;
  const std::string lost = f.origin.segment_path(*newest + 2);
  const std::string stalled = f.origin.segment_path(*newest + 5);
  f.origin.fault(lost, HlsFault::http_status(404));
  f.origin.fault(stalled, HlsFault::stall_body(f.origin.segment_bytes(*newest + 5).size() / 3), 1);
  d.eval("window.__statsMark = window.__events.length");
  // While the stall lasts, the page and the commands answer.
  double slowest_command = 0;
  double slowest_script = 0;
  bool stall_began = false;
  std::string timeline;
  // The stalled segment is got past one of two ways, whichever comes first:
  // the pipe gives up on it (the segment's own deadline, or the deadline of
  // a read), or the player's own stall recovery starts the stream anew (a
  // new pipe session).
  const auto count_in_log = [&](std::string_view needle) {
    const std::string text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  };
  constexpr std::string_view kPipeStarted = "HLS yerel pipe aktif";
  constexpr std::string_view kReadDeadline = "[hls-pipe] segment veri okuma zaman aşımı";
  constexpr std::string_view kSegmentDeadline = "[hls-pipe] segment süre sınırı aşıldı";
  const auto pipe_gave_up = [&] { return count_in_log(kSegmentDeadline) > 0 || count_in_log(kReadDeadline) > 0; };
  const std::size_t pipes_before = count_in_log(kPipeStarted);
  const auto faults_set = Clock::now();
  const auto stall_deadline = Clock::now() + 25s;
  while (Clock::now() < stall_deadline) {
    const auto asked = Clock::now();
    d.eval("1");
    slowest_script = std::max(
        slowest_script, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    slowest_command = std::max(slowest_command, command_round_trip(d));
    if (!stall_began && f.origin.count(stalled) > 0) {
      stall_began = true;
      snap("07-stalled.png");
    }
    if (stall_began && (pipe_gave_up() || count_in_log(kPipeStarted) > pipes_before)) break;
    const std::string latest = d.eval(
        "(() => { const e = window.__events.filter(e => e[0] === 'mpv:stats').pop(); if (!e) return null;"
        " const s = typeof e[1] === 'string' ? JSON.parse(e[1]) : e[1];"
        " return `${(s.cache_duration ?? -1).toFixed(1)} s x${s.playback_speed} ${(s.latency_sec ?? -1).toFixed(1)} s`"
        " + (s.is_buffering ? ' buffering' : ''); })()");
    timeline += fmt::format(" {:.1f}s:{}", std::chrono::duration<double>(Clock::now() - faults_set).count(), latest);
    Driver::spin(250ms);
  }
  std::printf("seen: the player after the faults were set (time: cache, speed, behind live):%s\n", timeline.c_str());
  for (const auto& r : f.origin.requests()) {
    if (r.path() == stalled || r.path() == lost) {
      std::printf("seen: %s asked %.1f s after the faults were set: status %u, %s\n", r.path().c_str(),
                  std::chrono::duration<double>(r.received - faults_set).count(), r.status,
                  r.complete ? "answered whole" : "stalled");
    }
  }
  const std::string log = log_text();
  check(f.origin.count(lost) >= 1, fmt::format("the player's pipe asked for the lost segment ({} times)", f.origin.count(lost)));
  check(log.find("[hls-pipe] segment atlandı (regular): Bilinmeyen sistem hatası: Segment HTTP 404 hatası") !=
            std::string::npos,
        "the pipe skipped the segment that answered 404 (after its retries)");
  check(stall_began, "the pipe asked for the stalled segment");
  const bool deadline_hit = pipe_gave_up();
  const bool restarted = count_in_log(kPipeStarted) > pipes_before;
  check(deadline_hit || restarted,
        fmt::format("the program got past the stalled segment (the pipe's deadline gave up on it: {}; the "
                    "player started the stream anew: {})",
                    deadline_hit, restarted));
  check(slowest_script < 2000 && slowest_command < 2000,
        fmt::format("the page and its commands answered during the faults (slowest script {:.0f} ms, command {:.0f} ms)",
                    slowest_script, slowest_command));
  const std::string buffering = d.eval(
      "window.__events.slice(window.__statsMark).filter(e => e[0] === 'mpv:stats')"
      ".some(e => (typeof e[1] === 'string' ? JSON.parse(e[1]) : e[1]).is_buffering === true)");
  std::printf("seen: the player reported buffering during the faults: %s\n", buffering.c_str());

  // Playback goes on: the picture is there and moving again.
  double moved = 0;
  GreyStats after{};
  const bool moving = Driver::spin_until(
      [&] {
        GdkPixbuf* one = d.grab("08-after-faults.png");
        Driver::spin(700ms);
        GdkPixbuf* two = d.grab("09-after-faults-later.png");
        after = grey_stats(two, picture);
        moved = mean_difference(one, two, picture);
        if (one != nullptr) g_object_unref(one);
        if (two != nullptr) g_object_unref(two);
        return after.spread > 20 && moved > 1.0;
      },
      30s);
  check(moving, fmt::format("after the faults the video plays on (grey spread {:.1f}, change between shots {:.2f})",
                            after.spread, moved));
  // The header names the channel and no offline cover is up (the control bar
  // is no witness: it hides once the pointer rests).
  const std::string shown_channel = d.eval(
      "document.querySelector('[data-testid=player-offline]') ? 'offline' : "
      "(document.querySelector('[data-testid=player-channel]')?.textContent ?? null)");
  check(shown_channel == fmt::format("\"{}\"", kFirst), "the player still shows the channel: " + shown_channel);

  // ---- 4. a stream that cannot load: the retries count up, then a Turkish error ----
  for (const std::string& path : {f.origin.options().master_path, f.origin.options().media_path}) {
    f.origin.fault(path, HlsFault::http_status(404));
  }
  const auto reload = d.rect_of("[data-testid=player-reload]");
  check(reload.has_value(), "the player header has its reload button");
  if (!reload) return false;
  d.click_at(reload->cx(), reload->cy());
  constexpr const char* kLoadingText = "document.querySelector('[data-testid=player-loading]')?.textContent ?? null";
  const std::string last_attempt = d.wait_js(
      fmt::format("(({}) ?? '').includes('Yeniden deneniyor (4/4)') ? {} : null", kLoadingText, kLoadingText), 60s);
  const auto last_started = Clock::now();
  check(last_attempt != "null" && !last_attempt.starts_with("error"),
        "while the last attempt runs the player shows its count: " + last_attempt);
  snap("10-last-attempt.png");
  const std::string failed = d.wait_js("document.querySelector('[data-testid=player-error]')?.textContent ?? null", 60s);
  std::printf("figure: last load attempt shown to the error screen %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_started).count()));
  std::printf("seen: the error screen says %s\n", failed.c_str());
  snap("11-cannot-load.png");
  // Nothing played since the reload: the stream could not be opened, which the
  // screen says with the player's reason.
  check(failed.find("Yayın açılamadı") != std::string::npos &&
            failed.find("Yayın akışına erişilemedi: ") != std::string::npos &&
            failed.find("Yayın akışı kesildi") == std::string::npos,
        "a stream that cannot load ends on the error screen with the player's reason: " + failed);
  check(failed.find("loading failed") == std::string::npos, "the reason is Turkish: " + failed);

  // ---- quit ----
  quit_clicked = Clock::now();
  return quit_through_close_button(d);
}

int program_main(const fs::path& artefacts) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home == nullptr) return 2;
  write_data_folder();
  auto fixtures = std::make_unique<Fixtures>();
  use_loopback_servers(fixtures->kick, fixtures->origin, fixtures->pusher, fs::path(data_home) / "pusher-ca.pem");
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", (artefacts / "alert-device.raw").c_str(), 1);
  const int code = run_program(
      [&](vantorel::platform::gtk::GtkShell& shell) { return scenario(shell, *fixtures, artefacts); }, true);
  const auto ms_since_quit = [] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quit_clicked).count());
  };
  std::printf("seen: the program's run ended %lld ms after the quit click\n", ms_since_quit());
  fixtures.reset();
  std::printf("seen: the loopback servers were down %lld ms after it\n", ms_since_quit());
  return code;
}

}  // namespace

int main(int argc, char** argv) { return display_test_main(argc, argv, "faults_run", &program_main); }
