#pragma once

// A video surface on the GL path: a GL area whose render draws libmpv's
// frame on the GPU straight into the window; GTK presents it, and libmpv is
// told of each presented frame (after the window's paint). A frame libmpv
// announces is rendered from the main loop, never from within its notice.
// Nothing is read back. Where the area shows only part of its picture (a box
// whose edges fall inside a window unit) the frame is drawn at the picture's
// size into a texture of its own and the area's part is copied from it.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "platform/gtk/video_presenter.hpp"
#include "platform/video_surfaces.hpp"

namespace vantorel::platform::gtk {

class GlSurface final : public VideoPresenter {
 public:
  // `window` is told (from the main loop) when a renderer attached while the
  // area could not be realised yet finds no GL context once it is.
  explicit GlSurface(PresenterWindow& window);
  ~GlSurface() override;
  GlSurface(const GlSurface&) = delete;
  GlSurface& operator=(const GlSurface&) = delete;

  VideoPath path() const override { return VideoPath::Gl; }
  GtkWidget* area() const override { return area_; }

  // Realises the area when its parent is realised (a hidden slot still
  // needs its render context) and fails when it gets no GL context;
  // otherwise attaches once it is realised. The name and size are not used:
  // GL draws at the size of the picture the area shows.
  core::Result<void> attach(std::shared_ptr<SurfaceRenderer> renderer, const std::string& name, int width,
                            int height) override;
  void detach() override;
  void box_changed() override;
  void map_changed() override;
  // A frame drawn in the window's paint is reported.
  void window_presented() override;
  std::uint64_t frames_drawn() const override { return frames_; }
  std::uint64_t frames_skipped() const override { return skipped_; }
  bool shares_memory() const override { return false; }

 private:
  static void on_realize(GtkWidget* area, gpointer self);
  static void on_unrealize(GtkWidget* area, gpointer self);
  static gboolean on_render(GtkGLArea* area, GdkGLContext* context, gpointer self);
  core::Result<void> attach_now();
  void unbind();
  void frame_due();
  void skip_frame();
  void draw_framed(int framebuffer, const PictureFrame& frame, int width, int height);
  void drop_picture();

  GtkWidget* area_;
  PresenterWindow& window_;
  std::shared_ptr<SurfaceRenderer> renderer_;
  bool attached_ = false;
  bool realizing_ = false;
  bool presented_pending_ = false;  // a frame was drawn in this paint and is reported once presented
  bool render_owed_ = false;        // a frame libmpv announced is waiting for the area's render
  std::uint64_t frames_ = 0;
  std::uint64_t skipped_ = 0;
  PictureFrame frame_;  // the picture the area showed when last rendered
  // Where a picture larger than the area is drawn (in the area's GL context).
  unsigned picture_texture_ = 0;
  unsigned picture_framebuffer_ = 0;
  int picture_width_ = 0;
  int picture_height_ = 0;
  // Lets frame notices from other threads find out that the surface has gone.
  std::shared_ptr<GlSurface*> self_link_;
};

}  // namespace vantorel::platform::gtk
