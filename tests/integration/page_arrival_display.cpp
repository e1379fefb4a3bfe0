// Nothing the real program's page has drawn moves as the rest of the start
// comes in: the program starts under a virtual X server for a guest with a
// cached list of ten favourites (three live), against the loopback Kick web
// API, which also serves a release manifest naming a newer version, so that
// the silent update check finds it and the banner "Yeni sürüm yayınlandı: …"
// comes seconds after the page is drawn. From the page's first frame on, a
// script records every animation frame's boxes of the live drawer's rows, the
// channel cards of the channels view and the frames around them, and what the
// two lists of Kick's live streams say while they are empty. From the moment
// the drawer's rows are there, the X server's pictures of the title bar, the
// sidebar, the rows and the channels view's heading and fields, read for two
// seconds as the lists' loading animations start, never go blank once they
// have shown their text and icons (the first and the first blank picture are
// kept). Once the banner has come and the
// polling's answers are in:
//   - the banner came after the cards and the rows were drawn (else there
//     was nothing to move);
//   - no box drawn before it moved or changed its size, then or since: the
//     banner has the title bar's empty middle, the rows and cards come in
//     their place;
//   - a row, once drawn, keeps its text (the cached list and the polling's
//     answers agree here: a row that changes is the list drawn twice);
//   - the lists of live streams, asked once the channel list is on screen,
//     say nothing about themselves before they are asked: the top list
//     (eight streams here) never says it has none, and the small streamers'
//     note never turns from "none found" to "loading";
//   - at 1340x820 and at 820x560 the banner lies over no button, link or
//     field of the page.
// The grabs with the banner are kept in the artefact folder.
//
// Usage: page_arrival_display <artefact folder>
// (The program runs in a child process, `page_arrival_display --program <folder>`.)

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/run.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "services/updater/release.hpp"
#include "support/fake_kick_api.hpp"
#include "support/hls_origin.hpp"
#include "support/pusher_server.hpp"

// Last: it brings X11 headers, which define names such as Status as macros.
#include "program_driver.hpp"

namespace {

using namespace vantorel::test::integration;
using vantorel::test::FakeAnswer;
using Json = nlohmann::json;

constexpr int kFavourites = 10;
constexpr int kLive = 3;  // the first three

std::string favourite(int i) { return fmt::format("kanal_{:02}", i); }
int viewers_of(int i) { return 9000 - i * 1000; }

struct Fixtures {
  vantorel::test::FakeKickApi kick;
  vantorel::test::HlsOrigin origin;
  vantorel::test::PusherServer pusher;

  Fixtures() : origin(live_origin_options(20)) {
    for (int i = 0; i < kFavourites; ++i) {
      const bool live = i < kLive;
      Json channel = {{"id", 1000 + i},
                      {"slug", favourite(i)},
                      {"user", {{"username", favourite(i)}}},
                      {"chatroom", {{"id", 2000 + i}}},
                      {"livestream", nullptr}};
      if (live) {
        channel["livestream"] = {{"id", 5000 + i},
                                 {"is_live", true},
                                 {"session_title", fmt::format("{} yayında", favourite(i))},
                                 {"viewer_count", viewers_of(i)},
                                 {"categories", Json::array({{{"name", "Sohbet"}}})}};
      }
      kick.answer(fmt::format("/api/v2/channels/{}", favourite(i)), FakeAnswer::json(channel.dump()));
      kick.answer(fmt::format("/api/v1/channels/{}", favourite(i)), FakeAnswer::json(channel.dump()));
    }
    Json top = Json::array();
    for (int i = 0; i < 8; ++i) {
      top.push_back({{"language", "tr"},
                     {"is_live", true},
                     {"session_title", fmt::format("Akşam yayını {}", i + 1)},
                     {"viewer_count", 40000 - i * 3000},
                     {"categories", Json::array({{{"name", "Sohbet"}}})},
                     {"channel", {{"slug", fmt::format("zirve_{}", i + 1)}, {"user", {{"profilepic", ""}}}}}});
    }
    kick.answer("/stream/featured-livestreams/tr", FakeAnswer::json(Json{{"data", top}}.dump()));
    kick.answer("/stream/livestreams/tr", FakeAnswer::json(R"({"data":[]})"));
    // A newer release with a package for this system (a release without one
    // is no update). The guest turned installing at start off: the banner
    // offers it, and nothing is downloaded.
    const Json release = {{"version", "9.9.9"},
                          {"notes", "- Daha hızlı açılış"},
                          {"pub_date", "2026-01-01T00:00:00Z"},
                          {"platforms",
                           {{std::string(vantorel::services::updater::platform_name()),
                             {{"url", kick.origin() + "/vantorel-9.9.9.tar.gz"}, {"signature", "imza"}}}}}};
    kick.answer("/update.json", FakeAnswer::json(release.dump()));
    setenv("VANTOREL_DEV_UPDATE_URL", (kick.origin() + "/update.json").c_str(), 1);
    pusher.set_behaviour({.answer_pings = true});
  }
};

// The guest's favourites and the list as the last run left it (what the
// polling will answer again).
// With VANTOREL_ARRIVAL_SMALL_START set, the window starts at 820x560 and
// only the start is judged: where the channels view does not fit, its list's
// loading placeholders make it scroll.
bool small_start() { return std::getenv("VANTOREL_ARRIVAL_SMALL_START") != nullptr; }

void write_data_folder(const fs::path& data_home) {
  const fs::path app_dir = data_home / "Vantorel";
  fs::create_directories(app_dir);
  fs::permissions(app_dir, fs::perms::owner_all, fs::perm_options::replace);
  Json favourites = Json::array();
  Json cards = Json::array();
  for (int i = 0; i < kFavourites; ++i) {
    const bool live = i < kLive;
    favourites.push_back(favourite(i));
    cards.push_back({{"channel_name", favourite(i)},
                     {"is_live", live},
                     {"title", live ? favourite(i) + " yayında" : ""},
                     {"category", live ? "Sohbet" : ""},
                     {"viewers", live ? viewers_of(i) : 0},
                     {"verified", false},
                     {"avatar_url", ""},
                     {"group_name", nullptr},
                     {"is_playing", false},
                     {"chatroom_id", 2000 + i},
                     {"playback_url", nullptr},
                     {"thumbnail_url", nullptr},
                     {"started_at", nullptr}});
  }
  Json config = {{"favorites", favourites}, {"auto_update_on_startup", false}};
  if (small_start()) {
    config["window_width"] = 820;
    config["window_height"] = 560;
  }
  std::ofstream(app_dir / "config.json") << config.dump();
  std::ofstream(app_dir / "cache.json") << cards.dump();
}

// From the page's first animation frame on, every frame: the box (and for
// rows the text) of each watched element, by element. window.__arrival()
// reports, per element, its name, when it was first drawn and each later
// change of box or text.
constexpr const char* kRecorder = R"(
  (() => {
    const WATCHED = ['drawer-row', 'drawer-offline-row', 'drawer-unknown-row', 'drawer-offline-toggle', 'top-card',
                     'sidebar', 'live-drawer', 'channels-view', 'main-area', 'update-banner', 'top-empty',
                     'top-placeholder', 'drawer-small-empty'];
    const selector = WATCHED.map((id) => `[data-testid=${id}]`).join(',');
    const rows = new Set(['drawer-row', 'drawer-offline-row', 'drawer-unknown-row', 'drawer-small-empty']);
    const seen = new Map();  // element -> record
    const records = [];
    const tick = () => {
      const now = Math.round(performance.now());
      for (const e of document.querySelectorAll(selector)) {
        const r = e.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        const box = `${Math.round(r.width)}x${Math.round(r.height)}+${Math.round(r.left)}+${Math.round(r.top)}`;
        const id = e.getAttribute('data-testid');
        const text = rows.has(id) ? e.textContent : '';
        let record = seen.get(e);
        if (!record) {
          record = { id, name: (e.textContent || '').slice(0, 24), first: now, box, text, changes: [] };
          seen.set(e, record);
          records.push(record);
        } else if (record.box !== box || record.text !== text) {
          record.changes.push({ at: now, from: record.box, to: box, text: record.text !== text ? text : undefined });
          record.box = box;
          record.text = text;
        }
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    window.__arrival = () => records.map(({ id, name, first, changes }) => ({ id, name, first, changes }));
  })();
)";

// The buttons, links and fields of the page (outside the banner) whose box
// the banner's box overlaps, as a JSON list of names; null without a banner.
constexpr const char* kCoveredControls = R"js((() => {
  const banner = document.querySelector('[data-testid=update-banner]');
  if (!banner) return null;
  const b = banner.getBoundingClientRect();
  return [...document.querySelectorAll("button, a[href], input, textarea, select, [role=button], [tabindex]:not([tabindex='-1'])")]
    .filter((e) => !banner.contains(e) && e.getClientRects().length > 0)
    .filter((e) => {
      const r = e.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && r.left < b.right && b.left < r.right && r.top < b.bottom && b.top < r.bottom;
    })
    .map((e) => `${e.tagName.toLowerCase()} ${e.getAttribute('data-testid') ?? e.getAttribute('title') ?? e.textContent.trim().slice(0, 20)}`);
})())js";

// Checks that the banner lies over no control at the window's present size
// and keeps a grab of it.
void check_banner_covers_nothing(Driver& d, const std::string& size) {
  const std::string covered = d.eval(kCoveredControls);
  check(covered == "[]", fmt::format("{}: the banner lies over no button, link or field of the page ({})", size, covered));
  if (GdkPixbuf* shot = d.grab(size + "-banner.png")) g_object_unref(shot);
}

// Once the drawer shows its three rows: the boxes (CSS pixels, [x, y, w, h])
// of the title bar, the sidebar, the drawer's rows together, and the
// channels view's heading and its fields; null before.
constexpr std::size_t kFrameRegions = 5;
constexpr const char* kFrameWhenRows = R"js((() => {
  const rows = [...document.querySelectorAll('[data-testid=drawer-row]')];
  const bar = document.querySelector('[data-testid=title-bar]');
  const side = document.querySelector('[data-testid=sidebar]');
  const heading = document.querySelector('[data-testid=channels-heading]');
  const fields = document.querySelector('[data-testid=channels-fields]');
  if (rows.length !== 3 || !bar || !side || !heading || !fields) return null;
  const box = (r) => [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
  const all = rows.map((e) => e.getBoundingClientRect());
  const top = Math.min(...all.map((r) => r.top));
  const left = Math.min(...all.map((r) => r.left));
  return [box(bar.getBoundingClientRect()), box(side.getBoundingClientRect()),
          box(new DOMRect(left, top, Math.max(...all.map((r) => r.right)) - left, Math.max(...all.map((r) => r.bottom)) - top)),
          box(heading.getBoundingClientRect()), box(fields.getBoundingClientRect())];
})())js";

// Pixels of text, icons and pictures on the frame's dark ground.
int ink(GdkPixbuf* shot, const Rect& r) {
  return count_pixels(shot, r, [](int red, int green, int blue) { return std::max({red, green, blue}) >= 90; });
}

// What is drawn stays on the screen while the rest of the start comes in (the
// lists of live streams start their loading animations then): from the moment
// the drawer's rows are there, the X server's picture of the title bar, the
// sidebar, the rows and the channels view's heading and fields, read every
// few milliseconds for two seconds, never loses two thirds of the ink a
// region has already shown. (WebKit moved parts
// drawn in the page's base layer into layers of their own when the first
// animation started, and a new layer shows empty until it is painted: the
// frame went dark for a tenth of a second to over a second.) The first
// picture and the first blank one (those regions of the window) are kept in
// the artefact folder.
void check_frame_stays_on_screen(Driver& d, const Json& boxes) {
  static constexpr std::array<const char*, kFrameRegions> kRegions = {
      "the title bar", "the sidebar", "the drawer's rows", "the channels view's heading", "the channels view's fields"};
  std::array<Rect, kFrameRegions> regions;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    regions[i] = d.pixels({boxes[i][0].get<int>(), boxes[i][1].get<int>(), boxes[i][2].get<int>(), boxes[i][3].get<int>()});
  }
  std::array<int, kFrameRegions> best{};
  std::array<int, kFrameRegions> least;  // the least once something was shown
  least.fill(-1);
  struct Blank {
    long from = -1;  // ms after the rows were there
    long to = -1;
    int pictures = 0;
    int ink = 0;  // the least, and the best before it
    int of = 0;
  };
  std::array<Blank, kFrameRegions> blank;
  GdkPixbuf* first = nullptr;
  GdkPixbuf* first_blank = nullptr;
  int pictures = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < 2s) {
    GdkPixbuf* picture = d.grab_now({regions.begin(), regions.end()});
    const long at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (picture != nullptr) {
      ++pictures;
      bool keep = first == nullptr;
      for (std::size_t i = 0; i < regions.size(); ++i) {
        const int seen = ink(picture, regions[i]);
        if (best[i] > 0) least[i] = least[i] < 0 ? seen : std::min(least[i], seen);
        if (seen * 3 < best[i]) {
          Blank& b = blank[i];
          if (b.pictures++ == 0 || seen < b.ink) {
            b.ink = seen;
            b.of = best[i];
          }
          if (b.from < 0) b.from = at;
          b.to = at;
          keep = keep || first_blank == nullptr;
        }
        best[i] = std::max(best[i], seen);
      }
      if (first == nullptr) {
        first = picture;
      } else if (keep && first_blank == nullptr) {
        first_blank = picture;
      } else {
        g_object_unref(picture);
      }
    }
    Driver::spin(5ms);
  }
  check(pictures >= 10, fmt::format("the screen was read often in those two seconds ({} pictures)", pictures));
  std::string gone;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    std::printf("figure: %s showed %d pixels of ink at best, %d at least after the first (%d pictures in 2 s)\n",
                kRegions[i], best[i], least[i], pictures);
    check(best[i] > 0, fmt::format("{} shows something on the screen", kRegions[i]));
    const Blank& b = blank[i];
    if (b.pictures > 0) {
      gone += fmt::format("\n  {} went blank from {} ms to {} ms after the rows were there ({} of {} pictures; {} of its {}"
                          " pixels of ink)",
                          kRegions[i], b.from, b.to, b.pictures, pictures, b.ink, b.of);
    }
  }
  if (first != nullptr) gdk_pixbuf_save(first, (d.artefacts() / "frame-first.png").c_str(), "png", nullptr, nullptr);
  if (first_blank != nullptr) gdk_pixbuf_save(first_blank, (d.artefacts() / "frame-blank.png").c_str(), "png", nullptr, nullptr);
  check(gone.empty(), "the title bar, the sidebar, the drawer's rows and the channels view's heading and fields stayed"
                      " on the screen once shown" +
                          (gone.empty() ? std::string() : " (kept: frame-first.png, frame-blank.png):" + gone));
  if (first != nullptr) g_object_unref(first);
  if (first_blank != nullptr) g_object_unref(first_blank);
}

bool scenario(vantorel::platform::gtk::GtkShell& shell, Fixtures& f, const fs::path& artefacts) {
  Driver d(shell, artefacts);
  FailureGrabs failure_grabs(d);
  begin_step("the start, up to the update banner");
  // (The frame's boxes are read in the same poll: the screen check begins
  // right after.)
  const Json frame = Json::parse(d.wait_js(kFrameWhenRows, 30s), nullptr, false);
  const bool framed = frame.is_array() && frame.size() == kFrameRegions;
  check(framed, "the live drawer lists the three live favourites");
  if (framed) check_frame_stays_on_screen(d, frame);
  if (small_start()) {
    check(d.eval("[innerWidth, innerHeight]") == "[820,560]",
          "the window started at 820x560");
    check(d.wait_js("document.querySelector('[data-testid=top-card]') ? true : null", 30s) == "true",
          "the channels view shows its cards");
    return quit_through_close_button(d);
  }
  check(d.wait_js("document.querySelector('[data-testid=top-card]') ? true : null", 30s) == "true",
        "the channels view shows its cards");
  const bool banner = d.wait_js("document.querySelector('[data-testid=update-banner]') ? true : null", 40s) == "true";
  check(banner, "the silent update check finds the newer release and the banner comes");
  if (!banner) return false;
  // The polling's first full answer is in (every favourite asked for), and a moment more.
  check(Driver::spin_until([&] { return f.kick.count(fmt::format("/api/v2/channels/{}", favourite(kFavourites - 1))) +
                                            f.kick.count(fmt::format("/api/v1/channels/{}", favourite(kFavourites - 1))) >
                                        0; },
                           30s),
        "the polling asked Kick for every favourite");
  Driver::spin(1500ms);
  check_banner_covers_nothing(d, "1340x820");

  const Json records = Json::parse(d.eval("window.__arrival()"), nullptr, false);
  check(records.is_array(), "the page kept the record of its frames");
  if (!records.is_array()) return false;
  long banner_at = -1;
  long cards_at = -1;
  long rows_at = -1;
  for (const auto& r : records) {
    const std::string id = r["id"].get<std::string>();
    const long first = r["first"].get<long>();
    if (id == "update-banner" && banner_at < 0) banner_at = first;
    if (id == "top-card" && (cards_at < 0 || first < cards_at)) cards_at = first;
    if (id == "drawer-row" && (rows_at < 0 || first < rows_at)) rows_at = first;
  }
  std::printf("figure: rows drawn at %ld ms, cards at %ld ms, banner at %ld ms (page time)\n", rows_at, cards_at,
              banner_at);
  check(rows_at >= 0 && cards_at >= 0 && banner_at > rows_at && banner_at > cards_at,
        fmt::format("the banner came after the rows ({} ms) and the cards ({} ms) were drawn ({} ms)", rows_at, cards_at,
                    banner_at));

  std::string moved;
  std::string rewritten;
  std::string empty_top;
  std::string small_back_to_loading;
  long last_row_change = -1;
  for (const auto& r : records) {
    const std::string id = r["id"].get<std::string>();
    if (id == "top-empty") empty_top += fmt::format("\n  \"{}\" drawn at {} ms", r["name"].get<std::string>(), r["first"].get<long>());
    if (id == "drawer-small-empty") {
      for (const auto& c : r["changes"]) {
        if (c.contains("text") && c["text"].get<std::string>().find("taranıyor") != std::string::npos) {
          small_back_to_loading += fmt::format("\n  \"{}\" (drawn at {} ms) became \"{}\" at {} ms", r["name"].get<std::string>(),
                                               r["first"].get<long>(), c["text"].get<std::string>(), c["at"].get<long>());
        }
      }
      continue;
    }
    if (id == "update-banner" || id == "top-placeholder" || id == "top-empty") continue;
    for (const auto& c : r["changes"]) {
      const long at = c["at"].get<long>();
      const std::string what = fmt::format("{} \"{}\" (drawn at {} ms) at {} ms: {} -> {}", id, r["name"].get<std::string>(),
                                           r["first"].get<long>(), at, c["from"].get<std::string>(),
                                           c["to"].get<std::string>());
      if (c["from"] != c["to"]) moved += "\n  " + what;
      if (c.contains("text")) {
        rewritten += fmt::format("\n  {} now \"{}\"", what, c["text"].get<std::string>());
        last_row_change = std::max(last_row_change, at);
      }
    }
  }
  if (rows_at >= 0 && last_row_change >= 0) {
    std::printf("figure: the rows changed until %ld ms after they were first drawn\n", last_row_change - rows_at);
  }
  check(moved.empty(), "nothing drawn moved or changed its size (the banner included):" + moved);
  check(rewritten.empty(), "no row, once drawn, changed its text:" + rewritten);
  check(empty_top.empty(), "the top list, which answers eight streams, never said it had none:" + empty_top);
  check(small_back_to_loading.empty(),
        "the small streamers' note never turned from what the answer said back to loading:" + small_back_to_loading);

  if (!resize_window(d, 820, 560)) return false;
  Driver::spin(500ms);
  check_banner_covers_nothing(d, "820x560");
  return quit_through_close_button(d);
}

int program_main(const fs::path& artefacts) {
  return run_scenario_with_loopback<Fixtures>(artefacts, &write_data_folder, &scenario, kRecorder);
}

}  // namespace

int main(int argc, char** argv) {
  return display_test_main(argc, argv, "page_arrival_display", &program_main);
}
