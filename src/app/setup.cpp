/*
 * Prepares what a run needs before its window is in use: build_app_state cleans up leftovers,
 * loads the configuration and links the shared records, and build_player_manager sets up the
 * player's library search and live loads. Both take the same ServiceEndpoints, so a redirected
 * service is seen alike by the web API, the chat and the player. The remaining helpers guard the
 * start of polling, recognise development builds and apply saved geometry.
 */
#include "app/setup.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "services/config/config_file.hpp"
#include "services/kick_api/curl.hpp"

#include "services/polling/startup_cache.hpp"
#include "services/shortcut/shortcut.hpp"
#include "services/updater/updater.hpp"

namespace vantorel::app {

// The chat record keeps `events` and the address of `clock`, so both must outlive the returned
// state.
core::Result<std::shared_ptr<AppState>> build_app_state(core::EventSink* events, const core::Clock& clock,
                                                        const ServiceEndpoints& endpoints,
                                                        std::shared_ptr<services::polling::CacheSeeding>* seeding) {
  namespace config = services::config;
  const auto dir = config::config_dir();
  config::tighten_own_file_modes(dir);
  services::kick_api::remove_stale_batch_folders(clock);
  services::updater::remove_stale_download_folders(clock);
  // When the executable's path is unknown, only this clean-up is skipped.
  if (const auto executable = services::shortcut::current_executable()) {
    services::updater::remove_stale_staging_folders(executable->parent_path(), clock);
  }
  auto paths = std::make_shared<const config::ConfigPaths>(config::ConfigPaths::in_dir(dir));
  // Must come before the load, so that the load sees the result of the migration.
  config::migrate_legacy_config(paths->config_path);
  auto loaded = config::load_config(paths->config_path, clock);

  auto client = services::kick_api::build_shared_http_client();
  // The one failure that ends the build; no record of the state exists yet at this point.
  if (!client) return core::fail(std::move(client.error()));

  auto state = std::make_shared<AppState>();
  state->config = std::make_shared<core::AsyncRwLock<config::AppConfig>>(std::move(loaded));
  state->paths = std::move(paths);
  state->kick_api = std::make_shared<services::kick_api::KickApiClient>();
  state->kick_api->client = std::move(*client);
  state->kick_api->env = std::make_shared<const services::kick_api::KickEnvironment>(endpoints.kick);
  state->external_players = std::make_shared<services::player::ExternalPlayerRegistry>();
  // Polling is handed the API client, configuration and paths, so those members must be filled
  // first; built earlier, it would receive null pointers.
  state->polling = std::make_shared<services::polling::PollingService>(
      services::polling::new_polling_service(events, state->kick_api, state->config, state->paths, clock));
  auto cache_seeding = std::make_shared<services::polling::CacheSeeding>(*state->polling);
  // Without a receiver the cache is read here, on the calling thread, before the state is
  // returned.
  if (seeding != nullptr) {
    *seeding = std::move(cache_seeding);
  } else {
    cache_seeding->read();
  }
  state->chat = std::make_shared<services::chat::ChatService>();
  state->chat->app_handle = events;
  auto chat_settings = std::make_shared<services::chat::ChatSettings>();
  chat_settings->clock = &clock;
  chat_settings->endpoint = endpoints.pusher;
  state->chat->settings = std::move(chat_settings);
  state->playing_channel = std::make_shared<core::AsyncRwLock<std::optional<std::string>>>();
  return state;
}

// exchange returns the previous value: the first call gets false and returns true, a second gets
// true and returns false. Two racing callers therefore cannot both win.
bool claim_polling_start(AppState& state) { return !state.polling->polling_running->exchange(true); }

bool is_development_build(const core::Result<std::filesystem::path>& executable) {
  if (!executable) return false;
  const std::string lower = core::unicode::to_lower(executable->string());
  // The separators on both sides make it match a whole folder name: "/work/Debug/app" counts,
  // "/work/debug-tools/app" and a program itself named "debug" do not. Both separator styles are
  // tried.
  return lower.find("/debug/") != std::string::npos || lower.find("\\debug\\") != std::string::npos;
}

// A stored 640 by 480 is applied as 820 by 560. Maximising comes last, so the normal size and
// position are already set for when the window leaves that state.
void restore_window_geometry(platform::AppWindow& window, const services::config::AppConfig& config) {
  (void)window.set_logical_size(std::max<double>(config.window_width, 820), std::max<double>(config.window_height, 560));
  // This tests whether the coordinates are present, not their value, so a stored 0 is still
  // applied.
  if (config.window_x && config.window_y) (void)window.set_logical_position(*config.window_x, *config.window_y);
  if (config.window_maximized) (void)window.maximize();
}

void after_toolkit_started() { services::mpv_player::use_c_numeric_locale(); }

std::shared_ptr<services::mpv_player::MpvPlayerManager> build_player_manager(std::thread::id ui_thread,
                                                                            platform::Shell* shell,
                                                                            const ServiceEndpoints& endpoints) {
  namespace mpv = services::mpv_player;
  auto manager = std::make_shared<mpv::MpvPlayerManager>(ui_thread, shell);
  const auto executable = services::shortcut::current_executable();
  std::optional<std::filesystem::path> resources;
  if (executable && executable->has_parent_path()) {
    // Two levels up from the file: /opt/v/bin/app gives /opt/v/share/vantorel. With no executable
    // path, `resources` stays empty.
    resources = executable->parent_path().parent_path() / "share" / "vantorel";
  }
  manager->set_libmpv_search(mpv::LibmpvSearch::for_process(std::move(resources), is_development_build(executable)));
  if (!endpoints.url_policy().admitted_origins.empty()) {
    // The pipe's fetches admit what the guard admits: the process-wide client
    // of that policy, made on the first live load (not here, where making it
    // would hold up the window's first frame).
    mpv::LiveLoadSettings live = manager->live_settings();
    // Only the policy is replaced in the settings read back from the manager, so its other live
    // settings survive.
    live.url_policy = endpoints.url_policy();
    manager->set_live_settings(std::move(live));
  }
  return manager;
}

}  // namespace vantorel::app
