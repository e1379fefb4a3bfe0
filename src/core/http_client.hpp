#pragma once

// The shared HTTP client (libcurl): one set of settings, a shared connection,
// DNS and TLS-session cache, and blocking requests that callers run on the
// blocking pool.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vantorel::core {

struct HttpClientSettings {
  std::chrono::milliseconds total_timeout{12'000};
  std::string user_agent;
  std::chrono::seconds idle_connection_lifetime{90};
  long max_idle_per_host = 8;
  bool tcp_nodelay = true;
  long max_redirects = 10;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string final_url;  // after redirects
  bool truncated = false;  // the body passed max_body_bytes
};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t max_body_bytes = 0;  // 0: no limit
};

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> create(HttpClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientSettings& settings() const { return settings_; }

  // A GET request; blocks the calling thread for at most the total time-out.
  Result<HttpResponse> get(const HttpRequest& request) const;

 private:
  struct Shared;
  HttpClient(HttpClientSettings settings, std::unique_ptr<Shared> shared);
  HttpClientSettings settings_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace vantorel::core
