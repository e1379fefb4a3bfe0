// The real program under a virtual X server (xvfb-run), signed in, with a
// followed-channel cache of 230,000 cards, far more than any read of a follow
// list gives. The cache is read off the window's thread, and only its head:
// with the read held, the page gets ready and a bridge round trip from it
// comes back, while the channel list waits for the read, which takes the
// first 1000 cards and reads no further. While an event as long as the whole cache goes to the
// page, the window keeps answering (its main loop never stalls for long),
// and a SIGTERM then runs the exit steps within their time limit, the window
// geometry saved; a SIGTERM while the read is held ends the program as
// promptly.
//
// Usage: long_list_exit <path of the vantorel program>
// (long_list_exit --long-list runs the program's start in this process: it
// reports on kHeldFd when the cache read begins (and holds it until kGoFd is
// written or the program is on its way out), when the page is ready, when the
// round trip has come back, when the channel list was answered, and, once
// the program has ended, its main loop's longest stall.)

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <thread>

#include "app/run.hpp"
#include "checks.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "program_run.hpp"
#include "support/fake_kick_api.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vantorel::test::integration;
using Clock = std::chrono::steady_clock;

constexpr const char* kLongList = "--long-list";
constexpr std::size_t kCachedCards = 230'000;
// The event the program mode sends as long as the whole cache; the page has no
// handler for it, so only its way to the page costs.
constexpr const char* kLongEvent = "vantorel-test:long-list";

// What the window may take to answer while the list goes to the page, and the
// longest its main loop may be away from its other work meanwhile (a single
// WebKit call for the whole list took 20 s). Both leave room for a busy machine.
constexpr auto kRoundTripLimit = 8s;
constexpr auto kStallLimit = 2s;

void report(const std::string& line) { (void)!::write(kHeldFd, (line + "\n").data(), line.size() + 1); }

// The followed-channel cache: `count` cards, every tenth live.
std::string followed_cache(std::size_t count) {
  std::string text = "[";
  text.reserve(count * 260);
  for (std::size_t i = 0; i < count; ++i) {
    const bool live = i % 10 == 0;
    text += fmt::format(
        R"({}{{"channel_name":"kanal{}","is_live":{},"title":"{}","category":"{}","viewers":{},"verified":false,)"
        R"("avatar_url":"https://files.kick.com/images/user/{}/a.webp","group_name":null,)"
        R"("is_playing":false,"chatroom_id":{},"playback_url":null,"thumbnail_url":null,"started_at":null}})",
        i == 0 ? "" : ",", i, live ? "true" : "false", live ? "Akşam yayını" : "", live ? "Sohbet" : "",
        live ? i % 5000 : 0, i, i);
  }
  text += "]";
  return text;
}

// ---- the program mode ----------------------------------------------------------------

struct Watch {
  Clock::time_point last_tick;
  Clock::duration longest{};
};

// The program with its page ready: the long event sent from a thread of its
// own (as services send theirs), the main loop's gaps watched, and one bridge
// round trip timed from here (the page's own time counts too).
int long_list_program() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home == nullptr) return 2;
  // Read before the window exists: making the payload stalls nothing.
  const auto payload = nlohmann::ordered_json::parse(
      read_text(fs::path(data_home) / "Vantorel" / "followed_cache.json"), nullptr, false);
  vantorel::platform::gtk::GtkDesktop desktop;
  vantorel::app::RunOptions options;
  options.before_cache_read = [](const std::atomic<bool>& stopping) {
    report("reading");
    pollfd go{kGoFd, POLLIN, 0};
    while (!stopping.load() && ::poll(&go, 1, 20) == 0) {
    }
  };
  Watch watch;
  std::thread sender;
  bool started = false;
  options.on_page_ready = [&](vantorel::platform::Shell&) {
    if (started) return;
    started = true;
    report("ready");
    watch.last_tick = Clock::now();
    g_timeout_add(
        10,
        +[](gpointer data) -> gboolean {
          auto* w = static_cast<Watch*>(data);
          const auto now = Clock::now();
          w->longest = std::max(w->longest, now - w->last_tick);
          w->last_tick = now;
          return G_SOURCE_CONTINUE;
        },
        &watch);
    sender = std::thread([&desktop, &payload] { (void)desktop.gtk_shell().emit(kLongEvent, payload); });
    auto* asked = new Clock::time_point(Clock::now());
    webkit_web_view_call_async_javascript_function(
        desktop.gtk_shell().main_web_view(),
        "const reply = await window.webkit.messageHandlers.vantorel.postMessage(JSON.stringify("
        "{ token: window.__VANTOREL_IPC__.token, kind: 'invoke', cmd: 'get_config', args: {} }));"
        "return reply !== null && typeof reply === 'object';",
        -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Clock::time_point> asked(static_cast<Clock::time_point*>(data));
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *asked);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          const bool answered = value != nullptr && jsc_value_to_boolean(value);
          if (value != nullptr) g_object_unref(value);
          g_clear_error(&error);
          report(fmt::format("answered {} {}", answered ? 1 : 0, took.count()));
        },
        asked);
    // The channel list, which waits for the cache.
    webkit_web_view_call_async_javascript_function(
        desktop.gtk_shell().main_web_view(),
        "const reply = await window.webkit.messageHandlers.vantorel.postMessage(JSON.stringify("
        "{ token: window.__VANTOREL_IPC__.token, kind: 'invoke', cmd: 'get_channels', args: {} }));"
        "return reply !== null && typeof reply === 'object';",
        -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          const bool answered = value != nullptr && jsc_value_to_boolean(value);
          if (value != nullptr) g_object_unref(value);
          g_clear_error(&error);
          report(fmt::format("channels {}", answered ? 1 : 0));
        },
        nullptr);
  };
  const int code = vantorel::app::run(desktop, options);
  if (sender.joinable()) sender.join();
  report(fmt::format("stall {}", std::chrono::duration_cast<std::chrono::milliseconds>(watch.longest).count()));
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  report(fmt::format("peak {}", usage.ru_maxrss));
  return code;
}

// ---- the watching side ----------------------------------------------------------------

// Reads the lines the program mode reports, each within its own time.
class Reports {
 public:
  explicit Reports(int fd) : fd_(fd) {}
  // The next line, or none when none comes within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd fd{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char buffer[256];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The number after `word ` in the next line, or none.
  std::optional<long long> next_number(const std::string& word, std::chrono::milliseconds limit) {
    const auto line = next(limit);
    if (!line || !line->starts_with(word + " ")) return std::nullopt;
    return std::atoll(line->c_str() + word.size() + 1);
  }

 private:
  int fd_;
  std::string pending_;
};

// Reads lines until each of `wanted` has come (in any order); false when a
// line of another kind comes first, or none within `limit`.
bool expect_lines(Reports& reports, std::set<std::string> wanted, std::chrono::seconds limit) {
  while (!wanted.empty()) {
    const auto line = reports.next(limit);
    if (!line || wanted.erase(*line) == 0) return false;
  }
  return true;
}

void long_list_case(bool quit_during_read) {
  const std::string label = std::string("a followed-channel cache of 230,000 cards") +
                            (quit_during_read ? ", quit while its read is held" : "");
  std::printf("-- %s\n", label.c_str());
  Run run;
  const fs::path app_dir = run.app_dir();
  fs::create_directories(app_dir);
  fs::permissions(app_dir, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(app_dir / "config.json") << R"({"kick_token": "vantorel-test-token"})";
  const std::string cache = followed_cache(kCachedCards);
  std::ofstream(app_dir / "followed_cache.json") << cache;
  std::printf("   (followed_cache.json: %zu cards, %.1f MB)\n", kCachedCards, cache.size() / 1e6);

  int held[2];
  int go[2];
  if (::pipe2(held, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
    check(false, label + ": pipes");
    return;
  }
  // Kick and the update server are a closed loopback port: the follow list
  // cannot be read, and the program shows the cached list.
  const std::string nowhere = fmt::format("http://127.0.0.1:{}", vantorel::test::closed_loopback_port());
  const bool spawned = run.start(g_program, {{"VANTOREL_DEV_KICK_ROOT", nowhere}, {"VANTOREL_DEV_UPDATE_URL", nowhere + "/latest.json"}},
                                 std::pair{held[1], go[0]}, kLongList);
  ::close(held[1]);
  ::close(go[0]);
  Reports reports(held[0]);
  // Held here: the cache read has begun and waits; the page gets ready all the same.
  if (!spawned || !expect_lines(reports, {"reading", "ready"}, 90s)) {
    check(false, label + ": the page reported ready while the cache read was held" + run.why_not_started());
    ::close(held[0]);
    ::close(go[1]);
    return;
  }
  const auto answer = reports.next(kRoundTripLimit);
  check(answer.has_value() && answer->starts_with("answered 1 "),
        fmt::format("{}: with the cache read held, a bridge round trip from the page came back within {} s while the "
                    "list went to the page ({})",
                    label, kRoundTripLimit.count(), answer.value_or("no answer")));
  if (!quit_during_read) {
    (void)!::write(go[1], "g", 1);
    const auto listed = reports.next_number("channels", 60s);
    check(listed == 1, fmt::format("{}: once the read goes on, the channel list it held back is answered ({})", label,
                                   listed ? std::to_string(*listed) : "no answer"));
  }
  const auto asked_to_end = Clock::now();
  run.signal(SIGTERM);
  const bool ended = run.wait_exit(30s);
  if (ended) {
    std::printf("figure: the program ended %.2f s after SIGTERM\n",
                std::chrono::duration<double>(Clock::now() - asked_to_end).count());
  }
  if (quit_during_read) {
    // (The held read gave no list; the report of the request still waiting may come first.)
    auto line = reports.next(5s);
    if (line && line->starts_with("channels ")) line = reports.next(5s);
    ::close(held[0]);
    ::close(go[1]);
    if (!run.check_clean_end(ended, label, 30s)) return;
    const std::string log = run.log();
    check(count_of(log, "Uygulama SIGTERM sinyaliyle kapatıldı.") == 1, label + ": the exit steps ran once");
    check(log.find(kExitLimitLine) == std::string::npos,
          label + ": the exit steps ended within their time limit, not waiting for the held read");
    check_geometry_saved(run, label);
    return;
  }
  const auto stall = reports.next_number("stall", 5s);
  const auto peak = reports.next_number("peak", 1s);
  ::close(held[0]);
  ::close(go[1]);
  if (!run.check_clean_end(ended, label, 30s)) return;
  const std::string log = run.log();
  check(count_of(log, "Uygulama SIGTERM sinyaliyle kapatıldı.") == 1, label + ": the exit steps ran once");
  check(log.find(kExitLimitLine) == std::string::npos, label + ": the exit steps ended within their time limit");
  check_geometry_saved(run, label);
  check(stall.has_value() && std::chrono::milliseconds(*stall) < kStallLimit,
        fmt::format("{}: the main loop never stalled for {} s or more (longest: {} ms)", label, kStallLimit.count(),
                    stall ? std::to_string(*stall) : "not reported"));
  if (peak) std::printf("figure: the program's process peaked at %.0f MB\n", *peak / 1024.0);
  // What the page was given is bounded, and the log says what was left out.
  check(log.find("Takip edilen kanal önbelleğinin ilk 1000 kartı yüklendi; devamı okunmadı") != std::string::npos,
        label + ": the log says the cache's first 1000 cards were taken and the rest left unread");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == kLongList) return long_list_program();
  if (!take_program_argument(argc, argv, "long_list_exit")) return 2;
  long_list_case(false);
  long_list_case(true);
  return summary();
}
