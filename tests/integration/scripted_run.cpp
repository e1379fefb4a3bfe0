// A scripted run of the real program under a virtual X server against its
// loopback servers (the fake Kick web API, a live HLS origin, a Pusher
// server), pointed there by its development variables, used as a user would:
//   1. it starts with a cached list of channels, painted from the cache
//      before the first poll has answered;
//   2. a channel goes live: a refresh raises the "desktop-notification" event
//      and the alert sound plays through SDL's disk driver;
//   3. a click on it plays the stream in the page's box (video pixels), and a
//      chat message the Pusher server sends reaches the page.
// It prints the figures it saw: start to the first painted list, click to
// video on screen, chat message on the server to its arrival in the page.
// Screenshots of each step are kept in the artefact folder.
//
// Usage: scripted_run <artefact folder>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

constexpr const char* kSteady = "e2eone";  // live from the start
constexpr const char* kRising = "e2etwo";  // goes live during the run
constexpr std::int64_t kRisingRoom = 88;

std::string channel_path(const char* name) { return fmt::format("/api/v2/channels/{}", name); }

struct Fixtures {
  vantorel::test::FakeKickApi kick;
  vantorel::test::HlsOrigin origin;
  vantorel::test::PusherServer pusher;
  std::string start_time;

  static vantorel::test::HlsOriginOptions origin_options() {
    vantorel::test::HlsOriginOptions options;
    options.segment_count = 120;
    options.initially_published = 4;
    options.window = 4;
    options.variant_heights = {720, 360};
    return options;
  }

  std::shared_ptr<std::atomic<bool>> first_poll_gate = std::make_shared<std::atomic<bool>>(false);

  std::string live_answer(const char* name, std::int64_t room) const {
    return fmt::format(
        R"({{"id":{1},"slug":"{0}","user":{{"username":"{0}"}},"playback_url":"{2}",)"
        R"("livestream":{{"id":{1},"is_live":true,"session_title":"Sunucudan","viewer_count":55,)"
        R"("start_time":"{3}","categories":[{{"name":"Sohbet"}}]}},"chatroom":{{"id":{1}}}}})",
        name, room, origin.master_url(), start_time);
  }

  Fixtures() : origin(origin_options()) {
    const auto started = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 300s;
    start_time = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", started);
    // The first poll's answers are held until the test has seen the list on
    // screen: the list the user sees first is the cached one.
    FakeAnswer held = FakeAnswer::json(live_answer(kSteady, 77));
    held.held_until_released = first_poll_gate;
    kick.answer_once(channel_path(kSteady), held);
    kick.answer(channel_path(kSteady), FakeAnswer::json(live_answer(kSteady, 77)));
    const std::string offline =
        fmt::format(R"({{"id":{1},"slug":"{0}","user":{{"username":"{0}"}},"livestream":null,"chatroom":{{"id":{1}}}}})",
                    kRising, kRisingRoom);
    FakeAnswer held_offline = FakeAnswer::json(offline);
    held_offline.held_until_released = first_poll_gate;
    kick.answer_once(channel_path(kRising), held_offline);
    kick.answer(channel_path(kRising), FakeAnswer::json(offline));
    kick.answer("/stream/featured-livestreams/tr", FakeAnswer::json(R"({"data":[]})"));
    kick.answer("/stream/livestreams/tr", FakeAnswer::json(R"({"data":[]})"));
    origin.start_auto(1000ms);
  }
};

void write_data_folder(const fs::path& data_home) {
  const fs::path app_dir = data_home / "Vantorel";
  fs::create_directories(app_dir);
  fs::permissions(app_dir, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(app_dir / "config.json") << fmt::format(R"({{"favorites": ["{}", "{}"]}})", kSteady, kRising);
  std::ofstream(app_dir / "cache.json") << fmt::format(R"([
    {{"channel_name": "{0}", "is_live": true, "title": "Önbellekten", "category": "Önbellek", "viewers": 40,
     "verified": false, "avatar_url": "", "group_name": null, "is_playing": false, "chatroom_id": 77,
     "playback_url": null, "thumbnail_url": null, "started_at": null}},
    {{"channel_name": "{1}", "is_live": false, "title": "", "category": "", "viewers": 0,
     "verified": false, "avatar_url": "", "group_name": null, "is_playing": false, "chatroom_id": {2},
     "playback_url": null, "thumbnail_url": null, "started_at": null}}])",
                                                       kSteady, kRising, kRisingRoom);
}

// The drawer row of a channel, live or offline, as a script expression.
std::string row_of(const char* name) {
  return fmt::format(
      "[...document.querySelectorAll('[data-testid=drawer-row], [data-testid=drawer-offline-row]')]"
      ".find(r => r.textContent.includes('{}'))",
      name);
}

// The element holding just the channel's name in its drawer row.
std::string name_in_row(const char* name) {
  return fmt::format("[...{}.querySelectorAll('span')].find(s => s.textContent === '{}')", row_of(name), name);
}

// Pixels of `r` in `shot` that `keep` (red, green, blue) selects.
int count_pixels(GdkPixbuf* shot, Rect r, const std::function<bool(int, int, int)>& keep) {
  if (shot == nullptr || r.empty()) return -1;
  r.w = std::min(r.w, gdk_pixbuf_get_width(shot) - r.x);
  r.h = std::min(r.h, gdk_pixbuf_get_height(shot) - r.y);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  int count = 0;
  for (int row = r.y; row < r.y + r.h; ++row) {
    for (int col = r.x; col < r.x + r.w; ++col) {
      const guchar* px = pixels + row * stride + col * channels;
      if (keep(px[0], px[1], px[2])) ++count;
    }
  }
  return count;
}

// What a grab shows where a live drawer row belongs: pixels of the drawer's
// accent greens (its live dot #4CE0AC, its category #60E0B1; the empty state
// drawn there before has none), and light text pixels where its name goes.
struct RowPixels {
  int accent = 0;
  int light_name = 0;
  bool shows_row() const { return accent >= 30 && light_name >= 15; }
};

RowPixels live_row_pixels(GdkPixbuf* shot, const Rect& row, const Rect& name) {
  return {count_pixels(shot, row, [](int r, int g, int b) { return g > 170 && r < 150 && b > 120 && b < 215 && g - r > 70; }),
          count_pixels(shot, name, [](int r, int g, int b) { return 0.299 * r + 0.587 * g + 0.114 * b > 200; })};
}

// Opens the drawer's offline section once it is there (it starts closed); false meanwhile.
constexpr const char* kOpenOffline =
    "(() => { const t = document.querySelector('[data-testid=drawer-offline-toggle]');"
    " if (!t) return false;"
    " if (!document.querySelector('[data-testid=drawer-offline-row]')) t.click();"
    " return true; })()";

// Whether the sound device file holds any sample other than silence.
bool audible(const fs::path& device_file) {
  std::ifstream in(device_file, std::ios::binary);
  char byte = 0;
  while (in.get(byte)) {
    if (byte != 0) return true;
  }
  return false;
}

bool scenario(vantorel::platform::gtk::GtkShell& shell, Fixtures& f, const fs::path& artefacts,
              Clock::time_point process_start, const fs::path& device_file) {
  Driver d(shell, artefacts);
  const auto ms_since = [](Clock::time_point from) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
  };

  // ---- 1. the cached list, painted before the first poll answered ----
  const std::string cached = d.wait_js(
      fmt::format("{2} && {0} && {1} && {0}.textContent.includes('Önbellek') ? true : null", row_of(kSteady),
                  row_of(kRising), kOpenOffline),
      30s);
  // Painted: the X display shows the row itself (the web process may draw a
  // little after its document has it, and until then the drawer's first
  // paint, its empty state, is in the row's place): the live dot and the
  // category in the drawer's accent colours, which the empty state lacks,
  // and the channel's name in light text.
  const auto first_row = d.rect_of_element(row_of(kSteady));
  const auto first_name = d.rect_of_element(name_in_row(kSteady));
  RowPixels row_pixels{};
  const bool painted = first_row && first_name && Driver::spin_until(
                                                      [&] {
                                                        GdkPixbuf* shot = d.grab("01-cached-list.png");
                                                        row_pixels = live_row_pixels(shot, *first_row, *first_name);
                                                        if (shot != nullptr) g_object_unref(shot);
                                                        return row_pixels.shows_row();
                                                      },
                                                      20s);
  const long long painted_ms = ms_since(process_start);
  const bool still_cached =
      d.eval(fmt::format("{}.textContent.includes('Önbellek')", row_of(kSteady))) == "true";
  const std::size_t answered = f.kick.count(channel_path(kSteady));
  check(cached == "true", "the live drawer lists both cached channels with the cached category");
  check(painted && still_cached,
        fmt::format("the cached list is on screen before the first poll answered ({} accent pixels in the row, {} "
                    "light pixels in its name)",
                    row_pixels.accent, row_pixels.light_name));
  std::printf("figure: start to first painted list %lld ms\n", painted_ms);
  f.first_poll_gate->store(true);  // now the first poll may answer
  const bool polled = d.wait_js(fmt::format("{}.textContent.includes('Sohbet') ? true : null", row_of(kSteady)), 20s) == "true";
  check(polled, fmt::format("then the first poll's answer replaces the cached card ({} lookups asked when the list was "
                            "painted, the first held until then)",
                            answered));
  if (!polled) return false;

  // ---- 2. a channel goes live: notification event and sound ----
  f.kick.answer(channel_path(kRising), FakeAnswer::json(f.live_answer(kRising, kRisingRoom)));
  Driver::spin(3000ms);
  const auto refresh = d.rect_of("[data-testid=refresh-button]");
  if (!refresh) return false;
  // A refresh within the program's refresh shortcut and lookup cache gives
  // the cards it has: the user clicks again when nothing changed.
  const std::size_t lookups_before = f.kick.count(channel_path(kRising));
  for (int attempt = 0; attempt < 8 && f.kick.count(channel_path(kRising)) == lookups_before; ++attempt) {
    d.click_at(refresh->cx(), refresh->cy());
    Driver::spin_until([&] { return f.kick.count(channel_path(kRising)) > lookups_before; }, 2s);
  }
  const std::string notice = d.wait_js(
      "(window.__events.find(e => e[0] === 'desktop-notification') || [null, null])[1]", 15s);
  check(notice.find("E2ETWO Yayında!") != std::string::npos,
        fmt::format("the channel going live raised the desktop-notification event ({} -> {} lookups): {}",
                    lookups_before, f.kick.count(channel_path(kRising)), notice));
  check(Driver::spin_until([&] { return audible(device_file); }, 10s),
        "the alert sound reached SDL's disk device (" + device_file.filename().string() + ")");
  const bool live_row = d.wait_js(fmt::format("{}.textContent.includes('Sohbet') ? true : null", row_of(kRising)), 10s) == "true";
  check(live_row, "the drawer shows the channel live");
  if (GdkPixbuf* shot = d.grab("02-went-live.png")) g_object_unref(shot);
  if (!live_row) return false;

  // ---- 3. click it: video in the box, chat from the Pusher server ----
  const auto row = d.rect_of_element(row_of(kRising));
  if (!row) return false;
  d.click_at(row->cx(), row->cy());
  const auto clicked = Clock::now();
  const bool playing = d.wait_js("document.querySelector('[data-testid=control-bar]') && "
                                 "!document.querySelector('[data-testid=player-loading]') ? true : null",
                                 45s) == "true";
  check(playing, "the click opened the channel in the player tab and it plays");
  const auto surface = d.rect_of("[data-testid=video-surface]");
  if (!playing || !surface) return false;
  const Rect picture = surface->inset(8, 8, 8, surface->h / 3);
  GreyStats video{};
  const bool video_seen = Driver::spin_until(
      [&] {
        GdkPixbuf* shot = d.grab("03-playing.png");
        video = grey_stats(shot, picture);
        if (shot != nullptr) g_object_unref(shot);
        return video.spread > 20;
      },
      30s);
  const long long video_ms = ms_since(clicked);
  check(video_seen, fmt::format("video pixels in the page's box (grey spread {:.1f})", video.spread));
  std::printf("figure: click to video on screen %lld ms\n", video_ms);

  const std::string subscribe = fmt::format("chatrooms.{}.v2", kRisingRoom);
  const bool subscribed = vantorel::test::PusherServer::wait_until(
      [&] {
        Driver::spin(50ms);
        for (std::size_t i = 0; i < f.pusher.connections(); ++i) {
          for (const auto& frame : f.pusher.received(i)) {
            if (frame.find(subscribe) != std::string::npos) return true;
          }
        }
        return false;
      },
      20s);
  check(subscribed, "the chat subscribed to the channel's room on the Pusher server");
  if (!subscribed) return false;
  const std::size_t connection = f.pusher.connections() - 1;
  const auto sent = Clock::now();
  f.pusher.send_text(connection, vantorel::test::pusher_chat_event(fmt::format(
                                     R"({{"id":"m-1","chatroom_id":{},"content":"merhaba uçtan uca",)"
                                     R"("type":"message","created_at":"{}","sender":{{"id":5,"username":"izleyici",)"
                                     R"("slug":"izleyici","identity":{{"color":"#60E0B1","badges":[]}}}}}})",
                                     kRisingRoom, f.start_time)));
  const std::string message = d.wait_js(
      "(window.__events.find(e => e[0] === 'chat-message') || [null, null])[1]", 10s);
  const long long chat_ms = ms_since(sent);
  check(message.find("merhaba uçtan uca") != std::string::npos,
        "the Pusher server's chat message reached the page: " + message.substr(0, 160));
  std::printf("figure: chat message on the server to the page %lld ms\n", chat_ms);
  const bool line_shown = d.wait_js("[...document.querySelectorAll('[data-testid=chat-line]')]"
                                    ".some(l => l.textContent.includes('merhaba uçtan uca')) ? true : null",
                                    10s) == "true";
  std::printf("figure: chat message on the server to its line on the page %lld ms\n",
              static_cast<long long>(ms_since(sent)));
  check(line_shown, "the chat panel shows the message as a line");
  if (GdkPixbuf* shot = d.grab("04-chat.png")) g_object_unref(shot);

  // ---- quit ----
  return quit_through_close_button(d);
}

int program_main(const fs::path& artefacts) {
  const auto process_start = Clock::now();
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home == nullptr) return 2;
  write_data_folder(data_home);
  Fixtures fixtures;
  use_loopback_servers(fixtures.kick, fixtures.origin, fixtures.pusher, fs::path(data_home) / "pusher-ca.pem");
  // The alert sound goes to a file through SDL's disk driver.
  const fs::path device_file = artefacts / "alert-device.raw";
  fs::remove(device_file);
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", device_file.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "1", 1);
  return run_program(
      [&](vantorel::platform::gtk::GtkShell& shell) {
        return scenario(shell, fixtures, artefacts, process_start, device_file);
      },
      true);
}

}  // namespace

int main(int argc, char** argv) { return display_test_main(argc, argv, "scripted_run", &program_main); }
