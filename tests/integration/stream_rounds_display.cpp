// The real program under a virtual X server against its loopback servers, a
// live channel opened from the live drawer and stopped again, round after
// round, as a user zapping in and out of a stream does. Each round must play
// (video box shown) and stop (the empty player screen); the page keeps the
// same web process throughout. It prints the web process's memory before the
// first round and after every fifth: resident, anonymous resident and
// anonymous + shared PSS, so that growth per stream, and whether it levels
// off, can be read from the figures, and once more after 15 s idle; then it
// quits through the close button. Grabs of
// failures are kept in the artefact folder.
//
// Usage: stream_rounds_display <artefact folder>
// (The program runs in a child process, `stream_rounds_display --program <folder>`.)

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

constexpr const char* kChannel = "e2etur";
constexpr int kRounds = 40;
constexpr const char* kNothingPlays = "Şu Anda Oynatılan Yayın Yok";

struct Fixtures {
  vantorel::test::FakeKickApi kick;
  vantorel::test::HlsOrigin origin;
  vantorel::test::PusherServer pusher;

  Fixtures() : origin(live_origin_options(600)) {
    answer_live_channel(kick, origin, kChannel, "Tur", 21, 300s);
    origin.start_auto(1000ms);
  }
};

void write_data_folder(const fs::path& data_home) { write_guest_with_live_favourite(data_home, kChannel, "Tur", 21); }

// The program's web processes (its children of that name).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (const auto& [pid, e] : running_processes()) {
    if (e.ppid == ::getpid() && e.name.starts_with("WebKitWebProces")) found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

// A field of /proc/PID/status in KiB ("VmRSS:", "RssAnon:"); -1 without it.
long long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atoll(line.c_str() + field.size());
  }
  return -1;
}

void print_web_memory(pid_t web, int round) {
  const PssKib pss = pss_kib(std::to_string(web));
  std::printf("figure: after %d rounds the web process holds RSS %.1f MiB, anonymous RSS %.1f MiB, "
              "anonymous+shared PSS %.1f MiB\n",
              round, status_kib(web, "VmRSS:") / 1024.0, status_kib(web, "RssAnon:") / 1024.0,
              pss.anon_shmem / 1024.0);
  std::fflush(stdout);
}

bool scenario(vantorel::platform::gtk::GtkShell& shell, Fixtures&, const fs::path& artefacts) {
  Driver d(shell, artefacts);
  FailureGrabs failure_grabs(d);
  const std::string row = fmt::format(
      "[...document.querySelectorAll('[data-testid=drawer-row]')].find(r => r.textContent.includes('{}'))", kChannel);
  check(d.wait_js(row + " ? true : null", 30s) == "true", "the live drawer lists the live channel");
  const auto pages = web_processes();
  check(pages.size() == 1, fmt::format("one web process runs the page ({})", pages.size()));
  if (pages.size() != 1) return false;
  const pid_t web = pages.front();
  print_web_memory(web, 0);

  for (int round = 1; round <= kRounds; ++round) {
    begin_step(fmt::format("round {}", round));
    const auto row_box = d.rect_of_element(row);
    check(row_box.has_value(), "the drawer shows the channel's row");
    if (!row_box) return false;
    d.click_at(row_box->cx(), row_box->cy());
    const bool playing = wait_player_playing(d, 45s);
    check(playing, fmt::format("round {}: the channel plays", round));
    if (!playing) return false;
    // A few of its pictures through the page.
    Driver::spin(700ms);
    const auto stop = d.rect_of("[data-testid=player-stop]");
    check(stop.has_value(), "the player shows its stop button");
    if (!stop) return false;
    d.click_at(stop->cx(), stop->cy());
    const bool stopped =
        d.wait_js(fmt::format("document.body.textContent.includes('{}') ? true : null", kNothingPlays), 30s) == "true";
    check(stopped, fmt::format("round {}: stopped, the player says nothing plays", round));
    if (!stopped) return false;
    if (round % 5 == 0) print_web_memory(web, round);
  }
  const auto after = web_processes();
  check(after.size() == 1 && after.front() == web, "the page kept its web process through every round");
  // Once more after a while with nothing playing: what the web process gives
  // back on its own (its collectors run on timers).
  Driver::spin(15s);
  std::printf("figure: 15 s later, idle:\n");
  print_web_memory(web, kRounds);
  return quit_through_close_button(d);
}

int program_main(const fs::path& artefacts) {
  return run_scenario_with_loopback<Fixtures>(artefacts, &write_data_folder, &scenario);
}

}  // namespace

int main(int argc, char** argv) { return display_test_main(argc, argv, "stream_rounds_display", &program_main); }
