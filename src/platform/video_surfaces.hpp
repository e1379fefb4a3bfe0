#pragma once

// The video surfaces of the main window: one host per player slot, stacked
// either below the transparent page (the page's clear regions show the video)
// or above it (the mini player), and one dark backdrop under the lowest of
// them. The player's layout decides where each surface goes; the desktop
// implements the few operations it needs. Every operation except
// run_on_main_thread must be called on the main thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.hpp"

namespace vantorel::platform {

// Device pixels relative to the top-left corner of the main window's client area.
struct SurfaceRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const SurfaceRect&) const = default;
};

struct SurfaceSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A surface handle; 0 is none.
using SurfaceId = std::uint64_t;

// What a surface looks like now.
struct SurfaceState {
  bool visible = false;
  SurfaceRect rect;
  bool above = false;  // in the layer over the page
};

// The layer a surface belongs to: under the page, or over it (input passes through).
enum class SurfaceLayer { Below, Above };

// How the surfaces draw video, chosen once from the display: through GL on
// the GPU (a context per surface), or in software into an image in memory
// (no GL context at all); either way each surface's thread puts its pictures
// on screen.
enum class VideoPath { Gl, Software };

// A software drawing target: `height` rows of `stride` bytes, top row first,
// 4 bytes a pixel in cairo's RGB24 layout (bytes B, G, R, unused on a
// little-endian machine).
struct SoftwareTarget {
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  void* pixels = nullptr;
};

// Draws a player's frames into one surface. Calls other than frame_due are
// made by one thread at a time: on the GL path every one (attach to detach)
// on the surface's render thread, with its GL context current; on the
// software path attach and detach on the main thread and everything between
// them on the surface's render thread.
class SurfaceRenderer {
 public:
  using GetProcAddress = void* (*)(void* context, const char* name);
  virtual ~SurfaceRenderer() = default;
  // The surface is ready to draw through `path` (`get_proc_address` is null
  // on the software path). `frame_due` may be called from any thread when a
  // new frame may be waiting; it only wakes the surface, which then asks
  // has_new_frame() from the thread that draws.
  virtual core::Result<void> attach(VideoPath path, GetProcAddress get_proc_address, std::function<void()> frame_due) = 0;
  // Whether a new frame is waiting (asking takes the notice).
  virtual bool has_new_frame() = 0;
  // GL path: draws the current frame into `framebuffer`, GL's bottom row first.
  virtual void draw_gl(int framebuffer, int width, int height) = 0;
  // Software path: draws the current frame into `target`; false when nothing was drawn.
  virtual bool draw_software(const SoftwareTarget& target) = 0;
  // Takes the waiting frame without drawing it (the surface is not seen), so
  // that the player's timing goes on as if it were shown.
  virtual void skip_frame() = 0;
  // The frame drawn last is on screen.
  virtual void frame_presented() = 0;
  // Everything attach made is released here (GL path: with the context current).
  virtual void detach() = 0;
  // The surface let go of the renderer it had taken because it cannot draw
  // it after all (a GL surface whose context failed once it was realised,
  // and whose fall-back to software failed too); on the main thread, after
  // detach. Nothing shows the player's pictures from now on.
  virtual void cannot_draw(const core::AppError& why) = 0;
};

class VideoSurfaces {
 public:
  virtual ~VideoSurfaces() = default;

  // Whether the main window exists, is mapped and is not iconified.
  virtual bool main_window_shown() const = 0;
  // The main window's client area in device pixels, or nothing when it cannot be read.
  virtual std::optional<SurfaceSize> client_size() const = 0;

  // A new hidden surface.
  virtual core::Result<SurfaceId> create_surface() = 0;
  virtual void destroy_surface(SurfaceId id) = 0;
  // The surface's state, or nothing when `id` is no surface.
  virtual std::optional<SurfaceState> surface_state(SurfaceId id) const = 0;

  // Moves and sizes the surface, puts it into its layer and shows it.
  virtual void show_surface(SurfaceId id, SurfaceRect rect, SurfaceLayer layer) = 0;
  // Moves and sizes the surface, puts it into its layer and keeps it hidden.
  virtual void place_hidden(SurfaceId id, SurfaceRect rect, SurfaceLayer layer) = 0;
  virtual void hide_surface(SurfaceId id) = 0;

  // The shown surfaces of a layer, bottom to top.
  virtual std::vector<SurfaceId> stacking(SurfaceLayer layer) const = 0;
  // Orders the given shown surfaces of a layer, bottom to top.
  virtual void restack(SurfaceLayer layer, const std::vector<SurfaceId>& bottom_to_top) = 0;

  // Draws the surface with `renderer` from now on; nullptr detaches the
  // current one, which releases what it made once its render thread has
  // ended its frame, waited for off the main thread. An
  // error when `id` is no surface (any more) or the surface cannot draw
  // (no GL where GL is to be used, no memory for its picture): then the
  // surface holds no renderer.
  virtual core::Result<void> set_renderer(SurfaceId id, std::shared_ptr<SurfaceRenderer> renderer) = 0;
  // The renderer the surface draws with now, or null.
  virtual std::shared_ptr<SurfaceRenderer> renderer(SurfaceId id) const = 0;

  virtual bool backdrop_shown() const = 0;
  virtual void set_backdrop_shown(bool shown) = 0;

  // Runs `work` on the main thread and waits for it (at once when called
  // there). Errors: the hand-over was refused, or the work was dropped unrun.
  virtual core::Result<void> run_on_main_thread(std::function<void()> work) = 0;
};

}  // namespace vantorel::platform
