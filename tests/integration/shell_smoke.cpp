// End-to-end check of the desktop shell under a real X server (xvfb-run):
// the program starts with an empty data folder, the page loads through the
// app scheme, a command round-trips from the page, an event reaches the page,
// a second start of the real program exits while this window stays, and a
// screenshot shows the themed window at its default size.
//
// Usage: shell_smoke <path of the vantorel program> <screenshot.png>

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "app/run.hpp"
#include "checks.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/gtk_shell.hpp"

extern char** environ;

namespace {

using vantorel::platform::gtk::GtkShell;

using vantorel::test::integration::check;
std::string g_program;
std::string g_screenshot;

// Runs a script in the page and hands its JSON result to `then`.
void evaluate(GtkShell& shell, const std::string& script, std::function<void(std::string)> then) {
  auto* callback = new std::function<void(std::string)>(std::move(then));
  webkit_web_view_evaluate_javascript(
      shell.main_web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* cb = static_cast<std::function<void(std::string)>*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string text;
        if (value != nullptr) {
          char* json = jsc_value_to_json(value, 0);
          text = json != nullptr ? json : "null";
          g_free(json);
          g_object_unref(value);
        } else {
          text = std::string("error: ") + (error != nullptr ? error->message : "?");
          g_clear_error(&error);
        }
        (*cb)(text);
        delete cb;
      },
      callback);
}

// Polls `script` every 100 ms until it returns something other than null, at most `tries` times.
void wait_for(GtkShell& shell, std::string script, int tries, std::function<void(std::string)> then) {
  evaluate(shell, script, [&shell, script, tries, then](std::string value) {
    if ((value == "null" || value.starts_with("error")) && tries > 0) {
      g_timeout_add(100, +[](gpointer data) -> gboolean {
        auto* again = static_cast<std::function<void()>*>(data);
        (*again)();
        delete again;
        return G_SOURCE_REMOVE;
      }, new std::function<void()>([&shell, script, tries, then] { wait_for(shell, script, tries - 1, then); }));
      return;
    }
    then(value);
  });
}

int run_second_start() {
  pid_t pid = 0;
  char* argv[] = {g_program.data(), nullptr};
  if (posix_spawn(&pid, g_program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The colour of one pixel of the window as it is on screen now, "#RRGGBB".
std::string pixel_colour(GdkWindow* gdk_window, int x, int y) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_window, x, y, 1, 1);
  if (shot == nullptr) return "none";
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%02X%02X%02X", px[0], px[1], px[2]);
  g_object_unref(shot);
  return colour;
}

// Takes the screenshot once the page has painted (the compositor may lag
// behind the page under load), then ends the program.
void take_screenshot(GtkShell& shell, int tries_left) {
  GtkWindow* window = shell.main_window()->gtk_window();
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  const std::string colour = pixel_colour(gdk_window, 670, 600);
  if (colour != "#101318" && tries_left > 0) {
    g_timeout_add(200, +[](gpointer data) -> gboolean {
      auto* retry = static_cast<std::function<void()>*>(data);
      (*retry)();
      delete retry;
      return G_SOURCE_REMOVE;
    }, new std::function<void()>([&shell, tries_left] { take_screenshot(shell, tries_left - 1); }));
    return;
  }
  // The themed page paints #101318 away from its title bar.
  check(colour == "#101318", "page background is #101318 (" + colour + ")");
  const int width = gdk_window_get_width(gdk_window);
  const int height = gdk_window_get_height(gdk_window);
  check(width == 1340 && height == 820, "window is 1340 x 820 (" + std::to_string(width) + " x " +
                                            std::to_string(height) + ")");
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_window, 0, 0, width, height);
  check(shot != nullptr && gdk_pixbuf_save(shot, g_screenshot.c_str(), "png", nullptr, nullptr),
        "screenshot saved to " + g_screenshot);
  if (shot != nullptr) g_object_unref(shot);
  shell.exit(0);
}

void on_page_ready(GtkShell& shell) {
  check(true, "page loaded through the app scheme and reported ready");
  const std::string round_trip = R"(
    window.__smoke = null;
    window.webkit.messageHandlers.vantorel.postMessage(JSON.stringify({
      token: window.__VANTOREL_IPC__.token, kind: "invoke", cmd: "get_recent_logs", args: {}
    })).then(r => { window.__smoke = r; });
    true;
  )";
  evaluate(shell, round_trip, [&shell](std::string) {
    wait_for(shell, "window.__smoke", 50, [&shell](std::string reply) {
      check(reply.find("\"ok\":true") != std::string::npos &&
                reply.find("Vantorel v2.6.12") != std::string::npos,
            "get_recent_logs answered the page with the log lines: " + reply.substr(0, 120));
      (void)shell.emit("notifications-changed", false);
      wait_for(shell, "window.__event", 50, [&shell](std::string event) {
        check(event == R"(["notifications-changed","false"])", "event reached the page: " + event);
        check(run_second_start() == 0, "a second start exits with code 0");
        check(shell.main_window()->gtk_window() != nullptr, "the first window stays");
        wait_for(shell, "document.querySelector('#root header') ? document.querySelector('#root header').textContent : null",
                 50, [&shell](std::string title) {
                   check(title == "\"Vantorel\"", "the page rendered its title bar: " + title);
                   take_screenshot(shell, 100);
                 });
      });
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: shell_smoke <vantorel program> <screenshot.png>\n");
    return 2;
  }
  g_program = std::filesystem::absolute(argv[1]).string();
  g_screenshot = argv[2];
  std::string data_dir = (std::filesystem::temp_directory_path() / "vantorel-smoke-XXXXXX").string();
  if (mkdtemp(data_dir.data()) == nullptr) return 2;
  setenv("XDG_DATA_HOME", data_dir.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", data_dir.c_str(), 1);
  setenv("HOME", data_dir.c_str(), 1);  // desktop shortcuts stay inside the test folder

  // Give up instead of hanging when the page never becomes ready.
  g_timeout_add_seconds(60, +[](gpointer) -> gboolean {
    check(false, "finished within 60 s");
    std::exit(1);
  }, nullptr);

  vantorel::platform::gtk::GtkDesktop desktop;
  vantorel::app::RunOptions options;
  options.on_page_ready = [&desktop](vantorel::platform::Shell&) { on_page_ready(desktop.gtk_shell()); };
  options.on_window_created = [&desktop](vantorel::platform::Shell&) {
    GtkShell& shell = desktop.gtk_shell();
    // Records the events the page's entry point receives, before the page defines it.
    const char* recorder = R"(
      window.__event = null;
      const define = Object.defineProperty;
      Object.defineProperty = function (target, key, descriptor) {
        if (target === window && key === "__vantorel_emit" && descriptor && typeof descriptor.value === "function") {
          const deliver = descriptor.value;
          descriptor = { ...descriptor, value: (name, payload) => { window.__event = [name, payload]; return deliver(name, payload); } };
        }
        return define.call(this, target, key, descriptor);
      };
    )";
    WebKitUserScript* script = webkit_user_script_new(recorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(shell.main_web_view()), script);
    webkit_user_script_unref(script);
  };
  const int code = vantorel::app::run(desktop, options);
  check(code == 0, "the program ended with exit code 0");
  check(std::filesystem::exists(std::filesystem::path(data_dir) / "Vantorel" / "config.json"),
        "config.json written to the empty data folder");
  std::error_code ec;
  std::filesystem::remove_all(data_dir, ec);
  return vantorel::test::integration::summary();
}
