// Every view of the real program's page at the default window size
// (1340x820) and at the smallest (820x560), under a virtual X server, against
// the loopback Kick web API, HLS origin and Pusher server: the channels list
// (live cards, one whose thumbnail and avatar answer 404), the live drawer
// (live and offline rows, failing avatars among them), the player with its
// chat (a 20-character channel name and a 60-character title), the
// multi-view, the settings and the about card; and how the player tab shares
// the window with the live drawer and the chat at both sizes (the video keeps
// a usable share, its buttons stay whole). One grab of the X display per
// view and size is kept in the artefact folder ("<size>-<view>.png"), and
// each is judged in the real web view:
//   - the headings a view must show ([data-heading=NAME]) are there, shown,
//     with text, on one line, and cut neither by their own box (nor a box
//     inside them) nor by a clipping box around them — only the stream's
//     title may end in an ellipsis, with the whole title as its tooltip and
//     at least 120 px of it shown; a select's chosen label fits inside it;
//   - no visible picture is broken (a failed one must have been replaced);
//   - no text of another operating system: none in the page's text, in a
//     field's placeholder or in a select's options;
//   - every visible select is drawn in the design's field colour, #1B202A,
//     sampled in the grab inside its box.
// Each failure names the view, the size, the element and the grab.
//
// Usage: page_views_display <artefact folder>
// (The program runs in a child process, `page_views_display --program <folder>`.)

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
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

// The followed channels: two live, two offline; the one played has a name of
// 20 characters and a title of about 60, as real ones do.
constexpr const char* kPlayed = "anadolu_yayincisi_tr";
constexpr const char* kPlayedTitle = "Gece sohbeti: oyunlar, sorular ve sürprizler · Bölüm 128 (TR)";
constexpr const char* kOtherLive = "ikinci_canli";
constexpr const char* kOfflineBroken = "uyuyan_kanal";
constexpr const char* kOfflineFine = "sessiz_kanal";
constexpr std::int64_t kPlayedRoom = 9100;

// Pictures: one the server has, and two it answers 404 for.
constexpr const char* kPicturePath = "/pictures/ok.png";
constexpr const char* kMissingAvatarPath = "/pictures/missing-avatar.webp";
constexpr const char* kMissingThumbnailPath = "/pictures/missing-thumbnail.webp";

// The design's colour of fields and select lists.
constexpr std::array<int, 3> kFieldColour = {0x1B, 0x20, 0x2A};

// A small PNG of one colour.
std::string png_picture(guint32 rgba) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 64);
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  std::string out = saved ? std::string(buffer, size) : std::string();
  g_free(buffer);
  return out;
}

struct Fixtures {
  vantorel::test::FakeKickApi kick;
  vantorel::test::HlsOrigin origin;
  vantorel::test::PusherServer pusher;

  std::string url(const char* path) const { return kick.origin() + path; }

  Fixtures() : origin(live_origin_options(150)) {
    pusher.set_behaviour({.answer_pings = true});
    FakeAnswer picture;
    picture.body = png_picture(0x7a5cc8ff);
    picture.content_type = "image/png";
    kick.answer(kPicturePath, picture);
    // (The two missing pictures are left to the server's 404.)

    const std::string start_time = kick_time_before_now(3754s);
    const auto live_channel = [&](const char* name, const char* title, std::int64_t id, std::int64_t room,
                                  int viewers, const char* avatar) {
      return Json{{"id", id},
                  {"slug", name},
                  {"user", {{"username", name}, {"profile_pic", url(avatar)}}},
                  {"playback_url", origin.master_url()},
                  {"livestream",
                   {{"id", id * 10},
                    {"is_live", true},
                    {"session_title", title},
                    {"viewer_count", viewers},
                    {"start_time", start_time},
                    {"categories", Json::array({{{"name", "Just Chatting"}}})}}},
                  {"chatroom", {{"id", room}}}}
          .dump();
    };
    const auto offline_channel = [&](const char* name, std::int64_t id, const char* avatar) {
      return Json{{"id", id},
                  {"slug", name},
                  {"user", {{"username", name}, {"profile_pic", url(avatar)}}},
                  {"livestream", nullptr},
                  {"chatroom", {{"id", id + 1}}}}
          .dump();
    };
    const std::vector<std::pair<const char*, std::string>> channels = {
        {kPlayed, live_channel(kPlayed, kPlayedTitle, 91, kPlayedRoom, 18432, kMissingAvatarPath)},
        {kOtherLive, live_channel(kOtherLive, "Akşam oyunu", 92, 9200, 1234, kPicturePath)},
        {kOfflineBroken, offline_channel(kOfflineBroken, 93, kMissingAvatarPath)},
        {kOfflineFine, offline_channel(kOfflineFine, 94, kPicturePath)},
    };
    for (const auto& [name, body] : channels) {
      kick.answer(fmt::format("/api/v2/channels/{}", name), FakeAnswer::json(body));
      kick.answer(fmt::format("/api/v1/channels/{}", name), FakeAnswer::json(body));
    }

    // The channels list: three live Turkish channels, the second with a
    // thumbnail and an avatar that answer 404, the third with no thumbnail.
    const auto top_entry = [&](const char* slug, int viewers, const char* thumbnail, const char* avatar) {
      Json entry = {{"language", "tr"},
                    {"is_live", true},
                    {"session_title", fmt::format("{} ile akşam yayını", slug)},
                    {"viewer_count", viewers},
                    {"start_time", start_time},
                    {"categories", Json::array({{{"name", "Sohbet"}}})},
                    {"channel", {{"slug", slug}, {"user", {{"profilepic", url(avatar)}}}}}};
      if (thumbnail != nullptr) entry["thumbnail"] = {{"src", url(thumbnail)}};
      return entry;
    };
    const Json top = {{"data",
                       Json::array({top_entry("zirvedeki_kanal", 52310, kPicturePath, kPicturePath),
                                    top_entry("kirik_resimli", 20480, kMissingThumbnailPath, kMissingAvatarPath),
                                    top_entry("resimsiz_kanal", 1730, nullptr, kPicturePath)})}};
    kick.answer("/stream/featured-livestreams/tr", FakeAnswer::json(top.dump()));
    kick.answer("/stream/livestreams/tr", FakeAnswer::json(R"({"data":[]})"));
    origin.start_auto(1000ms);
  }
};

// The data folder of a guest following the four channels.
void write_data_folder(const fs::path& data_home) {
  const fs::path app_dir = data_home / "Vantorel";
  fs::create_directories(app_dir);
  fs::permissions(app_dir, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(app_dir / "config.json")
      << Json{{"favorites", {kPlayed, kOtherLive, kOfflineBroken, kOfflineFine}}}.dump();
}

// What one view shows, measured in the page. `expected` is the JSON list of
// the heading names the view must show.
constexpr const char* kMeasure = R"((expected) => {
  const mayShorten = ['player-title'];
  const describe = (e) => {
    const id = e.getAttribute('data-heading') ?? e.getAttribute('data-testid');
    if (id) return `${e.tagName.toLowerCase()}[${e.hasAttribute('data-heading') ? 'data-heading' : 'data-testid'}=${id}]`;
    let near = e.parentElement;
    while (near && !near.getAttribute('data-testid')) near = near.parentElement;
    return `${e.tagName.toLowerCase()}.${String(e.className).split(' ')[0]}` + (near ? ` in [data-testid=${near.getAttribute('data-testid')}]` : '');
  };
  const rectOf = (r) => [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
  const shown = (e) => {
    const r = e.getBoundingClientRect();
    const s = getComputedStyle(e);
    return r.width >= 1 && r.height >= 1 && s.visibility !== 'hidden' && Number(s.opacity) > 0 &&
      r.right > 0 && r.bottom > 0 && r.left < innerWidth && r.top < innerHeight;
  };
  const textWidth = (e, text) => {
    const s = getComputedStyle(e);
    const context = document.createElement('canvas').getContext('2d');
    context.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    return context.measureText(text).width;
  };

  const headingProblems = (h) => {
    const out = [];
    if (!shown(h)) return ['not shown (no box in the window)'];
    const select = h instanceof HTMLSelectElement;
    const text = select ? (h.selectedOptions[0]?.text ?? '') : h.innerText.trim();
    if (text === '') out.push('shows no text');
    // A stream's title may end in an ellipsis, with the whole title as its
    // tooltip, as long as a fair part of it stays readable.
    const shortens = mayShorten.includes(h.getAttribute('data-heading'));
    if (shortens && h.scrollWidth > h.clientWidth + 1) {
      if (getComputedStyle(h).textOverflow !== 'ellipsis') out.push('cut without an ellipsis');
      if (h.title !== text) out.push(`its tooltip "${h.title}" is not the whole text`);
      if (h.clientWidth < 120) out.push(`only ${h.clientWidth} px of it are readable`);
    }
    for (const e of [h, ...h.querySelectorAll('*')]) {
      if (!(e instanceof HTMLElement)) continue;
      const s = getComputedStyle(e);
      if (s.display === 'inline' || s.display === 'none' || s.display === 'contents') continue;
      const where = e === h ? '' : ` (inside: ${describe(e)})`;
      if (e.scrollWidth > e.clientWidth + 1 && !(shortens && e === h)) out.push(`cut across: scrollWidth ${e.scrollWidth} > clientWidth ${e.clientWidth}${where}`);
      if (e.scrollHeight > e.clientHeight + 1) out.push(`cut down: scrollHeight ${e.scrollHeight} > clientHeight ${e.clientHeight}${where}`);
    }
    if (select) {
      const s = getComputedStyle(h);
      // A list drawn by the toolkit (any appearance but none) keeps 26 px of
      // its own inside the padding, for its arrow and inner margins.
      const appearance = s.appearance || s.webkitAppearance || 'none';
      const own = appearance !== 'none' ? 26 : 0;
      const room = h.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) - own;
      const need = textWidth(h, text);
      if (need > room + 1) out.push(`its label "${text}" needs ${Math.ceil(need)} px, the box has ${Math.floor(room)}`);
    } else {
      const range = document.createRange();
      range.selectNodeContents(h);
      const boxes = [...range.getClientRects()].filter((q) => q.width > 0.5 && q.height > 0.5).sort((a, b) => a.top - b.top);
      const lines = [];
      for (const q of boxes) {
        const last = lines[lines.length - 1];
        if (last && q.top < last.bottom - Math.min(q.height, last.bottom - last.top) / 2) {
          last.bottom = Math.max(last.bottom, q.bottom);
        } else {
          lines.push({ top: q.top, bottom: q.bottom });
        }
      }
      if (lines.length > 1) out.push(`wraps onto ${lines.length} lines`);
    }
    const r = h.getBoundingClientRect();
    let left = Math.max(r.left, 0);
    let right = Math.min(r.right, innerWidth);
    let clipper = 'the window';
    for (let a = h.parentElement; a; a = a.parentElement) {
      if (getComputedStyle(a).overflowX === 'visible') continue;
      const b = a.getBoundingClientRect();
      const inner = [b.left + a.clientLeft, b.left + a.clientLeft + a.clientWidth];
      if (inner[0] > left || inner[1] < right) clipper = describe(a);
      left = Math.max(left, inner[0]);
      right = Math.min(right, inner[1]);
    }
    if (right - left < r.width - 1) out.push(`only ${Math.max(0, Math.round(right - left))} of its ${Math.round(r.width)} px are seen (clipped by ${clipper})`);
    return out;
  };

  const headings = [...document.querySelectorAll('[data-heading]')].map((h) => ({
    name: h.getAttribute('data-heading'),
    text: (h instanceof HTMLSelectElement ? (h.selectedOptions[0]?.text ?? '') : h.innerText.trim()).slice(0, 80),
    rect: rectOf(h.getBoundingClientRect()),
    problems: headingProblems(h),
  }));
  const missing = expected.filter((name) => !headings.some((h) => h.name === name));

  const images = [...document.images].filter(shown).map((img) => ({
    what: describe(img),
    src: img.currentSrc || img.getAttribute('src') || '',
    rect: rectOf(img.getBoundingClientRect()),
    loading: !img.complete,
    broken: img.complete && img.naturalWidth === 0,
  }));

  const needles = ['Windows', 'C:\\', 'D3D11', '.exe'];
  const texts = [['the page text', document.body.innerText]];
  for (const field of document.querySelectorAll('input[placeholder], textarea[placeholder]'))
    texts.push([`the placeholder of ${describe(field)}`, field.placeholder]);
  for (const option of document.querySelectorAll('select option'))
    texts.push([`an option of ${describe(option.parentElement)}`, option.text]);
  const foreign = [];
  for (const [where, text] of texts) {
    for (const needle of needles) {
      const at = text.indexOf(needle);
      if (at >= 0) foreign.push({ where, needle, around: text.slice(Math.max(0, at - 30), at + needle.length + 30).replace(/\s+/g, ' ') });
    }
  }

  const selects = [...document.querySelectorAll('select')].filter(shown).map((s) => {
    const style = getComputedStyle(s);
    return { what: describe(s), rect: rectOf(s.getBoundingClientRect()), background: style.backgroundColor,
             appearance: style.appearance || style.webkitAppearance || '', text: s.selectedOptions[0]?.text ?? '' };
  });
  return { size: [innerWidth, innerHeight], headings, missing, images, foreign, selects };
})";

struct View {
  const char* name;
  std::vector<std::string> headings;  // the names this view must show
};

// Waits for the page to settle after a change of tab or size: its pictures
// loaded (or failed), two frames drawn, and a moment for the native surfaces.
void settle(Driver& d) {
  d.wait_js("[...document.images].every(i => i.complete) ? true : null", 8s);
  d.eval("window.__drawn = false; requestAnimationFrame(() => requestAnimationFrame(() => { window.__drawn = true; })); true");
  d.wait_js("window.__drawn ? true : null", 5s);
  Driver::spin(600ms);
}

// Share of the pixels of `r` within 8 of the design's field colour, and their mean colour.
struct FieldPixels {
  double share = -1;
  std::array<double, 3> mean{};
};

FieldPixels field_pixels(GdkPixbuf* shot, const Rect& r) {
  FieldPixels out;
  long total = 0;
  long same = 0;
  std::array<double, 3> sum{};
  const bool read = for_each_pixel(shot, r, [&](int red, int green, int blue) {
    ++total;
    sum[0] += red;
    sum[1] += green;
    sum[2] += blue;
    if (std::abs(red - kFieldColour[0]) <= 8 && std::abs(green - kFieldColour[1]) <= 8 &&
        std::abs(blue - kFieldColour[2]) <= 8)
      ++same;
  });
  if (!read || total == 0) return out;
  out.share = static_cast<double>(same) / static_cast<double>(total);
  for (int i = 0; i < 3; ++i) out.mean[i] = sum[i] / static_cast<double>(total);
  return out;
}

std::string rect_text(const Json& rect) {
  if (!rect.is_array() || rect.size() != 4) return "?";
  return fmt::format("{}x{}+{}+{}", rect[2].get<int>(), rect[3].get<int>(), rect[0].get<int>(), rect[1].get<int>());
}

// Keeps a grab of the view and judges it; false when the page gave no measure.
bool judge_view(Driver& d, const View& view, int width, int height) {
  settle(d);
  const std::string size = fmt::format("{}x{}", width, height);
  const std::string shot_name = fmt::format("{}-{}.png", size, view.name);
  GdkPixbuf* shot = d.grab(shot_name);
  const std::string where = fmt::format("{} at {} ({})", view.name, size, shot_name);
  check(shot != nullptr, where + ": the window was grabbed");
  const std::string answer = d.eval(fmt::format("({})({})", kMeasure, Json(view.headings).dump()));
  const Json m = Json::parse(answer, nullptr, false);
  check(m.is_object(), where + ": the page measured the view: " + answer.substr(0, 200));
  if (!m.is_object()) {
    if (shot != nullptr) g_object_unref(shot);
    return false;
  }
  std::printf("view %s: page %dx%d, %zu headings, %zu pictures, %zu selects\n", where.c_str(),
              m["size"][0].get<int>(), m["size"][1].get<int>(), m["headings"].size(), m["images"].size(),
              m["selects"].size());

  for (const auto& name : m["missing"]) {
    check(false, fmt::format("{}: the heading {} is there ([data-heading={}] missing)", where, name.get<std::string>(),
                             name.get<std::string>()));
  }
  for (const auto& h : m["headings"]) {
    std::string problems;
    for (const auto& p : h["problems"]) problems += "; " + p.get<std::string>();
    check(problems.empty(), fmt::format("{}: heading {} \"{}\" ({}) is whole and on one line{}", where,
                                        h["name"].get<std::string>(), h["text"].get<std::string>(),
                                        rect_text(h["rect"]), problems.empty() ? "" : ": no" + problems));
  }

  std::string broken;
  std::string loading;
  for (const auto& img : m["images"]) {
    const std::string line = fmt::format(" [{} {} {}]", img["what"].get<std::string>(), rect_text(img["rect"]),
                                         img["src"].get<std::string>());
    if (img["broken"].get<bool>()) broken += line;
    if (img["loading"].get<bool>()) loading += line;
  }
  check(broken.empty(), fmt::format("{}: no visible picture is broken ({} shown){}", where, m["images"].size(),
                                    broken.empty() ? "" : ": broken:" + broken));
  check(loading.empty(), fmt::format("{}: every visible picture has loaded or failed{}", where, loading));

  std::string foreign;
  for (const auto& f : m["foreign"]) {
    foreign += fmt::format(" [\"{}\" in {}: …{}…]", f["needle"].get<std::string>(), f["where"].get<std::string>(),
                           f["around"].get<std::string>());
  }
  check(foreign.empty(), fmt::format("{}: no Windows text{}", where, foreign.empty() ? "" : ":" + foreign));

  for (const auto& s : m["selects"]) {
    const Json& r = s["rect"];
    const Rect box{r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()};
    // Inside the border, where the field's own colour is.
    const FieldPixels seen = field_pixels(shot, box.inset(3, 3, 3, 3));
    check(seen.share >= 0.5,
          fmt::format("{}: the select {} \"{}\" ({}) is drawn in the design's #1B202A ({:.0f} % of its pixels; "
                      "their mean rgb({:.0f}, {:.0f}, {:.0f}); the page's style: background {}, appearance {})",
                      where, s["what"].get<std::string>(), s["text"].get<std::string>(), box.text(),
                      seen.share * 100, seen.mean[0], seen.mean[1], seen.mean[2],
                      s["background"].get<std::string>(), s["appearance"].get<std::string>()));
  }
  if (shot != nullptr) g_object_unref(shot);
  return true;
}

// How the player tab shares the window, measured in the page: the width left
// beside the side bar, the video's box, the drawer and the chat (0 when not
// shown; the drawer's left edge tells a docked one from one lying over the
// video), and the rows (by their vertical centres) and cut controls of the
// player's header and control bar.
constexpr const char* kPlayerLayout = R"((() => {
  const box = (id) => document.querySelector(`[data-testid=${id}]`)?.getBoundingClientRect() ?? null;
  const shown = (e) => {
    const r = e.getBoundingClientRect();
    const s = getComputedStyle(e);
    return r.width >= 1 && r.height >= 1 && s.visibility !== 'hidden' && s.display !== 'none' && Number(s.opacity) > 0;
  };
  const controls = (id) => [...(document.querySelector(`[data-testid=${id}]`)?.querySelectorAll('button, select, input') ?? [])].filter(shown);
  const rows = (list) => {
    const centres = list.map((e) => { const r = e.getBoundingClientRect(); return r.top + r.height / 2; }).sort((a, b) => a - b);
    let n = 0;
    let last = -1e9;
    for (const c of centres) { if (c - last > 6) n += 1; last = c; }
    return n;
  };
  const cut = (list) => list.filter((e) => {
    const r = e.getBoundingClientRect();
    for (let a = e.parentElement; a; a = a.parentElement) {
      if (getComputedStyle(a).overflowX === 'visible') continue;
      const b = a.getBoundingClientRect();
      if (r.left < b.left - 0.5 || r.right > b.right + 0.5) return true;
    }
    return r.left < 0 || r.right > innerWidth;
  }).map((e) => e.getAttribute('data-testid') ?? e.getAttribute('title') ?? e.tagName);
  const video = box('video-surface');
  const drawer = box('live-drawer');
  const chat = box('chat-panel');
  return {
    content: innerWidth - Math.round(box('sidebar')?.width ?? 0),
    video: video ? [Math.round(video.left), Math.round(video.top), Math.round(video.width), Math.round(video.height)] : null,
    drawer: drawer ? Math.round(drawer.width) : 0,
    drawer_left: drawer ? Math.round(drawer.left) : 0,
    chat: chat ? Math.round(chat.width) : 0,
    header_rows: rows(controls('player-header')),
    bar_rows: rows(controls('control-bar')),
    cut: [...cut(controls('player-header')), ...cut(controls('control-bar'))],
  };
})())";

struct PlayerLayout {
  int content = 0;
  Rect video{};
  int drawer = 0;
  int drawer_left = 0;
  int chat = 0;
  int header_rows = 0;
  int bar_rows = 0;
  std::string cut;
  std::string text() const {
    return fmt::format("content {} px, video {}, drawer {} px at x {}, chat {} px, header rows {}, control bar rows {}{}",
                       content, video.text(), drawer, drawer_left, chat, header_rows, bar_rows,
                       cut.empty() ? "" : ", cut:" + cut);
  }
};

// Brings up the control bar (the pointer over the video, near its right edge,
// where no drawer lies) and measures the player tab.
std::optional<PlayerLayout> measure_player(Driver& d) {
  const auto surface = d.rect_of(testid("video-surface"));
  check(surface.has_value(), "the player tab shows its video box");
  if (!surface) return std::nullopt;
  d.move_to(surface->x + surface->w - 30, surface->y + surface->h / 3);
  check(d.wait_js("document.querySelector('[data-testid=control-bar]') ? true : null", 5s) == "true",
        "the pointer over the video brings up the control bar");
  const Json m = Json::parse(d.eval(kPlayerLayout), nullptr, false);
  check(m.is_object() && m["video"].is_array(), "the page measured the player tab");
  if (!m.is_object() || !m["video"].is_array()) return std::nullopt;
  PlayerLayout out;
  out.content = m["content"].get<int>();
  out.video = Rect{m["video"][0].get<int>(), m["video"][1].get<int>(), m["video"][2].get<int>(), m["video"][3].get<int>()};
  out.drawer = m["drawer"].get<int>();
  out.drawer_left = m["drawer_left"].get<int>();
  out.chat = m["chat"].get<int>();
  out.header_rows = m["header_rows"].get<int>();
  out.bar_rows = m["bar_rows"].get<int>();
  for (const auto& c : m["cut"]) out.cut += " " + c.get<std::string>();
  return out;
}

// The header and the control bar keep their buttons whole, on at most two rows.
void check_player_controls(const PlayerLayout& p, const std::string& where) {
  check(p.header_rows <= 2 && p.bar_rows <= 2 && p.cut.empty(),
        fmt::format("{}: the header and the control bar keep their buttons whole on at most two rows ({})", where,
                    p.text()));
}

// At the default size, with the drawer and the chat open: the designed widths
// side by side (side bar 64, drawer 288, chat 350), the video between them.
bool check_player_beside_drawer(Driver& d) {
  if (!set_drawer(d, true)) return false;
  settle(d);
  const auto p = measure_player(d);
  if (!p) return false;
  const std::string where = "1340x820, the drawer and the chat open (1340x820-08-player-drawer-chat.png)";
  check(p->drawer == 288 && p->drawer_left == 64 && p->chat == 350 && p->video.w == 1340 - 64 - 288 - 350,
        fmt::format("{}: the drawer, the video and the chat keep their designed widths ({})", where, p->text()));
  check_player_controls(*p, where);
  if (GdkPixbuf* shot = d.grab("1340x820-08-player-drawer-chat.png")) g_object_unref(shot);
  return true;
}

// At the smallest size, the drawer brought back with its button and a channel
// opened from it, as a user does: the drawer gives way, the chat stays, and the
// video keeps at least 60 % of the width beside the side bar, with real video
// in its box.
bool open_from_drawer_small(Driver& d) {
  if (!set_drawer(d, true)) return false;
  settle(d);
  // Brought back, it lies over the left of the video, which keeps its box.
  const auto drawer = d.rect_of(testid("live-drawer"));
  const auto under = d.rect_of(testid("video-surface"));
  check(drawer && under && drawer->x == 64 && drawer->w == 288 && under->w * 10 >= (820 - 64) * 6,
        fmt::format("820x560: the drawer's button brings it back over the video ({} over {}; "
                    "820x560-08-drawer-over-player.png)",
                    drawer ? drawer->text() : "none", under ? under->text() : "none"));
  if (GdkPixbuf* shot = d.grab("820x560-08-drawer-over-player.png")) g_object_unref(shot);
  const std::string row = fmt::format(
      "[...document.querySelectorAll('[data-testid=drawer-row]')].find(r => r.textContent.includes('{}'))", kOtherLive);
  const auto row_box = d.rect_of_element(row);
  check(row_box.has_value(), "the drawer lists the other live channel");
  if (!row_box) return false;
  d.click_at(row_box->cx(), row_box->cy());
  const bool named = d.wait_js(fmt::format("(document.querySelector('[data-testid=player-channel]')?.textContent ?? '')"
                                           " === '{}' ? true : null",
                                           kOtherLive),
                               10s) == "true";
  check(named, "the player's header names the channel opened from the drawer");
  const bool loaded =
      d.wait_js("document.querySelector('[data-testid=player-loading]') ? null : true", 45s) == "true";
  check(loaded, "the channel opened from the drawer loads");
  check(d.wait_js("document.querySelector('[data-testid=chat-panel]') ? true : null", 10s) == "true",
        "the chat opens with the player");
  if (!named || !loaded) return false;
  settle(d);
  // (The pointer rested still since an earlier step: it brings the control bar up.)
  const auto p = measure_player(d);
  if (!p) return false;
  GreyStats video{};
  const bool video_seen =
      wait_for_pixels(d, "820x560-08-player-from-drawer-video.png", video_picture(p->video), 20, 30s, video);
  check(video_seen, fmt::format("820x560: video pixels in the player's box {} (grey spread {:.1f})", p->video.text(), video.spread));
  const std::string where = "820x560, a channel opened from the drawer (820x560-08-player-from-drawer.png)";
  check(p->drawer == 0, fmt::format("{}: the drawer gave way to the video ({})", where, p->text()));
  check(p->chat >= 260, fmt::format("{}: the chat stays beside the video ({})", where, p->text()));
  check(p->video.w * 10 >= p->content * 6,
        fmt::format("{}: the video's box is at least 60 % of the width beside the side bar ({})", where, p->text()));
  check_player_controls(*p, where);
  if (GdkPixbuf* shot = d.grab("820x560-08-player-from-drawer.png")) g_object_unref(shot);
  return true;
}

// The controls of a view that stay under the mini player: each is scrolled
// (its scroll box, as a user scrolls) as far as it takes to bring it above
// the mini player, then the page is asked what lies under its centre. Gives
// the JSON list of their names.
constexpr const char* kCoveredByMini = R"((id) => {
  const view = document.querySelector(`[data-testid=${id}]`);
  const mini = document.querySelector('[data-testid=player-box][data-mini=true]')?.getBoundingClientRect();
  if (!view || !mini) return ['(no view or no mini player)'];
  const shown = (e) => {
    const r = e.getBoundingClientRect();
    const s = getComputedStyle(e);
    return r.width >= 1 && r.height >= 1 && s.visibility !== 'hidden' && s.display !== 'none' && Number(s.opacity) > 0;
  };
  const scroller = (e) => {
    for (let a = e.parentElement; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      if ((s.overflowY === 'auto' || s.overflowY === 'scroll') && a.scrollHeight > a.clientHeight) return a;
    }
    return null;
  };
  const covered = [];
  for (const c of view.querySelectorAll('button, select, input, a[href], [role=button], [data-testid=top-card]')) {
    if (!shown(c)) continue;
    const box = scroller(c);
    if (box) box.scrollTop += c.getBoundingClientRect().bottom - (Math.min(mini.top, box.getBoundingClientRect().bottom) - 4);
    const r = c.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    const overMini = r.right > mini.left && r.left < mini.right && r.bottom > mini.top;
    if (!hit || !(c === hit || c.contains(hit)) || overMini)
      covered.push(c.getAttribute('data-testid') ?? c.getAttribute('title') ??
                   ((c.textContent ?? '').trim().slice(0, 30) ||
                    `${c.tagName.toLowerCase()} in ${c.parentElement?.closest('[data-testid]')?.getAttribute('data-testid')}`));
  }
  return covered;
})";

// While the mini player shows beside the settings and the about card, each of
// their controls can be scrolled clear of it; the grab keeps the view scrolled
// to its end.
bool check_views_beside_mini(Driver& d, int width, int height) {
  const std::array<std::pair<const char*, const char*>, 2> views = {{{"settings", "settings-view"}, {"about", "about-view"}}};
  for (const auto& [tab, view] : views) {
    if (!show_tab(d, tab, view)) return false;
    check(d.wait_js("document.querySelector('[data-testid=player-box][data-mini=true]') ? true : null", 5s) == "true",
          fmt::format("the mini player shows beside the {} view", tab));
    settle(d);
    const std::string covered = d.eval(fmt::format("({})('{}')", kCoveredByMini, view));
    const std::string shot = fmt::format("{}x{}-09-{}-mini.png", width, height, tab);
    check(covered == "[]", fmt::format("{}x{}: every control of the {} view can be scrolled clear of the mini player "
                                       "(covered: {}; {})",
                                       width, height, tab, covered, shot));
    Driver::spin(300ms);
    if (GdkPixbuf* grab = d.grab(shot)) g_object_unref(grab);
  }
  return show_tab(d, "player", "player-view");
}

const View kChannelsView{"01-channels", {}};
const View kDrawerView{"02-drawer", {"drawer-title"}};
const View kSettingsView{"03-settings", {}};
const View kAboutView{"04-about", {}};
const View kSquadView{"05-squad", {}};
const View kPlayerView{"06-player", {"player-channel", "player-live", "player-title", "quality-select", "chat-title", "chat-status"}};

// The views other than the player, in the order given, at the current size.
bool visit_still_views(Driver& d, int width, int height, bool forward) {
  const auto channels = [&] {
    return set_drawer(d, false) && show_tab(d, "channels", "channels-view") && judge_view(d, kChannelsView, width, height);
  };
  const auto drawer = [&] {
    if (!show_tab(d, "channels", "channels-view") || !set_drawer(d, true)) return false;
    // The offline section too (its state is kept while the drawer is closed).
    if (d.eval("!!document.querySelector('[data-testid=drawer-offline-row]')") != "true") {
      if (!click(d, testid("drawer-offline-toggle"), "the drawer's offline section")) return false;
    }
    check(d.wait_js("document.querySelectorAll('[data-testid=drawer-offline-row]').length === 2 ? true : null", 5s) ==
              "true",
          "the drawer lists the two offline channels");
    const bool ok = judge_view(d, kDrawerView, width, height);
    return set_drawer(d, false) && ok;
  };
  const auto settings = [&] { return show_tab(d, "settings", "settings-view") && judge_view(d, kSettingsView, width, height); };
  const auto about = [&] { return show_tab(d, "about", "about-view") && judge_view(d, kAboutView, width, height); };
  const auto squad = [&] { return show_tab(d, "squad", "squad-view") && judge_view(d, kSquadView, width, height); };
  if (forward) return channels() && drawer() && settings() && about() && squad();
  return squad() && about() && settings() && drawer() && channels();
}

// An offline channel opened from the drawer carries no live marker: not in
// the title bar, not in the player's header, not in the mini player; and its
// chat either connects or says why it does not, instead of waiting silently.
bool open_offline_channel(Driver& d) {
  if (!show_tab(d, "channels", "channels-view") || !set_drawer(d, true)) return false;
  if (d.eval("!!document.querySelector('[data-testid=drawer-offline-row]')") != "true") {
    if (!click(d, testid("drawer-offline-toggle"), "the drawer's offline section")) return false;
  }
  const std::string row = fmt::format(
      "[...document.querySelectorAll('[data-testid=drawer-offline-row]')].find(r => r.textContent.includes('{}'))",
      kOfflineFine);
  const auto box = d.rect_of_element(row);
  check(box.has_value(), "the drawer lists the offline channel");
  if (!box) return false;
  d.click_at(box->cx(), box->cy());
  const bool opened = d.wait_js(fmt::format("(document.querySelector('[data-testid=player-channel]')?.textContent ?? '')"
                                            ".includes('{}') ? true : null",
                                            kOfflineFine),
                                15s) == "true";
  check(opened, "the player's header names the offline channel");
  if (!opened) return false;
  const std::string status_settled =
      "(() => { const t = document.querySelector('[data-testid=chat-status]')?.textContent ?? '';"
      " return t === 'Pusher Canlı' || t.startsWith('Bağlanamadı') ? t : null; })()";
  const std::string status = d.wait_js(status_settled, 20s);
  check(!status.empty() && status != "null",
        fmt::format("the offline channel's chat connects or says why not (status: {})",
                    d.eval("document.querySelector('[data-testid=chat-status]')?.textContent ?? 'none'")));
  const std::string markers =
      "[document.querySelector('[data-testid=title-live]') ? 'title bar' : '',"
      " (document.querySelector('[data-heading=player-live]')?.textContent ?? '').includes('CANLI') ? 'header' : '',"
      " document.querySelector('[data-testid=mini-live-dot]') ? 'mini player' : ''].filter(Boolean).join(', ')";
  const std::string in_player = d.eval(markers);
  check(in_player == "\"\"", fmt::format("no live marker for the offline channel in the player tab (seen in: {})", in_player));
  if (GdkPixbuf* shot = d.grab("1340x820-07-offline-player.png")) g_object_unref(shot);
  // The other tabs show the mini player, if any, without a live dot.
  if (!set_drawer(d, false) || !show_tab(d, "settings", "settings-view")) return false;
  Driver::spin(500ms);
  const std::string in_settings = d.eval(markers);
  check(in_settings == "\"\"", fmt::format("no live marker for the offline channel beside the settings (seen in: {})", in_settings));
  if (GdkPixbuf* shot = d.grab("1340x820-07-offline-mini.png")) g_object_unref(shot);
  // Back to the player tab, and the channel closed.
  if (!show_tab(d, "player", "player-view")) return false;
  if (!click(d, testid("player-stop"), "the player's stop button")) return false;
  return d.wait_js("document.querySelector('[data-testid=chat-panel]') ? null : true", 10s) == "true";
}

bool scenario(vantorel::platform::gtk::GtkShell& shell, Fixtures& fixtures, const fs::path& artefacts) {
  Driver d(shell, artefacts);
  check(d.eval("window.devicePixelRatio") == "1", "the page runs at scale 1 (CSS pixels are window pixels)");
  begin_step("the lists filled");
  const bool listed =
      d.wait_js("document.querySelectorAll('[data-testid=drawer-row]').length === 2 ? true : null", 30s) == "true";
  check(listed, "the live drawer (open at start) lists the two live followed channels");
  if (!listed) return false;

  begin_step("1340x820, from the channels list to the squad view");
  if (!resize_window(d, 1340, 820)) return false;
  if (!show_tab(d, "channels", "channels-view")) return false;
  check(d.wait_js("document.querySelectorAll('[data-testid=top-card]').length === 3 ? true : null", 30s) == "true",
        "the channels list shows the three live channels");
  if (!visit_still_views(d, 1340, 820, true)) return false;

  begin_step("1340x820, an offline channel opened");
  if (!open_offline_channel(d)) return false;

  begin_step("1340x820, the player with its chat");
  const std::string tile = fmt::format(
      "[...document.querySelectorAll('[data-testid=sidebar-live-tile]')].find(t => t.textContent.includes('{}'))",
      kPlayed);
  const auto tile_box = d.rect_of_element(tile);
  check(tile_box.has_value(), "the side bar has the played channel's tile");
  if (!tile_box) return false;
  d.click_at(tile_box->cx(), tile_box->cy());
  const bool playing = wait_player_playing(d, 45s);
  check(playing, "the channel plays in the player tab");
  if (!playing) return false;
  const bool chat = d.wait_js("document.querySelector('[data-testid=chat-panel]') ? true : null", 10s) == "true";
  check(chat, "the chat panel is beside the player");
  const std::string room = fmt::format("chatrooms.{}.v2", kPlayedRoom);
  const bool subscribed = vantorel::test::PusherServer::wait_until(
      [&] {
        Driver::spin(50ms);
        for (std::size_t i = 0; i < fixtures.pusher.connections(); ++i) {
          for (const auto& frame : fixtures.pusher.received(i)) {
            if (frame.find(room) != std::string::npos) return true;
          }
        }
        return false;
      },
      20s);
  check(subscribed, "the chat subscribed to the channel's room");
  // The levels the quality menu lists come from the player.
  check(d.wait_js("document.querySelector('[data-testid=player-header] [data-testid=quality-select]') ? true : null", 15s) == "true",
        "the player's header offers the quality menu");
  judge_view(d, kPlayerView, 1340, 820);

  begin_step("1340x820, the player between the drawer and the chat");
  if (!check_player_beside_drawer(d)) return false;

  begin_step("1340x820, the settings and the about card beside the mini player");
  if (!check_views_beside_mini(d, 1340, 820)) return false;

  begin_step("820x560, the player with its chat");
  if (!resize_window(d, 820, 560)) return false;
  judge_view(d, kPlayerView, 820, 560);

  begin_step("820x560, a channel opened from the drawer");
  if (!open_from_drawer_small(d)) return false;

  begin_step("820x560, the settings and the about card beside the mini player");
  if (!check_views_beside_mini(d, 820, 560)) return false;
  if (!click(d, testid("player-stop"), "the player's stop button")) return false;
  check(d.wait_js("document.querySelector('[data-testid=chat-panel]') ? null : true", 10s) == "true",
        "the stop ends the playback (the chat panel leaves)");

  begin_step("820x560, from the squad view to the channels list");
  if (!visit_still_views(d, 820, 560, false)) return false;

  begin_step("quit");
  const bool quit = quit_through_close_button(d);
  check(quit, "the title bar has its close button");
  return quit;
}

int program_main(const fs::path& artefacts) {
  return run_scenario_with_loopback<Fixtures>(artefacts, &write_data_folder, &scenario);
}

}  // namespace

int main(int argc, char** argv) { return display_test_main(argc, argv, "page_views_display", &program_main); }
