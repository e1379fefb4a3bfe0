#pragma once

#include <memory>
#include <string_view>

#include "core/http_client.hpp"

namespace vantorel::services::kick_api {

// User-Agent of the shared HTTP client and of curl requests without one of their own.
inline constexpr std::string_view BROWSER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";

// The Kick web API record: the shared HTTP client and, as the client grows,
// its caches.
struct KickApiClient {
  std::shared_ptr<core::HttpClient> client;
};

// The shared HTTP client with the program's settings.
core::Result<std::shared_ptr<core::HttpClient>> build_shared_http_client();

}  // namespace vantorel::services::kick_api
