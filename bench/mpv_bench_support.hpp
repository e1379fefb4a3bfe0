#pragma once

// What the player benches share: the real libmpv, loaded once and kept as the
// program keeps it, and one slot thread with its own pipe runtime.

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "services/hls_pipe/session.hpp"
#include "services/kick_api/url_guard.hpp"
#include "services/mpv_player/libmpv.hpp"
#include "services/mpv_player/slot_thread.hpp"
#include "support/hls_origin.hpp"
#include "support/pipe_client.hpp"
#include "support/stats_recorder.hpp"

namespace vantorel::bench {

inline std::shared_ptr<const services::mpv_player::MpvLib> real_libmpv() {
  static auto lib = [] {
    auto loaded = services::mpv_player::load_libmpv(services::mpv_player::LibmpvSearch{});
    if (!loaded) throw std::runtime_error(loaded.error().display_text());
    return *loaded;
  }();
  return lib;
}

// One "main" slot thread with its own pipe runtime; `pipe` false keeps the
// standard guard policy, so the loopback origin is played directly.
struct BenchSlot {
  BenchSlot(const std::shared_ptr<const services::mpv_player::MpvLib>& lib, const test::HlsOrigin& origin, bool pipe) {
    services::mpv_player::SlotThreadInputs in;
    in.app_handle = &records;
    in.slot_id = "main";
    in.lib = lib;
    in.live.runtime = &runtime;
    if (pipe) {
      in.live.url_policy = origin.policy();
      in.live.client = test::make_pipe_client(runtime.executor(), origin.policy());
    } else {
      in.live.url_policy = services::kick_api::UrlPolicy::standard();
    }
    auto started = services::mpv_player::start_slot_thread(std::move(in));
    if (!started) throw std::runtime_error(started.error().display_text());
    worker.emplace(std::move(*started));
  }
  ~BenchSlot() {
    if (worker) worker->shut_down();
  }
  services::hls_pipe::PipeRuntime runtime;
  test::StatsRecorder records;
  std::optional<services::mpv_player::SlotWorker> worker;
};

}  // namespace vantorel::bench
