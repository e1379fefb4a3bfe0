#include "services/kick_api/channel_lookup.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <utility>

#include "core/unicode.hpp"
#include "services/kick_api/curl.hpp"
#include "services/kick_api/endpoints.hpp"

namespace vantorel::services::kick_api {

namespace asio = boost::asio;

namespace {

bool is_fresh(const CachedChannel& entry, std::chrono::steady_clock::time_point now) {
  return now - entry.stored < kResponseMaxAge;
}

// One API path: curl first; when curl gives no answer, the shared HTTP client.
asio::awaitable<core::Result<KickChannelResponse>> fetch_from(KickApiClient& api, const KickEnvironment& env,
                                                              std::string url) {
  // (Operands of co_await are built beforehand: g++ 12 can destroy a
  // temporary of a co_await expression twice.)
  auto curl_run = curl_get(env, url);
  std::optional<CurlResponse> answer = co_await std::move(curl_run);
  if (answer) co_return channel_response_from_status(answer->status, answer->body);

  std::shared_ptr<core::HttpClient> client = api.client;
  if (!client) co_return core::fail(core::AppError::network("HTTP istemcisi hazır değil"));
  auto request = [client, url, policy = env.url_policy] {
    core::HttpRequest get;
    get.url = url;
    get.redirect_filter = guarded_redirect(policy);
    return client->get(get);
  };
  auto client_run = api.blocking.run(std::move(request));
  core::Result<core::HttpResponse> fetched = co_await std::move(client_run);
  if (!fetched) {
    core::AppError error = std::move(fetched.error());
    // A redirect target refused by the guard keeps the guard's own error.
    if (error.kind() == core::AppError::Kind::Network || error.kind() == core::AppError::Kind::InvalidInput) {
      co_return core::fail(std::move(error));
    }
    co_return core::fail(core::AppError::network(error.message()));
  }
  const std::string body = core::unicode::to_valid_utf8(fetched->body);
  co_return channel_response_from_status(static_cast<std::uint16_t>(fetched->status), body);
}

}  // namespace

std::optional<KickChannelResponse> cached_channel(LookupCache& cache, std::string_view slug,
                                                  std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(cache.mutex);
  auto found = cache.entries.find(std::string(slug));
  if (found == cache.entries.end()) return std::nullopt;
  if (is_fresh(found->second, now)) return found->second.response;
  cache.entries.erase(found);
  return std::nullopt;
}

void store_channel(LookupCache& cache, const std::string& slug, const KickChannelResponse& response,
                   std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(cache.mutex);
  if (cache.entries.size() > kLookupCacheThreshold) {
    std::erase_if(cache.entries, [now](const auto& entry) { return !is_fresh(entry.second, now); });
    if (cache.entries.size() > kLookupCacheThreshold) cache.entries.clear();
  }
  cache.entries.insert_or_assign(slug, CachedChannel{now, response});
}

std::shared_ptr<SlugLock> join_inflight(InflightRegistry& registry, const std::string& slug) {
  std::lock_guard lock(registry.mutex);
  if (registry.entries.size() > kInflightThreshold) {
    std::erase_if(registry.entries, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  std::shared_ptr<SlugLock>& entry = registry.entries[slug];
  if (!entry) entry = std::make_shared<SlugLock>();
  return entry;
}

core::Result<KickChannelResponse> channel_response_from_status(std::uint16_t status, std::string_view body) {
  if (status >= 200 && status <= 299) {
    auto parsed = parse_channel_response(body);
    if (!parsed) return core::fail(core::AppError::serialization(parsed.error().to_string()));
    return std::move(*parsed);
  }
  if (status == 403) {
    return core::fail(core::AppError::general("Kick API isteği güvenlik politikası tarafından engellendi (403)"));
  }
  if (status == 404) return core::fail(core::AppError::channel_not_found(""));
  // A server error says nothing about the channel: the lookup failed like
  // one that found the service unreachable, so a polling cycle keeps the
  // channel's last card and counts it towards an outage instead of showing
  // the channel offline and announcing it live again on the next cycle.
  if (status >= 500 && status <= 599) return core::fail(core::AppError::network(fmt::format("Kick API hata kodu: {}", status)));
  return core::fail(core::AppError::general(fmt::format("Kick API hata kodu: {}", status)));
}

asio::awaitable<core::Result<KickChannelResponse>> fetch_channel(KickApiClient& api, std::string name) {
  static constexpr std::array<std::string_view, 2> kVersions{"v2", "v1"};
  const std::string slug = kick_slug(name);
  const core::Clock& clock = *api.clock;
  // An empty slug or one of only dots would name the channels folder or its
  // parent, not a channel.
  if (!is_requestable_slug(slug)) co_return core::fail(core::AppError::channel_not_found(slug));

  if (auto hit = cached_channel(api.lookup_cache, slug, clock.steady_now())) co_return std::move(*hit);

  // One fetch per slug at a time; a lookup that waited here usually finds
  // the answer of the one before it in the cache.
  const std::shared_ptr<SlugLock> slug_lock = join_inflight(api.inflight, slug);
  auto locking = slug_lock->write();
  SlugLock::WriteGuard held = co_await std::move(locking);

  if (auto hit = cached_channel(api.lookup_cache, slug, clock.steady_now())) co_return std::move(*hit);

  const std::shared_ptr<const KickEnvironment> env = api.env;
  // The channel is gone only when every path says so. A path that was
  // refused, failed or answered what does not read tells nothing about the
  // channel, so its error (the last such one) wins over a "not found".
  std::optional<core::AppError> failure;
  for (const std::string_view version : kVersions) {
    auto path_run = fetch_from(api, *env, channel_url(*env, version, slug));
    core::Result<KickChannelResponse> attempt = co_await std::move(path_run);
    if (attempt) {
      store_channel(api.lookup_cache, slug, *attempt, clock.steady_now());
      co_return attempt;
    }
    if (attempt.error().kind() != core::AppError::Kind::ChannelNotFound) failure.emplace(std::move(attempt.error()));
  }
  if (failure) co_return core::fail(std::move(*failure));
  co_return core::fail(core::AppError::channel_not_found(slug));
}

}  // namespace vantorel::services::kick_api
