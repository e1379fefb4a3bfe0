#pragma once

// Draws one slot's libmpv instance into its video surface through libmpv's
// render API. The render context is made when the surface's GL is ready and
// freed when that GL goes; it must be freed before the instance is destroyed.
// The manager detaches the renderer before a slot thread is told to shut
// down, and the slot thread waits, before it destroys its instance, until no
// renderer of that instance is left (one may still be on its way to the
// surface when a stop takes the thread out of its slot).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/video_surfaces.hpp"
#include "services/mpv_player/libmpv.hpp"

namespace vantorel::services::mpv_player {

class MpvSurfaceRenderer final : public platform::SurfaceRenderer {
 public:
  MpvSurfaceRenderer(std::shared_ptr<const MpvLib> lib, mpv_handle* core);
  ~MpvSurfaceRenderer() override;

  // The instance this renderer draws.
  mpv_handle* core() const { return core_; }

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

// Blocks until no renderer of `core` exists any more, at most `limit`;
// false when one still exists.
bool wait_until_no_renderer(mpv_handle* core, std::chrono::milliseconds limit);

}  // namespace vantorel::services::mpv_player
