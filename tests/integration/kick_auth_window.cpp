// The sign-in window under a real X server (xvfb-run), against the fake Kick
// web API on loopback: the login page first sets a guest session cookie
// (which the user endpoint refuses), then navigates on and sets a valid one.
// The watcher must keep reading, store the valid session (config.json 0600),
// announce it in order, close the window and start one refresh. The page in
// that window must find no way to the program's commands.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "commands/kick_account.hpp"
#include "core/async.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/main_thread.hpp"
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
using namespace vantorel::test::windows;

constexpr const char* kLoginPage = R"(<!doctype html><html><body>login<script>
document.cookie = "session_token=guest-token; path=/";
var bridge = (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantorel) ? "present" : "absent";
fetch("/probe?bridge=" + bridge + "&ipc=" + typeof window.__VANTOREL_IPC__);
setTimeout(function () { location.href = "/done"; }, 2500);
</script></body></html>)";

constexpr const char* kDonePage = R"(<!doctype html><html><body>done<script>
document.cookie = "session_token=good%7Ctoken; path=/";
document.cookie = "XSRF-TOKEN=x%7Cy; path=/";
</script></body></html>)";

}  // namespace

int main() {
  vantorel::test::TempDir dir;
  vantorel::platform::gtk::GtkDesktop desktop;
  // Persistent web data, as the program keeps it: the cookie jar lands in it.
  const std::filesystem::path webkit = dir.path() / "webkit";
  if (!open_main_window(desktop, dir.path(), webkit)) return 1;

  vantorel::test::FakeKickApi server;
  server.answer("/login", html(kLoginPage));
  server.answer("/done", html(kDonePage));
  server.answer_others([](const vantorel::test::RecordedRequest& request) {
    if (request.path() == "/api/v1/user") {
      return vantorel::test::user_answer(request, "good|token",
                                         R"({"id":42,"username":"ayse","profile_pic":"https://p/42.png"})");
    }
    return FakeAnswer::json(R"({"channels":[]})");
  });

  vantorel::test::RecordingEventSink sink;
  auto state = vantorel::test::account_state(dir.path() / "config", server, sink);

  vantorel::core::AsyncRuntime runtime;
  vantorel::platform::WebViews* views = desktop.web_views();
  check(views != nullptr, "the desktop has web views");
  if (views == nullptr) return 1;
  kick::LoginWatch watch = kick::default_login_watch(state, &sink, views, runtime.executor());
  auto refreshes = std::make_shared<std::atomic<int>>(0);
  watch.start_refresh = [refreshes, real = watch.start_refresh] {
    ++*refreshes;
    real();
  };
  auto opened = std::make_shared<std::atomic<int>>(0);  // 1 ok, -1 failed
  runtime.spawn([watch, opened]() -> boost::asio::awaitable<void> {
    auto run = kick::kick_open_login(watch);
    auto result = co_await std::move(run);
    *opened = result ? 1 : -1;
  });

  check(iterate_until([&] { return *opened != 0; }, std::chrono::seconds(20)) && *opened == 1, "kick_open_login answered");
  check(views->exists("kick-auth"), "the sign-in window is open");
  const bool signed_in = iterate_until(
      [&] {
        return !sink.events_named("kick-auth-changed").empty() && !views->exists("kick-auth") &&
               server.count("/api/v2/channels/followed") > 0;
      },
      std::chrono::seconds(40));
  check(signed_in, "the watcher signed in, closed the window and refreshed");

  check(server.count("/probe") == 1, "the login page reported in");
  for (const auto& request : server.requests()) {
    if (request.path() == "/probe")
      check(request.target == "/probe?bridge=absent&ipc=undefined", "the login page has no bridge: " + request.target);
  }
  std::size_t refused = 0;
  for (const auto& request : server.requests()) {
    if (request.path() == "/api/v1/user" && request.header("authorization") == "Bearer guest-token") ++refused;
  }
  check(refused >= 1, "the guest session was tried and refused first");

  const auto names = sink.names();
  check(names.size() >= 2 && names[0] == "kick-auth-detected" && names[1] == "kick-auth-changed",
        "kick-auth-detected, then kick-auth-changed");
  if (!sink.events_named("kick-auth-changed").empty())
    check(sink.events_named("kick-auth-changed")[0].payload.dump() ==
              R"({"id":42,"username":"ayse","avatar_url":"https://p/42.png"})",
          "the profile announced");
  check(*refreshes == 1, "one refresh");

  const config::AppConfig saved = config::load_config(state->paths->config_path);
  check(saved.kick_token == "good|token", "the cleaned token is stored");
  check(saved.kick_xsrf == "x|y", "the decoded XSRF value is stored");
  check(saved.kick_cookies.find("session_token=good%7Ctoken") != std::string::npos, "the cookie header is stored");
  check(saved.kick_user_id == 42 && saved.kick_username == "ayse", "the user is stored");
  check(vantorel::test::file_mode(state->paths->config_path) == 0600, "config.json is 0600");

  // The views share one cookie store: the main view holds the session the
  // closed sign-in window left; clearing browsing data (as sign-out does,
  // after the window has gone) empties it.
  auto read_main_cookies = [&] {
    auto reading = std::async(std::launch::async, [&] { return views->cookies("main", server.origin()); });
    iterate_until([&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                  std::chrono::seconds(20));
    return reading.get();
  };
  auto before = read_main_cookies();
  bool has_session = false;
  if (before) {
    for (const auto& [name, value] : *before) has_session = has_session || name == "session_token";
  }
  check(has_session, "the main view shares the session cookie");
  check(std::filesystem::is_regular_file(webkit / "data" / "cookies.sqlite"), "the cookie jar is kept on disk");
  views->clear_browsing_data("kick-auth");
  iterate_until([] { return false; }, std::chrono::seconds(2));
  auto after = read_main_cookies();
  check(after.has_value() && after->empty(), "clearing browsing data removed the cookies");

  runtime.stop();
  desktop.stop_main_thread_work();
  return finish();
}
