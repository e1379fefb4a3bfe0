/*
 * Builds the rig in the order its parts depend on each other. The two origins start first, because
 * their addresses go into the URL policies and into the fake API's answers; the application state
 * and the player manager follow, and publishing of live segments begins last. The destructor stops
 * the player before anything it reads from.
 */
#include "support/playback_rig.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <stdexcept>
#include <thread>

#include "services/kick_api/client.hpp"
#include "support/pipe_client.hpp"

namespace vantorel::test {

namespace {

namespace mpv = services::mpv_player;
namespace kick_api = services::kick_api;

// With the default 40 segments, 4 are listed at the start and 36 are left to be published during
// the test.
HlsOriginOptions live_options(std::size_t segments) {
  HlsOriginOptions options;
  options.segment_count = segments;
  options.initially_published = 4;
  options.window = 4;
  options.variant_heights = {720, 360};
  return options;
}

// All 12 segments are listed from the start and the list is closed, so it plays as a finished
// recording.
HlsOriginOptions recording_options() {
  HlsOriginOptions options;
  options.segment_count = 12;
  options.initially_published = 12;
  options.window = 12;
  options.end_list = true;
  options.media_path = "/vod/index.m3u8";
  options.master_path = "/vod/master.m3u8";
  options.variant_heights = {720, 360};
  return options;
}

// "host:port" of an "http://host:port" origin.
std::string host_port(const std::string& origin) { return origin.substr(origin.find("//") + 2); }

}  // namespace

PlaybackRig::PlaybackRig(PlaybackRigOptions options)
    : live_(std::make_unique<HlsOrigin>(live_options(options.live_segments))),
      recording_(std::make_unique<HlsOrigin>(recording_options())) {
  kick_api::UrlPolicy streams;
  streams.admitted_origins = {host_port(live_->origin()), host_port(recording_->origin())};
  kick_api::KickEnvironment env = kick_.environment();
  for (const auto& origin : streams.admitted_origins) env.url_policy.admitted_origins.push_back(origin);

  // Floored to whole seconds because fmt would print a fraction for %S otherwise. With 100 s, a
  // rig built at 12:01:40.7 gives 12:00:00Z, and both answers carry that same string.
  const auto started = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - options.running_for;
  const std::string start_time = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", started);
  kick_.answer("/api/v2/channels/foo",
               FakeAnswer::json(fmt::format(
                   R"({{"id":7,"slug":"foo","playback_url":"{}","livestream":{{"session_title":"Canlı","viewer_count":12,)"
                   R"("start_time":"{}"}},"chatroom":{{"id":70}}}})",
                   live_->master_url(), start_time)));
  kick_.answer("/api/v2/channels/foo/videos",
               FakeAnswer::json(fmt::format(R"({{"data":[{{"is_live":true,"source":"{}","start_time":"{}"}}]}})",
                                            recording_->master_url(), start_time)));

  state = std::make_shared<app::AppState>();
  state->config = std::make_shared<core::AsyncRwLock<services::config::AppConfig>>();
  auto api = std::make_shared<kick_api::KickApiClient>();
  auto http = kick_api::build_shared_http_client();
  if (!http) throw std::runtime_error(http.error().display_text());
  api->client = std::move(*http);
  api->env = std::make_shared<const kick_api::KickEnvironment>(std::move(env));
  state->kick_api = std::move(api);
  state->external_players = std::make_shared<services::player::ExternalPlayerRegistry>();
  state->playing_channel = std::make_shared<core::AsyncRwLock<std::optional<std::string>>>();

  manager = std::make_shared<mpv::MpvPlayerManager>(std::this_thread::get_id(), &stats);
  manager->set_libmpv_search(mpv::LibmpvSearch{});
  mpv::LiveLoadSettings live;
  // The load settings admit the origins in both modes; only the policy of the client below depends
  // on `pipe`.
  live.url_policy = streams;
  live.runtime = &pipe_runtime_;
  live.client = make_pipe_client(pipe_runtime_.executor(), options.pipe ? streams : kick_api::UrlPolicy::standard());
  manager->set_live_settings(std::move(live));
  if (auto attached = mpv::attach_main_window(*manager, &surfaces); !attached) {
    throw std::runtime_error(attached.error().display_text());
  }
  live_->start_auto(std::chrono::milliseconds(1000));
}

// pipe_runtime_ is the last member and so is destroyed first, while the manager was given a plain
// pointer to it. The slots therefore have to be shut down here, before any member goes.
PlaybackRig::~PlaybackRig() {
  mpv::shutdown_player_slots(*manager);
  services::player::kill_external_players(*state->external_players);
  live_->stop_auto();
}

}  // namespace vantorel::test
