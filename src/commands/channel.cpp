#include "commands/channel.hpp"

#include <utility>

#include "services/kick_api/discovery.hpp"

namespace vantorel::commands::channel {

namespace kick_api = services::kick_api;
using services::config::ChannelCard;
using Json = nlohmann::ordered_json;

namespace {

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

core::AppError missing_client() { return core::AppError::general("Kick API istemcisi hazır değil"); }

}  // namespace

Json cards_json(const std::vector<ChannelCard>& cards) {
  Json out = Json::array();
  for (const ChannelCard& card : cards) {
    Json item = Json::object();
    item["channel_name"] = card.channel_name;
    item["is_live"] = card.is_live;
    item["title"] = card.title;
    item["category"] = card.category;
    item["viewers"] = card.viewers;
    item["verified"] = card.verified;
    item["avatar_url"] = card.avatar_url;
    item["group_name"] = optional_json(card.group_name);
    item["is_playing"] = card.is_playing;
    item["chatroom_id"] = optional_json(card.chatroom_id);
    item["playback_url"] = optional_json(card.playback_url);
    item["thumbnail_url"] = optional_json(card.thumbnail_url);
    item["started_at"] = optional_json(card.started_at);
    out.push_back(std::move(item));
  }
  return out;
}

core::asio::awaitable<core::Result<Json>> get_top_tr_channels(std::shared_ptr<kick_api::KickApiClient> api) {
  if (!api) co_return core::fail(missing_client());
  auto run = kick_api::top_tr_channels(*api, kick_api::kTopListSize);
  auto cards = co_await std::move(run);
  if (!cards) co_return core::fail(std::move(cards.error()));
  co_return cards_json(*cards);
}

core::asio::awaitable<core::Result<Json>> get_small_tr_channels(std::shared_ptr<kick_api::KickApiClient> api) {
  if (!api) co_return core::fail(missing_client());
  auto run = kick_api::small_tr_channels(*api, kick_api::kSmallListSize);
  std::vector<ChannelCard> cards = co_await std::move(run);
  co_return cards_json(cards);
}

}  // namespace vantorel::commands::channel
