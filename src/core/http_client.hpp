#pragma once

// The shared HTTP client (libcurl): one set of settings, a shared connection,
// DNS and TLS-session cache, and blocking requests that callers run on the
// blocking pool.

#include <chrono>
#include <functional>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  std::string final_url;     // after redirects
  std::string redirect_url;  // a redirect that was not followed
  bool truncated = false;  // the body passed max_body_bytes, or the body sink stopped it
};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t max_body_bytes = 0;  // 0: no limit
  // When set, every redirect target passes through it before it is requested:
  // it returns the URL to request instead, or an error that ends the request.
  std::function<Result<std::string>(std::string_view target)> redirect_filter;
  // When set, the body of the final answer (never that of a redirect) goes
  // here piece by piece instead of into the response's body; returning false
  // stops the transfer (the response then comes back truncated). `on_headers`
  // is called once before the first piece, also for an empty body, with the
  // final answer's status and the length it announced, if any.
  std::function<bool(std::string_view piece)> body_sink;
  std::function<void(long status, std::optional<std::uint64_t> length)> on_headers;
  // When set, asked while the request runs, also while nothing arrives (then
  // about once a second); true breaks the request off and it fails.
  std::function<bool()> stop_requested;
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
  Result<HttpResponse> perform(const HttpRequest& request, const std::string& url, bool follow) const;
  HttpClientSettings settings_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace vantorel::core
