#pragma once

// A surface system in memory: records every widget operation so that tests
// can see what a layout pass did, and keeps the stacking of each layer.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/video_surfaces.hpp"

namespace vantorel::test {

class FakeSurfaces : public platform::VideoSurfaces {
 public:
  bool shown = true;  // main window mapped and not iconified
  std::optional<platform::SurfaceSize> client = platform::SurfaceSize{1280, 720};
  bool fail_create = false;
  std::vector<std::string> ops;  // every changing call, in order
  std::map<platform::SurfaceId, platform::SurfaceState> states;
  bool backdrop = false;
  int hand_overs = 0;

  bool main_window_shown() const override { return shown; }
  std::optional<platform::SurfaceSize> client_size() const override { return client; }

  core::Result<platform::SurfaceId> create_surface() override {
    if (fail_create) return core::fail(core::AppError::general("Video alt penceresi oluşturulamadı"));
    const platform::SurfaceId id = next_++;
    states[id] = {};
    ops.push_back("create " + std::to_string(id));
    return id;
  }
  void destroy_surface(platform::SurfaceId id) override {
    states.erase(id);
    drop_from_layers(id);
    ops.push_back("destroy " + std::to_string(id));
  }
  std::optional<platform::SurfaceState> surface_state(platform::SurfaceId id) const override {
    auto it = states.find(id);
    if (it == states.end()) return std::nullopt;
    return it->second;
  }
  void show_surface(platform::SurfaceId id, platform::SurfaceRect rect, platform::SurfaceLayer layer) override {
    const bool above = layer == platform::SurfaceLayer::Above;
    auto& state = states.at(id);
    if (!state.visible || state.above != above) {
      drop_from_layers(id);
      layer_of(above).push_back(id);  // joins its layer on top
    }
    state = {true, rect, above};
    ops.push_back("show " + std::to_string(id));
  }
  void place_hidden(platform::SurfaceId id, platform::SurfaceRect rect, platform::SurfaceLayer layer) override {
    drop_from_layers(id);
    states.at(id) = {false, rect, layer == platform::SurfaceLayer::Above};
    ops.push_back("place " + std::to_string(id));
  }
  void hide_surface(platform::SurfaceId id) override {
    drop_from_layers(id);
    states.at(id).visible = false;
    ops.push_back("hide " + std::to_string(id));
  }
  std::vector<platform::SurfaceId> stacking(platform::SurfaceLayer layer) const override {
    return layer == platform::SurfaceLayer::Above ? above_ : below_;
  }
  void restack(platform::SurfaceLayer layer, const std::vector<platform::SurfaceId>& order) override {
    layer_of(layer == platform::SurfaceLayer::Above) = order;
    ops.push_back(std::string("restack ") + (layer == platform::SurfaceLayer::Above ? "above" : "below"));
  }
  core::Result<void> set_renderer(platform::SurfaceId id, std::shared_ptr<platform::SurfaceRenderer> renderer) override {
    // As the desktop's host: a surface that is gone takes nothing.
    if (!states.contains(id)) {
      ops.push_back("no surface " + std::to_string(id));
      return core::fail(core::AppError::general("slotun video yüzeyi yok"));
    }
    // As a surface that cannot draw (no GL, no memory for its picture).
    if (renderer && cannot_draw) {
      ops.push_back("cannot draw " + std::to_string(id));
      return core::fail(core::AppError::general(*cannot_draw));
    }
    if (renderer) {
      renderers[id] = std::move(renderer);
    } else {
      renderers.erase(id);
    }
    ops.push_back(std::string(renderers.contains(id) ? "renderer " : "no renderer ") + std::to_string(id));
    return {};
  }
  std::shared_ptr<platform::SurfaceRenderer> renderer(platform::SurfaceId id) const override {
    auto it = renderers.find(id);
    return it == renderers.end() ? nullptr : it->second;
  }
  std::map<platform::SurfaceId, std::shared_ptr<platform::SurfaceRenderer>> renderers;
  std::optional<std::string> cannot_draw;  // set_renderer fails with this text

  bool backdrop_shown() const override { return backdrop; }
  void set_backdrop_shown(bool on) override {
    backdrop = on;
    ops.push_back(on ? "backdrop on" : "backdrop off");
  }
  core::Result<void> run_on_main_thread(std::function<void()> work) override {
    ++hand_overs;
    // As the main loop does once it is stopping: the work is refused unrun.
    if (refuse_hand_overs) return core::fail(core::AppError::general("Ana UI iş parçacığı çağrısı başarısız: kapanıyor"));
    // Runs once, at the next hand-over, before its work (tests of what may
    // happen meanwhile on other threads).
    if (auto before = std::exchange(before_next_hand_over, nullptr)) before();
    work();
    return {};
  }
  std::function<void()> before_next_hand_over;
  bool refuse_hand_overs = false;

 private:
  std::vector<platform::SurfaceId>& layer_of(bool above) { return above ? above_ : below_; }
  void drop_from_layers(platform::SurfaceId id) {
    std::erase(above_, id);
    std::erase(below_, id);
  }
  platform::SurfaceId next_ = 1;
  std::vector<platform::SurfaceId> above_;
  std::vector<platform::SurfaceId> below_;
};

}  // namespace vantorel::test
