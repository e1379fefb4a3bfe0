#include "services/kick_api/channel_batch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <unordered_set>

#include "services/kick_api/channel_lookup.hpp"
#include "services/kick_api/curl.hpp"
#include "services/kick_api/endpoints.hpp"

namespace vantorel::services::kick_api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUnreachableText = "Kick API'ye ulaşılamadı (ad çözülemedi veya bağlantı kurulamadı)";

// A batch answer is usable when it reads as a channel that names something:
// an empty object or a bare error message reads too, with nothing in it.
bool usable(const std::optional<std::string>& body, KickChannelResponse& out) {
  if (!body) return false;
  auto parsed = parse_channel_response(*body);
  if (!parsed) return false;
  if (!parsed->id && !parsed->slug && !parsed->user) return false;
  out = std::move(*parsed);
  return true;
}

}  // namespace

asio::awaitable<std::pair<std::string, core::Result<KickChannelResponse>>> fetch_channel_with_permit(
    KickApiClient& api, core::AsyncSemaphore& permits, std::string slug) {
  // (Operands of co_await are built beforehand: g++ 12 can destroy a
  // temporary of a co_await expression twice.)
  auto acquiring = permits.acquire();
  core::AsyncSemaphore::Permit permit = co_await std::move(acquiring);
  auto lookup = fetch_channel(api, slug);
  core::Result<KickChannelResponse> outcome = co_await std::move(lookup);
  permit.release();
  co_return std::pair<std::string, core::Result<KickChannelResponse>>(std::move(slug), std::move(outcome));
}

asio::awaitable<ChannelLookupResults> fetch_channels(KickApiClient& api, std::vector<std::string> names) {
  std::vector<std::string> slugs;
  {
    std::unordered_set<std::string> seen;
    for (const std::string& name : names) {
      std::string slug = kick_slug(name);
      if (slug.empty() || !seen.insert(slug).second) continue;
      slugs.push_back(std::move(slug));
    }
  }
  ChannelLookupResults results;
  if (slugs.empty()) co_return results;
  results.reserve(slugs.size());

  // A slug of only dots would name a folder, not a channel: it is not asked for.
  std::erase_if(slugs, [&results](const std::string& slug) {
    if (is_requestable_slug(slug)) return false;
    results.emplace(slug, core::fail(core::AppError::channel_not_found(slug)));
    return true;
  });
  if (slugs.empty()) co_return results;

  const std::shared_ptr<const KickEnvironment> env = api.env;
  std::vector<std::string> urls;
  urls.reserve(slugs.size());
  for (const std::string& slug : slugs) urls.push_back(channel_url(*env, "v2", slug));
  auto batch = run_curl_batch_answers(*env, std::move(urls), std::nullopt);
  BatchAnswers answers = co_await std::move(batch);

  std::vector<std::string> pending;
  for (std::size_t i = 0; i < slugs.size(); ++i) {
    KickChannelResponse channel;
    if (i < answers.bodies.size() && usable(answers.bodies[i], channel)) {
      results.emplace(slugs[i], std::move(channel));
    } else if (i < answers.unreachable.size() && answers.unreachable[i]) {
      // A single lookup could not reach the service either: the channel
      // fails as a lookup that found the network down does.
      results.emplace(slugs[i], core::fail(core::AppError::network(std::string(kUnreachableText))));
    } else {
      pending.push_back(slugs[i]);
    }
  }
  if (pending.empty()) co_return results;

  // The single lookups run side by side on the caller's executor; the
  // semaphore lets ten of them into fetch_channel at a time.
  core::AsyncSemaphore permits(kChannelLookupPermits);
  const auto executor = co_await asio::this_coro::executor;
  using Lookup = decltype(asio::co_spawn(executor, fetch_channel_with_permit(api, permits, std::string()),
                                         asio::deferred));
  std::vector<Lookup> lookups;
  lookups.reserve(pending.size());
  for (std::string& slug : pending) {
    lookups.push_back(asio::co_spawn(executor, fetch_channel_with_permit(api, permits, std::move(slug)),
                                     asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(lookups));
  auto all_done = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, failures, outcomes] = co_await std::move(all_done);
  (void)order;
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  for (auto& [slug, outcome] : outcomes) results.insert_or_assign(std::move(slug), std::move(outcome));
  co_return results;
}

}  // namespace vantorel::services::kick_api
