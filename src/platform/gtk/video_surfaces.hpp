#pragma once

// The video surfaces of the main window in GTK: the window's overlay holds,
// bottom to top, the dark backdrop (its main child, drawn only while the
// layout wants it), the surfaces of the lower layer, the transparent web view
// and the surfaces of the upper layer. Every surface takes no input (clicks
// reach the page) and is placed in device pixels relative to the client
// area, converted once with the window's scale factor.
//
// How the surfaces draw is chosen once, from the display, and logged
// (video_path.hpp); each path has a presenter of its own (video_presenter.hpp)
// that owns the surface's drawing state and how frames reach the window:
// - GL (gl_surface.hpp): with a hardware GL renderer, a render thread per
//   surface with a GLX context of its own, over a connection of its own,
//   draws each frame on the GPU and swaps it into an X window of the box's
//   own (made and placed here) at the display's beat, blending the kept page
//   over it where the page lies over the box; nothing is read back.
// - Software (software_surface.hpp): with a software GL renderer or no GL at
//   all, a render thread per surface draws each frame into memory shared
//   with the X server and puts it on screen itself, over a connection of its
//   own, into an X window of the box's own (made and placed here, stacked in
//   the layers' order over the window's drawing) at the display's beat,
//   blending the kept page over it where the page lies over the box.
// On the automatic path a surface that cannot draw through GL after all (a
// half-working driver) gets a software presenter, its renderer moved over,
// and so do the surfaces made after it. WebKit's ways of painting part of
// its page over the lower layer are worked around in webkit_partial_paints.hpp.
//
// On both paths nothing that draws a frame waits on the main thread, and a
// surface that is not seen (hidden, the window minimised) takes its frames
// without drawing them, so that the player keeps its timing.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/video_path.hpp"
#include "platform/gtk/video_presenter.hpp"
#include "platform/gtk/webkit_partial_paints.hpp"
#include "platform/video_surfaces.hpp"

namespace vantorel::platform::gtk {

class GtkVideoSurfaces final : public VideoSurfaces, private PresenterWindow {
 public:
  // The window, its overlay, the overlay's main child (the backdrop) and the
  // web view; `probe` finds out the display's GL for the choice of path
  // (tests pass their own; by default the display is asked).
  GtkVideoSurfaces(GtkWindow* window, GtkOverlay* overlay, GtkWidget* backdrop, GtkWidget* web_view,
                   std::function<GlProbe()> probe = nullptr);
  ~GtkVideoSurfaces() override;
  GtkVideoSurfaces(const GtkVideoSurfaces&) = delete;
  GtkVideoSurfaces& operator=(const GtkVideoSurfaces&) = delete;

  bool main_window_shown() const override;
  std::optional<SurfaceSize> client_size() const override;
  core::Result<SurfaceId> create_surface() override;
  void destroy_surface(SurfaceId id) override;
  std::optional<SurfaceState> surface_state(SurfaceId id) const override;
  void show_surface(SurfaceId id, SurfaceRect rect, SurfaceLayer layer) override;
  void place_hidden(SurfaceId id, SurfaceRect rect, SurfaceLayer layer) override;
  void hide_surface(SurfaceId id) override;
  std::vector<SurfaceId> stacking(SurfaceLayer layer) const override;
  void restack(SurfaceLayer layer, const std::vector<SurfaceId>& bottom_to_top) override;
  core::Result<void> set_renderer(SurfaceId id, std::shared_ptr<SurfaceRenderer> renderer) override;
  std::shared_ptr<SurfaceRenderer> renderer(SurfaceId id) const override;
  bool backdrop_shown() const override { return backdrop_shown_; }
  void set_backdrop_shown(bool shown) override;
  core::Result<void> run_on_main_thread(std::function<void()> work) override;

  // The path new surfaces draw through (chosen on the first call, logged once).
  VideoPath video_path();
  // The path a surface draws through now, or nothing when `id` is no surface.
  std::optional<VideoPath> surface_path(SurfaceId id) const;
  // Whether a software surface's pictures reach the X server through shared memory.
  bool shares_memory(SurfaceId id) const;
  // The drawing widget of a surface, or nullptr.
  GtkWidget* widget(SurfaceId id) const;
  // How many frames of the surface's renderers were put on screen so far.
  std::uint64_t frames_drawn(SurfaceId id) const;
  // How many frames the surface took without drawing them (it was not seen).
  std::uint64_t frames_skipped(SurfaceId id) const;
  // How the page is painted over the lower layer (the backdrop asks it too).
  const WebKitPartialPaints& partial_paints() const { return *partial_paints_; }
  // How the software surfaces' pictures reached the screen so far (tests and
  // benches): straight into the box's window (nothing of the page over the
  // box), or put together with the kept page over part of the box first
  // (none are repainted by the window any more).
  struct PictureCounts {
    std::uint64_t direct = 0;
    std::uint64_t blended = 0;
    std::uint64_t repainted = 0;
  };
  PictureCounts picture_counts() const;
  // When the surfaces' pictures reached the screen (g_get_monotonic_time,
  // microseconds, once the X server had put each there), kept from
  // keep_picture_times(true) on: benches and tests judge their spacing
  // against the display's refresh.
  void keep_picture_times(bool keep);
  std::vector<std::int64_t> picture_times() const { return picture_log_->times(); }
  // What keeping the page took so far.
  WebKitPartialPaints::Counts kept_page_counts() const { return partial_paints_->counts(); }

 private:
  struct Host {
    std::unique_ptr<VideoPresenter> presenter;
    SurfaceState state;
    std::shared_ptr<SurfaceRenderer> renderer;
    GdkRectangle box{0, 0, 0, 0};  // its last allocation
    PictureFrame frame;  // the picture for the place last given to the area (device pixels)
    std::uint64_t frames_before = 0;   // drawn by the presenter it had before falling back
    std::uint64_t skipped_before = 0;
    GtkWidget* area() const { return presenter->area(); }
  };
  static void on_realize(GtkWidget* area, gpointer self);
  static void on_size_allocate(GtkWidget* area, GdkRectangle* allocation, gpointer self);
  static void on_map_change(GtkWidget* area, gpointer self);
  static void on_destroy(GtkWidget* area, gpointer self);
  static void on_after_paint(GdkFrameClock* clock, gpointer self);
  static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* out, gpointer self);
  static gboolean on_backdrop_draw(GtkWidget*, cairo_t* cr, gpointer self);
  // PresenterWindow
  PictureFrame picture_frame(GtkWidget* area) const override;
  bool box_place(GtkWidget* area, BoxPlace& place) const override;
  KeptPage& kept_page() override;
  std::shared_ptr<PictureLog> picture_log() const override { return picture_log_; }
  void cannot_draw(GtkWidget* area, std::string why) override;

  std::map<SurfaceId, Host>::iterator host_of(GtkWidget* area);
  std::unique_ptr<VideoPresenter> make_presenter(VideoPath path);
  void adopt(Host& host);
  core::Result<void> attach(SurfaceId id, Host& host);
  // The surface's GL could not draw: on the automatic path it gets a
  // software presenter (and the path for new surfaces is software from now
  // on), its renderer attached to it.
  core::Result<void> fall_back_to_software(SurfaceId id, Host& host, const core::AppError& why);
  // A surface that neither draws nor shows gives back what it holds.
  void release_if_idle(Host& host);
  // The shown area's box in the toplevel's coordinates; false when it is not shown.
  bool window_box(GtkWidget* area, GdkRectangle* box) const;
  // The shown boxes of the lower layer.
  std::vector<GdkRectangle> lower_boxes() const;
  void set_layer(SurfaceId id, bool above);
  void apply_order();
  void raise_boxes();
  void watch_window();
  void unwatch_window();
  int scale() const;

  GtkWindow* window_;
  GtkOverlay* overlay_;
  GtkWidget* backdrop_;
  GtkWidget* web_view_;
  VideoPathChoice choice_;
  std::unique_ptr<WebKitPartialPaints> partial_paints_;
  std::map<SurfaceId, Host> hosts_;
  std::vector<SurfaceId> below_;  // shown, bottom to top
  std::vector<SurfaceId> above_;
  SurfaceId next_id_ = 1;
  bool backdrop_shown_ = false;
  std::shared_ptr<PictureLog> picture_log_ = std::make_shared<PictureLog>();
  bool compositing_off_ = false;  // WEBKIT_DISABLE_COMPOSITING_MODE: WebKit copies its page opaque
  bool page_mode_set_ = false;    // how the page paints over video, set with the first surface
  gulong position_handler_ = 0;
  gulong draw_handler_ = 0;
  GdkFrameClock* clock_ = nullptr;
  gulong after_paint_handler_ = 0;
};

}  // namespace vantorel::platform::gtk
