#pragma once

// The whole playback road on loopback, for the end-to-end tests and the
// benchmarks: a live HLS origin and a recording origin (ffmpeg-made
// segments), the fake Kick web API announcing channel "foo" as live on the
// first and with a recording on the second, the application state the
// playback commands take, and a player manager whose slots run real libmpv
// headless (vo=null, ao=null) over fake video surfaces. The URL guard stays
// on: its policies admit exactly these three servers. With `pipe` false the
// pipe's own HTTP client keeps the standard policy, so every pipe start is
// refused and live loads play directly.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/state.hpp"
#include "core/async.hpp"
#include "services/hls_pipe/session.hpp"
#include "services/mpv_player/player_manager.hpp"
#include "support/fake_kick_api.hpp"
#include "support/fake_surfaces.hpp"
#include "support/hls_origin.hpp"
#include "support/mpv_test_options.hpp"
#include "support/recording_sink.hpp"
#include "support/stats_recorder.hpp"

namespace vantorel::test {

struct PlaybackRigOptions {
  bool pipe = true;
  // Segments of the live origin (1 s each, one published a second once started).
  std::size_t live_segments = 40;
  // The live broadcast began this long before the rig was built.
  std::chrono::seconds running_for{100};
};

class PlaybackRig {
 public:
  explicit PlaybackRig(PlaybackRigOptions options = {});
  ~PlaybackRig();
  PlaybackRig(const PlaybackRig&) = delete;
  PlaybackRig& operator=(const PlaybackRig&) = delete;

  HlsOrigin& live() { return *live_; }
  HlsOrigin& recording() { return *recording_; }
  FakeKickApi& kick() { return kick_; }

  // Runs a command's coroutine on the rig's runtime and waits for it.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto done = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
    return done.get();
  }

  ScopedMpvStartupOptions headless{headless_mpv_options()};
  core::AsyncRuntime runtime{2, 4};
  StatsRecorder stats;        // "mpv:stats" of every slot
  RecordingEventSink events;  // the commands' events
  FakeSurfaces surfaces;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<services::mpv_player::MpvPlayerManager> manager;

 private:
  std::unique_ptr<HlsOrigin> live_;
  std::unique_ptr<HlsOrigin> recording_;
  FakeKickApi kick_;
  services::hls_pipe::PipeRuntime pipe_runtime_;
};

}  // namespace vantorel::test
