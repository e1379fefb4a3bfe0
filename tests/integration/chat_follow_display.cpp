// The chat of the real program keeps following its newest line across a visit
// to another view. Under a virtual X server, against the loopback Kick web
// API, HLS origin and Pusher server: a live channel plays with its chat
// docked, forty lines arrive (long and short ones, with emote pictures that
// the fake Kick serves late), the user goes to the settings view (at
// 1340x820) or the about view (at 820x560) while more lines arrive, and comes
// back through the mini player. From then on every new line scrolls into
// view and no "Yeni mesajlar" button shows: judged on the page (the list at
// its end, the newest line inside the list's box) and on grabs of the X
// display (the newest line's name drawn inside the list, no jump button's
// pill over its foot). The grabs are kept in the artefact folder.
//
// Usage: chat_follow_display <artefact folder>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <mutex>
#include <regex>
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

constexpr const char* kChannel = "sohbetkanali";
constexpr std::int64_t kRoom = 77;  // the room answer_live_channel gives the channel

// The senders' colour, which nothing else on the page is drawn in: where it
// shows, a line's name is drawn.
constexpr int kNameRed = 0xF0;
constexpr int kNameGreen = 0x90;
constexpr int kNameBlue = 0x30;
constexpr const char* kNameColour = "#F09030";

// An emote picture: a wide PNG (wider than tall, as many emotes are), so that
// a line grows and wraps anew when it arrives.
std::string emote_png() {
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 96, 32);
  gdk_pixbuf_fill(picture, 0x3060C0FF);
  gchar* bytes = nullptr;
  gsize size = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(picture, &bytes, &size, "png", nullptr, nullptr);
  g_object_unref(picture);
  std::string out = saved ? std::string(bytes, size) : std::string();
  g_free(bytes);
  return out;
}

struct Fixtures {
  vantorel::test::FakeKickApi kick;
  vantorel::test::HlsOrigin origin;
  vantorel::test::PusherServer pusher;

  Fixtures() : origin(live_origin_options(150)) {
    answer_live_channel(kick, origin, kChannel, "Sohbet akışı", 99, 300s);
    origin.start_auto(1000ms);
    // Emote pictures come late, each after its own wait (0.2 to 1.3 s):
    // lines keep growing after they are drawn, in no fixed order.
    kick.answer_others([png = emote_png()](const vantorel::test::RecordedRequest& request) {
      static const std::regex emote(R"(/emotes/(\d+)/fullsize)");
      std::smatch id;
      const std::string path = request.path();
      if (!std::regex_match(path, id, emote)) return vantorel::test::FakeAnswer::json(R"({"message":"Not Found"})", 404);
      vantorel::test::FakeAnswer answer;
      answer.body = png;
      answer.content_type = "image/png";
      answer.delay = std::chrono::milliseconds(200 + std::stoi(id[1].str()) * 37 % 1100);
      return answer;
    });
  }
};

// A guest with the channel as a favourite, cached as live; polled once an
// hour, so that no poll comes between the steps.
void write_data_folder(const fs::path& data_home) {
  write_guest_with_live_favourite(data_home, kChannel, "Sohbet akışı", 99);
  std::ofstream(data_home / "Vantorel" / "config.json")
      << fmt::format(R"({{"favorites": ["{}"], "refresh_interval_seconds": 3600}})", kChannel);
}

// Sends chat lines to the program, numbered on from the last one sent: long
// and short ones, every other one with an emote picture.
class ChatLines {
 public:
  ChatLines(vantorel::test::PusherServer& pusher, std::size_t connection) : pusher_(pusher), connection_(connection) {}

  void send(int count) {
    std::lock_guard lock(mutex_);
    const std::string created = kick_time_before_now(0s);
    for (int i = 0; i < count; ++i) {
      const int n = ++sent_;
      std::string content = fmt::format("satır {}", n);
      if (n % 2 == 0) content += fmt::format(" [emote:{}:kedi{}]", 4000 + n, n);
      if (n % 3 == 0) content += " bu satır uzun: sohbet akıp giderken okunacak birkaç kelime daha, bir de bunlar";
      if (n % 4 == 0) content += fmt::format(" [emote:{}:köpek{}] son", 5000 + n, n);
      pusher_.send_text(connection_, vantorel::test::pusher_chat_event(
                                         nlohmann::json{{"id", fmt::format("c-{}", n)},
                                                        {"chatroom_id", kRoom},
                                                        {"content", content},
                                                        {"type", "message"},
                                                        {"created_at", created},
                                                        {"sender",
                                                         {{"id", 100 + n % 7},
                                                          {"username", fmt::format("izleyici{}", n % 7)},
                                                          {"slug", fmt::format("izleyici{}", n % 7)},
                                                          {"identity", {{"color", kNameColour}, {"badges", nlohmann::json::array()}}}}}}
                                             .dump()));
    }
  }

  // The text that starts the newest line sent (its number alone).
  std::string newest() {
    std::lock_guard lock(mutex_);
    return fmt::format("satır {}", sent_);
  }

 private:
  vantorel::test::PusherServer& pusher_;
  std::size_t connection_;
  std::mutex mutex_;
  int sent_ = 0;
};

// A line every 150 ms from another thread, as a busy chat goes on whatever
// the user does, while it lives.
class Stream {
 public:
  explicit Stream(ChatLines& lines)
      : thread_([&lines](std::stop_token stop) {
          while (!stop.stop_requested()) {
            lines.send(1);
            std::this_thread::sleep_for(150ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

// The chat list's end as the page holds it: whether the newest line sent is
// in the list, the list scrolled to its end, the newest line inside the
// list's box, and the jump button absent; with the figures.
struct ChatEnd {
  bool newest_in_list = false;
  bool at_end = false;
  bool newest_in_view = false;
  bool jump_shown = false;
  std::string figures;
  bool following() const { return newest_in_list && at_end && newest_in_view && !jump_shown; }
};

ChatEnd chat_end(Driver& d, const std::string& newest) {
  const std::string script = fmt::format(R"((() => {{
      const list = document.querySelector('[data-testid=chat-list]');
      if (!list) return null;
      const lines = [...list.querySelectorAll('[data-testid=chat-line]')];
      const last = lines.at(-1);
      const jump = document.querySelector('[data-testid=chat-jump]');
      const box = list.getBoundingClientRect();
      const line = last ? last.getBoundingClientRect() : null;
      return {{
        newest: !!last && last.textContent.includes({0} + ' ') || !!last && last.textContent.endsWith({0}),
        gap: Math.round(list.scrollHeight - list.scrollTop - list.clientHeight),
        inView: !!line && line.top >= box.top - 1 && line.bottom <= box.bottom + 1,
        lineBox: line ? [Math.round(line.top), Math.round(line.bottom)] : null,
        listBox: [Math.round(box.top), Math.round(box.bottom)],
        jump: jump ? jump.textContent : null,
        lines: lines.length,
      }};
    }})())",
                                         nlohmann::json(newest).dump());
  const auto read = nlohmann::json::parse(d.eval(script), nullptr, false);
  ChatEnd end;
  if (!read.is_object()) {
    end.figures = "no chat list";
    return end;
  }
  end.newest_in_list = read.value("newest", false);
  end.at_end = read.value("gap", 9999) <= 2;
  end.newest_in_view = read.value("inView", false);
  end.jump_shown = !read["jump"].is_null();
  end.figures = read.dump();
  return end;
}

// Waits (at most `limit`) for the newest line sent to be in the list, in
// view, with the list following it.
ChatEnd wait_following(Driver& d, ChatLines& lines, std::chrono::milliseconds limit) {
  ChatEnd end;
  Driver::spin_until(
      [&] {
        end = chat_end(d, lines.newest());
        return end.following();
      },
      limit);
  return end;
}

// What a grab shows of the chat's end: the pixels in the senders' colour
// where the newest line lies inside the list's box, and those of the jump
// button's pill (the page's accent, #60E0B1) over the list's foot.
struct DrawnEnd {
  int newest_name = -1;
  int pill = -1;
  std::string where;  // the list's and the newest line's boxes the grab was judged in
};

// The grab is judged at a moment the page holds still: the chat's end as the
// page has it is the same before and after the grab, and the page has drawn
// two frames since it was read (a line that grows as its picture comes in
// moves the end until the page follows it at its next turn). Up to five tries.
DrawnEnd drawn_end(Driver& d, ChatLines& lines, const std::string& shot_name) {
  DrawnEnd out;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const ChatEnd before = wait_following(d, lines, 5s);
    const auto list = d.rect_of(testid("chat-list"));
    const auto newest = d.rect_of_element(
        "[...document.querySelectorAll('[data-testid=chat-line]')].at(-1)");
    d.eval("window.__drawnFrames = 0; requestAnimationFrame(() => requestAnimationFrame(() => { "
           "window.__drawnFrames = 2; })); true");
    d.wait_js("window.__drawnFrames === 2 ? true : null", 3s);
    GdkPixbuf* shot = d.grab(shot_name);
    const ChatEnd after = chat_end(d, lines.newest());
    out.where = fmt::format("list {}, newest line {}, grab {}", list ? list->text() : "not found",
                            newest ? newest->text() : "not found", shot != nullptr ? shot_name : "failed");
    const bool still = after.figures == before.figures;
    if (shot != nullptr && list && newest && (still || attempt == 4)) {
      // The newest line's part inside the list's box (nothing when it lies below).
      const int top = std::max(list->y, newest->y);
      const int bottom = std::min(list->y + list->h, newest->y + newest->h);
      const Rect shown{newest->x, top, newest->w, bottom - top};
      out.newest_name = shown.empty() ? 0 : count_pixels(shot, d.pixels(shown), [](int r, int g, int b) {
        return std::abs(r - kNameRed) <= 24 && std::abs(g - kNameGreen) <= 24 && std::abs(b - kNameBlue) <= 24;
      });
      out.pill = count_pixels(shot, d.pixels(list->inset(0, list->h - 48, 0, 0)), [](int r, int g, int b) {
        return std::abs(r - 0x60) <= 6 && std::abs(g - 0xE0) <= 6 && std::abs(b - 0xB1) <= 6;
      });
      if (!still) out.where += fmt::format(" (the chat's end moved during the grab: {} -> {})", before.figures, after.figures);
    }
    if (shot != nullptr) g_object_unref(shot);
    if (still || shot == nullptr || !list || !newest) break;
  }
  return out;
}

// One visit at one window size: lines arrive while the chat follows, the user
// goes to `tab` and back through the mini player, and more lines arrive.
bool visit_and_return(Driver& d, ChatLines& lines, int width, int height, const char* tab, const char* view) {
  const std::string size = fmt::format("{}x{}", width, height);
  if (!resize_window(d, width, height)) return false;
  // A hundred and twenty lines at once (the chat's usual burst when a channel opens), their
  // pictures arriving over the next second.
  lines.send(120);
  ChatEnd end = wait_following(d, lines, 20s);
  check(end.following(), fmt::format("{}: before the visit the chat follows its newest line ({})", size, end.figures));
  if (GdkPixbuf* shot = d.grab(fmt::format("{}-1-following.png", size))) g_object_unref(shot);

  auto stream = std::make_unique<Stream>(lines);
  Driver::spin(1500ms);
  if (!show_tab(d, tab, view)) return false;
  check(d.wait_js("document.querySelector('[data-testid=player-box]')?.dataset.mini === 'true' ? true : null", 5s) ==
            "true",
        fmt::format("{}: on the {} tab the channel goes on in the mini player", size, tab));
  Driver::spin(1500ms);
  if (GdkPixbuf* shot = d.grab(fmt::format("{}-2-{}.png", size, tab))) g_object_unref(shot);
  if (!click(d, testid("mini-expand"), "the mini player's button back to the player")) return false;
  const bool back = d.wait_js("document.querySelector('[data-testid=player-box]')?.dataset.mini === 'false' && "
                              "document.querySelector('[data-testid=chat-list]') ? true : null",
                              10s) == "true";
  check(back, fmt::format("{}: back in the player tab with the chat", size));
  if (!back) return false;
  // The lines go on arriving for a while; then, once they stop, the newest is in view.
  Driver::spin(4s);
  if (GdkPixbuf* shot = d.grab(fmt::format("{}-3-back.png", size))) g_object_unref(shot);
  stream.reset();
  end = wait_following(d, lines, 10s);
  check(end.following(), fmt::format("{}: back from the {} view the chat shows its newest line ({})", size, tab,
                                     end.figures));

  // New lines keep coming in, a few at a time, each batch with late pictures.
  for (int round = 1; round <= 3; ++round) {
    lines.send(3);
    end = wait_following(d, lines, 10s);
    check(end.following(), fmt::format("{}: after the visit, batch {} of new lines scrolls into view with no jump "
                                       "button ({})",
                                       size, round, end.figures));
  }
  // Once the last pictures are in, as the user sees it. A picture that has
  // just grown its line is laid out by the probe itself before the page's
  // size watcher has had its turn to follow it: the end is judged once the
  // page had that turn (a page that does not follow never gets there).
  Driver::spin(1500ms);
  end = wait_following(d, lines, 5s);
  const DrawnEnd drawn = drawn_end(d, lines, fmt::format("{}-4-after-visit.png", size));
  check(end.following(), fmt::format("{}: still following once the pictures are in ({})", size, end.figures));
  check(drawn.newest_name > 20 && drawn.pill == 0,
        fmt::format("{}: the grab shows the newest line's name inside the chat list ({} pixels in its colour) and no "
                    "jump button over its foot ({} pixels of the button's green; {})",
                    size, drawn.newest_name, drawn.pill, drawn.where));
  return true;
}

bool scenario(vantorel::platform::gtk::GtkShell& shell, Fixtures& f, const fs::path& artefacts) {
  Driver d(shell, artefacts);
  FailureGrabs failures(d);
  check_page_scale(d);

  // ---- the channel from the live drawer, playing with its chat ----
  const std::string row = fmt::format(
      "[...document.querySelectorAll('[data-testid=drawer-row]')].find(r => r.textContent.includes('{}'))", kChannel);
  check(d.wait_js(row + " ? true : null", 30s) == "true", "the live drawer lists the cached live channel");
  const auto row_box = d.rect_of_element(row);
  if (!row_box) return false;
  d.click_at(row_box->cx(), row_box->cy());
  const bool playing = wait_player_playing(d, 45s);
  check(playing, "the click opened the channel in the player tab and it plays");
  if (!playing) return false;
  const bool subscribed = wait_chat_subscribed(f.pusher, kRoom);
  check(subscribed, "the chat subscribed to the channel's room on the Pusher server");
  if (!subscribed) return false;
  check(d.wait_js("document.querySelector('[data-testid=chat-panel]') ? true : null", 5s) == "true",
        "the chat is docked beside the player");
  ChatLines lines(f.pusher, f.pusher.connections() - 1);

  int width = 0;
  int height = 0;
  gtk_window_get_size(d.gtk_window(), &width, &height);
  const bool wide = visit_and_return(d, lines, 1340, 820, "settings", "settings-view");
  const bool small = wide && visit_and_return(d, lines, 820, 560, "about", "about-view");
  // From the small window back to the default size, lines still come into view.
  if (small) {
    check(resize_window(d, 1340, 820), "the window grows back");
    lines.send(3);
    const ChatEnd end = wait_following(d, lines, 10s);
    check(end.following(), "after the window grew, new lines still scroll into view (" + end.figures + ")");
  }
  if (small) resize_window(d, width, height);
  return quit_through_close_button(d) && small;
}

int program_main(const fs::path& artefacts) {
  return run_scenario_with_loopback<Fixtures>(artefacts, &write_data_folder, &scenario);
}

}  // namespace

int main(int argc, char** argv) { return display_test_main(argc, argv, "chat_follow_display", &program_main); }
