#pragma once

// The video surfaces of the main window in GTK: the window's overlay holds,
// bottom to top, the dark backdrop (its main child, drawn only while the
// layout wants it), the surfaces of the lower layer, the transparent web view
// and the surfaces of the upper layer. Every surface takes no input (clicks
// reach the page) and is placed in device pixels relative to the client
// area, converted once with the window's scale factor.
//
// How the surfaces draw is chosen once, from the display, and logged:
// - With a hardware GL renderer each surface is a GL area: libmpv's GL
//   renderer draws the frame on the GPU straight into the window, which the
//   toolkit presents; nothing is read back.
// - With a software GL renderer (llvmpipe, softpipe, swrast) or no GL at all,
//   no GL context is made: each surface has a render thread of its own on
//   which libmpv's software renderer draws every frame into an image; the
//   finished image is handed over whole and the surface's box is painted
//   with it through cairo. A window painted through a software GL is redrawn
//   whole for every change, a core's worth of work for a playing video.
// VANTOREL_VIDEO=gl or =software, read once, forces either path.
//
// On both paths nothing that draws a frame waits on the main thread, and a
// surface that is not seen (hidden, the window minimised) takes its frames
// without drawing them, so that the player keeps its timing.

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/video_surfaces.hpp"

namespace vantorel::platform::gtk {

// The path VANTOREL_VIDEO asks for, if it names one.
std::optional<VideoPath> forced_video_path(const char* value);
// Whether a GL renderer string names a software rasteriser.
bool software_gl_renderer(std::string_view renderer);
const char* video_path_name(VideoPath path);

class GtkVideoSurfaces final : public VideoSurfaces {
 public:
  // The window, its overlay, the overlay's main child (the backdrop) and the web view.
  GtkVideoSurfaces(GtkWindow* window, GtkOverlay* overlay, GtkWidget* backdrop, GtkWidget* web_view);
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

  // The path the surfaces draw through (chosen on the first call, logged once).
  VideoPath video_path();
  // The drawing widget of a surface, or nullptr.
  GtkWidget* widget(SurfaceId id) const;
  // How many frames of the surface's renderer were put on screen so far.
  std::uint64_t frames_drawn(SurfaceId id) const;
  // How many frames the surface took without drawing them (it was not seen).
  std::uint64_t frames_skipped(SurfaceId id) const;

 private:
  struct SoftwareDrawer;
  struct Host {
    GtkWidget* area = nullptr;
    SurfaceState state;
    std::shared_ptr<SurfaceRenderer> renderer;
    bool attached = false;  // the renderer is attached to this surface's drawing
    std::uint64_t frames = 0;
    std::uint64_t skipped = 0;
    // Lets frame notices from other threads find out that the host has gone.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    GdkRectangle box{0, 0, 0, 0};  // its last allocation
    // GL path: a frame was drawn in this paint and is reported once presented.
    bool presented_pending = false;
    bool render_owed = false;  // GL: a frame libmpv announced is waiting for the area's render
    // Software path: the render thread and its pictures.
    std::unique_ptr<SoftwareDrawer> drawer;
    cairo_surface_t* front = nullptr;  // the picture painted now (main thread only)
    // The same picture kept by the X server (a pixmap), so that a paint that
    // only passes over the box sends no pixels; remade with each new picture.
    cairo_surface_t* shown = nullptr;
    int shown_width = 0;
    int shown_height = 0;
    bool shown_stale = true;
  };
  static void on_realize(GtkWidget* area, gpointer self);
  static void on_unrealize(GtkWidget* area, gpointer self);
  static gboolean on_draw(GtkWidget* area, cairo_t* cr, gpointer self);
  static gboolean on_render(GtkGLArea* area, GdkGLContext* context, gpointer self);
  static void on_size_allocate(GtkWidget* area, GdkRectangle* allocation, gpointer self);
  static void on_map_change(GtkWidget* area, gpointer self);
  static void on_after_paint(GdkFrameClock* clock, gpointer self);
  static void on_invalidate(GdkWindow* window, cairo_region_t* region);
  static gboolean on_page_draw(GtkWidget* page, cairo_t* cr, gpointer self);
  Host* host_of(GtkWidget* area);
  core::Result<void> attach(SurfaceId id, Host& host);
  void detach(Host& host);
  // GL path: a frame notice, checked on the main thread.
  void gl_frame_due(SurfaceId id);
  void skip_gl_frame(Host& host);
  // Software path: what the render thread needs to know of the box.
  void update_drawer(Host& host);
  void paint_software(Host& host, cairo_t* cr, int width, int height);
  static void drop_pictures(Host& host);
  // A surface that neither draws nor shows gives back what it holds.
  void release_if_idle(Host& host);
  static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* out, gpointer self);
  static gboolean on_backdrop_draw(GtkWidget*, cairo_t* cr, gpointer self);
  void set_layer(SurfaceId id, bool above);
  void apply_order();
  void watch_window();
  void unwatch_window();
  int scale() const;

  GtkWindow* window_;
  GtkOverlay* overlay_;
  GtkWidget* backdrop_;
  GtkWidget* web_view_;
  std::map<SurfaceId, Host> hosts_;
  std::vector<SurfaceId> below_;  // shown, bottom to top
  std::vector<SurfaceId> above_;
  SurfaceId next_id_ = 1;
  bool backdrop_shown_ = false;
  gulong position_handler_ = 0;
  gulong draw_handler_ = 0;
  std::optional<VideoPath> path_;
  bool realizing_ = false;
  bool page_paints_opaque_ = false;  // GTK has no GL: WebKit draws the page without compositing
  bool drawing_page_ = false;
  gulong page_draw_handler_ = 0;  // attach realises a GL area and attaches it itself
  GdkWindow* watched_window_ = nullptr;  // the toplevel whose invalidations are widened
  GdkFrameClock* clock_ = nullptr;
  gulong after_paint_handler_ = 0;
};

}  // namespace vantorel::platform::gtk
