#pragma once

// Draws one slot's libmpv instance into its video surface through libmpv's
// render API. The render context is made when the surface's GL is ready and
// freed when that GL goes; it must be freed before the instance is destroyed,
// which the manager ensures by detaching the renderer before a slot thread
// is told to shut down.

#include <functional>
#include <memory>
#include <mutex>

#include "platform/video_surfaces.hpp"
#include "services/mpv_player/libmpv.hpp"

namespace vantorel::services::mpv_player {

class MpvSurfaceRenderer final : public platform::SurfaceRenderer {
 public:
  MpvSurfaceRenderer(std::shared_ptr<const MpvLib> lib, mpv_handle* core) : lib_(std::move(lib)), core_(core) {}
  ~MpvSurfaceRenderer() override;

  core::Result<void> gl_ready(GetProcAddress get_proc_address, std::function<void()> frame_due) override;
  bool has_new_frame() override;
  void draw(int framebuffer, int width, int height) override;
  void gl_released() override;

 private:
  static void on_update(void* self);

  std::shared_ptr<const MpvLib> lib_;
  mpv_handle* core_;
  mpv_render_context* render_ = nullptr;
  std::mutex frame_due_mutex_;  // libmpv calls on_update from its own thread
  std::function<void()> frame_due_;
};

}  // namespace vantorel::services::mpv_player
