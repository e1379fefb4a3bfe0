#pragma once

// What the follow actions read from and send to the Kick web API: the name a
// channel is compared by in the account's actions, the channel's addresses
// (the slug always as one percent-encoded path segment), the follow state an
// answer shows, and the error a refused follow request turns into.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "services/kick_api/environment.hpp"

namespace vantorel::services::kick_auth {

// The channel-list form of a name (kick_api::normalize_channel_name), then
// lower-cased in the root locale: Kick slugs are lower case, so "Name",
// "@name/" and "https://kick.com/name" all name the channel "name".
std::string account_channel_name(std::string_view name);

// Whether a channel can be put into a path: not empty, not "." or ".."
// (URL readers resolve an encoded dot segment, which would leave the path).
bool is_channel_path_name(std::string_view name);

// web_root + "/api/v2/channels/" + segment + "/me"
std::string follow_state_url(const kick_api::KickEnvironment& env, std::string_view channel);
// web_root + "/api/v2/channels/" + segment + "/follow"
std::string follow_request_url(const kick_api::KickEnvironment& env, std::string_view channel);
// web_root + "/" + segment: the channel's own page.
std::string channel_page_url(const kick_api::KickEnvironment& env, std::string_view channel);

enum class FollowState { Following, NotFollowing, Undetermined };

// The state an answer of the follow-state endpoint shows: a 2xx JSON object
// whose "is_following" (or, only when that key is absent, "following") is a
// boolean. Anything else is undetermined.
FollowState follow_state_of(std::uint16_t status, std::string_view body);

// A refused follow request: "Takip isteği başarısız: " and the answer's
// "message" (or, only when absent, "error") when that is a non-empty string;
// otherwise "Takip isteği başarısız (HTTP <status>)".
core::AppError follow_failure(std::uint16_t status, std::string_view body);

// The status of a refusal after which the request is tried once more with the
// token alone (when cookies were sent).
constexpr bool retries_with_token_only(std::uint16_t status) {
  return status == 401 || status == 403 || status == 419;
}

// The status of a refusal that sends the user to the channel's page instead.
constexpr bool opens_follow_window(std::uint16_t status) {
  return status == 403 || status == 419 || status == 429;
}

}  // namespace vantorel::services::kick_auth
