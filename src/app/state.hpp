#pragma once

// The application state that commands receive as "state": every member is
// shared so that tasks can keep their own references; none is ever replaced,
// only the data behind its locks.

#include <memory>
#include <optional>
#include <string>

#include "core/async_lock.hpp"
#include "services/chat/chat_service.hpp"
#include "services/config/app_config.hpp"
#include "services/config/config_file.hpp"
#include "services/kick_api/client.hpp"
#include "services/player/external_players.hpp"
#include "services/polling/polling_service.hpp"

namespace vantorel::app {

using SharedConfig = std::shared_ptr<core::AsyncRwLock<services::config::AppConfig>>;

struct AppState {
  SharedConfig config;
  std::shared_ptr<const services::config::ConfigPaths> paths;
  std::shared_ptr<services::kick_api::KickApiClient> kick_api;
  std::shared_ptr<services::player::ExternalPlayerRegistry> external_players;
  std::shared_ptr<services::polling::PollingService> polling;
  std::shared_ptr<services::chat::ChatService> chat;
  std::shared_ptr<core::AsyncRwLock<std::optional<std::string>>> playing_channel;
};

}  // namespace vantorel::app
