#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/async_lock.hpp"
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "services/kick_api/environment.hpp"
#include "services/kick_api/records.hpp"

namespace vantorel::services::kick_api {

// User-Agent of the shared HTTP client and of curl requests without one of their own.
inline constexpr std::string_view BROWSER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";

// One channel answer kept by the lookup cache, with the monotonic time it was stored.
struct CachedChannel {
  std::chrono::steady_clock::time_point stored;
  KickChannelResponse response;
};

// Slug -> the last good answer for it.
struct LookupCache {
  std::mutex mutex;
  std::unordered_map<std::string, CachedChannel> entries;
};

// A past stream's recording URL and its start time, as the playback side found it.
using VodSource = std::pair<std::string, std::optional<std::string>>;

struct CachedVodSource {
  std::chrono::steady_clock::time_point stored;
  std::optional<VodSource> source;  // nothing: the channel had no past stream
};

// Lower-cased channel name -> the past-stream source (owned by the playback side).
struct VodSourceCache {
  std::mutex mutex;
  std::unordered_map<std::string, CachedVodSource> entries;
};

// An async mutex: the write side of a read-write lock over nothing.
using SlugLock = core::AsyncRwLock<std::monostate>;

// Slug -> the lock that orders the lookups of that slug. An entry that only
// the registry references is idle.
struct InflightRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<SlugLock>> entries;
};

// A small pool for blocking calls (the shared HTTP client), started on first
// use so that async workers never block on them. Its destructor waits for
// running calls.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : threads_(threads) {}
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  boost::asio::any_io_executor executor();

  // Waits until the calls handed to the pool have ended, completions
  // included, and lets its threads go. For an owner that hands it no more.
  void join();

  // Runs `f` on the pool and resumes the caller on its own executor.
  // (Not a coroutine itself, so no temporary of a co_await expression is
  // involved: g++ 12 can destroy those twice.)
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F f) {
    using R = std::invoke_result_t<F>;
    return boost::asio::co_spawn(
        executor(), [fn = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
        boost::asio::use_awaitable);
  }

 private:
  std::size_t threads_;
  std::once_flag started_;
  std::optional<boost::asio::thread_pool> pool_;
};

// The Kick web API record of the application state: the shared HTTP client,
// the channel response cache, the past-stream source cache and the per-slug
// single-flight registry. Made once and shared; never copied.
struct KickApiClient {
  std::shared_ptr<core::HttpClient> client;
  LookupCache lookup_cache;
  VodSourceCache vod_source_cache;
  InflightRegistry inflight;

  // Where the Kick web API lives and how it is reached (tests point it at a fixture).
  std::shared_ptr<const KickEnvironment> env = std::make_shared<const KickEnvironment>();
  // Monotonic time of the caches (tests pass a FakeClock).
  const core::Clock* clock = &core::system_clock();
  // Runs the blocking HTTP-client fallback of the channel lookup.
  BlockingPool blocking{4};
};

// The shared HTTP client with the program's settings.
core::Result<std::shared_ptr<core::HttpClient>> build_shared_http_client();

}  // namespace vantorel::services::kick_api
