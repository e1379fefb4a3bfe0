// End-to-end check of the desktop shell under a real X server (xvfb-run):
// the program starts with a data folder holding a few favourites and their
// cached cards, the page loads through the app scheme, a command round-trips
// from the page, an event reaches the page, a second start of the real program
// exits while this window stays, the page draws its title bar, sidebar and the
// cached channel list, and a screenshot taken from the X display (what the
// user sees, WebKit's own drawing included) shows the title bar's text. The
// page's web process runs with the program's rendering settings (Skia on the
// CPU, one painting thread), a value given at start left as it was.
//
// Usage: shell_smoke <path of the vantorel program> <screenshot.png>

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "checks.hpp"
#include "x11_grab.hpp"
#include "test_home.hpp"
#include "core/version.hpp"
#include "page_script.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/gtk_shell.hpp"

extern char** environ;

namespace {

using vantorel::platform::gtk::GtkShell;

using vantorel::test::integration::check;
using vantorel::test::integration::evaluate;
using vantorel::test::integration::wait_for;
std::string g_program;
std::string g_screenshot;

// A second start of the real program; this process's main loop keeps running
// meanwhile, since the second start waits until the running instance (this
// one) has taken its message.
int run_second_start() {
  pid_t pid = 0;
  char* argv[] = {g_program.data(), nullptr};
  if (posix_spawn(&pid, g_program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string colour_at(GdkPixbuf* shot, int x, int y) {
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * channels;
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%02X%02X%02X", px[0], px[1], px[2]);
  return colour;
}

// Pixels of the accent-coloured wordmark "VANTOREL" in the title bar's left part.
int wordmark_pixels(GdkPixbuf* shot) {
  int count = 0;
  const int channels = gdk_pixbuf_get_n_channels(shot);
  for (int y = 8; y < 32 && y < gdk_pixbuf_get_height(shot); ++y) {
    for (int x = 40; x < 150 && x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* px = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * channels;
      if (px[1] > 150 && px[0] < 170 && px[2] > 110 && px[1] > px[0] + 40) ++count;
    }
  }
  return count;
}

// The modal message dialog the shell shows for the page, once it is up.
GtkMessageDialog* find_message_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkMessageDialog* found = nullptr;
  for (GList* it = windows; it != nullptr; it = it->next) {
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      found = GTK_MESSAGE_DIALOG(it->data);
    }
  }
  g_list_free(windows);
  return found;
}

void wait_for_dialog(int tries, std::function<void(GtkMessageDialog*)> then) {
  if (GtkMessageDialog* dialog = find_message_dialog(); dialog != nullptr || tries <= 0) {
    then(dialog);
    return;
  }
  g_timeout_add(100, +[](gpointer data) -> gboolean {
    auto* again = static_cast<std::function<void()>*>(data);
    (*again)();
    delete again;
    return G_SOURCE_REMOVE;
  }, new std::function<void()>([tries, then] { wait_for_dialog(tries - 1, then); }));
}

// The settings view's tools in the real web view: the log report reaches the
// system clipboard (after the awaited log fetch), and the reset asks in a
// modal GTK dialog whose Cancel changes nothing.
void check_settings_tools(GtkShell& shell) {
  const std::string copy = R"(
    document.querySelector('[data-testid=tab-settings]').click();
    setTimeout(() => document.querySelector('[data-testid=copy-logs]').click(), 300);
    true;
  )";
  evaluate(shell, copy, [&shell](std::string) {
    const std::string toast = R"(
      (() => {
        const titles = [...document.querySelectorAll('[data-testid=toast-title]')].map(t => t.textContent);
        return titles.find(t => t === 'Hata Raporu Kopyalandı' || t === 'Kopyalanamadı') ?? null;
      })()
    )";
    wait_for(shell, toast, 50, [&shell](std::string title) {
      check(title == "\"Hata Raporu Kopyalandı\"", "the log report was copied: " + title);
      GtkClipboard* clipboard = gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
      gchar* text = gtk_clipboard_wait_for_text(clipboard);
      const std::string copied = text != nullptr ? text : "";
      g_free(text);
      check(copied.find("Vantorel v" VANTOREL_VERSION) != std::string::npos,
            "the system clipboard holds the log report: " + copied.substr(0, 80));

      evaluate(shell, "document.querySelector('[data-testid=reset-config]').click(); true;", [&shell](std::string) {
        wait_for_dialog(50, [&shell](GtkMessageDialog* dialog) {
          check(dialog != nullptr, "the reset asks in a message dialog");
          if (dialog == nullptr) {
            shell.exit(0);
            return;
          }
          gchar* question = nullptr;
          g_object_get(dialog, "text", &question, nullptr);
          const std::string asked = question != nullptr ? question : "";
          g_free(question);
          check(asked == "Tüm ayarları varsayılan fabrika ayarlarına sıfırlamak istediğinize emin misiniz?",
                "the dialog asks the reset question: " + asked);
          check(gtk_window_get_modal(GTK_WINDOW(dialog)) &&
                    gtk_window_get_transient_for(GTK_WINDOW(dialog)) == shell.main_window()->gtk_window(),
                "the dialog is modal over the main window");
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
          g_timeout_add(500, +[](gpointer data) -> gboolean {
            auto& shell = *static_cast<GtkShell*>(data);
            const std::string after = R"(
              [...document.querySelectorAll('[data-testid=toast-title]')].map(t => t.textContent).join('|')
            )";
            evaluate(shell, after, [&shell](std::string titles) {
              check(titles.find("Sıfırlandı") == std::string::npos && find_message_dialog() == nullptr,
                    "Cancel closed the dialog and reset nothing: " + titles);
              shell.exit(0);
            });
            return G_SOURCE_REMOVE;
          }, &shell);
        });
      });
    });
  });
}

// Takes the screenshot from the X display once the page has painted its title
// bar there (the compositor may lag behind the page under load), checks it,
// then ends the program.
void take_screenshot(GtkShell& shell, int tries_left) {
  GtkWindow* window = shell.main_window()->gtk_window();
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  const int width = gdk_window_get_width(gdk_window);
  const int height = gdk_window_get_height(gdk_window);
  const bool grabbed = vantorel::test::grab_display(gdk_window, width, height, g_screenshot);
  GdkPixbuf* shot = grabbed ? gdk_pixbuf_new_from_file(g_screenshot.c_str(), nullptr) : nullptr;
  const int text = shot != nullptr ? wordmark_pixels(shot) : 0;
  const std::string background = shot != nullptr ? colour_at(shot, 1000, 600) : "none";
  if ((text < 40 || background != "#101318") && tries_left > 0) {
    if (shot != nullptr) g_object_unref(shot);
    g_timeout_add(250, +[](gpointer data) -> gboolean {
      auto* retry = static_cast<std::function<void()>*>(data);
      (*retry)();
      delete retry;
      return G_SOURCE_REMOVE;
    }, new std::function<void()>([&shell, tries_left] { take_screenshot(shell, tries_left - 1); }));
    return;
  }
  check(width == 1340 && height == 820, "window is 1340 x 820 (" + std::to_string(width) + " x " +
                                            std::to_string(height) + ")");
  check(shot != nullptr, "screenshot of the X display saved to " + g_screenshot);
  check(text >= 40, "the title bar's wordmark is on screen (" + std::to_string(text) + " accent pixels)");
  // The channels view paints #101318 away from its cards.
  check(background == "#101318", "page background is #101318 (" + background + ")");
  if (shot != nullptr) g_object_unref(shot);
  check_settings_tools(shell);
}

// The environment of this process's web processes (its children named
// WebKitWebProcess), one NAME=value entry each.
std::vector<std::vector<std::string>> web_process_environments() {
  std::vector<std::vector<std::string>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid() || !comm.starts_with("WebKitWebProces")) continue;
    std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
    std::vector<std::string> variables;
    for (std::string variable; std::getline(environ_file, variable, '\0');) variables.push_back(variable);
    found.push_back(std::move(variables));
  }
  return found;
}

void check_rendering_settings() {
  const auto environments = web_process_environments();
  check(!environments.empty(), "the page's web process is a child of the program");
  for (const auto& variables : environments) {
    const auto has = [&variables](const std::string& entry) {
      return std::find(variables.begin(), variables.end(), entry) != variables.end();
    };
    check(has("WEBKIT_SKIA_ENABLE_CPU_RENDERING=1") && has("WEBKIT_SKIA_GPU_PAINTING_THREADS=1"),
          "the web process paints with Skia on the CPU, one GPU painting thread");
    check(has("WEBKIT_SKIA_CPU_PAINTING_THREADS=2"), "the CPU painting threads given at start (2) stayed");
  }
}

void on_page_ready(GtkShell& shell) {
  check(true, "page loaded through the app scheme and reported ready");
  check_rendering_settings();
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
                reply.find("Vantorel v" VANTOREL_VERSION) != std::string::npos,
            "get_recent_logs answered the page with the log lines: " + reply.substr(0, 120));
      (void)shell.emit("notifications-changed", false);
      wait_for(shell, "window.__event", 50, [&shell](std::string event) {
        check(event == R"(["notifications-changed","false"])", "event reached the page: " + event);
        check(run_second_start() == 0, "a second start exits with code 0");
        check(shell.main_window()->gtk_window() != nullptr, "the first window stays");
        const std::string drawn = R"(
          (() => {
            const title = document.querySelector('[data-testid=title-bar]');
            const sidebar = document.querySelector('[data-testid=sidebar]');
            const rows = [...document.querySelectorAll('[data-testid=drawer-row], [data-testid=drawer-offline-row]')];
            // The offline channels sit in a closed section: open it once it is there.
            const offline = document.querySelector('[data-testid=drawer-offline-toggle]');
            if (offline && !document.querySelector('[data-testid=drawer-offline-row]')) offline.click();
            if (!title || !sidebar || rows.length < 3) return null;
            return [title.textContent, rows.map(r => r.textContent).join('|')];
          })()
        )";
        wait_for(shell, drawn, 100, [&shell](std::string page) {
          check(page.find("VANTORELv" VANTOREL_VERSION) != std::string::npos, "the page drew its title bar: " + page.substr(0, 40));
          check(page.find("smokeone") != std::string::npos && page.find("smoketwo") != std::string::npos &&
                    page.find("smokethree") != std::string::npos,
                "the sidebar's drawer lists the cached channels: " + page);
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
  const std::string data_dir = vantorel::test::integration::fresh_test_home("vantorel-smoke");
  if (data_dir.empty()) return 2;
  // The program sets the other two itself; this one is given, as a measurement would.
  unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  unsetenv("WEBKIT_SKIA_GPU_PAINTING_THREADS");
  setenv("WEBKIT_SKIA_CPU_PAINTING_THREADS", "2", 1);

  // A guest with three favourites whose cards are in the channel cache.
  vantorel::test::integration::seed_app_folder(data_dir, R"({"favorites": ["smokeone", "smoketwo", "smokethree"]})", R"([
    {"channel_name": "smokeone", "is_live": true, "title": "Canlı", "category": "Sohbet", "viewers": 1200,
     "verified": false, "avatar_url": "", "group_name": null, "is_playing": false, "chatroom_id": 11,
     "playback_url": null, "thumbnail_url": null, "started_at": null},
    {"channel_name": "smoketwo", "is_live": false, "title": "", "category": "", "viewers": 0, "verified": false,
     "avatar_url": "", "group_name": null, "is_playing": false, "chatroom_id": null, "playback_url": null,
     "thumbnail_url": null, "started_at": null},
    {"channel_name": "smokethree", "is_live": true, "title": "Oyun", "category": "Minecraft", "viewers": 40,
     "verified": false, "avatar_url": "", "group_name": null, "is_playing": false, "chatroom_id": 12,
     "playback_url": null, "thumbnail_url": null, "started_at": null}
  ])");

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
