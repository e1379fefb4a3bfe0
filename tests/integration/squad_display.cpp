// The real program's two-by-two multi-view under a virtual X server: the fake
// Kick web API reports four followed channels live, each with its playback
// URL on the live HLS origin. Used as a user would (XTest clicks at the
// places the page reports) and judged from grabs of the X display and from
// the slot commands the page sends:
//   - the multi-view tab's automatic fill puts the four channels into the
//     cells, and all four cells show video pixels at the same time, each
//     drawn from pixmaps of its box's X pixels;
//   - exactly one cell is heard (the page's cells and speaker icons agree
//     with the last mute command each slot was sent), and a click on another
//     cell's speaker moves the sound there;
//   - leaving the tab stops all four: every slot is told to stop, the
//     stream's requests cease, no slot surface is drawn and no video pixels
//     are left where the cells were;
//   - the window's close button quits cleanly.
// Screenshots of each step are kept in the artefact folder. Run with
// GDK_SCALE=2, the page's boxes are mapped to two X pixels a CSS pixel.
//
// Usage: squad_display <artefact folder>
// (The program runs in a child process, `squad_display --program <folder>`.)

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "support/fake_kick_api.hpp"
#include "support/hls_origin.hpp"
#include "support/pusher_server.hpp"

// Last: it brings X11 headers, which define names such as Status as macros.
#include "program_driver.hpp"

namespace {

using namespace vantorel::test::integration;

constexpr std::array<const char*, 4> kChannels = {"squadbir", "squadiki", "squaduc", "squaddort"};

struct Fixtures {
  vantorel::test::FakeKickApi kick;
  vantorel::test::HlsOrigin origin;
  vantorel::test::PusherServer pusher;

  Fixtures() : origin(live_origin_options(150)) {
    const std::string start_time = kick_time_before_now(754s);
    for (std::size_t i = 0; i < kChannels.size(); ++i) {
      const std::string channel = fmt::format(
          R"({{"id":{3},"slug":"{0}","user":{{"username":"{0}"}},"playback_url":"{1}",)"
          R"("livestream":{{"id":{4},"is_live":true,"session_title":"Dörtlü","viewer_count":{5},)"
          R"("start_time":"{2}","categories":[{{"name":"Sohbet"}}]}},"chatroom":{{"id":{6}}}}})",
          kChannels[i], origin.master_url(), start_time, 10 + i, 100 + i, 400 - i, 1000 + i);
      kick.answer(fmt::format("/api/v2/channels/{}", kChannels[i]), vantorel::test::FakeAnswer::json(channel));
      kick.answer(fmt::format("/api/v1/channels/{}", kChannels[i]), vantorel::test::FakeAnswer::json(channel));
    }
    kick.answer("/stream/featured-livestreams/tr", vantorel::test::FakeAnswer::json(R"({"data":[]})"));
    kick.answer("/stream/livestreams/tr", vantorel::test::FakeAnswer::json(R"({"data":[]})"));
    origin.start_auto(1000ms);
  }
};

// The data folder of a guest following the four channels, cached as live.
void write_data_folder(const fs::path& data_home) {
  const fs::path app_dir = data_home / "Vantorel";
  fs::create_directories(app_dir);
  fs::permissions(app_dir, fs::perms::owner_all, fs::perm_options::replace);
  nlohmann::json favourites = nlohmann::json::array();
  nlohmann::json cache = nlohmann::json::array();
  for (std::size_t i = 0; i < kChannels.size(); ++i) {
    favourites.push_back(kChannels[i]);
    cache.push_back({{"channel_name", kChannels[i]}, {"is_live", true}, {"title", "Dörtlü"}, {"category", "Sohbet"},
                     {"viewers", 400 - static_cast<int>(i)}, {"verified", false}, {"avatar_url", ""},
                     {"group_name", nullptr}, {"is_playing", false}, {"chatroom_id", 1000 + i},
                     {"playback_url", nullptr}, {"thumbnail_url", nullptr}, {"started_at", nullptr}});
  }
  std::ofstream(app_dir / "config.json") << nlohmann::json{{"favorites", favourites}}.dump();
  std::ofstream(app_dir / "cache.json") << cache.dump();
}

std::string testid(const char* id) { return fmt::format("[data-testid={}]", id); }
std::string cell(std::size_t i) { return fmt::format("[data-testid=squad-cell-{}]", i); }

// Keeps the player commands the page sends from now on in window.__sent as
// [command, arguments] (the message's token is not kept), by wrapping the
// bridge handler's method. True when the handler now calls the wrapper.
constexpr const char* kRecordCommands = R"((() => {
  if (window.__sent) return true;
  const methods = Object.getPrototypeOf(window.webkit.messageHandlers.vantorel);
  const post = methods.postMessage;
  window.__sent = [];
  const recorded = function (text) {
    try {
      const m = JSON.parse(text);
      if (m.kind === "invoke" && String(m.cmd).startsWith("mpv_")) window.__sent.push([m.cmd, m.args]);
    } catch (e) {}
    return post.call(this, text);
  };
  methods.postMessage = recorded;
  return window.webkit.messageHandlers.vantorel.postMessage === recorded;
})())";

// The last `muted` each squad slot was sent, as {"squad-0": false, ...}.
std::map<std::string, bool> last_mutes(Driver& d) {
  const auto parsed = nlohmann::json::parse(
      d.eval("(() => { const out = {}; for (const [cmd, args] of window.__sent)"
             " if (cmd === 'mpv_set_mute' && String(args.slotId).startsWith('squad-')) out[args.slotId] = args.muted;"
             " return out; })()"),
      nullptr, false);
  std::map<std::string, bool> out;
  if (!parsed.is_object()) return out;
  for (const auto& [slot, muted] : parsed.items()) {
    if (muted.is_boolean()) out[slot] = muted.get<bool>();
  }
  return out;
}

std::string mutes_text(const std::map<std::string, bool>& mutes) {
  std::string text;
  for (const auto& [slot, muted] : mutes) text += fmt::format("{}{}={}", text.empty() ? "" : " ", slot, muted);
  return text;
}

// What the page shows of the sound: per cell, heard or not, and the title of
// its speaker button.
struct PageSound {
  std::vector<bool> heard;
  std::vector<std::string> speaker_titles;
};

PageSound page_sound(Driver& d) {
  const auto parsed = nlohmann::json::parse(
      d.eval("[0, 1, 2, 3].map(i => { const c = document.querySelector(`[data-testid=squad-cell-${i}]`);"
             " return c ? [c.dataset.heard === 'true', c.querySelector('[data-testid=squad-sound]')?.title ?? ''] : null; })"),
      nullptr, false);
  PageSound out;
  if (!parsed.is_array()) return out;
  for (const auto& entry : parsed) {
    if (!entry.is_array()) continue;
    out.heard.push_back(entry[0].get<bool>());
    out.speaker_titles.push_back(entry[1].get<std::string>());
  }
  return out;
}

// Checks that exactly cell `expected` is heard, by the page and by the commands.
void check_one_heard(Driver& d, std::size_t expected, const std::string& when) {
  // The page sends the mute changes right after it draws them.
  std::map<std::string, bool> mutes;
  Driver::spin_until(
      [&] {
        mutes = last_mutes(d);
        if (mutes.size() != kChannels.size()) return false;
        return std::all_of(mutes.begin(), mutes.end(),
                           [&](const auto& m) { return m.second == (m.first != fmt::format("squad-{}", expected)); });
      },
      3s);
  const std::size_t unmuted = static_cast<std::size_t>(
      std::count_if(mutes.begin(), mutes.end(), [](const auto& m) { return !m.second; }));
  check(mutes.size() == kChannels.size() && unmuted == 1 && !mutes[fmt::format("squad-{}", expected)],
        fmt::format("{}: one slot unmuted, squad-{} (last mute sent per slot: {})", when, expected, mutes_text(mutes)));
  const PageSound sound = page_sound(d);
  std::string shown;
  bool right = sound.heard.size() == kChannels.size();
  for (std::size_t i = 0; i < sound.heard.size(); ++i) {
    const bool heard = i == expected;
    right = right && sound.heard[i] == heard &&
            sound.speaker_titles[i] == (heard ? "Ses Açık (Odakta)" : "Sesi Bu Ekrana Ver");
    shown += fmt::format(" [{} {}]", sound.heard[i] ? "heard" : "muted", sound.speaker_titles[i]);
  }
  check(right, fmt::format("{}: the page shows cell {} alone as heard:{}", when, expected, shown));
}

bool scenario(vantorel::platform::gtk::GtkShell& shell, Fixtures& fixtures, const fs::path& artefacts) {
  Driver d(shell, artefacts);
  const auto start = Clock::now();
  const auto since = [&start] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(); };
  check_page_scale(d);
  check(d.eval(kRecordCommands) == "true", "the page's player commands are recorded");

  // ---- the multi-view tab, filled by its automatic fill ----
  const auto squad_tab = d.rect_of(testid("tab-squad"));
  check(squad_tab.has_value(), "the side bar has the multi-view tab");
  if (!squad_tab) return false;
  d.click_at(squad_tab->cx(), squad_tab->cy());
  check(d.wait_js("document.querySelector('[data-testid=squad-autofill]') ? true : null", 30s) == "true",
        "the multi-view offers its automatic fill (channels are live)");
  Driver::spin(500ms);
  if (GdkPixbuf* shot = d.grab("01-squad-empty.png")) g_object_unref(shot);
  const auto fill = d.rect_of(testid("squad-autofill"));
  if (!fill) return false;
  const auto pixmaps_before_video = own_pixmap_bytes();
  d.click_at(fill->cx(), fill->cy());
  const auto clicked = Clock::now();

  const std::string names = d.wait_js(
      "(() => { const n = [...document.querySelectorAll('[data-testid=squad-cell-name]')].map(e => e.textContent);"
      " return n.length === 4 ? n : null; })()",
      10s);
  check(names == nlohmann::json(kChannels).dump(), "the automatic fill put the four live channels in order: " + names);
  const bool all_playing =
      d.wait_js("(() => { const cells = [0, 1, 2, 3].map(i => document.querySelector(`[data-testid=squad-cell-${i}]`));"
                " return cells.every(c => c && c.querySelector('[data-testid=video-surface]') &&"
                " !c.querySelector('[data-testid=player-loading]') && !c.querySelector('[data-testid=player-notice]'))"
                " ? true : null; })()",
                60s) == "true";
  check(all_playing, "all four cells play (no loading cover, no notice)");
  std::printf("step: four cells playing at %lld ms\n", static_cast<long long>(since()));

  // ---- video pixels in all four cells at once ----
  std::vector<Rect> boxes;
  std::vector<Rect> pictures;  // in the grabs' X pixels
  for (std::size_t i = 0; i < kChannels.size(); ++i) {
    const auto box = d.rect_of(cell(i) + " [data-testid=video-surface]");
    check(box.has_value() && box->w > 200 && box->h > 120,
          fmt::format("cell {} has its video box: {}", i, box ? box->text() : std::string("none")));
    if (!box) return false;
    boxes.push_back(*box);
    // Below the cell's name strip, inside its frame.
    pictures.push_back(d.pixels(box->inset(10, 44, 10, 10)));
  }
  const auto blank_box = d.rect_of(testid("title-drag"));
  std::vector<GreyStats> video(kChannels.size());
  GreyStats blank{};
  const bool video_seen = Driver::spin_until(
      [&] {
        GdkPixbuf* shot = d.grab("02-squad-playing.png");
        for (std::size_t i = 0; i < pictures.size(); ++i) video[i] = grey_stats(shot, pictures[i]);
        blank = grey_stats(shot, blank_box ? d.pixels(blank_box->inset(4, 4, 4, 4)) : Rect{});
        if (shot != nullptr) g_object_unref(shot);
        return std::all_of(video.begin(), video.end(),
                           [&](const GreyStats& v) { return v.spread > 20 && v.spread > 4 * (blank.spread + 1); });
      },
      30s);
  // The cells' frames over the yellow foot of their pictures: the heard
  // cell's glow (its colour at 35 % inside its border) tints the picture
  // and every cell's picture reaches its border.
  if (GdkPixbuf* shot = d.grab("02-squad-playing-edges.png")) {
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const Rect& box = boxes[i];
      for (const Rect& edge : {Rect{box.x + 4, box.y + box.h * 4 / 5, 24, 12},
                               Rect{box.x + box.w - 28, box.y + box.h * 4 / 5, 24, 12}}) {
        const MeanColour seen = mean_colour(shot, d.pixels(edge));
        check(seen.red > 150 && seen.green > 150,
              fmt::format("cell {}{}: the picture reaches its frame at {}: {}", i, i == 0 ? " (heard, its glow)" : "",
                          edge.text(), seen.text()));
      }
    }
    g_object_unref(shot);
  }
  std::string spreads;
  for (std::size_t i = 0; i < video.size(); ++i) spreads += fmt::format(" {}: {:.1f}", i, video[i].spread);
  check(video_seen, fmt::format("video pixels in all four cells in one grab (grey spread{}; a blank box {:.1f})",
                                spreads, blank.spread));
  std::printf("figure: fill click to four cells of video on screen %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked).count()));
  check_video_pixmaps(d, pixmaps_before_video, boxes, "the four cells");
  const auto mapped_playing = d.slot_surfaces_mapped();
  check(std::count(mapped_playing.begin(), mapped_playing.end(), true) == 4,
        fmt::format("four slot surfaces are drawn ({} of {})",
                    std::count(mapped_playing.begin(), mapped_playing.end(), true), mapped_playing.size()));

  // ---- one heard: the first cell, then the one whose speaker is clicked ----
  check_one_heard(d, 0, "after the fill");
  const auto speaker = d.rect_of(cell(2) + " [data-testid=squad-sound]");
  if (!speaker) return false;
  d.click_at(speaker->cx(), speaker->cy());
  check_one_heard(d, 2, "after a click on the third cell's speaker");
  if (GdkPixbuf* shot = d.grab("03-squad-sound-moved.png")) {
    const GreyStats still = grey_stats(shot, pictures[2]);
    g_object_unref(shot);
    check(still.spread > 20, fmt::format("the third cell still shows video (grey spread {:.1f})", still.spread));
  }
  const std::size_t media_playing = fixtures.origin.media_request_count();
  Driver::spin(1500ms);
  check(fixtures.origin.media_request_count() > media_playing,
        fmt::format("the stream is read while the cells play ({} -> {} media requests)", media_playing,
                    fixtures.origin.media_request_count()));

  // ---- leaving the tab stops all four ----
  d.eval("window.__sent.length = 0; true");
  const auto player_tab = d.rect_of(testid("tab-player"));
  if (!player_tab) return false;
  d.click_at(player_tab->cx(), player_tab->cy());
  const auto left_at = Clock::now();
  check(d.wait_js("document.querySelector('[data-testid=squad-view]') ? null : true", 5s) == "true",
        "the multi-view is gone after the tab change");
  const std::string stops = d.wait_js(
      "(() => { const s = [...new Set(window.__sent.filter(([c]) => c === 'mpv_stop').map(([, a]) => a.slotId))].sort();"
      " return s.length >= 4 ? s : null; })()",
      5s);
  check(stops == R"(["squad-0","squad-1","squad-2","squad-3"])", "every cell's slot was told to stop: " + stops);
  // The stream's requests cease: a quiet 2.5 s comes within 6 s of the click.
  std::size_t media_at_quiet = 0;
  const bool quiet = wait_stream_quiet(fixtures.origin, 2500ms, 6s, media_at_quiet);
  std::string late;
  for (const auto& request : fixtures.origin.requests()) {
    if (request.received < left_at) continue;
    late += fmt::format(" {}@{}ms", request.path(),
                        std::chrono::duration_cast<std::chrono::milliseconds>(request.received - left_at).count());
  }
  std::printf("step: requests after leaving:%s\n", late.c_str());
  check(quiet, fmt::format("after leaving the stream is no longer read ({} media requests, the last ones:{})",
                           media_at_quiet, late));
  if (!quiet) dump_thread_stacks(::getpid(), artefacts / "stacks-after-leaving.txt");
  const auto mapped = d.slot_surfaces_mapped();
  check(std::none_of(mapped.begin(), mapped.end(), [](bool m) { return m; }),
        fmt::format("after leaving no slot surface is drawn ({} surfaces)", mapped.size()));
  GdkPixbuf* after = d.grab("04-squad-left.png");
  std::string left_spreads;
  bool no_video = after != nullptr;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    // The outer corner of each cell's picture (the player tab's message sits
    // in the middle, where the cells meet).
    const Rect& p = pictures[i];
    const int w = 140 * d.scale();
    const int h = 90 * d.scale();
    const int x = i % 2 == 0 ? p.x : p.x + p.w - w;
    const int y = i < 2 ? p.y : p.y + p.h - h;
    const GreyStats corner = grey_stats(after, Rect{x, y, w, h});
    left_spreads += fmt::format(" {}: {:.1f}", i, corner.spread);
    no_video = no_video && corner.spread >= 0 && corner.spread < 8;
  }
  if (after != nullptr) g_object_unref(after);
  check(no_video, "after leaving no video pixels where the cells were (grey spread" + left_spreads + ")");

  // ---- quit with the window's close button ----
  const bool quit = quit_through_close_button(d);
  check(quit, "the title bar has its close button");
  return quit;
}

int program_main(const fs::path& artefacts) {
  fill_boxes_with_bright_picture();
  return run_scenario_with_loopback<Fixtures>(artefacts, &write_data_folder, &scenario);
}

}  // namespace

int main(int argc, char** argv) { return display_test_main(argc, argv, "squad_display", &program_main); }
