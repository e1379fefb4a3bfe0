// What drawing several player surfaces costs under a virtual X server with
// software GL: one slot, then four slots side by side, each playing the same
// 720p clip through libmpv's render API into its GL area. For each case it
// prints the frames drawn per second per surface and in all, and the CPU time
// per drawn frame of this process (decoding, libmpv's renderer and Mesa's
// software rasteriser all run here) and of the X server. The last line is
// the four-up case against the single surface measured in the same run.
// Usage (make bench runs it): xvfb-run -a -s "-screen 0 1920x1080x24" video_surfaces_fps CLIP [SECONDS]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display_bench_support.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/video_surfaces.hpp"
#include "services/mpv_player/player_manager.hpp"
#include "support/mpv_test_options.hpp"

namespace mpv = vantorel::services::mpv_player;
using vantorel::bench::own_cpu_seconds;
using vantorel::bench::process_cpu_seconds;
using vantorel::bench::x_server_pid;
using vantorel::platform::gtk::GtkVideoSurfaces;

namespace {

using Clock = std::chrono::steady_clock;

void spin(std::chrono::milliseconds span) {
  const auto deadline = Clock::now() + span;
  while (Clock::now() < deadline) {
    while (gtk_events_pending()) gtk_main_iteration();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct Figures {
  double fps_per_surface = 0;
  double fps_total = 0;
  double own_ms_per_frame = 0;
  double server_ms_per_frame = 0;
};

Figures run_case(const std::string& clip, int count, double seconds) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1920, 1080);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* backdrop = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(overlay), backdrop);
  // A transparent page over the surfaces, as in the program's window.
  GtkWidget* page = webkit_web_view_new();
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(page), &clear);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(page), "<html><body style='margin:0;background:transparent'></body></html>",
                            nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), page);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  GtkVideoSurfaces surfaces(GTK_WINDOW(window), GTK_OVERLAY(overlay), backdrop, page);
  gtk_widget_show_all(window);
  spin(std::chrono::milliseconds(300));

  mpv::MpvPlayerManager manager(std::this_thread::get_id());
  manager.set_libmpv_search(mpv::LibmpvSearch::for_process(std::nullopt, false));
  if (!mpv::attach_main_window(manager, &surfaces)) {
    std::fprintf(stderr, "surfaces could not be attached\n");
    std::exit(1);
  }
  std::vector<std::string> ids;
  for (int index = 0; index < count; ++index) {
    const std::string id = count == 1 ? "main" : "squad-" + std::to_string(index);
    // One surface fills a 1280x720 box; four share the screen two by two at 960x540.
    const mpv::SlotRect rect = count == 1 ? mpv::SlotRect{0, 0, 1280, 720}
                                          : mpv::SlotRect{(index % 2) * 960, (index / 2) * 540, 960, 540};
    if (!manager.set_slot_bounds(id, rect, false) || !manager.set_slot_visible(true, id, std::nullopt) ||
        !manager.set_slot_mute(id, true)) {
      std::fprintf(stderr, "slot %s could not be placed\n", id.c_str());
      std::exit(1);
    }
    auto channel = manager.ensure_slot(id);
    if (!channel) {
      std::fprintf(stderr, "slot %s did not start: %s\n", id.c_str(), channel.error().display_text().c_str());
      std::exit(1);
    }
    (void)(*channel)->try_push(mpv::slot_command::LoadVodDvr{clip, 0.0, 0.0});
    ids.push_back(id);
  }
  spin(std::chrono::milliseconds(2500));  // opened, decoding, first frames drawn

  auto frames = [&] {
    std::uint64_t total = 0;
    for (const auto& id : ids) total += surfaces.frames_drawn(manager.slots.at(id).host);
    return total;
  };
  const auto server = x_server_pid();
  const std::uint64_t frames_before = frames();
  const double own_before = own_cpu_seconds();
  const double server_before = server ? process_cpu_seconds(*server) : 0;
  const auto started = Clock::now();
  spin(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double drawn = static_cast<double>(frames() - frames_before);
  const double own = own_cpu_seconds() - own_before;
  const double served = server ? process_cpu_seconds(*server) - server_before : 0;

  mpv::shutdown_player_slots(manager);
  gtk_widget_destroy(window);
  spin(std::chrono::milliseconds(200));

  Figures figures;
  figures.fps_total = drawn / elapsed;
  figures.fps_per_surface = figures.fps_total / count;
  if (drawn > 0) {
    figures.own_ms_per_frame = own * 1000 / drawn;
    figures.server_ms_per_frame = served * 1000 / drawn;
  }
  std::printf("%d surface%s: %.1f frames/s each, %.1f in all; CPU per frame %.2f ms here, %.2f ms in the X server%s\n",
              count, count == 1 ? "" : "s", figures.fps_per_surface, figures.fps_total, figures.own_ms_per_frame,
              figures.server_ms_per_frame, server ? "" : " (not found)");
  std::fflush(stdout);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CLIP [SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string clip = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 8.0;
  gtk_init(&argc, &argv);
  setlocale(LC_NUMERIC, "C");
  vantorel::platform::gtk::init_main_thread();

  // The clip loops: under software GL a busy main loop can take longer than
  // the clip lasts, and an ended clip draws nothing.
  vantorel::test::set_mpv_startup_options({{"loop-file", "inf"}});
  // A first short run, not counted: the web process, the GL driver and
  // libmpv's shaders start up once per process.
  std::printf("warm-up: ");
  (void)run_case(clip, 1, 2.0);
  const Figures one = run_case(clip, 1, seconds);
  const Figures four = run_case(clip, 4, seconds);
  if (one.fps_total <= 0 || four.fps_total <= 0) {
    std::fprintf(stderr, "no frames were drawn\n");
    return 1;
  }
  std::printf("four against one: %.2fx the frames in all, %.2fx the frames per surface, %.2fx the CPU per frame\n",
              four.fps_total / one.fps_total, four.fps_per_surface / one.fps_per_surface,
              four.own_ms_per_frame / one.own_ms_per_frame);
  return 0;
}
