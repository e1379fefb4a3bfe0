// The follow window under a real X server (xvfb-run), against the fake Kick
// web API on loopback. A follow request for one channel is refused, which
// opens its page; a refusal for a second channel then replaces that window
// while it is still closing (the label passes to the new one). The second
// page signs in on its own; its watcher keeps that session only after it
// verifies as the same account, applies the follow, and closes the window.
// Neither page finds a way to the program's commands.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/kick_follow.hpp"
#include "core/async.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "services/config/config_file.hpp"
#include "support/account_state.hpp"
#include "support/fake_kick_api.hpp"
#include "support/recording_sink.hpp"
#include "support/test_support.hpp"
#include "web_window_harness.hpp"

namespace {

namespace kick = vantorel::commands::kick;
namespace config = vantorel::services::config;
using vantorel::test::FakeAnswer;
using vantorel::test::RecordedRequest;
using namespace vantorel::test::windows;

// A channel page: reports whether it sees a bridge, then signs in.
std::string channel_page(const char* channel, const char* token) {
  return std::string(R"(<!doctype html><html><body>)") + channel + R"(<script>
var bridge = (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantorel) ? "present" : "absent";
document.cookie = "session_token=)" + token + R"(; path=/";
fetch("/probe?page=)" + channel + R"(&bridge=" + bridge + "&ipc=" + typeof window.__VANTOREL_IPC__);
</script></body></html>)";
}

}  // namespace

int main() {
  vantorel::test::TempDir dir;
  vantorel::platform::gtk::GtkDesktop desktop;
  if (!open_main_window(desktop, dir.path(), dir.path() / "webkit")) return 1;

  vantorel::test::FakeKickApi server;
  server.answer("/first", html(channel_page("first", "first-token")));
  server.answer("/second", html(channel_page("second", "window-token")));
  server.answer("/api/v2/channels/first/follow", FakeAnswer::json("", 429));
  server.answer("/api/v2/channels/second/follow", FakeAnswer::json(R"({"message":"CSRF"})", 419));
  server.answer_others([](const RecordedRequest& request) {
    const std::string auth = request.header("authorization");
    if (request.path() == "/api/v2/channels/second/me")
      return FakeAnswer::json(auth == "Bearer window-token" ? R"({"is_following":true})" : R"({"is_following":false})");
    if (request.path() == "/api/v2/channels/first/me") return FakeAnswer::json(R"({"is_following":false})");
    if (request.path() == "/api/v1/user" && auth == "Bearer window-token")
      return FakeAnswer::json(R"({"id":42,"username":"ayse","profile_pic":"p"})");
    return FakeAnswer::json(R"({"message":"Not Found"})", 404);
  });

  vantorel::test::RecordingEventSink sink;
  auto state = vantorel::test::account_state(dir.path() / "config", server, sink);
  {
    auto cfg = state->config->write_blocking();
    cfg->favorites.clear();
    cfg->kick_token = "stored-token";
    cfg->kick_user_id = 42;
  }

  vantorel::core::AsyncRuntime runtime;
  vantorel::platform::WebViews* views = desktop.web_views();
  check(views != nullptr, "the desktop has web views");
  if (views == nullptr) return 1;
  kick::FollowWatch watch = kick::default_follow_watch(state, &sink, views, runtime.executor());
  // Short pauses: this test is about the windows, not the watcher's timing.
  watch.sleep = [](std::chrono::nanoseconds) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(boost::asio::use_awaitable);
  };

  auto follow = [&](const char* channel) {
    auto answer = std::make_shared<std::atomic<int>>(0);  // 1 window opened, -1 anything else
    auto text = std::make_shared<std::string>();
    runtime.spawn([watch, answer, text, channel = std::string(channel)]() -> boost::asio::awaitable<void> {
      auto run = kick::kick_follow_channel(watch, channel, true);
      auto result = co_await std::move(run);
      *text = result ? result->dump() : result.error().display_text();
      *answer = result && *text == R"({"status":"window_opened","following":false})" ? 1 : -1;
    });
    iterate_until([&] { return *answer != 0; }, std::chrono::seconds(20));
    check(*answer == 1, std::string("follow ") + channel + " opened its page: " + *text);
  };

  follow("first");
  check(views->exists("kick-follow"), "the follow window is open");
  check(iterate_until([&] { return server.count("/probe") >= 1; }, std::chrono::seconds(20)),
        "the first page loaded");
  // A second refusal while the first window is open replaces it.
  follow("Second");
  const bool followed = iterate_until(
      [&] { return !sink.events_named("kick-follow-changed").empty() && !views->exists("kick-follow"); },
      std::chrono::seconds(40));
  check(followed, "the watcher saw the follow, applied it and closed the window");

  for (const auto& request : server.requests()) {
    if (request.path() == "/probe")
      check(request.target.find("bridge=absent&ipc=undefined") != std::string::npos,
            "the channel page has no bridge: " + request.target);
  }
  check(server.count("/second") == 1, "the second channel's page was opened");
  const auto names = sink.names();
  check(names.size() == 2 && names[0] == "channels-updated" && names[1] == "kick-follow-changed",
        "channels-updated, then kick-follow-changed");
  if (!sink.events_named("kick-follow-changed").empty())
    check(sink.events_named("kick-follow-changed")[0].payload.dump() == R"({"channel_slug":"second","following":true})",
          "the change announced");

  const config::AppConfig saved = config::load_config(state->paths->config_path);
  check(saved.kick_token == "window-token", "the window's session, verified as the same account, is kept");
  check(saved.kick_cookies.find("session_token=window-token") != std::string::npos, "its cookies are kept");
  check(saved.favorites == std::vector<std::string>{"second"}, "the channel became a favourite");
  check(vantorel::test::file_mode(state->paths->config_path) == 0600, "config.json is 0600");

  // The first window's watcher ends once no follow window is left.
  iterate_until([] { return false; }, std::chrono::seconds(1));
  check(!views->exists("kick-follow"), "no follow window is left");

  runtime.stop();
  desktop.stop_main_thread_work();
  return finish();
}
