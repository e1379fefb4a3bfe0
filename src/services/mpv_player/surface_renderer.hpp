#pragma once

// Draws one slot's libmpv instance into its video surface through libmpv's
// render API: its GL renderer where the surface draws through GL, its
// software renderer where the surface paints an image. The render context is
// made when the surface attaches the renderer and freed when it detaches it;
// it must be freed before the instance is destroyed. The manager detaches the
// renderer before a slot thread is told to shut down, and the slot thread
// waits, before it destroys its instance, until no renderer of that instance
// is left (one may still be on its way to the surface when a stop takes the
// thread out of its slot).
//
// No render call waits for the frame's display time: libmpv hands each frame
// over when it is due (the instance runs with no timing offset), and it is
// drawn at once.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/video_surfaces.hpp"
#include "services/mpv_player/libmpv.hpp"

namespace vantorel::services::mpv_player {

class MpvSurfaceRenderer final : public platform::SurfaceRenderer {
 public:
  MpvSurfaceRenderer(std::shared_ptr<const MpvLib> lib, mpv_handle* core);
  ~MpvSurfaceRenderer() override;

  // The instance this renderer draws.
  mpv_handle* core() const { return core_; }

  core::Result<void> attach(platform::VideoPath path, GetProcAddress get_proc_address,
                            std::function<void()> frame_due) override;
  bool has_new_frame() override;
  void draw_gl(int framebuffer, int width, int height) override;
  bool draw_software(const platform::SoftwareTarget& target) override;
  void skip_frame() override;
  void frame_presented() override;
  void detach() override;
  void cannot_draw(const core::AppError& why) override;
  // What is told when the surface cannot draw this renderer (set before it is handed over).
  void on_cannot_draw(std::function<void(std::string)> told) { cannot_draw_ = std::move(told); }

 private:
  static void on_update(void* self);

  std::shared_ptr<const MpvLib> lib_;
  mpv_handle* core_;
  mpv_render_context* render_ = nullptr;
  platform::VideoPath path_ = platform::VideoPath::Software;
  std::mutex frame_due_mutex_;  // libmpv calls on_update from its own threads
  std::function<void()> frame_due_;
  std::function<void(std::string)> cannot_draw_;
};

// Blocks until no renderer of `core` exists any more, at most `limit`;
// false when one still exists.
bool wait_until_no_renderer(mpv_handle* core, std::chrono::milliseconds limit);

}  // namespace vantorel::services::mpv_player
