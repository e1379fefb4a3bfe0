/*
 * Both overloads end in the client's own factory and turn a failed creation into an exception, so
 * a test always gets a usable pointer or stops there.
 */
#pragma once

// The HLS pipe's HTTP client as tests build it: admitting exactly their own
// loopback fixtures.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <stdexcept>
#include <utility>

#include "services/hls_pipe/http_client.hpp"

namespace vantorel::test {

inline std::shared_ptr<services::hls_pipe::PipeHttpClient> make_pipe_client(
    boost::asio::any_io_executor executor, services::hls_pipe::PipeClientOptions options) {
  auto client = services::hls_pipe::PipeHttpClient::create(std::move(executor), std::move(options));
  if (!client) throw std::runtime_error(client.error().display_text());
  return std::move(*client);
}

// Sets only the policy and the timings; the other options keep their defaults, and a test that
// needs them changed calls the overload above.
inline std::shared_ptr<services::hls_pipe::PipeHttpClient> make_pipe_client(
    boost::asio::any_io_executor executor, services::kick_api::UrlPolicy policy,
    services::hls_pipe::PipeTimings timings = {}) {
  services::hls_pipe::PipeClientOptions options;
  options.url_policy = std::move(policy);
  options.timings = std::move(timings);
  return make_pipe_client(std::move(executor), std::move(options));
}

}  // namespace vantorel::test
