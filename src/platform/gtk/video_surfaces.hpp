#pragma once

// The video surfaces of the main window in GTK: the window's overlay holds,
// bottom to top, the dark backdrop (its main child, drawn only while the
// layout wants it), the surfaces of the lower layer, the transparent web view
// and the surfaces of the upper layer. Every surface is a drawing area that
// takes no input (clicks reach the page) and is placed in device pixels
// relative to the client area, converted once with the window's scale factor.
//
// No GL context is ever made for the main window: once GDK has one for a
// window it paints that whole toplevel through GL from then on, and without a
// buffer age (a software GL) every change of the page, a clock's tick or a
// chat line, redraws the whole window. A surface's renderer draws instead in
// a GL context of its own, made on a small window that is never shown, into
// a framebuffer object the size of the surface; each new frame is read back
// into an image and only the surface's box is painted again, through cairo.

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/video_surfaces.hpp"

namespace vantorel::platform::gtk {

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
  bool set_renderer(SurfaceId id, std::shared_ptr<SurfaceRenderer> renderer) override;
  std::shared_ptr<SurfaceRenderer> renderer(SurfaceId id) const override;
  bool backdrop_shown() const override { return backdrop_shown_; }
  void set_backdrop_shown(bool shown) override;
  core::Result<void> run_on_main_thread(std::function<void()> work) override;

  // The drawing area of a surface, or nullptr.
  GtkWidget* widget(SurfaceId id) const;
  // How many frames the surface's renderer has drawn so far.
  std::uint64_t frames_drawn(SurfaceId id) const;

 private:
  struct Host {
    GtkWidget* area = nullptr;
    SurfaceState state;
    std::shared_ptr<SurfaceRenderer> renderer;
    bool gl_live = false;  // the renderer holds GL of this surface
    std::uint64_t frames = 0;
    // Lets frame notices from other threads find out that the host has gone.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    // The surface's own GL: a never-shown window, its context, and the
    // framebuffer object (with its colour buffer) the renderer draws into.
    GdkWindow* gl_window = nullptr;
    GdkGLContext* gl = nullptr;
    unsigned framebuffer = 0;
    unsigned colour = 0;
    int framebuffer_width = 0;
    int framebuffer_height = 0;
    // The last frame read back, in device pixels; painted on every draw.
    cairo_surface_t* picture = nullptr;
    bool frame_waiting = false;  // the renderer has a new frame to draw
    GdkRectangle box{0, 0, 0, 0};  // its last allocation
  };
  static void on_realize(GtkWidget* area, gpointer self);
  static void on_unrealize(GtkWidget* area, gpointer self);
  static gboolean on_draw(GtkWidget* area, cairo_t* cr, gpointer self);
  static void on_size_allocate(GtkWidget* area, GdkRectangle* allocation, gpointer self);
  static void on_map_change(GtkWidget* area, gpointer self);
  // Paints the surface's box again, with the page over it: WebKit fills the
  // page's part of a paint in the rectangle mirrored top to bottom within the
  // page (its drawing flips the picture, its clip rectangle too), so the
  // mirrored box is painted again as well and the paint's extents stay
  // symmetric. Without it a frame would cover the page's controls over the
  // video wherever the box and its mirror do not overlap.
  void repaint_box(GtkWidget* area, const GdkRectangle& box);
  Host* host_of(GtkWidget* area);
  void start_gl(SurfaceId id, Host& host);
  void stop_gl(Host& host);
  // Makes the surface's own GL context; false when GL is not to be had.
  bool make_gl(Host& host);
  void free_gl(Host& host);
  // Draws the renderer's frame at width x height device pixels and reads it
  // back into the host's picture.
  void render_frame(Host& host, int width, int height);
  // A surface that neither draws nor shows gives back its GL context and
  // buffers (it is realised again when it is shown or given a renderer).
  void release_if_idle(Host& host);
  static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* out, gpointer self);
  static gboolean on_backdrop_draw(GtkWidget*, cairo_t* cr, gpointer self);
  void set_layer(SurfaceId id, bool above);
  void apply_order();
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
};

}  // namespace vantorel::platform::gtk
