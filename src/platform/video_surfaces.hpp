#pragma once

// The video surfaces of the main window: one host per player slot, stacked
// either below the transparent page (the page's clear regions show the video)
// or above it (the mini player), and one dark backdrop under the lowest of
// them. The player's layout decides where each surface goes; the desktop
// implements the few operations it needs. Every operation except
// run_on_main_thread must be called on the main thread.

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

// Draws a player's frames into one surface. The surface calls it on the main
// thread with its GL context (an off-screen one) current.
class SurfaceRenderer {
 public:
  using GetProcAddress = void* (*)(void* context, const char* name);
  virtual ~SurfaceRenderer() = default;
  // The surface's GL is ready. `frame_due` may be called from any thread when
  // a new frame may be waiting; the surface then asks has_new_frame().
  virtual core::Result<void> gl_ready(GetProcAddress get_proc_address, std::function<void()> frame_due) = 0;
  virtual bool has_new_frame() = 0;
  // Draws the current frame into `framebuffer`, the picture's top row in the
  // framebuffer's first row (the surface reads the rows back in that order).
  virtual void draw(int framebuffer, int width, int height) = 0;
  // The surface's GL goes away; everything made with it is released here.
  virtual void gl_released() = 0;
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
  // current one, which has released its GL when this returns. False when
  // `id` is no surface (any more): nothing was taken.
  virtual bool set_renderer(SurfaceId id, std::shared_ptr<SurfaceRenderer> renderer) = 0;
  // The renderer the surface draws with now, or null.
  virtual std::shared_ptr<SurfaceRenderer> renderer(SurfaceId id) const = 0;

  virtual bool backdrop_shown() const = 0;
  virtual void set_backdrop_shown(bool shown) = 0;

  // Runs `work` on the main thread and waits for it (at once when called
  // there). Errors: the hand-over was refused, or the work was dropped unrun.
  virtual core::Result<void> run_on_main_thread(std::function<void()> work) = 0;
};

}  // namespace vantorel::platform
