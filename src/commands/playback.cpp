// Playback commands beyond the simple slot steering: loading streams into a
// slot, stream information, play and stop, and the installed players.

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <utility>

#include "commands/player.hpp"
#include "core/unicode.hpp"
#include "services/kick_api/channel_lookup.hpp"
#include "services/kick_api/channel_names.hpp"
#include "services/kick_api/hls_master.hpp"
#include "services/kick_api/playback_sources.hpp"
#include "services/player/stream_info.hpp"

namespace vantorel::commands::player {

namespace mpv = services::mpv_player;
namespace kick_api = services::kick_api;
namespace external = services::player;
namespace asio = core::asio;
using Json = nlohmann::ordered_json;

namespace {

core::AppError missing_client() { return core::AppError::general("Kick API istemcisi hazır değil"); }
core::AppError missing_config() { return core::AppError::general("Yapılandırma hazır değil"); }

// Runs `work` on a blocking worker; a worker that ends by an exception gives
// General with `failure_format` around the exception's text.
template <class Work>
asio::awaitable<CommandResult> on_blocking_worker(core::AsyncRuntime& runtime, Work work,
                                                  std::string_view failure_format) {
  // Filled by either handler so that both share the one formatted error below; "?" stands in when
  // what was thrown is not a std::exception.
  std::string failure;
  try {
    // The await sits inside the try because an exception from the worker is rethrown when its
    // result is awaited.
    auto run = runtime.run_blocking(std::move(work));
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "?";
  }
  // fmt::runtime is needed because the format is an argument and not a compile-time constant. It
  // needs a "{}" for the text, and the view must stay valid across the await; the callers here
  // pass string literals.
  co_return core::fail(core::AppError::general(fmt::format(fmt::runtime(failure_format), failure)));
}

// The configuration keys playback reads, copied under the read lock.
struct PlaybackConfig {
  // Own copies and not references, since play_stream uses them after the read lock is gone and
  // across further awaits.
  std::string player_type;
  std::string vlc_path;
  std::string mpv_path;
  std::string streamlink_path;
  std::string default_quality;
  std::string custom_player_args;
};

asio::awaitable<PlaybackConfig> read_playback_config(app::SharedConfig config) {
  auto lock = co_await config->read();
  co_return PlaybackConfig{lock->player_type,     lock->vlc_path,        lock->mpv_path,
                           lock->streamlink_path, lock->default_quality, lock->custom_player_args};
}

// A missing path becomes JSON null, not an empty string. `available` is passed separately because
// the built-in player is available without a path.
Json installed_player(std::string_view name, const std::optional<std::string>& path, bool available) {
  Json row = Json::object();
  row["name"] = name;
  row["path"] = path ? Json(*path) : Json(nullptr);
  row["available"] = available;
  return row;
}

}  // namespace

// ---- loading streams into a slot ----------------------------------------------

namespace {

// Starts the slot's thread when it has none and queues `command`, unless the
// slot was stopped since the load arrived: a stop runs at once, while the
// load may still be starting the thread, and a load landing after the stop
// would leave a hidden slot playing.
CommandResult start_slot_and_queue(Manager& manager, const std::string& slot, const Manager::StopTicket& ticket,
                                   mpv::SlotCommand command, std::string_view not_taken) {
  // The thread has to exist before the command can be queued, and starting it may take time, which
  // is the gap the stop ticket covers.
  auto channel = manager.ensure_slot(slot);
  if (!channel) return core::fail(std::move(channel.error()));
  // Only NoThread is an error. A load dropped because of a stop returns null like a queued one,
  // since the stop was the later wish of the user.
  if (manager.queue_unless_stopped(slot, ticket, std::move(command)) == Manager::QueueOutcome::NoThread) {
    return core::fail(core::AppError::general(std::string(not_taken)));
  }
  return Json(nullptr);
}

}  // namespace

// The blocking part of a live load: checks the URL and the headers first, so bad input fails
// before a player thread is started for it.
CommandResult load_stream_now(Manager& manager, const std::string& url,
                              const std::optional<mpv::PageHeaders>& headers,
                              const std::optional<std::string>& slot_id, const Manager::StopTicket& ticket) {
  // The policy is taken from the live settings at the time of the load. The player later gets the
  // normalised form of the URL, not the text that was passed in.
  auto valid = kick_api::validate_stream_url(url, manager.live_settings().url_policy);
  if (!valid) return core::fail(std::move(valid.error()));
  auto fields = mpv::build_header_fields(headers);
  if (!fields) return core::fail(std::move(fields.error()));
  mpv::slot_command::LoadLive load{std::move(valid->normalized), std::move(fields->user_agent),
                                   std::move(fields->fields)};
  // A missing slot id is resolved by the same helper that was used for the ticket, so both refer
  // to the same slot.
  return start_slot_and_queue(manager, mpv::slot_id_or_main(slot_id), ticket, std::move(load),
                              "mpv oynatıcıya komut gönderilemedi");
}

asio::awaitable<CommandResult> mpv_load_stream(core::AsyncRuntime& runtime, std::shared_ptr<Manager> manager,
                                               std::string url, std::optional<mpv::PageHeaders> headers,
                                               std::optional<std::string> slot_id) {
  // Taken before the work is handed to a worker, so a stop that comes while the load waits there
  // still counts as later than the load. It also has to precede the move of slot_id below.
  const Manager::StopTicket ticket = manager->stop_ticket(mpv::slot_id_or_main(slot_id));
  // The closure owns its arguments and a share of the manager, so it does not depend on this
  // coroutine's locals while it runs on another thread.
  auto work = [manager, url = std::move(url), headers = std::move(headers), slot_id = std::move(slot_id), ticket] {
    return load_stream_now(*manager, url, headers, slot_id, ticket);
  };
  auto run = on_blocking_worker(runtime, std::move(work), "mpv load_stream görev hatası: {}");
  co_return co_await std::move(run);
}

asio::awaitable<CommandResult> mpv_load_vod_dvr(core::AsyncRuntime& runtime,
                                                std::shared_ptr<kick_api::KickApiClient> api,
                                                std::shared_ptr<Manager> manager, std::string channel_name,
                                                double target_secs, std::optional<std::uint32_t> preferred_height,
                                                std::optional<std::string> slot_id) {
  if (!api) co_return core::fail(missing_client());
  // Taken before the recording is looked up, so a stop during that network call also cancels the
  // load.
  const Manager::StopTicket ticket = manager->stop_ticket(mpv::slot_id_or_main(slot_id));
  auto resolve = kick_api::resolve_vod_source(*api, std::move(channel_name), preferred_height);
  core::Result<kick_api::VodTarget> target = co_await std::move(resolve);
  if (!target) co_return core::fail(std::move(target.error()));

  auto work = [manager, target = std::move(*target), target_secs, slot_id = std::move(slot_id),
               ticket]() -> CommandResult {
    // The resolved address goes through the same URL check as one given by the page, instead of
    // being accepted because a lookup produced it.
    auto valid = kick_api::validate_stream_url(target.url, manager->live_settings().url_policy);
    if (!valid) return core::fail(std::move(valid.error()));
    // Turns NaN, infinities and negative values into 0, so the player gets a finite position: 90.5
    // stays 90.5, while -3 becomes 0. It is applied to the target position and to the running time
    // alike.
    const auto usable = [](double secs) { return std::isfinite(secs) && secs >= 0.0 ? secs : 0.0; };
    mpv::slot_command::LoadVodDvr load{target.url, usable(target_secs), usable(target.running_secs)};
    return start_slot_and_queue(*manager, mpv::slot_id_or_main(slot_id), ticket, std::move(load),
                                "mpv oynatıcıya VOD DVR komutu gönderilemedi");
  };
  auto run = on_blocking_worker(runtime, std::move(work), "mpv load_vod_dvr görev hatası: {}");
  co_return co_await std::move(run);
}

// ---- stream information ------------------------------------------------------

asio::awaitable<CommandResult> get_stream_info(std::shared_ptr<app::AppState> state, std::string channel_name) {
  if (!state->kick_api) co_return core::fail(missing_client());
  // The name is trimmed and lower-cased once, and this form serves both the lookup and the
  // returned information.
  std::string name = core::unicode::to_lower(core::unicode::trim(channel_name));
  auto lookup = kick_api::fetch_channel(*state->kick_api, name);
  core::Result<kick_api::KickChannelResponse> channel = co_await std::move(lookup);
  if (!channel) co_return core::fail(std::move(channel.error()));
  // Checked after the lookup, so a failure to find the channel is reported ahead of a missing
  // configuration.
  if (!state->config) co_return core::fail(missing_config());
  // Copied out in its own scope so that the read lock is released before the answer is built.
  std::string player_type;
  {
    auto lock = co_await state->config->read();
    player_type = lock->player_type;
  }
  // Worked out in a separate statement because player_type is moved in the call below, and the
  // order in which arguments are evaluated is not fixed.
  std::string mode = external::player_mode_for(player_type);
  co_return external::to_json(
      external::stream_info_from_channel(*channel, std::move(name), std::move(mode), std::move(player_type)));
}

// Returns the variants of a master playlist as JSON; a fetch error is passed on unchanged and not
// turned into an empty list.
asio::awaitable<CommandResult> get_hls_variants(std::shared_ptr<app::AppState> state, std::string master_url) {
  if (!state->kick_api) co_return core::fail(missing_client());
  auto fetch = kick_api::fetch_master_playlist(*state->kick_api, std::move(master_url));
  core::Result<std::vector<kick_api::HlsVariant>> variants = co_await std::move(fetch);
  if (!variants) co_return core::fail(std::move(variants.error()));
  co_return kick_api::variants_to_json(*variants);
}

// ---- play and stop -----------------------------------------------------------

std::string play_stream_name(std::string_view channel_name) {
  // The name is reduced by chat_lookup_name before lower-casing, and play_stream tests the result
  // for emptiness, so input that leaves nothing is refused before a request is made.
  return core::unicode::to_lower(kick_api::chat_lookup_name(channel_name));
}

// In external mode this launches the player; in internal mode it starts nothing and only returns
// the stream information, records the channel and emits the event. `events` may be null. `events`
// and `search` are not owned, so both must outlive the awaits.
asio::awaitable<CommandResult> play_stream(std::shared_ptr<app::AppState> state, core::EventSink* events,
                                           std::string channel_name, std::optional<std::string> quality,
                                           std::optional<bool> force_external,
                                           const external::PlayerSearch& search) {
  std::string name = play_stream_name(channel_name);
  if (name.empty()) co_return core::fail(core::AppError::invalid_input("Kanal adı belirtilmedi"));
  if (!state->kick_api) co_return core::fail(missing_client());
  if (!state->config) co_return core::fail(missing_config());

  auto lookup = kick_api::fetch_channel(*state->kick_api, name);
  core::Result<kick_api::KickChannelResponse> channel = co_await std::move(lookup);
  if (!channel) co_return core::fail(std::move(channel.error()));

  // Read after the channel lookup, so the launch uses the settings as they are once the channel
  // has answered.
  auto read = read_playback_config(state->config);
  const PlaybackConfig config = co_await std::move(read);
  // A given quality wins even when it is an empty string; the configured default applies only when
  // none was passed.
  std::string wanted = quality ? *quality : config.default_quality;
  // force_external decides in both directions: true launches externally although the configured
  // type is internal, and false keeps an external type from launching. Without it the mode follows
  // the configured player type.
  const bool external_mode = force_external ? *force_external : external::player_mode_for(config.player_type) != "internal";

  external::StreamInfo info = external::stream_info_from_channel(
      *channel, name, external_mode ? "external" : "internal", config.player_type);

  if (external_mode) {
    // Without a playback URL the embed address is the source handed on for variant selection.
    std::string source = info.playback_url.value_or(info.embed_url);
    auto pick = kick_api::pick_variant_url(*state->kick_api, std::move(source), wanted);
    std::string url = co_await std::move(pick);
    external::LaunchRequest request;
    request.channel_name = name;
    request.player_type = config.player_type;
    request.url = std::move(url);
    // Only "mpv", in any letter case, selects the mpv path; other player types get the VLC path.
    request.player_path = core::unicode::to_lower(config.player_type) == "mpv" ? config.mpv_path : config.vlc_path;
    request.streamlink_path = config.streamlink_path;
    request.quality = std::move(wanted);
    request.extra_args = config.custom_player_args;
    if (!state->external_players) co_return core::fail(core::AppError::general("Harici oynatıcı kaydı hazır değil"));
    // A failed launch returns here, before the playing channel is recorded and the event is sent,
    // so neither reports a stream that did not start.
    if (auto launched = external::launch_external_player(*state->external_players, request, search); !launched) {
      co_return core::fail(std::move(launched.error()));
    }
  }

  // Reached in both modes. The lock's scope ends before the event is emitted, so a listener is not
  // called while it is held.
  if (state->playing_channel) {
    auto lock = co_await state->playing_channel->write();
    *lock = name;
  }
  Json payload = external::to_json(info);
  if (events != nullptr) (void)events->emit("stream-playback-changed", payload);
  co_return payload;
}

// With a channel name it stops that channel's external player and the main slot; without one it
// stops the external players and the slots altogether. The missing pieces of state are skipped,
// and the call answers null and emits "stream-stopped" even when nothing was running.
asio::awaitable<CommandResult> stop_stream(std::shared_ptr<app::AppState> state, std::shared_ptr<Manager> manager,
                                           core::EventSink* events, std::optional<std::string> channel_name) {
  if (channel_name) {
    const std::string key = core::unicode::to_lower(core::unicode::trim(*channel_name));
    if (state->external_players) external::stop_external_player(*state->external_players, key);
    if (manager) {
      (void)manager->stop_slot("main");
      (void)manager->set_slot_visible(false, "main", false);
    }
    if (state->playing_channel) {
      auto lock = co_await state->playing_channel->write();
      // Cleared only when the record names this channel, so stopping one channel does not erase
      // the record of another that has started since.
      if (*lock == key) lock->reset();
    }
  } else {
    if (state->external_players) external::kill_external_players(*state->external_players);
    if (manager) manager->stop_all_slots();
    if (state->playing_channel) {
      auto lock = co_await state->playing_channel->write();
      // Called through the guard, this empties the stored channel; the lock itself is released
      // when the scope ends.
      lock->reset();
    }
  }
  if (events != nullptr) (void)events->emit("stream-stopped", Json(nullptr));
  co_return Json(nullptr);
}

asio::awaitable<CommandResult> detect_installed_players(std::shared_ptr<app::AppState> state,
                                                        const external::PlayerSearch& search) {
  if (!state->config) co_return core::fail(missing_config());
  auto lock = co_await state->config->read();
  // The lock is held during the three searches because the paths are read straight from the config
  // instead of being copied.
  const auto vlc = external::find_vlc(lock->vlc_path, search);
  const auto mpv_program = external::find_mpv(lock->mpv_path, search);
  const auto streamlink = external::find_streamlink(lock->streamlink_path, search);
  // Here reset is called on the guard itself, giving up the read lock before the rows are built
  // from the search results.
  lock.reset();
  Json rows = Json::array();
  // The built-in player is listed as available without a search and has no path, so its row
  // carries null there.
  rows.push_back(installed_player("Internal Native Player (libmpv)", std::nullopt, true));
  rows.push_back(installed_player("VLC Media Player", vlc, vlc.has_value()));
  rows.push_back(installed_player("MPV Player", mpv_program, mpv_program.has_value()));
  rows.push_back(installed_player("Streamlink", streamlink, streamlink.has_value()));
  co_return rows;
}

}  // namespace vantorel::commands::player
