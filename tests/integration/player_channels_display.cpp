// The real program under a virtual X server against its loopback servers,
// moving the player from channel to channel as a user does:
//   1. a live channel plays; the header's quality menu, opened with a press,
//      is the page's own in its dark colours, marks the automatic choice and
//      says what it plays now; a quality is picked by hand in it (its variant
//      is loaded);
//   2. an offline favourite is opened: the offline screen with "Tekrar
//      Kontrol Et" shows within the time a load takes, and the quality menu is
//      gone with the channel it belonged to;
//   3. a live channel whose playlists answer 404 is opened: the player says
//      the stream could not be reached while it retries, never that a
//      connection broke, and after the last retry its error screen says the
//      stream could not be reached, not that it was cut;
//   4. the first channel again: it loads the automatic choice, not the
//      quality picked for it before.
// Grabs of each step, at the default and the smallest window size, are kept
// in the artefact folder.
//
// Usage: player_channels_display <artefact folder>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/run.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "support/fake_kick_api.hpp"
#include "support/hls_origin.hpp"
#include "support/pusher_server.hpp"

// Last: it brings X11 headers, which define names such as Status as macros.
#include "program_driver.hpp"

namespace {

using namespace vantorel::test::integration;
using vantorel::test::FakeAnswer;

constexpr const char* kLive = "kanalcanli";
constexpr const char* kOffline = "kanalkapali";
constexpr const char* kGone = "kanalkayip";

struct Fixtures {
  vantorel::test::FakeKickApi kick;
  vantorel::test::HlsOrigin origin;
  vantorel::test::PusherServer pusher;

  Fixtures() : origin(live_origin_options(400)) {
    const std::string start_time = kick_time_before_now(600s);
    const auto live = [&](const char* name, int id, const std::string& playback_url) {
      return fmt::format(
          R"({{"id":{1},"slug":"{0}","user":{{"username":"{0}"}},"playback_url":"{2}",)"
          R"("livestream":{{"id":{1},"is_live":true,"session_title":"Kalite denemesi","viewer_count":40,)"
          R"("start_time":"{3}","categories":[{{"name":"Sohbet"}}]}},"chatroom":{{"id":{1}}}}})",
          name, id, playback_url, start_time);
    };
    const std::string offline = fmt::format(
        R"({{"id":12,"slug":"{0}","user":{{"username":"{0}"}},"playback_url":null,"livestream":null,)"
        R"("chatroom":{{"id":12}}}})",
        kOffline);
    const std::pair<const char*, std::string> answers[] = {
        {kLive, live(kLive, 11, origin.master_url())},
        {kOffline, offline},
        // Its playlists are not on the origin: every request for them answers 404.
        {kGone, live(kGone, 13, origin.url("/gone/master.m3u8"))},
    };
    for (const auto& [name, body] : answers) {
      for (const char* version : {"v2", "v1"}) {
        kick.answer(fmt::format("/api/{}/channels/{}", version, name), FakeAnswer::json(body));
      }
    }
    kick.answer("/stream/featured-livestreams/tr", FakeAnswer::json(R"({"data":[]})"));
    kick.answer("/stream/livestreams/tr", FakeAnswer::json(R"({"data":[]})"));
    origin.start_auto(1000ms);
  }
};

void write_data_folder(const fs::path& data_home) {
  const fs::path app_dir = data_home / "Vantorel";
  fs::create_directories(app_dir);
  fs::permissions(app_dir, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(app_dir / "config.json") << fmt::format(R"({{"favorites": ["{}", "{}", "{}"]}})", kLive, kOffline, kGone);
}

std::string row_of(const char* list, const char* name) {
  return fmt::format("[...document.querySelectorAll('[data-testid={}]')].find(r => r.textContent.includes('{}'))",
                     list, name);
}

// Grabs the window at the default size and at the smallest, then goes back.
void grab_both_sizes(Driver& d, const std::string& step) {
  Driver::spin(300ms);
  const bool drawer_open = d.eval("!!document.querySelector('[data-testid=live-drawer]')") == "true";
  if (GdkPixbuf* shot = d.grab(step + "-1340x820.png")) g_object_unref(shot);
  int width = 0;
  int height = 0;
  gtk_window_get_size(d.gtk_window(), &width, &height);
  gtk_window_resize(d.gtk_window(), 820, 560);
  check(d.wait_js("window.innerWidth === 820 && window.innerHeight === 560 ? true : null", 5s) == "true",
        "the window took the smallest size, 820 x 560");
  Driver::spin(500ms);
  if (GdkPixbuf* shot = d.grab(step + "-820x560.png")) g_object_unref(shot);
  gtk_window_resize(d.gtk_window(), width, height);
  d.wait_js(fmt::format("window.innerWidth === {} ? true : null", width), 5s);
  // At the smallest size the live drawer gives way to the video and stays
  // closed afterwards; the next step picks its channel from the drawer again.
  if (drawer_open && d.eval("!!document.querySelector('[data-testid=live-drawer]')") != "true") {
    const auto toggle = d.rect_of("[data-testid=drawer-toggle]");
    if (toggle) d.click_at(toggle->cx(), toggle->cy());
    check(d.wait_js("document.querySelector('[data-testid=live-drawer]') ? true : null", 5s) == "true",
          "the live drawer opens again from its switch");
  }
}

// The quality menu, opened with a press on its button, is the page's own,
// drawn over the video in the page's colours: the automatic choice and the
// two variants, the automatic choice marked and saying what it plays now (the
// height the player decodes); grabbed open at both sizes. Leaves it closed.
bool check_quality_menu(Driver& d) {
  const auto button = d.rect_of("[data-testid=quality-select]");
  if (!button) return false;
  d.click_at(button->cx(), button->cy());
  check(d.wait_js("document.querySelectorAll('[data-testid=quality-option]').length === 3 ? true : null", 10s) == "true",
        "a press on the quality button opens the page's menu with the automatic choice and the two variants");
  check(d.eval("document.querySelector('[data-testid=quality-menu] [aria-selected=true]')?.dataset.level ?? null") ==
            "\"-1\"",
        "the menu marks the current choice, the automatic one");
  const std::string now =
      d.wait_js("document.querySelector('[data-testid=quality-auto-now]')?.textContent || null", 15s);
  // What the player decodes: every variant of the origin carries the same
  // 320x180 pictures, so the 720p variant the automatic choice loaded plays 180p.
  check(now.find("180p") != std::string::npos, "the automatic choice's row says what it plays now (180p): " + now);
  const auto menu = d.rect_of("[data-testid=quality-menu]");
  check(menu.has_value(), "the page measures its quality menu");
  if (!menu) return false;
  Driver::spin(300ms);
  GdkPixbuf* shot = d.grab("00-quality-menu-1340x820.png");
  // Inside its border: the panel's ground (#151921) for the most part, and
  // nothing of a white toolkit list.
  const Rect inner = d.pixels({menu->x + 2, menu->y + 2, menu->w - 4, menu->h - 4});
  const int area = inner.w * inner.h;
  const int ground = count_pixels(shot, inner, [](int r, int g, int b) {
    return std::abs(r - 0x15) <= 6 && std::abs(g - 0x19) <= 6 && std::abs(b - 0x21) <= 6;
  });
  const int white = count_pixels(shot, inner, [](int r, int g, int b) { return r >= 245 && g >= 245 && b >= 245; });
  check(area > 0 && ground * 2 > area && white == 0,
        fmt::format("the open quality menu is drawn in the page's dark panel colour ({} of {} pixels #151921, "
                    "{} white) over the video at {}",
                    ground, area, white, menu->text()));
  if (shot != nullptr) g_object_unref(shot);
  grab_both_sizes(d, "00-quality-menu");
  if (d.eval("!!document.querySelector('[data-testid=quality-menu]')") == "true") {
    d.eval("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); true");
  }
  return d.wait_js("document.querySelector('[data-testid=quality-menu]') ? null : true", 5s) == "true";
}

bool click_row(Driver& d, const char* list, const char* name) {
  const auto row = d.rect_of_element(row_of(list, name));
  check(row.has_value(), fmt::format("the drawer lists {}", name));
  if (!row) return false;
  d.click_at(row->cx(), row->cy());
  return true;
}

bool scenario(vantorel::platform::gtk::GtkShell& shell, Fixtures& f, const fs::path& artefacts) {
  Driver d(shell, artefacts);
  // Every text the loading cover shows, in order, from here on.
  d.eval(R"((() => { window.__covers = [];
      new MutationObserver(() => {
        const t = document.querySelector('[data-testid=player-loading]')?.textContent;
        if (t && window.__covers.at(-1) !== t) window.__covers.push(t);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
      return true; })())");

  // ---- 1. a live channel, and a quality picked by hand ----
  check(d.wait_js(row_of("drawer-row", kLive) + " ? true : null", 30s) == "true", "the drawer lists the live channel");
  if (!click_row(d, "drawer-row", kLive)) return false;
  check(wait_player_playing(d, 45s), "the live channel plays");
  const auto menu_button = d.rect_of("[data-testid=quality-select]");
  check(menu_button.has_value(), "the header shows the quality menu's button");
  if (!menu_button) return false;
  const std::size_t auto_loads = f.origin.count("/live/720p.m3u8");
  check(auto_loads > 0, "the automatic choice loaded the 720p variant");
  if (!check_quality_menu(d)) return false;
  // The user picks "360p" (index 1) with the mouse.
  d.click_at(menu_button->cx(), menu_button->cy());
  d.wait_js("document.querySelector(\"[data-testid=quality-option][data-level='1']\") ? true : null", 10s);
  const auto option = d.rect_of("[data-testid=quality-option][data-level='1']");
  check(option.has_value(), "the quality menu opens again on a press on its button");
  if (!option) return false;
  d.click_at(option->cx(), option->cy());
  check(d.wait_js("document.querySelector('[data-testid=quality-menu]') ? null : true", 5s) == "true",
        "a pick closes the quality menu");
  check(Driver::spin_until([&] { return f.origin.count("/live/360p.m3u8") > 0; }, 15s),
        "the picked quality's variant is loaded");
  check(wait_player_playing(d, 30s), "the picked quality plays");
  Driver::spin(1500ms);

  // ---- 2. an offline favourite ----
  const auto toggle = d.rect_of("[data-testid=drawer-offline-toggle]");
  check(toggle.has_value(), "the drawer has its offline section");
  if (!toggle) return false;
  if (d.eval(row_of("drawer-offline-row", kOffline) + " ? true : null") != "true") d.click_at(toggle->cx(), toggle->cy());
  check(d.wait_js(row_of("drawer-offline-row", kOffline) + " ? true : null", 5s) == "true",
        "the offline section lists the offline favourite");
  const auto opened = Clock::now();
  if (!click_row(d, "drawer-offline-row", kOffline)) return false;
  const std::string offline = d.wait_js(
      "document.querySelector('[data-testid=player-offline]')?.textContent ?? null", 15s);
  const auto offline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened).count();
  std::printf("figure: offline channel opened to its offline screen %lld ms\n", static_cast<long long>(offline_ms));
  check(offline.find("şu anda çevrimdışı") != std::string::npos && offline.find("Tekrar Kontrol Et") != std::string::npos,
        fmt::format("the offline favourite shows the offline screen with its button within 15 s: {}", offline));
  Driver::spin(3s);
  check(d.eval("!!document.querySelector('[data-testid=player-offline]') && "
               "!document.querySelector('[data-testid=player-loading]')") == "true",
        "the offline screen stays, no spinner over it: " + d.eval("window.__covers.slice(-3)"));
  check(d.eval("!!document.querySelector('[data-testid=quality-select]')") == "false",
        "the quality menu went with the channel it belonged to");
  grab_both_sizes(d, "01-offline");

  // ---- 3. a live channel whose playlists answer 404 ----
  d.eval("window.__covers = []; true");
  if (!click_row(d, "drawer-row", kGone)) return false;
  const std::string retrying = d.wait_js(
      "(document.querySelector('[data-testid=player-loading]')?.textContent ?? '').includes('(1/4)') ? "
      "document.querySelector('[data-testid=player-loading]').textContent : null",
      45s);
  std::printf("seen: the unreachable stream's cover says %s\n", retrying.c_str());
  check(retrying.find("Yayın akışına erişilemedi") != std::string::npos,
        "a stream whose playlists answer 404 is said to be unreachable while it retries: " + retrying);
  grab_both_sizes(d, "02-unreachable");
  const std::string covers = d.eval("window.__covers");
  check(covers.find("Bağlantı koptu") == std::string::npos,
        "no text of the unreachable stream speaks of a broken connection: " + covers);
  const std::string failed =
      d.wait_js("document.querySelector('[data-testid=player-error]')?.textContent ?? null", 60s);
  std::printf("seen: after the last retry the unreachable stream's error screen says %s\n", failed.c_str());
  check(failed.find("Yayın akışına erişilemedi: ") != std::string::npos &&
            failed.find("Yayın akışı kesildi") == std::string::npos,
        "after the last retry the error screen says the stream could not be reached, not that it was cut: " + failed);
  grab_both_sizes(d, "03-unreachable-error");

  // ---- 4. the first channel again: the automatic choice ----
  const std::size_t picked_loads = f.origin.count("/live/360p.m3u8");
  const std::size_t auto_before = f.origin.count("/live/720p.m3u8");
  if (!click_row(d, "drawer-row", kLive)) return false;
  check(wait_player_playing(d, 45s), "the first channel plays again");
  Driver::spin(2s);
  check(f.origin.count("/live/720p.m3u8") > auto_before && f.origin.count("/live/360p.m3u8") == picked_loads,
        fmt::format("back on the first channel the automatic choice loads, not the quality picked before "
                    "(720p {} -> {}, 360p {} -> {})",
                    auto_before, f.origin.count("/live/720p.m3u8"), picked_loads, f.origin.count("/live/360p.m3u8")));
  check(d.eval("document.querySelector('[data-testid=quality-select]')?.dataset.value ?? null") == "\"-1\"",
        "its quality menu shows the automatic choice");

  return quit_through_close_button(d);
}

int program_main(const fs::path& artefacts) {
  return run_scenario_with_loopback<Fixtures>(artefacts, &write_data_folder, &scenario);
}

}  // namespace

int main(int argc, char** argv) {
  return display_test_main(argc, argv, "player_channels_display", &program_main);
}
