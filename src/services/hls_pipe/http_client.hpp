#pragma once

// The pipe's own HTTP client (Boost.Beast over Asio, OpenSSL for https): one
// client for every playlist and segment request of every session. It keeps up
// to 12 idle connections per origin for 90 seconds, limits connection set-up
// to 6 seconds, switches TCP no-delay on, follows redirects (every hop passes
// the URL guard; a refused hop fails the request), and sets no request header
// of its own beyond Host: every request carries the session's header map.
//
// A request completes once the answer's status and headers are in; the body
// is then read piece by piece. The client has no overall time-out: callers
// race each wait against their own deadline and stop signal with the
// awaitable `||` operator. A wait that is cancelled leaves its connection
// unusable, and it is closed instead of going back to the pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "services/hls_pipe/types.hpp"
#include "services/kick_api/url_guard.hpp"

namespace vantorel::services::hls_pipe {

// Request header fields in the order they are sent. Values with control
// characters are refused when the request is built.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

struct PipeClientOptions {
  std::size_t max_idle_per_host = 12;
  PipeTimings timings{};  // connect_timeout and idle_timeout are used here
  kick_api::UrlPolicy url_policy = kick_api::UrlPolicy::standard();
  // Certificates to trust instead of the system store (tests); none = system store.
  std::optional<std::string> ca_pem;
  std::size_t max_redirects = 10;
};

class PipeHttpClient;

// One answer whose status and headers have been read; the body is read with
// read_some. Destroying it returns a fully read keep-alive connection to the
// pool and closes any other.
class PipeResponse {
 public:
  virtual ~PipeResponse() = default;
  virtual unsigned status() const = 0;
  // The URL the answer came from, after redirects.
  virtual const std::string& final_url() const = 0;
  // The value of the first header field named `name` (any letter case).
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // The body length the head announced (Content-Length); none for a chunked body.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // The next piece of the body (chunked transfer decoded) into `buffer`;
  // 0 means the body has ended. Errors are Network errors.
  virtual boost::asio::awaitable<core::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // The rest of the body as text; more than `limit` bytes is a Network error.
  virtual boost::asio::awaitable<core::Result<std::string>> read_all(std::size_t limit) = 0;
};

class PipeHttpClient : public std::enable_shared_from_this<PipeHttpClient> {
 public:
  static core::Result<std::shared_ptr<PipeHttpClient>> create(boost::asio::any_io_executor executor,
                                                              PipeClientOptions options = {});
  virtual ~PipeHttpClient() = default;

  // Sends a GET for `url` with `headers` and completes when the answer's head
  // is in (redirects followed). A URL that does not parse or that the guard
  // refuses is an error of the request; transport failures are Network errors.
  virtual boost::asio::awaitable<core::Result<std::unique_ptr<PipeResponse>>> get(std::string url,
                                                                                 HeaderMap headers) = 0;

  // Idle pooled connections right now (for tests).
  virtual std::size_t idle_connections() const = 0;
};

}  // namespace vantorel::services::hls_pipe
