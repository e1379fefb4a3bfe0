#pragma once

// What the web-view window programs share: result lines, running the GTK
// loop until something happened, an HTML answer of the fake Kick web API,
// and the program's main window with a persistent web-data folder.

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/gtk_desktop.hpp"
#include "support/fake_kick_api.hpp"

namespace vantorel::test::windows {

inline int g_failures = 0;

inline void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!ok) ++g_failures;
}

// The exit code, after the closing line.
inline int finish() {
  std::printf("%s\n", g_failures == 0 ? "all passed" : "some FAILED");
  return g_failures == 0 ? 0 : 1;
}

inline FakeAnswer html(std::string body) {
  FakeAnswer answer = FakeAnswer::json(std::move(body));
  answer.content_type = "text/html";
  return answer;
}

// Runs the main loop until `done` or the limit.
inline bool iterate_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    g_usleep(20 * 1000);
  }
  return false;
}

// Opens the display, takes the main thread and the main context (as the
// running GTK loop does, so that work handed to the main thread is queued,
// not run inline), and creates a main window whose web data (the cookie jar
// included) lives in `webkit`. WebKit's other data stays inside `dir`.
inline bool open_main_window(platform::gtk::GtkDesktop& desktop, const std::filesystem::path& dir,
                             const std::filesystem::path& webkit) {
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  if (!desktop.open_display()) {
    std::puts("FAILED: no display");
    return false;
  }
  desktop.init_main_thread();
  g_main_context_acquire(nullptr);

  platform::MainWindowSetup setup;
  setup.definition.label = "main";
  setup.definition.url = "index.html";
  setup.definition.title = "main";
  setup.definition.width = 400;
  setup.definition.height = 300;
  setup.find_asset = [](std::string_view path) -> std::optional<platform::Asset> {
    if (path != "/index.html") return std::nullopt;
    return platform::Asset{"text/html", "<html><body>main</body></html>"};
  };
  setup.content_security_policy = [] { return std::string("default-src 'self'"); };
  std::filesystem::create_directories(webkit / "data");
  std::filesystem::create_directories(webkit / "cache");
  setup.website_data = {webkit / "data", webkit / "cache"};
  setup.window_may_call = [](std::string_view, std::string_view, std::string_view) { return false; };
  setup.invoke = [](std::string_view, std::string_view, platform::Reply) { return false; };
  setup.window_event = [](platform::AppWindow&, const platform::WindowEvent&) {
    return platform::CloseDecision::Proceed;
  };
  const bool created = desktop.create_main_window(std::move(setup)).has_value();
  check(created, "main window created");
  return created;
}

}  // namespace vantorel::test::windows
