#pragma once

// Kick web API requests as runs of the system's curl program: one request
// (curl_get, curl_request, get_text) or many URLs in one run (run_curl_batch).
// Secrets never appear on curl's command line: the Authorization and
// X-XSRF-TOKEN headers, the cookie and a request's body go to curl as a config
// read from stdin.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async_semaphore.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "services/kick_api/environment.hpp"

namespace vantorel::services::kick_api {

struct KickCredentials {
  std::string token;
  std::string cookies;
  std::string xsrf;
  std::string user_agent;

  bool empty() const { return token.empty() && cookies.empty() && xsrf.empty() && user_agent.empty(); }
  bool operator==(const KickCredentials&) const = default;
};

struct CurlResponse {
  std::uint16_t status = 0;
  std::string body;
};

// One optional body per URL, in input order.
using BatchResult = std::vector<std::optional<std::string>>;

// A batch's bodies, and for each URL whether its group's curl run found the
// service unreachable: curl ended with one of is_unreachable_exit's codes and
// wrote no body. Such a group is not asked again URL by URL: every request
// would fail the same way.
struct BatchAnswers {
  BatchResult bodies;
  std::vector<bool> unreachable;
};

// curl's exit codes for a service that cannot be reached at all: the proxy's
// or the host's name does not resolve (5, 6), or no connection can be made to
// it, refused or without a route (7).
bool is_unreachable_exit(int exit_code);

// Batch runs keep curl's output in a private, locked folder of the temporary
// folder ($TMPDIR, else /tmp) named with this, the process and sequence
// numbers and mkdtemp's six characters; the run removes it.
inline constexpr std::string_view kBatchFolderPrefix = "vntr_batch_";
// A batch folder unchanged for longer than this belongs to a run that was killed.
inline constexpr std::chrono::minutes kStaleBatchFolderAge{1};

// At start: removes the batch folders that runs killed mid-batch left behind,
// those in `base` (default: the temporary folder) that are folders owned by
// this user, named as above, holding only output files ("<n>.json"), unchanged
// (their files too) for more than a minute and locked by no program. Links and
// everything else are left alone. Returns how many were removed.
std::size_t remove_stale_batch_folders(const core::Clock& clock = core::system_clock(),
                                       std::optional<std::filesystem::path> base = std::nullopt);

// On the way out, once the workers have stopped: removes the folders of the
// batch runs still under way, whose tasks will not resume to remove them.
// Returns how many were removed.
std::size_t remove_batch_folders_in_use();

// The curl program to start (evaluated on every request).
std::filesystem::path curl_path(const KickEnvironment& env);

// Anonymous GET; nothing on any failure.
boost::asio::awaitable<std::optional<CurlResponse>> curl_get(const KickEnvironment& env, std::string url);

// General request with optional credentials and JSON body; the URL passes the guard first.
boost::asio::awaitable<core::Result<CurlResponse>> curl_request(const KickEnvironment& env, std::string method,
                                                               std::string url, KickCredentials credentials,
                                                               std::optional<std::string> body);

// The body of an anonymous 2xx GET.
boost::asio::awaitable<core::Result<std::string>> get_text(const KickEnvironment& env, std::string url);

// Many URLs, one curl run per group of 24, with a one-by-one fallback for a
// group whose run failed without any body, unless it found the service
// unreachable.
boost::asio::awaitable<BatchResult> run_curl_batch(const KickEnvironment& env, std::vector<std::string> urls,
                                                   std::optional<KickCredentials> credentials);
// The same, telling which URLs found the service unreachable.
boost::asio::awaitable<BatchAnswers> run_curl_batch_answers(const KickEnvironment& env, std::vector<std::string> urls,
                                                            std::optional<KickCredentials> credentials);

// One request of a batch's fallback, holding one of the semaphore's permits
// while it runs: `position` comes back with the body of a 2xx answer, or with
// nothing. Without a token it is an anonymous curl_get.
boost::asio::awaitable<std::pair<std::size_t, std::optional<std::string>>> fetch_url_with_permit(
    const KickEnvironment& env, std::shared_ptr<core::AsyncSemaphore> semaphore, std::string url,
    std::size_t position, KickCredentials credentials);

}  // namespace vantorel::services::kick_api
