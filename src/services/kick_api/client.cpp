/*
 * Starts the thread pool for blocking calls on first use, waits for its work on join or
 * destruction, and builds the shared HTTP client with its timeouts and connection reuse limits.
 */
#include "services/kick_api/client.hpp"

namespace vantorel::services::kick_api {

BlockingPool::~BlockingPool() {
  // Queued calls still run: their callers are waiting for them.
  if (pool_) pool_->join();
}

void BlockingPool::join() {
  if (pool_) pool_->join();
}

boost::asio::any_io_executor BlockingPool::executor() {
  // Concurrent first callers wait here until one of them has built the pool, so the dereference
  // below finds it set.
  std::call_once(started_, [this] { pool_.emplace(threads_); });
  return pool_->get_executor();
}

core::Result<std::shared_ptr<core::HttpClient>> build_shared_http_client() {
  core::HttpClientSettings settings;
  settings.total_timeout = std::chrono::seconds(12);
  settings.user_agent = std::string(BROWSER_USER_AGENT);
  settings.idle_connection_lifetime = std::chrono::seconds(90);
  settings.max_idle_per_host = 8;
  settings.tcp_nodelay = true;
  return core::HttpClient::create(std::move(settings));
}

}  // namespace vantorel::services::kick_api
