#pragma once

// Where the Kick web API lives and how it is reached: the web root, the emote
// image host, the curl program and the URL guard's policy. The program uses
// the defaults; tests point them at their fixtures.

#include <filesystem>
#include <string>
#include <string_view>

#include "services/kick_api/url_guard.hpp"

namespace vantorel::services::kick_api {

// The https origin of the Kick web site and web API (no trailing slash).
inline constexpr std::string_view KICK_WEB_ROOT = "https://kick.com";
// The https origin of the service's emote pictures.
inline constexpr std::string_view KICK_EMOTE_IMAGE_ROOT = "https://files.kick.com";

struct KickEnvironment {
  std::string web_root = std::string(KICK_WEB_ROOT);
  std::string emote_image_root = std::string(KICK_EMOTE_IMAGE_ROOT);
  // The curl program; empty means /usr/bin/curl when it exists, else "curl" on the search path.
  std::filesystem::path curl_program;
  UrlPolicy url_policy = UrlPolicy::standard();
};

}  // namespace vantorel::services::kick_api
