/*
 * Builds one state in which the polling service holds the same client, configuration and paths
 * objects as the state itself, so a change to the shared configuration is seen through both.
 */
#include "support/account_state.hpp"

namespace vantorel::test {

std::shared_ptr<app::AppState> account_state(const std::filesystem::path& config_dir, const FakeKickApi& server,
                                             core::EventSink& sink) {
  namespace config = services::config;
  auto state = std::make_shared<app::AppState>();
  state->paths = std::make_shared<const config::ConfigPaths>(config::ConfigPaths::in_dir(config_dir));
  state->config = std::make_shared<core::AsyncRwLock<config::AppConfig>>();
  state->config->write_blocking()->notifications_enabled = false;
  auto client = std::make_shared<services::kick_api::KickApiClient>();
  client->env = server.shared_environment();
  state->kick_api = client;
  services::polling::PollingService polling;
  // The sink is passed by address and not owned, so it has to outlive the returned state.
  polling.app_handle = &sink;
  polling.kick_api = client;
  polling.config = state->config;
  polling.paths = state->paths;
  state->polling = std::make_shared<services::polling::PollingService>(polling);
  return state;
}

}  // namespace vantorel::test
