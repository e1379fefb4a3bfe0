/*
 * Makes a libmpv render context on attach, renders due frames through OpenGL or into a block of
 * pixels, and frees the context on detach. `render_` is the state the rest turns on: while it is
 * null, polling, drawing, skipping and swap reports return at once. Frame news arrives through
 * `on_update`, which runs the stored `frame_due_` under its mutex. A process-wide count of
 * renderers per instance, raised in the constructor and lowered in the destructor after the
 * context is gone, is what `wait_until_no_renderer` sleeps on before an instance may be destroyed.
 */
#include "services/mpv_player/surface_renderer.hpp"

#include <fmt/format.h>
#include <mpv/render_gl.h>

#include <condition_variable>
#include <map>

#include "core/log.hpp"
#include "services/logging/targets.hpp"
#include "services/mpv_player/mpv_calls.hpp"

namespace vantorel::services::mpv_player {

using logging::kTargetMpvPlayer;

namespace {

// How many renderers of each instance exist.
struct LiveRenderers {
  std::mutex mutex;
  std::condition_variable gone;
  // An instance without renderers has no entry: a count starts at 1 and its entry is erased at 0,
  // so looking for the key is enough for a waiter.
  std::map<mpv_handle*, int> by_core;
};

LiveRenderers& live_renderers() {
  static auto* live = new LiveRenderers();  // renderers may outlive static destruction at exit
  return *live;
}

// The software target's pixel format: bytes B, G, R, unused in memory, which
// is cairo's RGB24 on a little-endian machine (a 32-bit word 0x00RRGGBB).
constexpr const char* kSoftwareFormat =
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "bgr0";
#else
    "0rgb";
#endif

}  // namespace

// The count goes up here and not in `attach`, so a renderer that no surface has taken yet already
// holds back the waiter.
MpvSurfaceRenderer::MpvSurfaceRenderer(std::shared_ptr<const MpvLib> lib, mpv_handle* core)
    : lib_(std::move(lib)), core_(core) {
  LiveRenderers& live = live_renderers();
  std::lock_guard lock(live.mutex);
  ++live.by_core[core_];
}

MpvSurfaceRenderer::~MpvSurfaceRenderer() {
  // The context must be freed before the count drops; otherwise a waiter could wake and destroy
  // the instance under a live render context.
  detach();
  LiveRenderers& live = live_renderers();
  {
    std::lock_guard lock(live.mutex);
    if (auto it = live.by_core.find(core_); it != live.by_core.end() && --it->second <= 0) live.by_core.erase(it);
  }
  live.gone.notify_all();
}

bool wait_until_no_renderer(mpv_handle* core, std::chrono::milliseconds limit) {
  LiveRenderers& live = live_renderers();
  std::unique_lock lock(live.mutex);
  // The condition is tested before sleeping, so an instance without renderers returns true at
  // once. A wake-up caused by another instance's renderer just tests it again.
  return live.gone.wait_for(lock, limit, [&] { return !live.by_core.contains(core); });
}

core::Result<void> MpvSurfaceRenderer::attach(platform::VideoPath path, GetProcAddress get_proc_address,
                                              std::function<void()> frame_due) {
  // A second attach replaces the first. The old context is gone even when the new one then fails.
  detach();
  mpv_opengl_init_params gl_init{get_proc_address, nullptr};
  mpv_render_param gl_params[] = {
      {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
      {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl_init},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  mpv_render_param sw_params[] = {
      {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_SW)},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  const bool gl = path == platform::VideoPath::Gl;
  if (gl && get_proc_address == nullptr) {
    return core::fail(core::AppError::general("mpv görüntü bağlamı oluşturulamadı: GL yok"));
  }
  // The new context goes into a local first, so after a failure `render_` stays null and the
  // drawing methods remain idle.
  mpv_render_context* made = nullptr;
  if (const int rc = lib_->render_context_create(&made, core_, gl ? gl_params : sw_params); rc < 0) {
    return core::fail(core::AppError::general(fmt::format("mpv görüntü bağlamı oluşturulamadı: {}", mpv_error_text(rc))));
  }
  render_ = made;
  path_ = path;
  {
    // Stored before the callback is registered, so the first `on_update` already finds the
    // function.
    std::lock_guard lock(frame_due_mutex_);
    frame_due_ = std::move(frame_due);
  }
  lib_->render_context_set_update_callback(render_, &MpvSurfaceRenderer::on_update, this);
  return {};
}

// `frame_due_` runs with the mutex held, so it must not attach or detach this renderer itself:
// both take the same non-recursive mutex.
void MpvSurfaceRenderer::on_update(void* self) {
  auto* renderer = static_cast<MpvSurfaceRenderer*>(self);
  std::lock_guard lock(renderer->frame_due_mutex_);
  if (renderer->frame_due_) renderer->frame_due_();
}

bool MpvSurfaceRenderer::has_new_frame() {
  if (render_ == nullptr) return false;
  return (lib_->render_context_update(render_) & MPV_RENDER_UPDATE_FRAME) != 0;
}

void MpvSurfaceRenderer::draw_gl(int framebuffer, int width, int height) {
  if (render_ == nullptr || path_ != platform::VideoPath::Gl || width < 1 || height < 1) return;
  // The closing 0 leaves the framebuffer's internal format unstated.
  mpv_opengl_fbo fbo{framebuffer, width, height, 0};
  int flip_y = 1;  // GL's origin is the bottom-left corner
  int block = 0;   // the main thread draws: it never waits for the frame's time
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
      {MPV_RENDER_PARAM_FLIP_Y, &flip_y},
      {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  if (const int rc = lib_->render_context_render(render_, params); rc < 0) {
    core::log::warn(kTargetMpvPlayer, "mpv GL çizimi başarısız: {}", libmpv_error_text(*lib_, rc));
  }
}

bool MpvSurfaceRenderer::draw_software(const platform::SoftwareTarget& target) {
  if (render_ == nullptr || path_ != platform::VideoPath::Software || target.width < 1 || target.height < 1 ||
      target.pixels == nullptr) {
    return false;
  }
  int size[2] = {target.width, target.height};
  // libmpv reads the stride through a `size_t` pointer, hence a local of exactly that type.
  std::size_t stride = target.stride;
  int block = 0;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_SW_SIZE, size},
      {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char*>(kSoftwareFormat)},
      {MPV_RENDER_PARAM_SW_STRIDE, &stride},
      {MPV_RENDER_PARAM_SW_POINTER, target.pixels},
      {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  if (const int rc = lib_->render_context_render(render_, params); rc < 0) {
    core::log::warn(kTargetMpvPlayer, "mpv yazılımsal çizimi başarısız: {}", libmpv_error_text(*lib_, rc));
    return false;
  }
  return true;
}

// Takes the due frame without drawing it. No target is passed, so one parameter list serves both
// video paths.
void MpvSurfaceRenderer::skip_frame() {
  if (render_ == nullptr) return;
  int skip = 1;
  int block = 0;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_SKIP_RENDERING, &skip},
      {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  if (const int rc = lib_->render_context_render(render_, params); rc < 0) {
    core::log::warn(kTargetMpvPlayer, "mpv kare atlaması başarısız: {}", libmpv_error_text(*lib_, rc));
  }
}

void MpvSurfaceRenderer::frame_presented() {
  if (render_ != nullptr) lib_->render_context_report_swap(render_);
}

void MpvSurfaceRenderer::detach() {
  if (render_ == nullptr) return;
  // The callback is unhooked first, so libmpv holds no pointer to this object once the context is
  // freed.
  lib_->render_context_set_update_callback(render_, nullptr, nullptr);
  lib_->render_context_free(render_);  // also stops the video output
  render_ = nullptr;
  // Taking the mutex waits out an `on_update` still running before its function is dropped, with
  // whatever it captured.
  std::lock_guard lock(frame_due_mutex_);
  frame_due_ = nullptr;
}

void MpvSurfaceRenderer::cannot_draw(const core::AppError& why) {
  if (cannot_draw_) cannot_draw_(why.message());
}

}  // namespace vantorel::services::mpv_player
