// A scripted run of the real program under a virtual X server against its
// loopback servers (the fake Kick web API, a live HLS origin, a Pusher
// server), pointed there by its development variables, used as a user would:
//   1. it starts with a cached list of channels, painted from the cache
//      before the first poll has answered;
//   2. a channel goes live: a refresh raises the "desktop-notification" event
//      and the alert sound plays through SDL's disk driver;
//   3. a click on it plays the stream in the page's box (video pixels), and a
//      chat message the Pusher server sends shows as a line in the chat;
//   4. signing in through the sign-in window (the fake login page sets the
//      session cookies), a message typed and sent from the composer: it goes
//      to the room with the session, its echo shows at once, and the Pusher
//      server's copy of it is dropped;
//   5. the multi-view with two channels picked into its cells: both play;
//   6. stop; close-to-tray turned on in the settings view, the close button
//      hides the window and the program runs on; a second start of the
//      program brings the window back and ends; with the setting off again
//      the close button quits.
// It prints the figures it saw: start to the first painted list, click to
// video on screen, chat message on the server to its line on the page, and
// (measured by the watcher once the program is idle after its scenario) the
// memory of all its processes: total PSS, and anonymous + shared PSS, of all
// and of the web process. Screenshots of each step are kept in the artefact
// folder.
//
// Usage: scripted_run <artefact folder>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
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
using vantorel::test::FakeAnswer;

constexpr const char* kSteady = "e2eone";  // live from the start
constexpr const char* kRising = "e2etwo";  // goes live during the run
constexpr std::int64_t kRisingRoom = 88;

// The account the sign-in page logs into.
constexpr const char* kUser = "ayse";
constexpr std::int64_t kUserId = 42;
constexpr const char* kToken = "good|token";
constexpr const char* kLoginPage = R"(<!doctype html><html><body>giriş<script>
document.cookie = "session_token=good%7Ctoken; path=/";
document.cookie = "XSRF-TOKEN=x%7Cy; path=/";
</script></body></html>)";

// A chat-message event of the Pusher server in the rising channel's room.
std::string chat_event(const std::string& id, const char* username, std::int64_t user_id, const std::string& content,
                       const std::string& created_at) {
  return vantorel::test::pusher_chat_event(
      nlohmann::json{{"id", id},
                     {"chatroom_id", kRisingRoom},
                     {"content", content},
                     {"type", "message"},
                     {"created_at", created_at},
                     {"sender",
                      {{"id", user_id},
                       {"username", username},
                       {"slug", username},
                       {"identity", {{"color", "#60E0B1"}, {"badges", nlohmann::json::array()}}}}}}
          .dump());
}

std::string channel_path(const char* name) { return fmt::format("/api/v2/channels/{}", name); }

struct Fixtures {
  vantorel::test::FakeKickApi kick;
  vantorel::test::HlsOrigin origin;
  vantorel::test::PusherServer pusher;
  std::string start_time;

  std::string followed_entry(const char* name) const {
    return fmt::format(R"({{"channel_slug":"{}","is_live":true,"session_title":"Sunucudan","category_name":"Sohbet",)"
                       R"("viewer_count":55,"profile_picture":"","start_time":"{}"}})",
                       name, start_time);
  }

  std::shared_ptr<std::atomic<bool>> first_poll_gate = std::make_shared<std::atomic<bool>>(false);

  std::string live_answer(const char* name, std::int64_t room) const {
    return fmt::format(
        R"({{"id":{1},"slug":"{0}","user":{{"username":"{0}"}},"playback_url":"{2}",)"
        R"("livestream":{{"id":{1},"is_live":true,"session_title":"Sunucudan","viewer_count":55,)"
        R"("start_time":"{3}","categories":[{{"name":"Sohbet"}}]}},"chatroom":{{"id":{1}}}}})",
        name, room, origin.master_url(), start_time);
  }

  Fixtures() : origin(live_origin_options(120)) {
    start_time = kick_time_before_now(300s);
    // Every lookup of the two channels is held until the test has seen the
    // list on screen: the list the user sees first is the cached one. Every
    // one, not only the first: a poll's batch that runs into its own time
    // limit is followed by a lookup of each channel alone, and a slow start
    // (the page painted after that limit) must not let those through.
    FakeAnswer held = FakeAnswer::json(live_answer(kSteady, 77));
    held.held_until_released = first_poll_gate;
    kick.answer(channel_path(kSteady), held);
    const std::string offline =
        fmt::format(R"({{"id":{1},"slug":"{0}","user":{{"username":"{0}"}},"livestream":null,"chatroom":{{"id":{1}}}}})",
                    kRising, kRisingRoom);
    FakeAnswer held_offline = FakeAnswer::json(offline);
    held_offline.held_until_released = first_poll_gate;
    kick.answer(channel_path(kRising), held_offline);
    kick.answer("/stream/featured-livestreams/tr", FakeAnswer::json(R"({"data":[]})"));
    kick.answer("/stream/livestreams/tr", FakeAnswer::json(R"({"data":[]})"));
    // Signing in: the login page sets the session cookies, and the user
    // endpoint knows only that session.
    FakeAnswer login = FakeAnswer::json(kLoginPage);
    login.content_type = "text/html";
    kick.answer("/login", login);
    kick.answer_others([](const vantorel::test::RecordedRequest& request) {
      if (request.path() == "/api/v1/user") {
        return vantorel::test::user_answer(
            request, kToken, fmt::format(R"({{"id":{},"username":"{}","profile_pic":""}})", kUserId, kUser));
      }
      return FakeAnswer::json(R"({"message":"Not Found"})", 404);
    });
    // Signed in, the list is the account's follow list: the same two channels, both live by then.
    kick.answer("/api/v2/channels/followed",
                FakeAnswer::json(fmt::format(R"({{"channels":[{0},{1}]}})", followed_entry(kSteady), followed_entry(kRising))));
    kick.answer(fmt::format("/api/v2/messages/send/{}", kRisingRoom), FakeAnswer::json(R"({"status":{"error":false}})"));
    origin.start_auto(1000ms);
    // The chat's connection lives from step 3 to the end; with no answer to
    // its pings the program would take the server for gone after 75 s of
    // quiet and connect again, in whichever step a slow run has reached then.
    pusher.set_behaviour({.answer_pings = true});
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

// An X window as a failure message names it: the main window, or its id and
// the widget of this program that owns it, if any.
std::string x_window_name(Driver& d, Window window) {
  if (window == GDK_WINDOW_XID(d.window())) return "the main window";
  GdkWindow* known = window != 0 ? gdk_x11_window_lookup_for_display(gdk_display_get_default(), window) : nullptr;
  GtkWidget* owner = nullptr;
  if (known != nullptr) gdk_window_get_user_data(known, reinterpret_cast<gpointer*>(&owner));
  return fmt::format("X window {:#x} ({})", window,
                     owner != nullptr ? G_OBJECT_TYPE_NAME(owner) : "not one of this program's");
}

// Where the keyboard's keys go: the X server's input focus (the main
// window's X window, one inside it, or another) and what the page has focused.
std::string keyboard_focus(Driver& d) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  std::string where;
  if (focus == None) {
    where = "none";
  } else if (focus == PointerRoot) {
    where = "the window under the pointer";
  } else if (focus == DefaultRootWindow(display)) {
    where = "the root window";
  } else {
    where = x_window_name(d, focus);
  }
  // The top-level window under the pointer, which takes the keys while the
  // focus follows the pointer.
  Window root_return = 0;
  Window under = 0;
  int root_x = 0;
  int root_y = 0;
  int x = 0;
  int y = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root_return, &under, &root_x, &root_y, &x, &y, &mask);
  std::string pointer = x_window_name(d, under);
  pointer += fmt::format(" at {},{}", root_x, root_y);
  GtkWidget* focused = gtk_window_get_focus(d.gtk_window());
  return fmt::format("keyboard focus: {}; under the pointer: {}; the main window {} active, its focus widget {}; "
                     "the page: {}",
                     where, pointer,
                     gtk_window_is_active(d.gtk_window()) ? "is" : "is not",
                     focused != nullptr ? G_OBJECT_TYPE_NAME(focused) : "none",
                     d.eval("[document.hasFocus(), document.activeElement && (document.activeElement.dataset.testid ||"
                            " document.activeElement.tagName)]"));
}

// Types `text` (lower-case letters, digits and spaces) on the X server's
// keyboard into the focused field `selector`, each key once the field holds
// the text before it (a busy web process takes keys late: the pace is the
// page's, not a guess of keys per second). "" when the field holds the text,
// else what went wrong.
std::string type_text(Driver& d, const std::string& selector, const std::string& text) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ')) return fmt::format("no key for '{}'", c);
    // These keysyms are the characters' own codes.
    const KeyCode code = XKeysymToKeycode(display, static_cast<KeySym>(c));
    if (code == 0) return fmt::format("no key code for '{}'", c);
    XTestFakeKeyEvent(display, code, True, 0);
    XTestFakeKeyEvent(display, code, False, 0);
    XFlush(display);
    const std::string value = fmt::format("document.querySelector({}).value", nlohmann::json(selector).dump());
    const std::string typed = nlohmann::json(text.substr(0, i + 1)).dump();
    if (d.wait_js(fmt::format("{} === {} ? true : null", value, typed), 10s) != "true")
      return fmt::format("after key {} ('{}') the field holds {}, not {} ({})", i + 1, c, d.eval(value), typed,
                         keyboard_focus(d));
  }
  return "";
}

// Turns the mouse wheel over `over` until the element `selector` is wholly
// inside the window; its place then, or none.
std::optional<Rect> scroll_to(Driver& d, const Rect& over, const std::string& selector) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const int height = gdk_window_get_height(d.window());
  for (int turn = 0; turn < 60; ++turn) {
    const auto place = d.rect_of(selector);
    if (!place) return std::nullopt;
    if (place->y >= 0 && place->y + place->h <= height) {
      // Where it rests once the scrolling has settled.
      Driver::spin(150ms);
      const auto settled = d.rect_of(selector);
      if (settled && settled->y == place->y) return settled;
      continue;
    }
    d.move_to(over.cx(), over.cy());
    const unsigned button = place->y < 0 ? 4 : 5;  // wheel up, wheel down
    XTestFakeButtonEvent(display, button, True, 0);
    XTestFakeButtonEvent(display, button, False, 0);
    XFlush(display);
    Driver::spin(80ms);
  }
  return std::nullopt;
}

// The main window as the X server has it: mapped and viewable.
bool window_shown(vantorel::platform::gtk::GtkShell& shell) {
  GtkWidget* window = GTK_WIDGET(shell.main_window()->gtk_window());
  return gtk_widget_get_visible(window) && gtk_widget_get_window(window) != nullptr &&
         gdk_window_is_viewable(gtk_widget_get_window(window));
}

// The saved configuration, as the program wrote it.
nlohmann::json saved_config() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home == nullptr) return nullptr;
  std::ifstream in(fs::path(data_home) / "Vantorel" / "config.json");
  return nlohmann::json::parse(in, nullptr, false);
}

// The title of `name`'s card in the saved channel list (cache.json), or "".
std::string saved_title(const char* name) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home == nullptr) return "";
  std::ifstream in(fs::path(data_home) / "Vantorel" / "cache.json");
  const nlohmann::json cards = nlohmann::json::parse(in, nullptr, false);
  if (!cards.is_array()) return "";
  for (const auto& card : cards) {
    if (card.is_object() && card.value("channel_name", "") == name) return card.value("title", "");
  }
  return "";
}

// Sets the settings view's close-to-tray switch to `on` as a user does (the
// settings tab, the wheel down to the switch, a click on it, a click on save)
// and waits until config.json holds it. "" when done, else what went wrong.
std::string set_close_to_tray(Driver& d, bool on) {
  const auto settings_tab = d.rect_of("[data-testid=tab-settings]");
  if (!settings_tab) return "no settings tab";
  d.click_at(settings_tab->cx(), settings_tab->cy());
  if (d.wait_js("document.querySelector('[data-testid=switch-tray] input') ? true : null", 10s) != "true")
    return "no close-to-tray switch";
  const auto view = d.rect_of("[data-testid=settings-view]");
  if (!view) return "no settings view";
  const auto box = scroll_to(d, *view, "[data-testid=switch-tray] input");
  if (!box) return "the switch was not scrolled into the window";
  const std::string wanted = on ? "true" : "false";
  const char* state = "document.querySelector('[data-testid=switch-tray] input').checked";
  if (d.eval(state) != wanted) d.click_at(box->cx(), box->cy());
  if (d.wait_js(fmt::format("{} === {} ? true : null", state, wanted), 3s) != "true")
    return fmt::format("the click at {} left the switch {}", box->text(), d.eval(state));
  const auto save = d.rect_of("[data-testid=settings-save]");
  if (!save) return "no save button";
  d.click_at(save->cx(), save->cy());
  nlohmann::json config;
  const bool saved = Driver::spin_until(
      [&] {
        config = saved_config();
        return config.is_object() && config.contains("minimize_to_tray") && config["minimize_to_tray"] == on;
      },
      10s);
  if (!saved) return "config.json holds " + (config.is_object() ? config.value("minimize_to_tray", nlohmann::json()).dump() : config.dump());
  return "";
}

// Starts the program a second time with this process's environment (the same
// data and runtime folders) and waits for it to end; its exit status, or -1.
int start_second_instance(std::chrono::milliseconds& took) {
  std::string program = VANTOREL_PROGRAM_FILE;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const auto started = Clock::now();
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  // The first instance's loop must run meanwhile: it answers the second.
  const bool ended = Driver::spin_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s);
  took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return status;
}

// How many chat lines of the panel hold `text`.
int chat_lines_with(Driver& d, const std::string& text) {
  const std::string count = d.eval(fmt::format(
      "[...document.querySelectorAll('[data-testid=chat-line]')].filter(l => l.textContent.includes({})).length",
      nlohmann::json(text).dump()));
  return count.empty() || !std::isdigit(static_cast<unsigned char>(count[0])) ? -1 : std::stoi(count);
}

// Whether a library whose file name starts with `name` is mapped into this process.
bool library_mapped(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && std::string_view(line).substr(slash + 1).starts_with(name)) return true;
  }
  return false;
}

bool scenario(vantorel::platform::gtk::GtkShell& shell, Fixtures& f, const fs::path& artefacts,
              Clock::time_point process_start, const fs::path& device_file) {
  Driver d(shell, artefacts);
  const FailureGrabs failure_grabs(d);
  const auto ms_since = [](Clock::time_point from) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
  };

  // ---- 1. the cached list, painted before the first poll answered ----
  begin_step("1 (the cached list)");
  // The alert sounds' library comes with the first alert, not with the start.
  check(!library_mapped("libSDL2"), "the program started without SDL2 loaded");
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
  // Its lookups may have run into their time limits meanwhile (the cycle then
  // kept the cached cards): the next cycle comes one poll interval (15 s)
  // after that one ended, and its lookups are answered at once.
  const bool polled =
      d.wait_js(fmt::format("{}.textContent.includes('Sohbet') ? true : null", row_of(kSteady)), 45s) == "true";
  check(polled, fmt::format("then the first poll's answer replaces the cached card ({} lookups asked when the list was "
                            "painted, the first held until then)",
                            answered));
  if (!polled) return false;
  // The first poll records what it found as the baseline of its alerts and
  // raises none; only a later poll tells of a channel going live. The list on
  // the page does not say that the first poll has ended (it shows the live
  // channels' cards before it asks for the others): its cards written to
  // cache.json do. Until then the rising channel stays offline.
  const bool first_poll_ended = Driver::spin_until([] { return saved_title(kSteady) == "Sunucudan"; }, 45s);
  check(first_poll_ended, fmt::format("the first poll ended: cache.json holds its cards ({} lookups of {} asked)",
                                      f.kick.count(channel_path(kRising)), kRising));
  if (!first_poll_ended) return false;

  // ---- 2. a channel goes live: notification event and sound ----
  begin_step("2 (a channel goes live)");
  // The sound heard from here on is this step's: when the first poll ran into
  // the lookups' time limits (a slow start), the poll after it compared with
  // the cached cards and may have sounded the steady channel's change of
  // category. (The disk device writes a new file each time it opens.)
  std::error_code removed;
  fs::remove(device_file, removed);
  f.kick.answer(channel_path(kRising), FakeAnswer::json(f.live_answer(kRising, kRisingRoom)));
  Driver::spin(3000ms);
  const auto refresh = d.rect_of("[data-testid=refresh-button]");
  check(refresh.has_value(), "the side bar offers the refresh button");
  if (!refresh) return false;
  // A refresh within the program's refresh shortcut and lookup cache gives
  // the cards it has: the user clicks again when nothing changed.
  const std::size_t lookups_before = f.kick.count(channel_path(kRising));
  for (int attempt = 0; attempt < 8 && f.kick.count(channel_path(kRising)) == lookups_before; ++attempt) {
    d.click_at(refresh->cx(), refresh->cy());
    Driver::spin_until([&] { return f.kick.count(channel_path(kRising)) > lookups_before; }, 2s);
  }
  // (That change of category, if it came, raised a notification too.)
  const std::string notice = d.wait_js(
      "(window.__events.find(e => e[0] === 'desktop-notification' && JSON.stringify(e[1]).includes('E2ETWO'))"
      " || [null, null])[1]",
      15s);
  check(notice.find("E2ETWO Yayında!") != std::string::npos,
        fmt::format("the channel going live raised the desktop-notification event ({} -> {} lookups; "
                    "notifications: {})",
                    lookups_before, f.kick.count(channel_path(kRising)),
                    d.eval("window.__events.filter(e => e[0] === 'desktop-notification').map(e => e[1])")));
  check(Driver::spin_until([&] { return audible(device_file); }, 10s),
        "the alert sound reached SDL's disk device (" + device_file.filename().string() + ")");
  check(library_mapped("libSDL2"), "SDL2 was loaded for the alert");
  const bool live_row = d.wait_js(fmt::format("{}.textContent.includes('Sohbet') ? true : null", row_of(kRising)), 10s) == "true";
  check(live_row, "the drawer shows the channel live");
  if (GdkPixbuf* shot = d.grab("02-went-live.png")) g_object_unref(shot);
  if (!live_row) return false;

  // ---- 3. click it: video in the box, chat from the Pusher server ----
  begin_step("3 (its video and chat)");
  const auto row = d.rect_of_element(row_of(kRising));
  check(row.has_value(), "the drawer has the channel's row to click");
  if (!row) return false;
  const auto clicked = Clock::now();
  const auto shown = open_row_and_see_video(d, *row, "03-playing.png");
  const long long video_ms = ms_since(clicked);
  if (!shown) return false;
  const Rect picture = *shown;
  std::printf("figure: click to video on screen %lld ms\n", video_ms);

  const bool subscribed = wait_chat_subscribed(f.pusher, kRisingRoom);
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

  // ---- 4. sign in through the sign-in window, send a message, its echo, the server's copy dropped ----
  begin_step("4 (sign in, send a message)");
  const auto login = d.rect_of("[data-testid=login-button]");
  check(login.has_value(), "the side bar offers the sign-in button");
  if (!login) return false;
  d.click_at(login->cx(), login->cy());
  const bool signed_in =
      d.wait_js("document.querySelector('[data-testid=account-button]') ? true : null", 40s) == "true";
  std::size_t checked_with_session = 0;
  for (const auto& request : f.kick.requests_to("/api/v1/user")) {
    if (request.header("authorization") == fmt::format("Bearer {}", kToken)) ++checked_with_session;
  }
  check(signed_in && f.kick.count("/login") >= 1 && checked_with_session >= 1,
        fmt::format("the sign-in window opened the login page ({} loads) and its session was checked ({} times) and "
                    "taken: the side bar shows the account",
                    f.kick.count("/login"), checked_with_session));
  if (!signed_in) return false;
  const nlohmann::json stored = saved_config();
  check(stored.is_object() && stored.value("kick_username", "") == kUser && stored.value("kick_token", "") == kToken,
        "config.json holds the signed-in account");
  // The watcher closes the sign-in window once the session is stored.
  const bool login_closed = Driver::spin_until(
      [] {
        int shown = 0;
        GList* windows = gtk_window_list_toplevels();
        for (GList* it = windows; it != nullptr; it = it->next) {
          // (Tooltips are windows too, popups; a tray icon, where a tray stands, is one too.)
          if (gtk_window_get_window_type(GTK_WINDOW(it->data)) == GTK_WINDOW_TOPLEVEL &&
              std::string_view(G_OBJECT_TYPE_NAME(it->data)) != "GtkTrayIcon" &&
              gtk_widget_get_visible(GTK_WIDGET(it->data)))
            ++shown;
        }
        g_list_free(windows);
        return shown == 1;
      },
      10s);
  std::string toplevels;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(it->data));
    toplevels += fmt::format(" [{} {} {}]", G_OBJECT_TYPE_NAME(it->data), title != nullptr ? title : "",
                             gtk_widget_get_visible(GTK_WIDGET(it->data)) ? "shown" : "hidden");
  }
  g_list_free(windows);
  check(login_closed, "the sign-in window closed itself:" + toplevels);

  const bool composer =
      d.wait_js("document.querySelector('[data-testid=composer-input]') ? true : null", 10s) == "true";
  const auto input = d.rect_of("[data-testid=composer-input]");
  check(composer && input, "the chat panel offers the composer to the signed-in user");
  if (!composer || !input) return false;
  const std::string own_text = "selam herkes";
  d.click_at(input->cx(), input->cy());
  // The keys wait for the click to have reached the page: the web view hands
  // keys to the page without waiting for the mouse events before them, and a
  // key that comes before the click's focus goes nowhere.
  const bool focused = d.wait_js("document.activeElement === document.querySelector('[data-testid=composer-input]')"
                                 " ? true : null",
                                 10s) == "true";
  check(focused,
        "the click put the focus in the composer" + (focused ? std::string() : " (" + keyboard_focus(d) + ")"));
  if (!focused) return false;
  const std::string typed = type_text(d, "[data-testid=composer-input]", own_text);
  check(typed.empty(), "the composer holds the text typed on the keyboard " + typed);
  const auto send = d.rect_of("[data-testid=composer-send]");
  check(send.has_value(), "the composer offers its send button");
  if (!typed.empty() || !send) return false;
  const std::string send_path = fmt::format("/api/v2/messages/send/{}", kRisingRoom);
  d.click_at(send->cx(), send->cy());
  const auto send_clicked = Clock::now();
  const bool echoed = Driver::spin_until([&] { return chat_lines_with(d, own_text) >= 1; }, 10s);
  const long long echo_ms = ms_since(send_clicked);
  const auto posted = f.kick.requests_to(send_path);
  const nlohmann::json body =
      posted.empty() ? nlohmann::json() : nlohmann::json::parse(posted.front().body, nullptr, false);
  check(posted.size() == 1 && body.is_object() && body.value("content", "") == own_text &&
            posted.front().header("authorization") == fmt::format("Bearer {}", kToken),
        fmt::format("the message was sent once to the room with the session ({} sends: {})", posted.size(),
                    posted.empty() ? std::string("none") : posted.front().body));
  check(echoed, "its echo is in the chat panel at once, before the server sends it back");
  std::printf("figure: send click to its echo on the page %lld ms\n", echo_ms);
  // The echo's line as the X display shows it: its text in light pixels.
  const std::string own_line = fmt::format(
      "[...document.querySelectorAll('[data-testid=chat-line]')].find(l => l.textContent.includes({}))",
      nlohmann::json(own_text).dump());
  // The page has the line once it is in its document; the frame showing it
  // reaches the X display a little later (much later on a busy machine), so
  // grabs are taken until one shows it.
  if (const auto line = d.rect_of_element(own_line)) {
    int light = 0;
    Driver::spin_until(
        [&] {
          GdkPixbuf* shot = d.grab("05-sent.png");
          light = count_pixels(shot, *line, [](int r, int g, int b) { return 0.299 * r + 0.587 * g + 0.114 * b > 180; });
          if (shot != nullptr) g_object_unref(shot);
          return light > 40;
        },
        10s);
    check(light > 40, fmt::format("the echo's line is on screen ({} light pixels at {})", light, line->text()));
  }
  // The server's copy of the same message from the signed-in user, then
  // another viewer's message: once that is on the page, the copy has passed.
  const std::size_t chat_connection = f.pusher.connections() - 1;
  f.pusher.send_text(chat_connection, chat_event("m-2", kUser, kUserId, own_text, f.start_time));
  f.pusher.send_text(chat_connection, chat_event("m-3", "izleyici", 5, "hoş geldin", f.start_time));
  const bool next_shown = Driver::spin_until([&] { return chat_lines_with(d, "hoş geldin") == 1; }, 10s);
  const std::string copy_arrived =
      d.eval("window.__events.some(e => e[0] === 'chat-message' && JSON.stringify(e[1]).includes('m-2'))");
  check(next_shown && copy_arrived == "true", "the server's copy reached the page, and the next message is shown");
  const int own_lines = chat_lines_with(d, own_text);
  check(own_lines == 1, fmt::format("the server's copy of the own message was dropped: one line ({})", own_lines));
  if (GdkPixbuf* shot = d.grab("06-chat-after-copy.png")) {
    const GreyStats still = grey_stats(shot, picture);
    g_object_unref(shot);
    check(still.spread > 20, fmt::format("the video plays on meanwhile (grey spread {:.1f})", still.spread));
  }

  // ---- 5. the multi-view with two channels, both playing ----
  begin_step("5 (the multi-view)");
  const auto squad_tab = d.rect_of("[data-testid=tab-squad]");
  check(squad_tab.has_value(), "the side bar offers the multi-view tab");
  if (!squad_tab) return false;
  d.click_at(squad_tab->cx(), squad_tab->cy());
  const char* cells[] = {kSteady, kRising};
  for (int i = 0; i < 2; ++i) {
    // The cell is empty and no picker covers it.
    const std::string empty = fmt::format("[data-testid=squad-empty-{}]", i);
    const bool open_cell = d.wait_js(fmt::format("document.querySelector('{}') && "
                                            "!document.querySelector('[data-testid=squad-picker]') ? true : null",
                                            empty),
                                10s) == "true";
    const auto cell = open_cell ? d.rect_of(empty) : std::nullopt;
    check(cell.has_value(), fmt::format("cell {} is empty and no picker covers it", i));
    if (!cell) return false;
    d.click_at(cell->cx(), cell->cy());
    const std::string entry_of = fmt::format(
        "[...document.querySelectorAll('[data-testid=squad-picker-entry]')].find(e => e.textContent.includes('{}'))",
        cells[i]);
    d.wait_js(entry_of + " ? true : null", 5s);
    const auto entry = d.rect_of_element(entry_of);
    check(entry.has_value(), fmt::format("the picker of cell {} lists {}", i, cells[i]));
    if (!entry) return false;
    d.click_at(entry->cx(), entry->cy());
  }
  const auto squad_clicked = Clock::now();
  const std::string names = d.wait_js(
      "(() => { const n = [...document.querySelectorAll('[data-testid=squad-cell-name]')].map(e => e.textContent);"
      " return n.length === 2 ? n : null; })()",
      10s);
  check(names == nlohmann::json({kSteady, kRising}).dump(), "the two cells hold the picked channels: " + names);
  const bool both_playing =
      d.wait_js("(() => { const cells = [0, 1].map(i => document.querySelector(`[data-testid=squad-cell-${i}]`));"
                " return cells.every(c => c && c.querySelector('[data-testid=video-surface]') &&"
                " !c.querySelector('[data-testid=player-loading]') && !c.querySelector('[data-testid=player-notice]'))"
                " ? true : null; })()",
                60s) == "true";
  check(both_playing, "both cells play (no loading cover, no notice)");
  std::vector<Rect> squad_pictures;
  for (int i = 0; i < 2; ++i) {
    const auto box = d.rect_of(fmt::format("[data-testid=squad-cell-{}] [data-testid=video-surface]", i));
    check(box && box->w >= 200 && box->h >= 120,
          fmt::format("cell {} has a video box of at least 200x120 ({})", i, box ? box->text() : "none"));
    if (!box || box->w < 200 || box->h < 120) return false;
    squad_pictures.push_back(box->inset(10, 44, 10, 10));  // below the cell's name strip
  }
  const auto blank_box = d.rect_of("[data-testid=title-drag]");
  GreyStats cell_video[2];
  GreyStats blank{};
  const bool squad_seen = Driver::spin_until(
      [&] {
        GdkPixbuf* shot = d.grab("07-squad.png");
        for (int i = 0; i < 2; ++i) cell_video[i] = grey_stats(shot, squad_pictures[static_cast<std::size_t>(i)]);
        blank = grey_stats(shot, blank_box ? blank_box->inset(4, 4, 4, 4) : Rect{});
        if (shot != nullptr) g_object_unref(shot);
        return std::all_of(std::begin(cell_video), std::end(cell_video),
                           [&](const GreyStats& v) { return v.spread > 20 && v.spread > 4 * (blank.spread + 1); });
      },
      30s);
  check(squad_seen, fmt::format("video pixels in both cells in one grab (grey spread {:.1f} and {:.1f}; a blank box {:.1f})",
                                cell_video[0].spread, cell_video[1].spread, blank.spread));
  std::printf("step: two cells of video on screen %lld ms after the second pick\n", ms_since(squad_clicked));
  const auto drawn = d.slot_surfaces_mapped();
  check(std::count(drawn.begin(), drawn.end(), true) == 2,
        fmt::format("two slot surfaces are drawn ({} of {})", std::count(drawn.begin(), drawn.end(), true), drawn.size()));

  // ---- 6. stop; close to the tray; a second start brings the window back; quit ----
  begin_step("6 (stop, close to the tray, a second start, quit)");
  // Leaving the multi-view stops both cells.
  const auto settings_tab = d.rect_of("[data-testid=tab-settings]");
  check(settings_tab.has_value(), "the side bar offers the settings tab");
  if (!settings_tab) return false;
  d.click_at(settings_tab->cx(), settings_tab->cy());
  std::size_t media_at_quiet = 0;
  const bool quiet = wait_stream_quiet(f.origin, 2000ms, 8s, media_at_quiet);
  const auto after_stop = d.slot_surfaces_mapped();
  check(quiet && std::none_of(after_stop.begin(), after_stop.end(), [](bool m) { return m; }),
        fmt::format("stopped: the stream is no longer read ({} media requests) and no slot surface is drawn",
                    media_at_quiet));

  const std::string tray_on = set_close_to_tray(d, true);
  check(tray_on.empty(), "close-to-tray is on: set in the settings view and saved in config.json " + tray_on);
  const auto close_button = d.rect_of("[data-testid=title-bar] button[aria-label='Kapat']");
  check(close_button.has_value(), "the title bar offers the close button");
  if (!close_button) return false;
  d.click_at(close_button->cx(), close_button->cy());
  const bool hidden = Driver::spin_until([&] { return !window_shown(shell); }, 5s);
  Driver::spin(1000ms);
  check(hidden && !window_shown(shell) && d.eval("1 + 1") == "2",
        "the close button hid the window and the program runs on (its page answers)");
  if (!hidden) return false;

  std::chrono::milliseconds second_took{0};
  const int second = start_second_instance(second_took);
  check(second == 0, fmt::format("the second start ended by itself with code 0 (status {}, {} ms)", second,
                                 second_took.count()));
  const bool back = Driver::spin_until([&] { return window_shown(shell); }, 10s);
  check(back, "the second start brought the window back");
  if (!back) return false;
  // The window as it was left: the settings view, drawn again.
  const auto save_button = d.rect_of("[data-testid=settings-save]");
  GreyStats window_pixels{};
  int save_green = -1;
  Driver::spin_until(
      [&] {
        GdkPixbuf* shot = d.grab("08-back.png");
        window_pixels = grey_stats(shot, Rect{0, 0, gdk_window_get_width(d.window()), gdk_window_get_height(d.window())});
        save_green = save_button ? count_pixels(shot, *save_button, [](int r, int g, int b) { return g > 150 && g - r > 70 && b > 80; }) : -1;
        if (shot != nullptr) g_object_unref(shot);
        return window_pixels.spread > 10 && save_green > 100;
      },
      10s);
  check(window_pixels.spread > 10 && save_green > 100,
        fmt::format("the window is drawn again with the settings view (grey spread {:.1f}, {} green pixels on its save "
                    "button)",
                    window_pixels.spread, save_green));

  // Idle: nothing plays. The watcher measures every process of the program now.
  Driver::spin(3000ms);
  std::printf("%s\n", kIdleLine);
  std::fflush(stdout);
  Driver::spin(2000ms);

  // There is no tray here (no session bus): the user quits by turning the
  // setting off again and closing the window.
  const std::string tray_off = set_close_to_tray(d, false);
  check(tray_off.empty(), "close-to-tray is off again " + tray_off);
  if (!tray_off.empty()) return false;
  const bool quit = quit_through_close_button(d);
  check(quit, "the title bar offers the close button to quit");
  return quit;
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
