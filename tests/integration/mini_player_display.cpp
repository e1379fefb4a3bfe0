// The real program under a virtual X server against its loopback servers: a
// live channel played with libmpv's own aspect handling (the picture keeps
// its 16:9 shape, bars where the box has another), then shown as the mini
// player over another tab, judged from grabs of the X display:
//   - the mini player's accent frame shows on all four sides, the video
//     inside it, 2 CSS px from it;
//   - no column or row between the frame and the picture is the player's
//     pure black (the bars libmpv draws where the box it is given is not
//     exactly the picture's shape, one X pixel off is enough);
//   - the picture reaches the video area's edges: its outermost columns and
//     rows show the test pattern, which is bright there.
// Run at GDK_SCALE 1 and 2, with and without GLX. Grabs are kept in the
// artefact folder.
//
// Usage: mini_player_display <artefact folder>
// (The program runs in a child process, `mini_player_display --program <folder>`.)

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <filesystem>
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

constexpr const char* kChannel = "e2emini";

struct Fixtures {
  vantorel::test::FakeKickApi kick;
  vantorel::test::HlsOrigin origin;
  vantorel::test::PusherServer pusher;

  // The origin's clip: ffmpeg's 320x180 test pattern, bright up to its edges.
  Fixtures() : origin(live_origin_options(150)) {
    answer_live_channel(kick, origin, kChannel, "Mini", 77, 120s);
    origin.start_auto(1000ms);
  }
};

void write_data_folder(const fs::path& data_home) { write_guest_with_live_favourite(data_home, kChannel, "Mini", 77); }

// An element of the page in X pixels: its edges rounded to the nearest pixel.
std::optional<Rect> box_pixels(Driver& d, const char* testid) {
  const std::string text = d.eval(fmt::format(
      "(() => {{ const e = document.querySelector('[data-testid={}]'); if (!e) return null;"
      " const r = e.getBoundingClientRect(); const s = devicePixelRatio;"
      " return [Math.round(r.left * s), Math.round(r.top * s), Math.round(r.right * s), Math.round(r.bottom * s)]; }})()",
      testid));
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array() || parsed.size() != 4) return std::nullopt;
  const int left = parsed[0].get<int>();
  const int top = parsed[1].get<int>();
  return Rect{left, top, parsed[2].get<int>() - left, parsed[3].get<int>() - top};
}

// The page's accent green of the frame, over the page's dark colours.
bool accent(int red, int green, int blue) { return green > 120 && green > red + 50 && blue > 90 && blue < green; }
bool pure_black(int red, int green, int blue) { return red <= 4 && green <= 4 && blue <= 4; }
// The test pattern at the picture's edges: red, green, yellow, blue,
// magenta, cyan bars, a moving gradient, grey and teal squares.
bool bright(int red, int green, int blue) { return std::max({red, green, blue}) >= 100; }

bool scenario(vantorel::platform::gtk::GtkShell& shell, Fixtures&, const fs::path& artefacts) {
  Driver d(shell, artefacts);
  FailureGrabs failure_grabs(d);
  check_page_scale(d);
  const int scale = d.scale();

  begin_step("the channel plays in the player tab");
  const std::string row = fmt::format(
      "[...document.querySelectorAll('[data-testid=drawer-row]')].find(r => r.textContent.includes('{}'))", kChannel);
  check(d.wait_js(row + " ? true : null", 30s) == "true", "the live drawer lists the live channel");
  const auto row_box = d.rect_of_element(row);
  if (!row_box) return false;
  if (!open_row_and_see_video(d, *row_box, "01-playing.png")) return false;

  begin_step("another tab: the mini player");
  const auto settings_tab = d.rect_of("[data-testid=tab-settings]");
  if (!settings_tab) return false;
  d.click_at(settings_tab->cx(), settings_tab->cy());
  const bool mini = d.wait_js("document.querySelector('[data-testid=player-box]')?.dataset.mini === 'true' && "
                              "document.querySelector('[data-testid=settings-view]') ? true : null",
                              5s) == "true";
  check(mini, "on the settings tab the player goes on as the mini player");
  if (!mini) return false;
  // The pointer away from the mini player (its header's buttons show on hover).
  d.move_to(20, 300);

  // Grabs until the area shows video at the place the page gave last (the
  // surface follows the page's box a frame or more later) and the page has
  // drawn the mini player's frame (on a busy machine that can take seconds);
  // the last grab is judged.
  GdkPixbuf* shot = nullptr;
  std::optional<AboveSurface> above;
  std::optional<Rect> box;        // the mini player, its frame included
  std::optional<Rect> video_box;  // its video box below the header
  Rect area;
  Rect inner;
  const int frame = 2 * scale;
  // A line along the middle of each side of the frame, beside the video and
  // clear of the rounded corners (1rem).
  struct Line {
    const char* side;
    Rect line;
  };
  std::vector<Line> frame_lines;
  const auto frame_green = [&](const Line& l) { return count_pixels(shot, l.line, accent); };
  const auto frame_shown = [&](const Line& l) { return frame_green(l) * 10 >= l.line.w * l.line.h * 9; };
  bool video = false;
  const bool seen = Driver::spin_until(
      [&] {
        if (shot != nullptr) g_object_unref(shot);
        shot = nullptr;
        above = above_surface(shell);
        box = box_pixels(d, "player-box");
        video_box = box_pixels(d, "player-video-area");
        if (!above || !box || !video_box) return false;
        area = Rect{above->allocated.x * scale, above->allocated.y * scale, above->allocated.width * scale,
                    above->allocated.height * scale};
        inner = box->inset(frame, frame, frame, frame);
        const int corner = 20 * scale;
        const int side_to = std::min(area.y + area.h, box->y + box->h - corner);
        frame_lines = {
            {"left", {box->x + scale, area.y, 1, side_to - area.y}},
            {"right", {box->x + box->w - 1 - scale, area.y, 1, side_to - area.y}},
            {"top", {box->x + corner, box->y + scale, box->w - 2 * corner, 1}},
            {"bottom", {box->x + corner, box->y + box->h - 1 - scale, box->w - 2 * corner, 1}},
        };
        shot = d.grab("02-mini-player.png");
        const auto after = above_surface(shell);
        const bool still = after && after->reported == above->reported;
        video = still && grey_stats(shot, area.inset(area.w / 4, area.h / 4, area.w / 4, area.h / 4)).spread > 20;
        return video && std::all_of(frame_lines.begin(), frame_lines.end(), frame_shown);
      },
      20s);
  check(video, "the mini player shows video over the page");
  if (!video || shot == nullptr) {
    if (shot != nullptr) g_object_unref(shot);
    return false;
  }
  const auto& reported = above->reported;
  std::printf("figure: scale %d, mini player %s, the page's video rectangle %dx%d+%d+%d, its area %s (X pixels)%s\n",
              scale, box->text().c_str(), reported.width, reported.height, reported.x, reported.y,
              area.text().c_str(), seen ? "" : "; the frame was not seen whole within 20 s");
  std::fflush(stdout);

  // ---- the frame: its 2 CSS px all round, the video inside it ----
  check(area.x >= inner.x && area.y >= video_box->y && area.x + area.w <= inner.x + inner.w &&
            area.y + area.h <= inner.y + inner.h,
        fmt::format("the video area {} lies inside the frame ({}), below the header (the video box {})", area.text(),
                    inner.text(), video_box->text()));
  // The picture fills the frame but the 2 CSS px kept clear inside it (a
  // pixel more where the box lies off the pixel grid): a smaller picture of
  // the right shape would leave a wide dark band instead of the bars.
  const int gaps[] = {area.x - inner.x, area.y - video_box->y, inner.x + inner.w - area.x - area.w,
                      inner.y + inner.h - area.y - area.h};
  const int widest = *std::max_element(std::begin(gaps), std::end(gaps));
  check(widest <= 3 * scale, fmt::format("the picture reaches to within 3 CSS px of the frame on every side (left, "
                                         "top, right, bottom: {}, {}, {}, {} X pixels)",
                                         gaps[0], gaps[1], gaps[2], gaps[3]));
  for (const auto& l : frame_lines) {
    const int green = frame_green(l);
    check(green >= 0 && frame_shown(l), fmt::format("the frame shows on the {} side: {} of the {} pixels of {} in "
                                                    "the accent green",
                                                    l.side, green, l.line.w * l.line.h, l.line.text()));
  }

  // ---- between the frame and the picture: no pure black column or row ----
  // Columns are read over the lower two thirds of the area (the pattern's
  // clock box, dark, lies in its top left corner), rows over its right half.
  const int rows_from = area.y + area.h / 3;
  const int rows_to = area.y + area.h - scale;
  const int cols_from = area.x + area.w / 2;
  const int cols_to = area.x + area.w - scale;
  int black_lines = 0;
  std::string first_black;
  const auto judge_black = [&](const char* side, Rect line) {
    const int black = count_pixels(shot, line, pure_black);
    if (black * 4 < line.w * line.h) return;
    if (black_lines++ == 0) first_black = fmt::format("{} {} ({} of {} pixels)", side, line.text(), black, line.w * line.h);
  };
  for (int x = inner.x; x < area.x + 3 * scale; ++x) judge_black("column", {x, rows_from, 1, rows_to - rows_from});
  for (int x = area.x + area.w - 3 * scale; x < inner.x + inner.w; ++x) {
    judge_black("column", {x, rows_from, 1, rows_to - rows_from});
  }
  for (int y = video_box->y; y < area.y + 3 * scale; ++y) judge_black("row", {cols_from, y, cols_to - cols_from, 1});
  for (int y = area.y + area.h - 3 * scale; y < inner.y + inner.h; ++y) {
    judge_black("row", {area.x + scale, y, area.w - 2 * scale, 1});
  }
  check(black_lines == 0,
        fmt::format("no column or row inside the mini player's frame is pure black ({} are, the first {}; the page's "
                    "rectangle {}x{}+{}+{}, area {})",
                    black_lines, first_black, reported.width, reported.height, reported.x, reported.y, area.text()));

  // ---- the picture reaches the area's edges ----
  const struct {
    const char* side;
    Rect line;
  } edges[] = {
      {"left column", {area.x, rows_from, 1, rows_to - rows_from}},
      {"right column", {area.x + area.w - 1, rows_from, 1, rows_to - rows_from}},
      {"top row", {cols_from, area.y, cols_to - cols_from, 1}},
      {"bottom row", {area.x + scale, area.y + area.h - 1, area.w - 2 * scale, 1}},
  };
  for (const auto& [side, line] : edges) {
    const int lit = count_pixels(shot, line, bright);
    check(lit >= 0 && lit * 10 >= line.w * line.h * 9,
          fmt::format("the video area's {} {} shows the picture: {} of {} pixels bright", side, line.text(), lit,
                      line.w * line.h));
  }
  g_object_unref(shot);
  return quit_through_close_button(d);
}

int program_main(const fs::path& artefacts) {
  return run_scenario_with_loopback<Fixtures>(artefacts, &write_data_folder, &scenario);
}

}  // namespace

int main(int argc, char** argv) { return display_test_main(argc, argv, "mini_player_display", &program_main); }
