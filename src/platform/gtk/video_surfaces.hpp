#pragma once

// The video surfaces of the main window in GTK: the window's overlay holds,
// bottom to top, the dark backdrop (its main child, drawn only while the
// layout wants it), the surfaces of the lower layer, the transparent web view
// and the surfaces of the upper layer. Every surface is a GL area that takes
// no input (clicks reach the page) and is placed in device pixels relative
// to the client area, converted once with the window's scale factor.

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

  // The GL area of a surface, or nullptr.
  GtkWidget* widget(SurfaceId id) const;
  // How many frames the surface's renderer has drawn so far.
  std::uint64_t frames_drawn(SurfaceId id) const;

 private:
  struct Host {
    GtkWidget* area = nullptr;
    SurfaceState state;
    std::shared_ptr<SurfaceRenderer> renderer;
    bool gl_live = false;  // the renderer holds GL of this area
    std::uint64_t frames = 0;
    // Lets frame notices from other threads find out that the host has gone.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  };
  static void on_realize(GtkWidget* area, gpointer self);
  static void on_unrealize(GtkWidget* area, gpointer self);
  static gboolean on_render(GtkGLArea* area, GdkGLContext*, gpointer self);
  Host* host_of(GtkWidget* area);
  void start_gl(Host& host);
  void stop_gl(Host& host);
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
