// The real program under a virtual X server, pointed by its development
// variables at loopback servers: the fake Kick web API reports a channel live
// whose playback URL is a live HLS origin with ffmpeg-made segments, and the
// chat reaches a loopback Pusher server. Used as a user would, with the X
// server's own pointer (XTest) at the places the page reports for its
// elements, and judged from grabs of the X display:
//   - a click on the channel's tile opens it in the player tab, and video
//     pixels fill the player's box; the software surface's pixmaps in the X
//     server are pictures of the box's X pixels;
//   - the controls drawn over the video show while the pointer moves and hide
//     2.8 s after it stops;
//   - a click on the video reaches the page;
//   - on another tab the mini player keeps playing, drawn over the page,
//     without a second load, and a click on it leads back to the player tab;
//     its video lies exactly on the rectangle the page reported, with the
//     page's own pixels all round it;
//   - stop ends the video (and the stream's requests);
//   - the window's close button quits: the slot threads are joined, and the
//     process ends within 2 s of the click with no process of its own left.
// Screenshots of each step are kept in the artefact folder. Run with
// GDK_SCALE=2, the page's boxes are mapped to two X pixels a CSS pixel.
//
// Usage: player_display <artefact folder>
// (The program runs in a child process of its own, started as
// `player_display --program <artefact folder>`, so that this process can time
// its exit and look for anything it leaves behind.)

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "support/fake_kick_api.hpp"
#include "support/hls_origin.hpp"
#include "support/pusher_server.hpp"
#include "above_surface.hpp"

// Last: it brings X11 headers, which define names such as Status as macros.
#include "program_driver.hpp"

namespace {

using namespace vantorel::test::integration;

constexpr const char* kChannel = "e2elive";

// Share of the box's pixels in the colour of a page square that the test
// pattern never shows: rgb(17, 230, 91), give or take 3 per channel.
constexpr const char* kSquareColour = "rgb(17, 230, 91)";
double square_share(GdkPixbuf* shot, Rect r) {
  const int same = count_pixels(shot, r, [](int red, int green, int blue) {
    return std::abs(red - 17) <= 3 && std::abs(green - 230) <= 3 && std::abs(blue - 91) <= 3;
  });
  if (same < 0) return -1;
  return static_cast<double>(same) / (static_cast<double>(r.w) * r.h);
}

// Pixels in the page's accent green (#60E0B1 and its shades), which the
// control bar's timeline is drawn in and the test pattern lacks (its green
// has no blue, its cyan no red).
long accent_pixels(GdkPixbuf* shot, Rect r) {
  if (shot == nullptr || r.empty()) return -1;
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  long count = 0;
  for (int row = r.y; row < r.y + r.h; ++row) {
    for (int col = r.x; col < r.x + r.w; ++col) {
      const guchar* px = pixels + row * stride + col * channels;
      if (px[0] > 40 && px[0] < 170 && px[1] > 150 && px[2] > 110 && px[2] < 215 && px[1] > px[0] + 40) ++count;
    }
  }
  return count;
}

// Pixels of `r` where the grab differs from the page's own picture by more
// than 12 levels in a channel (what is drawn over the page there), the
// largest difference seen in `worst`; -1 when either picture is missing.
int unlike_page(GdkPixbuf* shot, GdkPixbuf* page, Rect r, int& worst) {
  worst = 0;
  if (shot == nullptr || page == nullptr || r.empty() || r.x < 0 || r.y < 0 ||
      r.x + r.w > std::min(gdk_pixbuf_get_width(shot), gdk_pixbuf_get_width(page)) ||
      r.y + r.h > std::min(gdk_pixbuf_get_height(shot), gdk_pixbuf_get_height(page)))
    return -1;
  int count = 0;
  for (int row = r.y; row < r.y + r.h; ++row) {
    for (int col = r.x; col < r.x + r.w; ++col) {
      const guchar* a = gdk_pixbuf_get_pixels(shot) + row * gdk_pixbuf_get_rowstride(shot) +
                        col * gdk_pixbuf_get_n_channels(shot);
      const guchar* b = gdk_pixbuf_get_pixels(page) + row * gdk_pixbuf_get_rowstride(page) +
                        col * gdk_pixbuf_get_n_channels(page);
      int diff = 0;
      for (int c = 0; c < 3; ++c) diff = std::max(diff, std::abs(a[c] - b[c]));
      worst = std::max(worst, diff);
      if (diff > 12) ++count;
    }
  }
  return count;
}

struct Fixtures {
  vantorel::test::FakeKickApi kick;
  vantorel::test::HlsOrigin origin;
  vantorel::test::PusherServer pusher;

  Fixtures() : origin(live_origin_options(150)) {
    answer_live_channel(kick, origin, kChannel, "Uçtan uca", 321, 754s);
    origin.start_auto(1000ms);
  }
};

// The data folder of a guest with one favourite, cached as live. The
// favourites are polled once at start and then only after an hour: on a busy
// machine the steps can outlast the default minute, and the next poll's
// lookup of the channel would be counted as a second load.
void write_data_folder(const fs::path& data_home) {
  write_guest_with_live_favourite(data_home, kChannel, "Uçtan uca", 321);
  std::ofstream(data_home / "Vantorel" / "config.json")
      << fmt::format(R"({{"favorites": ["{}"], "refresh_interval_seconds": 3600}})", kChannel);
}

std::string testid(const char* id) { return fmt::format("[data-testid={}]", id); }

std::size_t master_requests(const Fixtures& f) { return f.origin.count(f.origin.options().master_path); }
std::size_t channel_requests(const Fixtures& f) { return f.kick.count(fmt::format("/api/v2/channels/{}", kChannel)); }

// The user's steps, run from the main loop once the page is ready. Ends by
// clicking the window's close button; false when a step could not go on.
bool scenario(vantorel::platform::gtk::GtkShell& shell, Fixtures& fixtures, const fs::path& artefacts) {
  Driver d(shell, artefacts);
  const auto start = Clock::now();
  const auto since = [&start] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(); };
  check_page_scale(d);
  const int scale = d.scale();

  // ---- the cached channel in the live drawer, then a click on its row ----
  const std::string row = fmt::format(
      "[...document.querySelectorAll('[data-testid=drawer-row]')].find(r => r.textContent.includes('{}'))", kChannel);
  check(d.wait_js(row + " ? true : null", 30s) == "true", "the live drawer lists the cached live channel");
  if (GdkPixbuf* shot = d.grab("01-start.png")) g_object_unref(shot);
  const auto row_box = d.rect_of_element(row);
  if (!row_box) return false;
  const auto pixmaps_before_video = own_pixmap_bytes();
  d.click_at(row_box->cx(), row_box->cy());
  const auto clicked = Clock::now();

  // ---- playing in the player tab ----
  const bool playing = wait_player_playing(d, 45s);
  check(playing, "the click opened the channel in the player tab and it plays (video box shown, no loading cover)");
  std::printf("step: playing at %lld ms\n", static_cast<long long>(since()));
  const std::string channel_shown = d.eval("document.querySelector('[data-testid=player-channel]')?.textContent ?? null");
  check(channel_shown == fmt::format("\"{}\"", kChannel), "the player's header names the channel: " + channel_shown);
  auto surface = d.rect_of(testid("video-surface"));
  check(surface.has_value() && surface->w > 300 && surface->h > 200,
        "the video surface has its box: " + (surface ? surface->text() : std::string("none")));
  if (!playing || !surface) return false;
  std::printf("step: surface %s at %lld ms\n", surface->text().c_str(), static_cast<long long>(since()));
  const Rect picture = video_picture(*surface);
  const auto blank_box = d.rect_of(testid("title-drag"));
  GreyStats video{};
  GreyStats blank{};
  const bool video_seen = Driver::spin_until(
      [&] {
        GdkPixbuf* shot = d.grab("02-playing.png");
        std::printf("step: grabbed at %lld ms\n", static_cast<long long>(since()));
        std::fflush(stdout);
        video = grey_stats(shot, d.pixels(picture));
        blank = grey_stats(shot, blank_box ? d.pixels(blank_box->inset(4, 4, 4, 4)) : Rect{});
        if (shot != nullptr) g_object_unref(shot);
        return video.spread > 20 && video.spread > 4 * (blank.spread + 1);
      },
      30s);
  const auto first_frame_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked).count();
  check(video_seen, fmt::format("video pixels in the player's box {} (grey spread {:.1f}, a blank box {:.1f})",
                                picture.text(), video.spread, blank.spread));
  std::printf("figure: click to video pixels on screen %lld ms\n", static_cast<long long>(first_frame_ms));
  // The picture is kept in a pixmap of the box's size once the page lies
  // over it: the controls, up when playback starts, may have hidden again
  // before the first picture on a slow machine, and are brought back.
  d.move_to(surface->cx(), surface->cy());
  d.move_to(surface->cx() + 4, surface->cy());
  const auto bar_up = [&d] { return d.eval("!!document.querySelector('[data-testid=control-bar]')") == "true"; };
  Driver::spin_until(bar_up, 3s);
  check_video_pixmaps(d, pixmaps_before_video, {*surface}, "the player's box");

  // ---- the controls over the video: shown while the pointer moves, hidden 2.8 s after ----
  const Rect bar_strip = d.pixels(surface->inset(0, surface->h - 80, 0, 0));
  // A grab of the X display can take seconds on a busy machine: a grab that
  // ends after the bar has hidden again does not count, and the pointer moves
  // again for another one. Without GLX the box shows the bar once the page
  // has held still for two readings, after its fade: a grab that came before
  // is taken again too.
  bool bar_in_page = false;
  long shown_bar = 0;
  GreyStats shown_picture{};
  // Under the controls, below them (the bar's bottom padding): the bar's
  // shade over the bright yellow part of the picture.
  const Rect shade_strip = d.pixels(Rect{surface->x + 24, surface->y + surface->h - 8, surface->w - 48, 5});
  MeanColour shaded{};
  // The bar's running clock (light grey digits, ticking each second): its
  // digits show over the video too, not the picture where they are.
  int clock_digits = -1;
  const auto light_grey = [](int red, int green, int blue) { return red > 150 && green > 150 && blue > 150; };
  auto last_motion = Clock::now();
  for (int attempt = 0; attempt < 4; ++attempt) {
    d.move_to(surface->cx() - 20 + attempt, surface->cy() - 10);
    d.move_to(surface->cx(), surface->cy() + attempt);
    last_motion = Clock::now();
    Driver::spin(300ms);
    bar_in_page = bar_in_page || bar_up();
    GdkPixbuf* shown = d.grab("03-controls.png");
    const bool still_up = bar_up();
    shown_bar = accent_pixels(shown, bar_strip);
    shown_picture = grey_stats(shown, d.pixels(picture));
    shaded = mean_colour(shown, shade_strip);
    const auto clock = d.rect_of(testid("control-uptime"));
    clock_digits = clock ? count_pixels(shown, d.pixels(*clock), light_grey) : -1;
    if (shown != nullptr) g_object_unref(shown);
    if (still_up && shown_bar > 300 * scale * scale && clock_digits > 40 * scale * scale) break;
  }
  check(clock_digits > 40 * scale * scale,
        fmt::format("the control bar's running clock shows its digits over the video ({} light grey pixels)",
                    clock_digits));
  check(bar_in_page, "the control bar is up while the pointer moves over the video");
  const bool hidden = Driver::spin_until([&] { return !bar_up(); }, 10s);
  const auto hidden_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_motion).count();
  // Not before 2.8 s; how much later depends on how busy the machine is.
  check(hidden && hidden_after >= 2700 && hidden_after <= 8000,
        fmt::format("the control bar hides about 2.8 s after the pointer stopped ({} ms)", hidden_after));
  // The bar fades, and without GLX each square over the box shows the page's
  // new state once two readings agree: the foot is judged when it has cleared
  // (or 3 s have passed, when a square stuck at a step of the fade fails it),
  // and how long it took is printed.
  Driver::spin(400ms);
  const auto hid_at = Clock::now();
  const auto bright = [](const MeanColour& c) { return c.red > 200 && c.green > 200 && c.blue < 60; };
  GdkPixbuf* gone = d.grab("04-controls-hidden.png");
  MeanColour unshaded = mean_colour(gone, shade_strip);
  while (gone != nullptr && !bright(unshaded) && Clock::now() - hid_at < 3s) {
    g_object_unref(gone);
    Driver::spin(100ms);
    gone = d.grab("04-controls-hidden.png");
    unshaded = mean_colour(gone, shade_strip);
  }
  std::printf("figure: the box's foot judged %lld ms after the bar was hidden and 400 ms more\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hid_at).count()));
  const long hidden_bar = accent_pixels(gone, bar_strip);
  const GreyStats hidden_picture = grey_stats(gone, d.pixels(picture));
  if (gone != nullptr) g_object_unref(gone);
  check(shown_picture.spread > 20 && hidden_picture.spread > 20,
        fmt::format("video stays in the box with and without the controls (spread {:.1f} / {:.1f})",
                    shown_picture.spread, hidden_picture.spread));
  // (Counted in X pixels: scale x scale of them to a CSS pixel.)
  // The bar's shade (black, 85 % at its foot) darkens the picture and lets
  // it through, on every display: neither the picture as it is (the shade
  // lost) nor black (the shade made opaque).
  check(bright(unshaded),
        fmt::format("the picture fills the box under the controls: bright yellow at its foot once they hide {}",
                    unshaded.text()));
  check(shaded.red > 12 && shaded.red < 110 && shaded.green > 12 && shaded.green < 110 &&
            shaded.blue < 0.5 * shaded.red,
        fmt::format("the control bar's shade darkens the yellow picture at its foot and lets it through {} "
                    "(without it {})",
                    shaded.text(), unshaded.text()));
  check(shown_bar > 300 * scale * scale && hidden_bar < 30 * scale * scale,
        fmt::format("the control bar's timeline is drawn over the video surface while shown and gone when hidden "
                    "({} / {} accent pixels)",
                    shown_bar, hidden_bar));

  // ---- the controls hidden and the pointer away: the pictures go straight to the window ----
  // With nothing of the page over the video, a picture is copied into the
  // window as it is, not put together with the kept page first.
  if (auto* surfaces = shell.video_surfaces();
      surfaces != nullptr && blank_box && surfaces->video_path() == vantorel::platform::VideoPath::Software) {
    d.move_to(blank_box->cx(), blank_box->cy());
    Driver::spin(1500ms);
    const auto before = surfaces->picture_counts();
    Driver::spin(3s);
    const auto after = surfaces->picture_counts();
    const auto direct = after.direct - before.direct;
    const auto blended = after.blended - before.blended;
    const auto repainted = after.repainted - before.repainted;
    const auto all = direct + blended + repainted;
    check(all > 10 && direct * 10 >= all * 8,
          fmt::format("with the controls hidden and the pointer away most pictures go straight to the window "
                      "({} direct, {} blended with the page, {} repainted in 3 s)",
                      direct, blended, repainted));
  }

  // ---- a click on the video reaches the page ----
  d.eval(R"(window.__clicks = []; document.addEventListener('click', (e) => {
      window.__clicks.push([e.clientX, e.clientY, !!e.target.closest('[data-testid=video-surface]')]); }, true); true)");
  const int click_x = surface->x + surface->w / 3;
  const int click_y = surface->y + surface->h / 3;
  d.click_at(click_x, click_y);
  const std::string clicks = d.wait_js("window.__clicks.length ? window.__clicks : null", 3s);
  check(clicks == fmt::format("[[{},{},true]]", click_x, click_y), "a click on the video reached the page: " + clicks);

  // ---- the smallest window with the chat open: every control of the bar whole ----
  GtkWindow* window = shell.main_window()->gtk_window();
  int window_width = 0;
  int window_height = 0;
  gtk_window_get_size(window, &window_width, &window_height);
  gtk_window_resize(window, 820, 560);
  check(d.wait_js("window.innerWidth === 820 && window.innerHeight === 560 ? true : null", 5s) == "true",
        "the window took the smallest size, 820 x 560");
  const auto drawer_toggle = d.rect_of(testid("drawer-toggle"));
  if (!drawer_toggle) return false;
  // In the smallest window the drawer gives way to the video by itself, once
  // the page has laid out the new width (a click on its switch before that
  // would open it again); where it stays, its switch closes it.
  if (d.wait_js("document.querySelector('[data-testid=live-drawer]') ? null : true", 5s) != "true") {
    d.click_at(drawer_toggle->cx(), drawer_toggle->cy());
  }
  check(d.wait_js("document.querySelector('[data-testid=live-drawer]') ? null : true", 5s) == "true",
        "the live drawer is closed");
  Driver::spin(500ms);
  const auto small_surface = d.rect_of(testid("video-surface"));
  if (!small_surface) return false;
  d.move_to(small_surface->cx() - 10, small_surface->cy());
  d.move_to(small_surface->cx(), small_surface->cy() + 5);
  check(Driver::spin_until(bar_up, 3s), "the control bar is up in the small window");
  const auto live_button = d.rect_of(testid("control-live"));
  const auto chat_button = d.rect_of(testid("control-chat"));
  check(live_button && chat_button && live_button->x + live_button->w <= chat_button->x,
        fmt::format("beside the open chat the live button ends before the chat button ({} / {})",
                    live_button ? live_button->text() : "none", chat_button ? chat_button->text() : "none"));
  if (GdkPixbuf* shot = d.grab("05-small-window.png")) g_object_unref(shot);
  d.click_at(drawer_toggle->cx(), drawer_toggle->cy());
  gtk_window_resize(window, window_width, window_height);
  check(d.wait_js(fmt::format("window.innerWidth === {} ? true : null", window_width), 5s) == "true",
        "the window is back at its size");

  // ---- another tab: the mini player goes on, over the page, without a second load ----
  const std::size_t masters = master_requests(fixtures);
  const std::size_t lookups = channel_requests(fixtures);
  const auto settings_tab = d.rect_of(testid("tab-settings"));
  if (!settings_tab) return false;
  d.click_at(settings_tab->cx(), settings_tab->cy());
  const bool mini = d.wait_js("document.querySelector('[data-testid=player-box]')?.dataset.mini === 'true' && "
                              "document.querySelector('[data-testid=settings-view]') ? true : null",
                              5s) == "true";
  check(mini, "on the settings tab the player goes on as the mini player");
  Driver::spin(1500ms);
  const std::size_t media_before = fixtures.origin.media_request_count();
  auto mini_surface = d.rect_of(testid("video-surface"));
  check(mini_surface.has_value() && mini_surface->w > 100 && mini_surface->w < surface->w,
        "the mini player's surface is smaller: " + (mini_surface ? mini_surface->text() : std::string("none")));
  if (!mini_surface) return false;
  // The mini player as the user sees it: its GL area exactly over the
  // rectangle the page reported for the video (the box less its inset), and
  // all round that rectangle the page's own pixels, neither video nor
  // anything left in a framebuffer. The page reports X pixels, the area is
  // laid out in the window's units of `scale` X pixels: where an edge of the
  // rectangle falls inside a unit, the area stops short of it by less than a
  // unit, never past it (at scale 1 the two are the same).
  const auto above = above_surface(shell);
  const Rect area = above ? Rect{above->allocated.x * scale, above->allocated.y * scale,
                                 above->allocated.width * scale, above->allocated.height * scale}
                          : Rect{};
  const auto short_of = [scale](int inner, int outer) { return inner >= outer && inner - outer < scale; };
  check(above.has_value() && short_of(area.x, above->reported.x) && short_of(area.y, above->reported.y) &&
            short_of(above->reported.x + above->reported.width, area.x + area.w) &&
            short_of(above->reported.y + above->reported.height, area.y + area.h),
        above ? fmt::format("the mini player's GL area {} lies on the rectangle the page reported, {}x{}+{}+{} "
                            "(X pixels)",
                            area.text(), above->reported.width, above->reported.height, above->reported.x,
                            above->reported.y)
              : std::string("the mini player's video is shown over the page"));
  if (!above) return false;
  const Rect reported{above->reported.x, above->reported.y, above->reported.width, above->reported.height};
  GdkPixbuf* mini_view = d.grab("06-mini-player.png");
  GdkPixbuf* mini_page = d.page_snapshot();
  if (mini_page != nullptr) {
    gdk_pixbuf_save(mini_page, (artefacts / "06-mini-player-page.png").c_str(), "png", nullptr, nullptr);
  }
  const int rim = 4 * scale;  // 4 CSS pixels
  const struct {
    const char* side;
    Rect band;
  } around[] = {
      {"left", {reported.x - rim, reported.y - rim, rim, reported.h + 2 * rim}},
      {"right", {reported.x + reported.w, reported.y - rim, rim, reported.h + 2 * rim}},
      {"above", {reported.x, reported.y - rim, reported.w, rim}},
      {"below", {reported.x, reported.y + reported.h, reported.w, rim}},
  };
  for (const auto& [side, band] : around) {
    int worst = 0;
    const int unlike = unlike_page(mini_view, mini_page, band, worst);
    check(unlike == 0, fmt::format("{} X pixels {} the mini player's video {} are the page's own ({} pixels differ "
                                   "from the page, by up to {})",
                                   rim, side, band.text(), unlike, worst));
  }
  check(grey_stats(mini_view, reported.inset(2, 2, 2, 2)).spread > 20,
        "this grab shows video inside the reported rectangle");
  // The picture reaches the area's edges: no column at its sides is the
  // player's pure black (bars of a picture drawn for another shape than the
  // box's). The test pattern has no black column.
  const struct {
    const char* side;
    int column;
  } edges[] = {{"left", area.x}, {"second left", area.x + 1}, {"right", area.x + area.w - 1},
               {"second right", area.x + area.w - 2}};
  for (const auto& [side, column] : edges) {
    const Rect line{column, area.y + scale, 1, area.h - 2 * scale};
    const int black = count_pixels(mini_view, line, [](int red, int green, int blue) {
      return red <= 4 && green <= 4 && blue <= 4;
    });
    check(black >= 0 && black * 4 < line.h,
          fmt::format("the mini player's {} column {} shows the picture, not black ({} of {} pixels pure black; "
                      "page's rectangle {}x{}+{}+{}, area {})",
                      side, line.text(), black, line.h, reported.w, reported.h, reported.x, reported.y, area.text()));
  }
  if (mini_view != nullptr) g_object_unref(mini_view);
  if (mini_page != nullptr) g_object_unref(mini_page);

  // A square of the page's own, over the mini player's box in the page and
  // 40 px to its left: the video above the page covers it, but not its left part.
  // (The test's own square, in a grab of its own: the strip of it left of the
  // video is no part of the program's picture.)
  const Rect mini_picture = mini_surface->inset(4, 4, 4, 4);
  const Rect square{mini_picture.x - 40, mini_picture.y, mini_picture.w + 40, mini_picture.h};
  const Rect square_left{square.x + 4, square.y + 4, 30, square.h - 8};
  d.eval(fmt::format("(() => {{ const d = document.createElement('div'); d.id = 'e2e-square';"
                     " d.style.cssText = 'position:fixed;left:{}px;top:{}px;width:{}px;height:{}px;background:{};"
                     "z-index:2147483647;pointer-events:none'; document.body.appendChild(d); return true; }})()",
                     square.x, square.y, square.w, square.h, kSquareColour));
  // The page draws the square in a frame of its own, which a busy machine may
  // bring late: grabs are taken until it shows beside the video (15 s at
  // most), and that grab is judged.
  GdkPixbuf* mini_shot = nullptr;
  double beside = 0.0;
  (void)Driver::spin_until(
      [&] {
        if (mini_shot != nullptr) g_object_unref(mini_shot);
        mini_shot = d.grab("06-mini-player-square.png");
        beside = square_share(mini_shot, d.pixels(square_left));
        return beside > 0.95;
      },
      15s);
  const GreyStats mini_video = grey_stats(mini_shot, d.pixels(mini_picture));
  const double covered = square_share(mini_shot, d.pixels(mini_picture));
  if (mini_shot != nullptr) g_object_unref(mini_shot);
  d.eval("document.getElementById('e2e-square').remove(); true");
  check(mini_video.spread > 20, fmt::format("video pixels in the mini player (grey spread {:.1f})", mini_video.spread));
  check(beside > 0.95, fmt::format("the page's square shows beside the mini player ({:.1f}%)", beside * 100));
  check(covered >= 0 && covered < 0.02,
        fmt::format("the mini player's video is drawn over the page ({:.1f}% of a page square under it shows)",
                    covered * 100));
  check(master_requests(fixtures) == masters && channel_requests(fixtures) == lookups,
        fmt::format("no second load on the tab change (master playlist {} -> {}, channel lookups {} -> {})", masters,
                    master_requests(fixtures), lookups, channel_requests(fixtures)));
  Driver::spin(1500ms);
  check(fixtures.origin.media_request_count() > media_before,
        fmt::format("the stream is still read in the mini player ({} -> {} media requests)", media_before,
                    fixtures.origin.media_request_count()));

  // A click on the mini player's video reaches the page, which returns to the player tab.
  d.click_at(mini_surface->cx(), mini_surface->cy());
  const bool back = d.wait_js("document.querySelector('[data-testid=player-box]')?.dataset.mini === 'false' && "
                              "document.querySelector('[data-testid=player-header]') ? true : null",
                              5s) == "true";
  check(back, "a click on the mini player's video leads back to the player tab");
  check(master_requests(fixtures) == masters, "still the first load after coming back");

  // ---- stop ends the video ----
  const auto stop_button = d.rect_of(testid("player-stop"));
  if (!stop_button) return false;
  d.click_at(stop_button->cx(), stop_button->cy());
  const bool stopped =
      d.wait_js("document.body.textContent.includes('Şu Anda Oynatılan Yayın Yok') ? true : null", 5s) == "true";
  check(stopped, "stop: the player tab shows that nothing plays");
  // What was in flight at the click has ended by now; from here a player
  // still reading asks the origin for a playlist or a segment every second.
  Driver::spin(1500ms);
  const std::size_t asked_at_stop = fixtures.origin.requests().size();
  const std::size_t media_at_stop = fixtures.origin.media_request_count();
  Driver::spin(2500ms);
  const std::vector<vantorel::test::OriginRequest> asked = fixtures.origin.requests();
  std::string asked_after;
  for (std::size_t i = asked_at_stop; i < asked.size(); ++i) asked_after += " " + asked[i].path();
  check(asked.size() == asked_at_stop,
        fmt::format("stop: the stream is no longer read ({} -> {} media requests; asked for after the stop:{})",
                    media_at_stop, fixtures.origin.media_request_count(), asked_after.empty() ? " nothing" : asked_after));
  const auto mapped = d.slot_surfaces_mapped();
  check(std::none_of(mapped.begin(), mapped.end(), [](bool m) { return m; }),
        fmt::format("stop: no slot surface is drawn ({} surfaces)", mapped.size()));
  GdkPixbuf* after = d.grab("07-stopped.png");
  const GreyStats stopped_corner = grey_stats(after, d.pixels(Rect{surface->x + 10, surface->y + 10, 140, 90}));
  if (after != nullptr) g_object_unref(after);
  check(stopped_corner.spread < 8,
        fmt::format("stop: no video pixels where the video was (grey spread {:.1f})", stopped_corner.spread));

  // ---- quit with the window's close button ----
  std::printf("figure: scenario up to the quit %lld ms\n", static_cast<long long>(since()));
  const bool quit = quit_through_close_button(d);
  check(quit, "the title bar has its close button");
  return quit;
}

int program_main(const fs::path& artefacts) {
  fill_boxes_with_bright_picture();
  return run_scenario_with_loopback<Fixtures>(artefacts, &write_data_folder, &scenario);
}

}  // namespace

int main(int argc, char** argv) { return display_test_main(argc, argv, "player_display", &program_main); }
