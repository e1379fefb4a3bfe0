#pragma once

// Where the program reaches the live services: the Kick web root (API and
// site), the stream host, the emote image host, the Pusher websocket endpoint
// and the update manifest. The program uses the live services; for
// development and end-to-end tests a few environment variables, read once at
// start, point it at servers on this machine instead:
//
//   VANTOREL_DEV_KICK_ROOT      http(s)://127.0.0.1:PORT  the Kick web API and site
//   VANTOREL_DEV_STREAM_ORIGIN  http(s)://127.0.0.1:PORT  the host the playback URLs name
//   VANTOREL_DEV_EMOTE_ROOT     http(s)://127.0.0.1:PORT  the emote pictures
//   VANTOREL_DEV_PUSHER_URL     wss://127.0.0.1:PORT      the chat websocket
//   VANTOREL_DEV_PUSHER_CA      PEM file                  the only certificates the chat trusts then
//   VANTOREL_DEV_UPDATE_URL     http(s)://127.0.0.1:PORT/PATH  the release manifest
//
// Each value must name a loopback address literally (127.0.0.0/8 or [::1]);
// roots are bare origins. A value that is not is ignored (with a note) and
// that service stays live. The URL guard then admits exactly the origins of
// the accepted HTTP values, besides the public hosts it always admits; with
// no variable set nothing changes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/manifest.hpp"
#include "services/chat/chat_task.hpp"
#include "services/kick_api/environment.hpp"
#include "services/kick_api/url_guard.hpp"

namespace vantorel::app {

inline constexpr std::string_view kDevKickRootVariable = "VANTOREL_DEV_KICK_ROOT";
inline constexpr std::string_view kDevStreamOriginVariable = "VANTOREL_DEV_STREAM_ORIGIN";
inline constexpr std::string_view kDevEmoteRootVariable = "VANTOREL_DEV_EMOTE_ROOT";
inline constexpr std::string_view kDevPusherUrlVariable = "VANTOREL_DEV_PUSHER_URL";
inline constexpr std::string_view kDevPusherCaVariable = "VANTOREL_DEV_PUSHER_CA";
inline constexpr std::string_view kDevUpdateUrlVariable = "VANTOREL_DEV_UPDATE_URL";

struct ServiceEndpoints {
  // Web root, emote image root and the guard's policy (shared by every fetch of the program).
  services::kick_api::KickEnvironment kick;
  services::chat::PusherEndpoint pusher;
  std::string update_endpoint = std::string(kUpdateEndpoint);
  // What was ignored and why, for the log (empty when nothing was).
  std::vector<std::string> notes;

  // Whether any variable took effect.
  bool redirected = false;

  const services::kick_api::UrlPolicy& url_policy() const { return kick.url_policy; }
};

// A variable's value; nothing when it is unset. An empty value counts as unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
// A file's text; nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

ServiceEndpoints read_service_endpoints(const EnvironmentLookup& lookup, const FileReader& read_file);

// The process's own environment and files.
ServiceEndpoints read_service_endpoints_from_process();

}  // namespace vantorel::app
