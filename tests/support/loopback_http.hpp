#pragma once

// Plumbing shared by the loopback HTTP fixtures: a listening socket on
// 127.0.0.1 with an ephemeral port and the one thread that serves it, the
// reading of one request, and the origin and URL policy of such a server.
// Header-only, so every program that links a fixture gets it for free.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "services/kick_api/url_guard.hpp"
#include "support/recorded_request.hpp"

namespace vantorel::test::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// "http://127.0.0.1:PORT"
inline std::string origin(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// A policy that admits exactly the loopback server on `port`.
inline services::kick_api::UrlPolicy policy(std::uint16_t port) {
  services::kick_api::UrlPolicy policy;
  policy.admitted_origins.push_back(fmt::format("127.0.0.1:{}", port));
  return policy;
}

// Listens on 127.0.0.1 (a port the system picks) from construction on;
// start() spawns `serve` for every accepted connection on the one thread that
// runs the io_context. The owner calls stop() before anything the handlers
// use goes away; the handlers still pending then are dropped, unresumed, when
// the listener itself is destroyed.
class Listener {
 public:
  using Serve = std::function<asio::awaitable<void>(tcp::socket)>;

  Listener() {
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
  }
  ~Listener() { stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void start(Serve serve) {
    asio::co_spawn(io_, accept_loop(&acceptor_, std::move(serve)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // Stops the io_context and joins its thread; later calls do nothing.
  void stop() {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
  }

  asio::io_context& io() { return io_; }
  std::uint16_t port() const { return port_; }

 private:
  static asio::awaitable<void> accept_loop(tcp::acceptor* acceptor, Serve serve) {
    for (;;) {
      auto accepting = acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      auto [ec, socket] = co_await std::move(accepting);
      if (ec) {
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      // Answers go out at once, not after the peer's delayed acknowledgement.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(acceptor->get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Reads one request: its head, a "100 Continue" when the client waits for one
// before it sends its body (curl does for larger bodies), then the body.
// Nothing when the connection closes or a read or write fails. `socket` and
// `buffer` belong to the calling coroutine, which awaits this one directly.
inline asio::awaitable<std::optional<http::request<http::string_body>>> read_request(tcp::socket& socket,
                                                                                     beast::flat_buffer& buffer) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(64u * 1024 * 1024);
  auto reading_head = http::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  auto [header_ec, header_bytes] = co_await std::move(reading_head);
  if (header_ec) co_return std::nullopt;
  if (const auto expect = parser.get()[http::field::expect]; ascii_iequals(expect, "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto writing = asio::async_write(socket, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(writing);
    if (ec) co_return std::nullopt;
  }
  auto reading_body = http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  auto [body_ec, body_bytes] = co_await std::move(reading_body);
  if (body_ec) co_return std::nullopt;
  co_return parser.release();
}

// The log record of a request (its event numbers left at 0).
inline RecordedRequest record_of(const http::request<http::string_body>& request) {
  RecordedRequest record;
  record.method = std::string(request.method_string());
  record.target = std::string(request.target());
  for (const auto& field : request) {
    record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  record.body = request.body();
  return record;
}

}  // namespace vantorel::test::loopback
