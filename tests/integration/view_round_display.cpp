// The real program taken round its views again and again, as a user moving
// about while a channel plays with its chat docked and moving: the player
// with its controls shown and hidden, the settings and about views (the
// channel going on in the mini player) and back, full screen and back, the
// 2x2 multi-view filled and left, the window resized, and the stream stopped
// and started again. Under a virtual X server, against the loopback Kick web
// API, HLS origin and Pusher server. Each step is checked to arrive; above
// all the program must live through every round and end by itself, which is
// what the sanitizer build of this test watches (heap faults of the video
// and page-keeping code end the program with their report).
//
// Usage: view_round_display <artefact folder>
// VIEW_ROUND_SECONDS sets how long the rounds go on (60 s; a round takes
// about half a minute, the last one is always finished). The whole run
// stays within the watcher's limit for the program (180 s): longer runs are
// made of runs one after another.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/run.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "support/fake_kick_api.hpp"
#include "support/hls_origin.hpp"
#include "support/pusher_server.hpp"

// Last: it brings X11 headers, which define names such as Status as macros.
#include "page_navigation.hpp"
#include "program_driver.hpp"

namespace {

using namespace vantorel::test::integration;

constexpr std::array<const char*, 4> kChannels = {"turbir", "turiki", "turuc", "turdort"};
constexpr std::int64_t kFirstRoom = 2000;

std::chrono::seconds round_time() {
  const char* text = std::getenv("VIEW_ROUND_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

struct Fixtures {
  vantorel::test::FakeKickApi kick;
  vantorel::test::HlsOrigin origin;
  vantorel::test::PusherServer pusher;

  // The stream lasts the whole run (a segment a second) and a margin.
  Fixtures() : origin(live_origin_options(static_cast<std::size_t>(round_time().count()) + 240)) {
    vantorel::test::PusherServer::Behaviour behaviour;
    behaviour.answer_pings = true;
    pusher.set_behaviour(behaviour);
    const std::string start_time = kick_time_before_now(754s);
    for (std::size_t i = 0; i < kChannels.size(); ++i) {
      const std::string channel = fmt::format(
          R"({{"id":{3},"slug":"{0}","user":{{"username":"{0}"}},"playback_url":"{1}",)"
          R"("livestream":{{"id":{4},"is_live":true,"session_title":"Tur","viewer_count":{5},)"
          R"("start_time":"{2}","categories":[{{"name":"Sohbet"}}]}},"chatroom":{{"id":{6}}}}})",
          kChannels[i], origin.master_url(), start_time, 20 + i, 200 + i, 500 - i, kFirstRoom + i);
      kick.answer(fmt::format("/api/v2/channels/{}", kChannels[i]), vantorel::test::FakeAnswer::json(channel));
      kick.answer(fmt::format("/api/v1/channels/{}", kChannels[i]), vantorel::test::FakeAnswer::json(channel));
    }
    kick.answer("/stream/featured-livestreams/tr", vantorel::test::FakeAnswer::json(R"({"data":[]})"));
    kick.answer("/stream/livestreams/tr", vantorel::test::FakeAnswer::json(R"({"data":[]})"));
    origin.start_auto(1000ms);
  }
};

// A guest following the four channels, cached as live; polled once an hour.
void write_data_folder(const fs::path& data_home) {
  const fs::path app_dir = data_home / "Vantorel";
  fs::create_directories(app_dir);
  fs::permissions(app_dir, fs::perms::owner_all, fs::perm_options::replace);
  nlohmann::json favourites = nlohmann::json::array();
  nlohmann::json cache = nlohmann::json::array();
  for (std::size_t i = 0; i < kChannels.size(); ++i) {
    favourites.push_back(kChannels[i]);
    cache.push_back({{"channel_name", kChannels[i]}, {"is_live", true}, {"title", "Tur"}, {"category", "Sohbet"},
                     {"viewers", 500 - static_cast<int>(i)}, {"verified", false}, {"avatar_url", ""},
                     {"group_name", nullptr}, {"is_playing", false}, {"chatroom_id", kFirstRoom + static_cast<int>(i)},
                     {"playback_url", nullptr}, {"thumbnail_url", nullptr}, {"started_at", nullptr}});
  }
  std::ofstream(app_dir / "config.json")
      << nlohmann::json{{"favorites", favourites}, {"refresh_interval_seconds", 3600}}.dump();
  std::ofstream(app_dir / "cache.json") << cache.dump();
}

// A chat line every 250 ms to every connection of the Pusher server, from a
// thread of its own, for as long as it lives: the docked chat keeps moving
// whatever view is shown (a connection that is not subscribed to the room
// drops the line).
class ChatStream {
 public:
  explicit ChatStream(vantorel::test::PusherServer& pusher)
      : thread_([&pusher](std::stop_token stop) {
          for (int n = 1; !stop.stop_requested(); ++n) {
            std::string content = fmt::format("tur satırı {}", n);
            if (n % 3 == 0) content += " biraz daha uzun bir satır: sohbet akarken sarılıp iki satıra iner belki";
            const std::string event = vantorel::test::pusher_chat_event(
                nlohmann::json{{"id", fmt::format("t-{}", n)},
                               {"chatroom_id", kFirstRoom},
                               {"content", content},
                               {"type", "message"},
                               {"created_at", kick_time_before_now(0s)},
                               {"sender",
                                {{"id", 300 + n % 5},
                                 {"username", fmt::format("gezgin{}", n % 5)},
                                 {"slug", fmt::format("gezgin{}", n % 5)},
                                 {"identity", {{"color", "#30A0F0"}, {"badges", nlohmann::json::array()}}}}}}
                    .dump());
            for (std::size_t i = 0; i < pusher.connections(); ++i) {
              if (!pusher.ended(i)) pusher.send_text(i, event);
            }
            std::this_thread::sleep_for(250ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

bool playing_in_player(Driver& d) {
  return d.eval("document.querySelector('[data-testid=control-bar]') && "
                "!document.querySelector('[data-testid=player-loading]') && "
                "document.querySelector('[data-testid=player-box]')?.dataset.mini === 'false'") == "true";
}

// The first channel opened from the live drawer, playing in the player tab.
bool open_channel(Driver& d, const std::string& round) {
  if (!set_drawer(d, true)) return false;
  const std::string row = fmt::format(
      "[...document.querySelectorAll('[data-testid=drawer-row]')].find(r => r.textContent.includes('{}'))",
      kChannels[0]);
  check(d.wait_js(row + " ? true : null", 20s) == "true", round + ": the live drawer lists the channel");
  const auto box = d.rect_of_element(row);
  if (!box) return false;
  d.click_at(box->cx(), box->cy());
  const bool playing = wait_player_playing(d, 45s);
  check(playing, round + ": the channel plays in the player tab");
  return playing;
}

// The player's controls shown by the pointer over the video and hidden as it
// leaves, a few times.
void toggle_controls(Driver& d) {
  const auto surface = d.rect_of(testid("video-surface"));
  const auto away = d.rect_of(testid("title-drag"));
  if (!surface || !away) return;
  for (int i = 0; i < 3; ++i) {
    d.move_to(surface->cx() - 40 + 30 * i, surface->cy());
    Driver::spin(700ms);
    d.move_to(away->cx(), away->cy());
    Driver::spin(700ms);
  }
}

// Settings, then about, the channel in the mini player; back through the mini player's button.
bool visit_views(Driver& d, const std::string& round) {
  if (!show_tab(d, "settings", "settings-view")) return false;
  check(d.wait_js("document.querySelector('[data-testid=player-box]')?.dataset.mini === 'true' ? true : null", 5s) ==
            "true",
        round + ": on the settings tab the channel goes on in the mini player");
  Driver::spin(1500ms);
  if (!show_tab(d, "about", "about-view")) return false;
  Driver::spin(1500ms);
  if (!click(d, testid("mini-expand"), "the mini player's button back to the player")) return false;
  const bool back = d.wait_js("document.querySelector('[data-testid=player-box]')?.dataset.mini === 'false' && "
                              "document.querySelector('[data-testid=chat-list]') ? true : null",
                              10s) == "true";
  check(back, round + ": back in the player tab with the chat docked");
  Driver::spin(2s);
  return back;
}

// Full screen by the player's key and back. The virtual X server has no
// window manager to give the window the whole screen: the test does so, as
// one would, once the page has gone full screen (no title bar, no side bar).
bool full_screen_and_back(Driver& d, const std::string& round) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(d.gtk_window(), &width, &height);
  const auto press_f = [&d] { d.eval("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', code: 'KeyF'}))"); };
  press_f();
  const bool full =
      d.wait_js("document.querySelector('[data-testid=title-bar]') ? null : true", 5s) == "true";
  check(full, round + ": F puts the page in full screen");
  GdkRectangle screen{0, 0, 1920, 1080};
  if (GdkMonitor* monitor = gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(d.gtk_window())))) {
    gdk_monitor_get_geometry(monitor, &screen);
  }
  gtk_window_move(d.gtk_window(), screen.x, screen.y);
  if (full) resize_window(d, screen.width, screen.height);
  Driver::spin(1500ms);
  press_f();
  const bool back = d.wait_js("document.querySelector('[data-testid=title-bar]') ? true : null", 5s) == "true";
  check(back, round + ": F again leaves full screen");
  resize_window(d, width, height);
  Driver::spin(1s);
  return full && back;
}

// The 2x2 filled by its automatic fill, played a while, and left for the player tab.
bool visit_squad(Driver& d, const std::string& round) {
  if (!show_tab(d, "squad", "squad-view")) return false;
  if (d.wait_js("document.querySelector('[data-testid=squad-autofill]') ? true : null", 10s) == "true") {
    if (!click(d, testid("squad-autofill"), "the multi-view's automatic fill")) return false;
  }
  const bool all_playing =
      d.wait_js("(() => { const cells = [0, 1, 2, 3].map(i => document.querySelector(`[data-testid=squad-cell-${i}]`));"
                " return cells.every(c => c && c.querySelector('[data-testid=video-surface]') &&"
                " !c.querySelector('[data-testid=player-loading]') && !c.querySelector('[data-testid=player-notice]'))"
                " ? true : null; })()",
                60s) == "true";
  check(all_playing, round + ": all four cells of the 2x2 play");
  // The pointer over each cell (its header and glow change), then away.
  for (int i = 0; i < 4; ++i) {
    if (const auto cell = d.rect_of(fmt::format("[data-testid=squad-cell-{}]", i))) {
      d.move_to(cell->cx(), cell->cy());
      Driver::spin(500ms);
    }
  }
  if (const auto away = d.rect_of(testid("title-drag"))) d.move_to(away->cx(), away->cy());
  Driver::spin(1500ms);
  return show_tab(d, "player", "player-view") && all_playing;
}

bool stop_and_start(Driver& d, const std::string& round) {
  if (!click(d, testid("player-stop"), "the player's stop button")) return false;
  const bool stopped = d.wait_js("document.querySelector('[data-testid=control-bar]') ? null : true", 10s) == "true";
  check(stopped, round + ": stop ends the video");
  Driver::spin(1s);
  return stopped && open_channel(d, round);
}

bool scenario(vantorel::platform::gtk::GtkShell& shell, Fixtures& f, const fs::path& artefacts) {
  Driver d(shell, artefacts);
  FailureGrabs failures(d);
  check_page_scale(d);
  ChatStream chat(f.pusher);
  if (!open_channel(d, "start")) return false;
  check(wait_chat_subscribed(f.pusher, kFirstRoom), "the chat subscribed to the channel's room");

  constexpr std::array<std::pair<int, int>, 3> kSizes = {{{1340, 820}, {820, 560}, {1600, 900}}};
  const auto start = Clock::now();
  const auto end = start + round_time();
  int rounds = 0;
  int whole = 0;
  while (Clock::now() < end || rounds == 0) {
    ++rounds;
    const std::string round = fmt::format("round {}", rounds);
    std::printf("step: %s at %lld s\n", round.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()));
    std::fflush(stdout);
    const auto [width, height] = kSizes[static_cast<std::size_t>(rounds - 1) % kSizes.size()];
    bool ok = resize_window(d, width, height);
    if (!playing_in_player(d)) ok = open_channel(d, round) && ok;
    toggle_controls(d);
    ok = visit_views(d, round) && ok;
    toggle_controls(d);
    ok = full_screen_and_back(d, round) && ok;
    ok = visit_squad(d, round) && ok;
    if (!playing_in_player(d)) ok = open_channel(d, round) && ok;
    if (rounds % 2 == 0) ok = stop_and_start(d, round) && ok;
    if (GdkPixbuf* shot = d.grab(fmt::format("round-{}.png", rounds % 4))) g_object_unref(shot);
    if (ok) ++whole;
  }
  std::printf("figure: %d rounds in %lld s, %d whole\n", rounds,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
              whole);
  check(whole == rounds, fmt::format("every round went through all its steps ({} of {})", whole, rounds));
  return quit_through_close_button(d);
}

int program_main(const fs::path& artefacts) {
  return run_scenario_with_loopback<Fixtures>(artefacts, &write_data_folder, &scenario);
}

}  // namespace

int main(int argc, char** argv) { return display_test_main(argc, argv, "view_round_display", &program_main); }
