#pragma once

// A video surface on the GL path: a GL area whose render draws libmpv's
// frame on the GPU straight into the window; GTK presents it, and libmpv is
// told of each presented frame (after the window's paint). A frame libmpv
// announces is rendered from the main loop, never from within its notice.
// Nothing is read back.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "platform/video_surfaces.hpp"

namespace vantorel::platform::gtk {

class GlSurface {
 public:
  // `cannot_draw` is called (from the main loop) when a renderer attached
  // while the area could not be realised yet finds no GL context once it is.
  explicit GlSurface(std::function<void(std::string)> cannot_draw);
  ~GlSurface();
  GlSurface(const GlSurface&) = delete;
  GlSurface& operator=(const GlSurface&) = delete;

  GtkWidget* area() const { return area_; }

  // Draws `renderer`'s frames from now on. Realises the area when its parent
  // is realised (a hidden slot still needs its render context) and fails
  // when it gets no GL context; otherwise attaches once it is realised.
  core::Result<void> attach(std::shared_ptr<SurfaceRenderer> renderer);
  void detach();
  bool attached() const { return attached_; }
  // The renderer waiting for the area's realisation, or attached.
  bool has_renderer() const { return renderer_ != nullptr; }
  // The area was mapped or unmapped.
  void map_changed();
  // The window's paint is presented: a frame drawn in it is reported.
  void presented();
  // A stopped, hidden surface keeps no GL (under a software GL its context
  // and buffers take several MB).
  void release();

  std::uint64_t frames_drawn() const { return frames_; }
  std::uint64_t frames_skipped() const { return skipped_; }

 private:
  static void on_realize(GtkWidget* area, gpointer self);
  static void on_unrealize(GtkWidget* area, gpointer self);
  static gboolean on_render(GtkGLArea* area, GdkGLContext* context, gpointer self);
  core::Result<void> attach_now();
  void unbind();
  void frame_due();
  void skip_frame();

  GtkWidget* area_;
  std::function<void(std::string)> cannot_draw_;
  std::shared_ptr<SurfaceRenderer> renderer_;
  bool attached_ = false;
  bool realizing_ = false;
  bool presented_pending_ = false;  // a frame was drawn in this paint and is reported once presented
  bool render_owed_ = false;        // a frame libmpv announced is waiting for the area's render
  std::uint64_t frames_ = 0;
  std::uint64_t skipped_ = 0;
  // Lets frame notices from other threads find out that the surface has gone.
  std::shared_ptr<GlSurface*> self_link_;
};

}  // namespace vantorel::platform::gtk
