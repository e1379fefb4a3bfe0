// The real program under a virtual X server, pointed by its development
// variables at loopback servers, loses the process that runs its page
// (SIGKILL, as the system's out-of-memory killer sends it):
//   - while a live channel plays in the player tab: the loss is logged, the
//     page loads again by itself and shows the channel list it asks the
//     native side for, nothing plays behind it (no slot surface drawn, the
//     stream no longer read), and a click on a sidebar tab works again (the
//     tab changes in the X display's pixels);
//   - twice more at once: the third loss within two minutes is logged as an
//     error and said in a message over the window, and the page is not
//     loaded again;
//   - the message's button (the window's only control left) ends the
//     program through its exit steps.
// Grabs of each step are kept in the artefact folder.
//
// Usage: page_process_display <artefact folder>
// (The program runs in a child process, `page_process_display --program <folder>`.)

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "support/fake_kick_api.hpp"
#include "support/hls_origin.hpp"
#include "support/pusher_server.hpp"

// Last: it brings X11 headers, which define names such as Status as macros.
#include "program_driver.hpp"

namespace {

using namespace vantorel::test::integration;

constexpr const char* kChannel = "e2ecrash";
constexpr const char* kReloadedLine =
    "Sayfa işlemi çöktü; oynatıcılar durduruldu, sayfa yeniden yükleniyor.";
constexpr const char* kGaveUpLine = "Sayfa işlemi çöktü (120 saniye içinde 3. kez); sayfa yeniden yüklenmiyor.";

struct Fixtures {
  vantorel::test::FakeKickApi kick;
  vantorel::test::HlsOrigin origin;
  vantorel::test::PusherServer pusher;

  Fixtures() : origin(live_origin_options(150)) {
    answer_live_channel(kick, origin, kChannel, "Çökme", 12, 300s);
    origin.start_auto(1000ms);
  }
};

// The data folder of a guest with one favourite, cached as live.
void write_data_folder(const fs::path& data_home) {
  write_guest_with_live_favourite(data_home, kChannel, "Çökme", 12);
}

// The program's web processes (its children of that name).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (const auto& [pid, e] : running_processes()) {
    if (e.ppid == ::getpid() && e.name.starts_with("WebKitWebProces")) found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

// Kills every web process of the program; how many there were.
std::size_t kill_web_processes() {
  const auto found = web_processes();
  for (const pid_t pid : found) ::kill(pid, SIGKILL);
  return found.size();
}

std::string app_log() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  std::ifstream in(fs::path(data_home != nullptr ? data_home : "") / "Vantorel" / "app.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Waits for the log to hold `needle` `times` times; true when it did within `limit`.
bool wait_log(const std::string& needle, std::size_t times, std::chrono::milliseconds limit) {
  return Driver::spin_until([&] { return count_of(app_log(), needle) >= times; }, limit);
}

// Waits, within `limit`, for a stretch of `quiet_for` in which the origin
// gets no request at all (no playlist, no segment); true when one came.
// `served` holds the origin's count of requests at the end.
bool wait_origin_quiet(const vantorel::test::HlsOrigin& origin, std::chrono::milliseconds quiet_for,
                       std::chrono::milliseconds limit, std::size_t& served) {
  return Driver::spin_until(
      [&] {
        const std::size_t before = origin.requests().size();
        Driver::spin(quiet_for);
        served = origin.requests().size();
        return served == before;
      },
      limit);
}

// A page that answers and is not the one that was killed (which set the mark).
bool wait_new_page(Driver& d, std::chrono::milliseconds limit) {
  return d.wait_js("window.__killed_page === undefined && document.querySelector('[data-testid=sidebar]') ? true : null",
                   limit) == "true";
}

// Pixels of `r` that differ between the two grabs by more than 24 levels in a channel; -1 without both.
int changed_pixels(GdkPixbuf* before, GdkPixbuf* after, Rect r) {
  if (before == nullptr || after == nullptr || r.empty() || r.x < 0 || r.y < 0 ||
      r.x + r.w > std::min(gdk_pixbuf_get_width(before), gdk_pixbuf_get_width(after)) ||
      r.y + r.h > std::min(gdk_pixbuf_get_height(before), gdk_pixbuf_get_height(after)))
    return -1;
  int count = 0;
  for (int row = r.y; row < r.y + r.h; ++row) {
    for (int col = r.x; col < r.x + r.w; ++col) {
      const guchar* a = gdk_pixbuf_get_pixels(before) + row * gdk_pixbuf_get_rowstride(before) +
                        col * gdk_pixbuf_get_n_channels(before);
      const guchar* b = gdk_pixbuf_get_pixels(after) + row * gdk_pixbuf_get_rowstride(after) +
                        col * gdk_pixbuf_get_n_channels(after);
      int diff = 0;
      for (int c = 0; c < 3; ++c) diff = std::max(diff, std::abs(a[c] - b[c]));
      if (diff > 24) ++count;
    }
  }
  return count;
}

// The message over the main window that says the page cannot be shown, if one is up.
GtkWidget* page_lost_message() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    GtkWidget* widget = GTK_WIDGET(it->data);
    if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_mapped(widget)) found = widget;
  }
  g_list_free(toplevels);
  return found;
}

bool scenario(vantorel::platform::gtk::GtkShell& shell, Fixtures& fixtures, const fs::path& artefacts) {
  Driver d(shell, artefacts);
  FailureGrabs failure_grabs(d);

  // ---- a live channel plays in the player tab ----
  begin_step("playing");
  const std::string row = fmt::format(
      "[...document.querySelectorAll('[data-testid=drawer-row]')].find(r => r.textContent.includes('{}'))", kChannel);
  check(d.wait_js(row + " ? true : null", 30s) == "true", "the live drawer lists the cached live channel");
  const auto row_box = d.rect_of_element(row);
  if (!row_box) return false;
  if (!open_row_and_see_video(d, *row_box, "01-playing.png")) return false;
  const std::size_t read_before = fixtures.origin.requests().size();
  check(Driver::spin_until([&] { return fixtures.origin.requests().size() > read_before + 1; }, 10s),
        "the stream is being read from its origin");
  const std::size_t pages_before = web_processes().size();
  check(pages_before == 1, fmt::format("one web process runs the page ({})", pages_before));

  // ---- its web process is killed ----
  begin_step("first loss");
  d.eval("window.__killed_page = true; true");
  check(kill_web_processes() == 1, "the page's web process was killed");
  check(wait_log(kReloadedLine, 1, 15s), fmt::format("the log says: {}", kReloadedLine));
  check(wait_new_page(d, 30s), "a new page loaded by itself");
  check(d.wait_js(row + " ? true : null", 30s) == "true",
        "the new page lists the channel it asked the native side for");
  check(d.eval("!!document.querySelector('[data-testid=control-bar]')") == "false",
        "the new page shows nothing playing");
  const auto mapped = d.slot_surfaces_mapped();
  check(!mapped.empty() && std::none_of(mapped.begin(), mapped.end(), [](bool m) { return m; }),
        fmt::format("no slot surface is drawn behind the new page ({} surfaces)", mapped.size()));
  std::size_t served = 0;
  const bool quiet = wait_origin_quiet(fixtures.origin, 2500ms, 15s, served);
  check(quiet, fmt::format("the stream is no longer read (its origin quiet after {} requests)", served));

  // ---- a click on a sidebar tab works again ----
  begin_step("click after the loss");
  const auto settings_tab = d.rect_of("[data-testid=tab-settings]");
  check(settings_tab.has_value(), "the new page has its settings tab");
  if (!settings_tab) return false;
  GdkPixbuf* before = d.grab("02-reloaded.png");
  d.click_at(settings_tab->cx(), settings_tab->cy());
  const bool settings_shown = d.wait_js("document.querySelector('[data-testid=settings-view]') ? true : null", 10s) == "true";
  check(settings_shown, "the click on the settings tab opened the settings");
  const auto view = d.rect_of("[data-testid=settings-view]");
  GdkPixbuf* after = nullptr;
  int changed = -1;
  if (view) {
    // Until the new view is drawn on screen.
    Driver::spin_until(
        [&] {
          if (after != nullptr) g_object_unref(after);
          after = d.grab("03-settings.png");
          changed = changed_pixels(before, after, *view);
          return changed > view->w * view->h / 20;
        },
        10s);
  }
  check(view && changed > view->w * view->h / 20,
        fmt::format("the settings view is on screen ({} of its pixels changed)", changed));
  if (before != nullptr) g_object_unref(before);
  if (after != nullptr) g_object_unref(after);

  // ---- two more losses at once: the third within two minutes gives up ----
  begin_step("losses in a row");
  d.eval("window.__killed_page = true; true");
  check(kill_web_processes() == 1, "the new page's web process was killed");
  check(wait_log(kReloadedLine, 2, 15s), "the second loss is logged and the page loads again");
  check(wait_new_page(d, 30s), "a third page loaded by itself");
  check(kill_web_processes() == 1, "the third page's web process was killed");
  check(wait_log(kGaveUpLine, 1, 15s), fmt::format("the log says: {}", kGaveUpLine));
  check(Driver::spin_until([] { return page_lost_message() != nullptr; }, 10s),
        "a message over the window says the page cannot be shown");
  if (GdkPixbuf* shot = d.grab("04-given-up.png")) g_object_unref(shot);
  GtkWidget* message = page_lost_message();
  if (message != nullptr) {
    const std::string title = gtk_window_get_title(GTK_WINDOW(message)) != nullptr ? gtk_window_get_title(GTK_WINDOW(message)) : "";
    check(gtk_window_get_transient_for(GTK_WINDOW(message)) == d.gtk_window(),
          "the message belongs to the main window (" + title + ")");
  }
  // A new page would need a new web process.
  Driver::spin(3s);
  check(web_processes().empty() && count_of(app_log(), kReloadedLine) == 2,
        fmt::format("the page is not loaded again ({} web processes)", web_processes().size()));

  // ---- the message's button ends the program ----
  begin_step("quit");
  GtkWidget* button = nullptr;
  if (message != nullptr) {
    button = gtk_dialog_get_widget_for_response(GTK_DIALOG(message), GTK_RESPONSE_CLOSE);
  }
  check(button != nullptr && gtk_widget_get_mapped(button), "the message has its button");
  if (button == nullptr) return false;
  const char* label = gtk_button_get_label(GTK_BUTTON(button));
  check(label != nullptr && std::string(label) == "Kapat", "the button says \"Kapat\"");
  std::printf("%s\n", kQuitLine);
  std::fflush(stdout);
  // Clicked once the steps have returned to the loop, as a user's click comes.
  g_idle_add(
      +[](gpointer widget) -> gboolean {
        gtk_button_clicked(GTK_BUTTON(widget));
        return G_SOURCE_REMOVE;
      },
      button);
  return true;
}

int program_main(const fs::path& artefacts) {
  return run_scenario_with_loopback<Fixtures>(artefacts, &write_data_folder, &scenario);
}

}  // namespace

int main(int argc, char** argv) { return display_test_main(argc, argv, "page_process_display", &program_main); }
