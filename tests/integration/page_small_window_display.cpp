// The real program's page where room is short, under a virtual X server,
// against the loopback Kick web API, HLS origin and Pusher server, for a
// signed-in user whose four followed channels are live (long names, as real
// ones have):
//   1. the side bar at 820x560: the mouse wheel over its live list (notches
//      sent through the X server) moves it by exactly one tile step a notch,
//      once it has stood still (the engine's own wheel scrolling never goes
//      through besides the step), and brings each of the four tiles, each
//      then wholly inside the list, its name
//      above the account button and drawn (light pixels in the grab where
//      the page says the name is, and the page finds the name itself at
//      that spot); a marker says how many tiles are out of view; at
//      1340x820 all four show at once and no marker is drawn;
//   2. the text fields of every view (channels, live drawer, settings, the
//      chat composer and the emote search), at both sizes: capital letters
//      with marks (Ö Ü İ Ş Ç Ğ) keep their marks, as placeholder and as
//      text: the same field drawn with "OUISCG" and with "ÖÜİŞÇĞ" (in the
//      grab, inside the field) has ink above the capitals' tops and below
//      their feet only in the second;
//   3. the chat composer's placeholder says what the field is for
//      ("sohbetine yaz…" whole and visible) at both sizes, whatever of the
//      channel's name fits before it.
// Grabs are kept in the artefact folder.
//
// Usage: page_small_window_display <artefact folder>
// (The program runs in a child process, `page_small_window_display --program <folder>`.)

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "support/fake_kick_api.hpp"
#include "support/hls_origin.hpp"
#include "support/pusher_server.hpp"

// Last: it brings X11 headers, which define names such as Status as macros.
#include "page_navigation.hpp"
#include "program_driver.hpp"

namespace {

using namespace vantorel::test::integration;
using vantorel::test::FakeAnswer;
using Json = nlohmann::json;

// The account and its four live follows, most viewers first.
constexpr const char* kUser = "ayse";
constexpr std::int64_t kUserId = 42;
constexpr const char* kToken = "good|token";
struct Follow {
  const char* name;
  int viewers;
  std::int64_t room;
};
constexpr Follow kFollows[] = {
    {"uzun_isimli_yayinci", 4000, 501},
    {"ikinci_uzun_kanal", 3000, 502},
    {"ucuncu_uzun_kanal", 2000, 503},
    {"dorduncu_uzun_kanal", 1000, 504},
};

struct Fixtures {
  vantorel::test::FakeKickApi kick;
  vantorel::test::HlsOrigin origin;
  vantorel::test::PusherServer pusher;

  Fixtures() : origin(live_origin_options(200)) {
    const std::string start_time = kick_time_before_now(1800s);
    Json followed = Json::array();
    for (const Follow& f : kFollows) {
      followed.push_back({{"channel_slug", f.name},
                          {"is_live", true},
                          {"session_title", "Akşam yayını"},
                          {"category_name", "Sohbet"},
                          {"viewer_count", f.viewers},
                          {"profile_picture", ""},
                          {"start_time", start_time}});
      const std::string channel =
          Json{{"id", f.room},
               {"slug", f.name},
               {"user", {{"username", f.name}}},
               {"playback_url", origin.master_url()},
               {"livestream",
                {{"id", f.room * 10},
                 {"is_live", true},
                 {"session_title", "Akşam yayını"},
                 {"viewer_count", f.viewers},
                 {"start_time", start_time},
                 {"categories", Json::array({{{"name", "Sohbet"}}})}}},
               {"chatroom", {{"id", f.room}}}}
              .dump();
      kick.answer(fmt::format("/api/v2/channels/{}", f.name), FakeAnswer::json(channel));
      kick.answer(fmt::format("/api/v1/channels/{}", f.name), FakeAnswer::json(channel));
    }
    kick.answer("/api/v2/channels/followed", FakeAnswer::json(Json{{"channels", followed}}.dump()));
    kick.answer("/stream/featured-livestreams/tr", FakeAnswer::json(R"({"data":[]})"));
    kick.answer("/stream/livestreams/tr", FakeAnswer::json(R"({"data":[]})"));
    kick.answer_others([](const vantorel::test::RecordedRequest& request) {
      if (request.path() == "/api/v1/user") {
        return vantorel::test::user_answer(
            request, kToken, fmt::format(R"({{"id":{},"username":"{}","profile_pic":""}})", kUserId, kUser));
      }
      return FakeAnswer::json(R"({"message":"Not Found"})", 404);
    });
    pusher.set_behaviour({.answer_pings = true});
    origin.start_auto(1000ms);
  }
};

// The data folder of the signed-in user.
void write_data_folder(const fs::path& data_home) {
  const fs::path app_dir = data_home / "Vantorel";
  fs::create_directories(app_dir);
  fs::permissions(app_dir, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(app_dir / "config.json")
      << Json{{"favorites", Json::array()}, {"kick_token", kToken}, {"kick_user_id", kUserId}, {"kick_username", kUser}}
             .dump();
}

// Waits for the page to settle after a change: two frames drawn, and a moment
// for a smooth scroll or the native surfaces.
void settle(Driver& d) {
  d.eval("window.__drawn = false; requestAnimationFrame(() => requestAnimationFrame(() => { window.__drawn = true; })); true");
  d.wait_js("window.__drawn ? true : null", 5s);
  Driver::spin(400ms);
}

bool resize_to(Driver& d, int width, int height) {
  if (!resize_window(d, width, height)) return false;
  settle(d);
  return true;
}

// ---- 1. the side bar's live tiles ----

// The side bar's live list as the page lays it out: the list's visible box,
// the account button's top, the marker's text (null when none is drawn), and
// for each tile, top to bottom, its name, its name's box, whether the tile
// lies wholly inside the list's visible box, and whether the page finds the
// name (or its tile) at the name's centre.
constexpr const char* kLiveList = R"((() => {
  const list = document.querySelector('[data-testid=sidebar-live-list]');
  const account = document.querySelector('[data-testid=account-button]');
  if (!list || !account) return null;
  const box = list.getBoundingClientRect();
  const rect = (r) => [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
  const tiles = [...list.querySelectorAll('[data-testid=sidebar-live-tile]')].map((tile) => {
    const t = tile.getBoundingClientRect();
    const name = tile.querySelector('[data-testid=tile-name]');
    const n = name.getBoundingClientRect();
    const hit = document.elementFromPoint(n.left + n.width / 2, n.top + n.height / 2);
    return { name: name.textContent, nameRect: rect(n), whole: t.top >= box.top - 0.5 && t.bottom <= box.bottom + 0.5,
             found: !!hit && tile.contains(hit) };
  });
  const more = document.querySelector('[data-testid=sidebar-live-more]');
  return { list: rect(box), accountTop: Math.round(account.getBoundingClientRect().top), tiles,
           more: more ? more.textContent.trim() : null };
})())";

struct Tile {
  std::string name;
  Rect name_rect;
  bool whole = false;
  bool found = false;
};

struct LiveList {
  Rect list;
  int account_top = 0;
  std::vector<Tile> tiles;
  std::string more;  // empty when no marker is drawn
  int whole_count() const {
    return static_cast<int>(std::count_if(tiles.begin(), tiles.end(), [](const Tile& t) { return t.whole; }));
  }
};

Rect rect_from(const Json& r) { return {r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()}; }

std::optional<LiveList> live_list(Driver& d) {
  const Json m = Json::parse(d.eval(kLiveList), nullptr, false);
  if (!m.is_object()) return std::nullopt;
  LiveList out;
  out.list = rect_from(m["list"]);
  out.account_top = m["accountTop"].get<int>();
  for (const auto& t : m["tiles"]) {
    out.tiles.push_back({t["name"].get<std::string>(), rect_from(t["nameRect"]), t["whole"].get<bool>(),
                         t["found"].get<bool>()});
  }
  out.more = m["more"].is_string() ? m["more"].get<std::string>() : "";
  return out;
}

// Light pixels (the name's slate text on the bar's dark ground) in `r`.
int light_pixels(GdkPixbuf* shot, const Rect& r) {
  return count_pixels(shot, r, [](int red, int green, int blue) { return (red + green + blue) / 3 >= 110; });
}

// The last row of `r` (from its top) that holds a light pixel; -1 when none.
int last_light_row(GdkPixbuf* shot, const Rect& r) {
  int last = -1;
  for (int row = 0; row < r.h; ++row) {
    if (light_pixels(shot, {r.x, r.y + row, r.w, 1}) > 0) last = row;
  }
  return last;
}

// The live list's scroll position now and where one wheel step from it must
// bring it: the next tile below the list's top (down) or the one above it
// (up) to the top, as far as the list scrolls; [now, target].
constexpr const char* kStepTarget = R"(((down) => {
  const list = document.querySelector('[data-testid=sidebar-live-list]');
  if (!list) return null;
  const top = list.getBoundingClientRect().top;
  const offsets = [...list.children].map((tile) => tile.getBoundingClientRect().top - top);
  const next = down ? offsets.find((o) => o > 1) : [...offsets].reverse().find((o) => o < -1);
  const end = list.scrollHeight - list.clientHeight;
  return [list.scrollTop, next === undefined ? list.scrollTop : Math.max(0, Math.min(end, list.scrollTop + next))];
}))";

// Waits until the live list's scroll position has stood still for 30 frames
// and at least `quiet` since the call: an engine scroll that went through
// besides the page's step (animated over some frames) has ended by then.
// Gives the position, or -1.
double still_scroll_top(Driver& d, std::chrono::milliseconds quiet) {
  d.eval(fmt::format(R"((() => {{
    window.__still = null;
    const list = document.querySelector('[data-testid=sidebar-live-list]');
    const start = performance.now();
    let last = list.scrollTop, same = 0;
    const tick = () => {{
      const now = list.scrollTop;
      same = now === last ? same + 1 : 0;
      last = now;
      if (same >= 30 && performance.now() - start >= {}) window.__still = now;
      else requestAnimationFrame(tick);
    }};
    requestAnimationFrame(tick);
    return true; }})())",
                     quiet.count()));
  const Json still = Json::parse(d.wait_js("window.__still", 10s), nullptr, false);
  return still.is_number() ? still.get<double>() : -1;
}

// Turns the wheel once over (x, y), `down` or up, as the X server sends a
// mouse wheel's notch; once the list has stood still, checks that it moved by
// exactly one tile step: the page's step alone, nothing of the engine's own
// wheel scrolling besides it (which would jump past tiles). A busy page takes
// the turn late: the next turn must not find this one still pending.
void wheel(Driver& d, int x, int y, bool down) {
  const Json step = Json::parse(d.eval(fmt::format("({})({})", kStepTarget, down)), nullptr, false);
  if (!step.is_array()) {
    check(false, "the page measures the live list before a wheel turn");
    return;
  }
  const double before = step[0].get<double>();
  const double target = step[1].get<double>();
  d.move_to(x, y);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeButtonEvent(display, down ? 5 : 4, True, 0);
  XTestFakeButtonEvent(display, down ? 5 : 4, False, 0);
  XFlush(display);
  d.wait_js(fmt::format("document.querySelector('[data-testid=sidebar-live-list]').scrollTop !== {} ? true : null", before),
            5s);
  const double after = still_scroll_top(d, 800ms);
  // (A notch too small for a step leaves the list where it was; the loops
  // over the tiles judge that the wheel reaches each one.)
  check(std::abs(after - before) < 1 || std::abs(after - target) < 1,
        fmt::format("820x560: a wheel notch {} moves the live list by one tile step, from {} to {} (it came to {})",
                    down ? "down" : "up", before, target, after));
  settle(d);
}

// A tile is shown as the user needs it: wholly inside the list, its name
// above the account button, found by the page at its place and drawn there.
void check_tile_shown(Driver& d, const LiveList& l, std::size_t index, const std::string& shot_name) {
  const Tile& t = l.tiles[index];
  const std::string where = fmt::format("tile {} \"{}\" (name at {}; list {}; {})", index + 1, t.name,
                                        t.name_rect.text(), l.list.text(), shot_name);
  check(t.whole, where + ": the tile lies wholly inside the list's visible part");
  check(t.name_rect.y + t.name_rect.h <= l.account_top,
        fmt::format("{}: its name ends above the account button (top {})", where, l.account_top));
  check(t.found, where + ": the page finds the tile's name at its centre (nothing lies over it)");
  GdkPixbuf* shot = d.grab(shot_name);
  const int light = light_pixels(shot, t.name_rect);
  // Drawn down to its letters' feet: a name cut across shows only its top rows.
  const int last = last_light_row(shot, t.name_rect);
  check(light >= 15 && last >= t.name_rect.h * 6 / 10,
        fmt::format("{}: its name is drawn whole ({} light pixels where it is, the lowest in row {} of {})", where,
                    light, last, t.name_rect.h));
  if (shot != nullptr) g_object_unref(shot);
}

bool check_live_tiles_small(Driver& d) {
  const bool four = d.wait_js("document.querySelectorAll('[data-testid=sidebar-live-tile]').length === 4 ? true : null",
                              10s) == "true";
  check(four, "the side bar lists the four live channels");
  if (!four) return false;
  auto l = live_list(d);
  check(l.has_value(), "the page measures the side bar's live list");
  if (!l) return false;
  const int whole = l->whole_count();
  check(whole >= 1, fmt::format("820x560: at least one live tile shows whole ({})", whole));
  check(l->more == fmt::format("+{}", 4 - whole),
        fmt::format("820x560: the marker under the list says how many tiles are out of view (\"{}\", {} out of view)",
                    l->more, 4 - whole));
  check_tile_shown(d, *l, 0, "820x560-1-tiles-top.png");

  // The wheel over the list brings each tile in turn.
  for (std::size_t index = 1; index < 4; ++index) {
    bool reached = false;
    for (int turn = 0; turn < 8 && !reached; ++turn) {
      wheel(d, l->list.cx(), l->list.y + std::min(l->list.h / 2, 30), true);
      l = live_list(d);
      if (!l) return false;
      reached = l->tiles[index].whole;
    }
    check(reached, fmt::format("820x560: the wheel over the live list brings tile {} wholly into view "
                               "(list {}, its name at {})",
                               index + 1, l->list.text(), l->tiles[index].name_rect.text()));
    if (!reached) break;
    check_tile_shown(d, *l, index, fmt::format("820x560-1-tile-{}.png", index + 1));
  }
  const int out_of_view = 4 - l->whole_count();
  check(l->more == (out_of_view > 0 ? fmt::format("+{}", out_of_view) : ""),
        fmt::format("820x560: at the list's end the marker still counts the tiles out of view (\"{}\", {})", l->more,
                    out_of_view));
  // And back up.
  for (int turn = 0; turn < 12 && !l->tiles[0].whole; ++turn) {
    wheel(d, l->list.cx(), l->list.y + std::min(l->list.h / 2, 30), false);
    l = live_list(d);
    if (!l) return false;
  }
  check(l->tiles[0].whole, "820x560: the wheel brings the first tile back");
  return true;
}

bool check_live_tiles_large(Driver& d) {
  const auto l = live_list(d);
  check(l.has_value(), "the page measures the side bar's live list");
  if (!l) return false;
  check(l->whole_count() == 4 && l->more.empty(),
        fmt::format("1340x820: the four live tiles show at once ({} whole) and no marker is drawn (\"{}\")",
                    l->whole_count(), l->more));
  for (std::size_t index = 0; index < l->tiles.size(); ++index)
    check_tile_shown(d, *l, index, "1340x820-1-tiles.png");
  return true;
}

// ---- 2. capital letters with marks in the text fields ----

constexpr const char* kPlain = "OUISCG OUISCG";
constexpr const char* kMarked = "ÖÜİŞÇĞ ÖÜİŞÇĞ";

// Puts `text` into every visible text field of the page, as its placeholder
// (mode "placeholder", the field emptied) or as its text (mode "value"), the
// page's own state left alone (the fields get it back with kRestoreFields);
// a placeholder the page draws over an empty field ([data-field-placeholder])
// gets the text in place of the field's own. The fields are hidden while the
// text changes (kHideFields, a frame drawn): the whole of each is drawn again
// after, not only the rectangle the engine takes for the old text's line
// (marks that rise past it would stay on screen from the text before). Gives
// each field's name and the box its text is drawn in: inside its border,
// from its left padding's end to its right padding's start.
constexpr const char* kFillFields = R"(((mode, text) => {
  document.activeElement?.blur?.();
  for (const e of document.querySelectorAll('[data-hidden-by-test]')) {
    e.style.visibility = '';
    e.removeAttribute('data-hidden-by-test');
  }
  for (const e of document.querySelectorAll('[data-test-placeholder]')) e.remove();
  const shown = (e) => {
    const r = e.getBoundingClientRect();
    const s = getComputedStyle(e);
    return r.width >= 1 && r.height >= 1 && s.visibility !== 'hidden' && s.display !== 'none' &&
      r.right > 0 && r.bottom > 0 && r.left < innerWidth && r.top < innerHeight;
  };
  const fields = [...document.querySelectorAll('input, textarea')].filter((e) =>
    !['checkbox', 'radio', 'range', 'hidden', 'button', 'submit', 'number'].includes(e.type) && shown(e));
  window.__saved ??= new Map();
  window.__overlays ??= new Set();
  const out = [];
  for (const f of fields) {
    if (!window.__saved.has(f)) window.__saved.set(f, { value: f.value, placeholder: f.getAttribute('placeholder') });
    // The page's own line stays as the page made it, hidden; a copy of it
    // (the same box and classes) shows the text.
    const overlay = f.parentElement?.querySelector('[data-field-placeholder]');
    if (overlay) {
      window.__overlays.add(overlay);
      overlay.style.visibility = 'hidden';
    }
    if (mode === 'placeholder') {
      f.value = '';
      if (overlay) {
        const copy = overlay.cloneNode(false);
        copy.removeAttribute('data-field-placeholder');
        copy.removeAttribute('data-testid');
        copy.setAttribute('data-test-placeholder', '');
        copy.style.visibility = '';
        copy.textContent = text;
        overlay.after(copy);
      } else {
        f.setAttribute('placeholder', text);
      }
    } else {
      f.value = text;
    }
    const r = f.getBoundingClientRect();
    const s = getComputedStyle(f);
    const left = r.left + f.clientLeft + parseFloat(s.paddingLeft);
    const right = r.left + f.clientLeft + f.clientWidth - parseFloat(s.paddingRight);
    const near = f.closest('[data-testid]');
    const name = f.getAttribute('data-testid') ?? (f.getAttribute('aria-label') ||
      `${f.tagName.toLowerCase()} "${f.getAttribute('aria-placeholder') ?? window.__saved.get(f).placeholder ?? ''}" in [data-testid=${near?.getAttribute('data-testid')}]`);
    out.push({ name, rect: [Math.ceil(left), Math.ceil(r.top + f.clientTop), Math.floor(right - left),
                             Math.floor(f.clientHeight)] });
  }
  return out;
}))";

constexpr const char* kHideFields = R"((() => {
  for (const e of document.querySelectorAll('input, textarea, [data-field-placeholder], [data-test-placeholder]')) {
    if (e.style.visibility === 'hidden') continue;
    e.style.visibility = 'hidden';
    e.setAttribute('data-hidden-by-test', '');
  }
  return true;
})())";

constexpr const char* kRestoreFields = R"((() => {
  for (const e of document.querySelectorAll('[data-test-placeholder]')) e.remove();
  for (const e of document.querySelectorAll('[data-hidden-by-test]')) {
    e.style.visibility = '';
    e.removeAttribute('data-hidden-by-test');
  }
  for (const overlay of window.__overlays ?? []) overlay.style.visibility = '';
  for (const [e, saved] of window.__saved ?? []) {
    e.value = saved.value;
    if (saved.placeholder === null) e.removeAttribute('placeholder'); else e.setAttribute('placeholder', saved.placeholder);
  }
  window.__saved = new Map();
  window.__overlays = new Set();
  return true;
})())";

struct Field {
  std::string name;
  Rect rect;
};

std::vector<Field> fill_fields(Driver& d, const char* mode, const char* text) {
  d.eval(kHideFields);
  settle(d);
  const Json m = Json::parse(d.eval(fmt::format("{}({}, {})", kFillFields, Json(mode).dump(), Json(text).dump())),
                             nullptr, false);
  std::vector<Field> out;
  if (!m.is_array()) return out;
  for (const auto& f : m) out.push_back({f["name"].get<std::string>(), rect_from(f["rect"])});
  return out;
}

// The rows of `r` that hold ink: pixels that stand apart from the field's
// ground (the colour most of the box has).
struct Ink {
  int top = -1;     // first row with ink, from r.y; -1 when none
  int bottom = -1;  // last row with ink
  int width = 0;
  std::vector<int> per_row;
  std::vector<bool> inked;  // row by row, each row `width` long
  // Runs of columns with ink in rows [from, to): the marks side by side.
  int column_runs(int from, int to) const {
    int runs = 0;
    bool in_run = false;
    for (int col = 0; col < width; ++col) {
      bool any = false;
      for (int row = std::max(from, 0); row < std::min(to, static_cast<int>(per_row.size())) && !any; ++row)
        any = inked[static_cast<std::size_t>(row * width + col)];
      if (any && !in_run) ++runs;
      in_run = any;
    }
    return runs;
  }
};

Ink ink_rows(GdkPixbuf* shot, const Rect& r) {
  Ink out;
  if (shot == nullptr || r.empty()) return out;
  std::vector<int> greys;
  for_each_pixel(shot, r, [&](int red, int green, int blue) { greys.push_back((red * 299 + green * 587 + blue * 114) / 1000); });
  if (greys.empty()) return out;
  std::vector<int> sorted = greys;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const int ground = sorted[sorted.size() / 2];
  const int width = std::min(r.w, gdk_pixbuf_get_width(shot) - r.x);
  const int rows = static_cast<int>(greys.size()) / std::max(width, 1);
  out.width = width;
  out.per_row.assign(rows, 0);
  out.inked.assign(static_cast<std::size_t>(rows * width), false);
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < width; ++col) {
      if (std::abs(greys[row * width + col] - ground) < 24) continue;
      ++out.per_row[row];
      out.inked[static_cast<std::size_t>(row * width + col)] = true;
    }
    if (out.per_row[row] > 0) {
      if (out.top < 0) out.top = row;
      out.bottom = row;
    }
  }
  return out;
}

// Whether every field given a text still holds it: the page renders a field
// it controls again now and then (a list refreshed, a clock), and its own
// value then replaces the one put there.
constexpr const char* kFieldsHold = R"(((mode, text) => [...(window.__saved ?? new Map()).keys()].every((f) =>
  !f.isConnected || f.value === (mode === 'value' ? text : ''))))";

// The view's fields filled with `text` and the window grabbed; filled and
// grabbed again (a few times at most) when the page put its own value back
// into a field before the grab.
std::vector<Field> grab_filled(Driver& d, const char* mode, const char* text, const std::string& file,
                               GdkPixbuf** grab) {
  std::vector<Field> fields;
  *grab = nullptr;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (*grab != nullptr) g_object_unref(*grab);
    fields = fill_fields(d, mode, text);
    settle(d);
    *grab = d.grab(file);
    if (d.eval(fmt::format("{}({}, {})", kFieldsHold, Json(mode).dump(), Json(text).dump())) == "true") break;
  }
  return fields;
}

// The fields of the view shown now, in both modes: the marks above the
// capitals and the cedillas below them are drawn.
void check_marks(Driver& d, const std::string& view, int width, int height) {
  for (const char* mode : {"placeholder", "value"}) {
    const std::string base = fmt::format("{}x{}-2-{}-{}", width, height, view, mode);
    GdkPixbuf* plain = nullptr;
    const auto plain_fields = grab_filled(d, mode, kPlain, base + "-plain.png", &plain);
    GdkPixbuf* marked = nullptr;
    const auto marked_fields = grab_filled(d, mode, kMarked, base + "-marked.png", &marked);
    d.eval(kRestoreFields);
    check(!plain_fields.empty() && plain_fields.size() == marked_fields.size(),
          fmt::format("{}x{} {}: the view shows text fields ({})", width, height, view, plain_fields.size()));
    for (std::size_t i = 0; i < std::min(plain_fields.size(), marked_fields.size()); ++i) {
      const Field& f = marked_fields[i];
      const Ink without = ink_rows(plain, f.rect);
      const Ink with = ink_rows(marked, f.rect);
      int above = 0;
      int below = 0;
      for (int row = 0; row < static_cast<int>(with.per_row.size()); ++row) {
        if (row < without.top) above += with.per_row[row];
        if (row > without.bottom) below += with.per_row[row];
      }
      const std::string where =
          fmt::format("{}x{} {}, the {} of {} ({}; {}-plain.png / -marked.png)", width, height, view,
                      mode == std::string("value") ? "text" : "placeholder", f.name, f.rect.text(), base);
      check(without.top >= 0, fmt::format("{}: \"{}\" is drawn (ink rows {}..{})", where, kPlain, without.top, without.bottom));
      if (without.top < 0) continue;
      // Twelve marks above (two dots on Ö and Ü, one on İ, a breve on Ğ, twice;
      // at small sizes a letter's two dots may touch): half of them at least,
      // side by side, not only the first letter's.
      const int marks = with.column_runs(0, without.top);
      check(above >= 6 && marks >= 6,
            fmt::format("{}: the marks of Ö Ü İ Ğ are drawn above the capitals ({} ink pixels in {} separate marks "
                        "above row {}, where \"{}\" begins)",
                        where, above, marks, without.top, kPlain));
      check(below >= 3, fmt::format("{}: the cedillas of Ş Ç are drawn below the capitals ({} ink pixels below row {})",
                                    where, below, without.bottom));
    }
    if (plain != nullptr) g_object_unref(plain);
    if (marked != nullptr) g_object_unref(marked);
  }
}

bool check_marks_in_views(Driver& d, int width, int height) {
  if (!set_drawer(d, false) || !show_tab(d, "channels", "channels-view")) return false;
  settle(d);
  check_marks(d, "channels", width, height);
  if (!set_drawer(d, true)) return false;
  settle(d);
  check_marks(d, "drawer", width, height);
  if (!set_drawer(d, false) || !show_tab(d, "settings", "settings-view")) return false;
  settle(d);
  check_marks(d, "settings", width, height);
  // Its lower fields, scrolled into the window.
  check(d.eval("(() => { const f = document.querySelector('[data-testid=alert-keywords]');"
               " f?.scrollIntoView({ block: 'center' }); return !!f; })()") == "true",
        "the settings show the alert keyword field");
  settle(d);
  check_marks(d, "settings-lower", width, height);
  return true;
}

// ---- 3. the chat composer ----

// The text of the composer's placeholder that the user sees: the characters
// drawn inside the boxes that clip them, less those an ellipsis takes.
constexpr const char* kVisiblePlaceholder = R"((() => {
  const p = document.querySelector('[data-testid=composer-placeholder]');
  const area = document.querySelector('[data-testid=composer-input]');
  if (!p || !area) return null;
  const a = area.getBoundingClientRect();
  const s = getComputedStyle(area);
  const fieldLeft = a.left + area.clientLeft + parseFloat(s.paddingLeft) - 0.5;
  const fieldRight = a.left + area.clientLeft + area.clientWidth - parseFloat(s.paddingRight) + 0.5;
  const walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
  let seen = '';
  const ellipsisWidth = (e) => {
    const c = document.createElement('canvas').getContext('2d');
    const st = getComputedStyle(e);
    c.font = `${st.fontStyle} ${st.fontWeight} ${st.fontSize} ${st.fontFamily}`;
    return c.measureText('…').width;
  };
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    let right = fieldRight;
    let left = fieldLeft;
    for (let e = node.parentElement; e && e !== document.body; e = e.parentElement) {
      const st = getComputedStyle(e);
      if (st.overflowX === 'visible') continue;
      const b = e.getBoundingClientRect();
      const inner = b.left + e.clientLeft + e.clientWidth;
      let edge = inner;
      if (st.textOverflow === 'ellipsis' && e.scrollWidth > e.clientWidth + 1) edge = inner - ellipsisWidth(e);
      right = Math.min(right, edge);
      left = Math.max(left, b.left + e.clientLeft);
    }
    const range = document.createRange();
    for (let i = 0; i < node.length; i++) {
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const r = range.getBoundingClientRect();
      if (r.width === 0 && node.data[i] !== ' ') continue;
      if (r.left >= left && r.right <= right + 0.5) seen += node.data[i];
    }
  }
  return { seen, whole: p.textContent, area: [Math.round(a.left), Math.round(a.top), Math.round(a.width), Math.round(a.height)] };
})())";

bool check_composer(Driver& d, int width, int height) {
  const bool composer = d.wait_js("document.querySelector('[data-testid=composer-input]') ? true : null", 15s) == "true";
  check(composer, fmt::format("{}x{}: the chat panel offers the composer to the signed-in user", width, height));
  if (!composer) return false;
  settle(d);
  const std::string shot = fmt::format("{}x{}-3-composer.png", width, height);
  if (GdkPixbuf* grab = d.grab(shot)) g_object_unref(grab);
  const Json m = Json::parse(d.eval(kVisiblePlaceholder), nullptr, false);
  check(m.is_object(), fmt::format("{}x{}: the page measures the composer's placeholder", width, height));
  if (!m.is_object()) return false;
  const std::string seen = m["seen"].get<std::string>();
  // The channel's name (or as much of it as fits) and " sohbetine yaz…", or
  // "Sohbete yaz…" alone where no name fits beside that.
  const std::string purpose = " sohbetine yaz…";
  const std::string whole = m["whole"].get<std::string>();
  const std::string name = kFollows[0].name;
  const bool named = whole == name + purpose && seen.size() > purpose.size() && seen.ends_with(purpose) &&
                     name.starts_with(seen.substr(0, seen.size() - purpose.size()));
  const bool says = named || (whole == "Sohbete yaz…" && seen == whole);
  check(says,
        fmt::format("{}x{}: the composer's placeholder says what the field is for (seen \"{}\" of \"{}\" in a field "
                    "of {}; {})",
                    width, height, seen, m["whole"].get<std::string>(), rect_from(m["area"]).text(), shot));
  // Its fields: the composer itself, and the emote picker's search.
  check_marks(d, "chat", width, height);
  if (!click(d, testid("picker-toggle"), "the emote picker's button")) return false;
  const bool picker = d.wait_js("document.querySelector('[data-testid=emote-search]') ? true : null", 5s) == "true";
  check(picker, "the emote picker shows its search field");
  if (picker) check_marks(d, "emotes", width, height);
  return click(d, testid("picker-toggle"), "the emote picker's button");
}

bool scenario(vantorel::platform::gtk::GtkShell& shell, Fixtures&, const fs::path& artefacts) {
  Driver d(shell, artefacts);
  FailureGrabs failure_grabs(d);
  check(d.eval("window.devicePixelRatio") == "1", "the page runs at scale 1 (CSS pixels are window pixels)");
  begin_step("the follow list shown");
  const bool listed =
      d.wait_js("document.querySelectorAll('[data-testid=drawer-row]').length === 4 ? true : null", 30s) == "true";
  check(listed, "the live drawer (open at start) lists the four live followed channels");
  if (!listed) return false;
  check(d.wait_js("document.querySelector('[data-testid=account-button]') ? true : null", 10s) == "true",
        "the side bar shows the signed-in account's button");

  begin_step("820x560, the side bar's live tiles");
  if (!resize_to(d, 820, 560) || !set_drawer(d, false)) return false;
  settle(d);
  if (!check_live_tiles_small(d)) return false;

  begin_step("1340x820, the side bar's live tiles");
  if (!resize_to(d, 1340, 820)) return false;
  if (!check_live_tiles_large(d)) return false;

  for (const auto& [width, height] : {std::pair{1340, 820}, std::pair{820, 560}}) {
    begin_step(fmt::format("{}x{}, capital letters with marks in the fields", width, height));
    if (!resize_to(d, width, height) || !check_marks_in_views(d, width, height)) return false;
  }

  begin_step("820x560, the chat composer");
  if (!set_drawer(d, false)) return false;
  const auto first = d.rect_of(testid("sidebar-live-tile"));
  check(first.has_value(), "the side bar shows a live tile");
  if (!first) return false;
  d.click_at(first->cx(), first->cy());
  check(wait_player_playing(d, 45s), "the channel plays in the player tab");
  if (!check_composer(d, 820, 560)) return false;

  begin_step("1340x820, the chat composer");
  if (!resize_to(d, 1340, 820) || !check_composer(d, 1340, 820)) return false;

  begin_step("quit");
  if (!click(d, testid("player-stop"), "the player's stop button")) return false;
  const bool quit = quit_through_close_button(d);
  check(quit, "the title bar has its close button");
  return quit;
}

int program_main(const fs::path& artefacts) {
  return run_scenario_with_loopback<Fixtures>(artefacts, &write_data_folder, &scenario);
}

}  // namespace

int main(int argc, char** argv) { return display_test_main(argc, argv, "page_small_window_display", &program_main); }
