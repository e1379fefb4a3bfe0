#pragma once

// A loopback server for HTTP client tests that need what a well-behaved
// server never does: answers written byte by byte as the test scripts them,
// heads that never come, bodies that stall, connections dropped or kept, over
// plain TCP or TLS. Every accepted connection runs the test's handler on the
// server's own thread; the server counts connections and logs request heads.
// Header-only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_http.hpp"
#include "support/recorded_request.hpp"
#include "support/test_cert.hpp"

namespace vantorel::test {

// One accepted connection as the handler sees it.
class RawConnection {
 public:
  using tcp = boost::asio::ip::tcp;

  RawConnection(tcp::socket socket, boost::asio::ssl::context* tls, std::size_t index,
                std::function<void(std::string)> log_head)
      : plain_(std::move(socket)), index_(index), log_head_(std::move(log_head)) {
    if (tls) tls_ = std::make_unique<boost::asio::ssl::stream<tcp::socket>>(std::move(plain_), *tls);
  }

  // 0 for the first connection the server accepted, 1 for the second...
  std::size_t index() const { return index_; }

  // The server's side of the TLS handshake; true for a plain connection.
  boost::asio::awaitable<bool> handshake() {
    if (!tls_) co_return true;
    auto op = tls_->async_handshake(boost::asio::ssl::stream_base::server,
                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec] = co_await std::move(op);
    co_return !ec;
  }

  // The next request head up to and including its blank line (logged by the
  // server); nothing when the peer closed or the read failed first.
  boost::asio::awaitable<std::optional<std::string>> read_head() {
    for (;;) {
      if (const auto end = pending_.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        log_head_(head);
        co_return head;
      }
      auto op = read_some();
      auto got = co_await std::move(op);
      if (!got) co_return std::nullopt;
    }
  }

  // Writes all of `bytes`; false when the write failed.
  boost::asio::awaitable<bool> write(std::string bytes) {
    auto op = tls_ ? boost::asio::async_write(*tls_, boost::asio::buffer(bytes),
                                              boost::asio::as_tuple(boost::asio::use_awaitable))
                   : boost::asio::async_write(plain_, boost::asio::buffer(bytes),
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    co_return !ec;
  }

  // True when the peer closes the connection (or it breaks) before `limit`
  // has passed; bytes that arrive meanwhile are dropped.
  boost::asio::awaitable<bool> peer_closed_within(std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto closing = drain_until_closed();
    auto timing = sleep_for(limit);
    auto race = std::move(closing) || std::move(timing);
    auto outcome = co_await std::move(race);
    co_return outcome.index() == 0;
  }

  static boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

 private:
  // Appends what arrives to pending_; false once the connection has ended.
  boost::asio::awaitable<bool> read_some() {
    char chunk[4096];
    auto op = tls_ ? tls_->async_read_some(boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable))
                   : plain_.async_read_some(boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    if (ec) co_return false;
    pending_.append(chunk, n);
    co_return true;
  }

  boost::asio::awaitable<void> drain_until_closed() {
    for (;;) {
      auto op = read_some();
      const bool open = co_await std::move(op);
      if (!open) co_return;
      pending_.clear();
    }
  }

  tcp::socket plain_;
  std::unique_ptr<boost::asio::ssl::stream<tcp::socket>> tls_;
  std::string pending_;
  std::size_t index_;
  std::function<void(std::string)> log_head_;
};

class RawHttpServer {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(std::shared_ptr<RawConnection>)>;

  // With `cert`, the server speaks TLS with that certificate.
  explicit RawHttpServer(Handler handler, std::optional<TestCert> cert = std::nullopt)
      : handler_(std::move(handler)) {
    if (cert) {
      tls_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
      tls_->use_certificate_chain(boost::asio::buffer(cert->cert_pem));
      tls_->use_private_key(boost::asio::buffer(cert->key_pem), boost::asio::ssl::context::pem);
    }
    listener_.start([this](boost::asio::ip::tcp::socket socket) { return serve(this, std::move(socket)); });
  }
  ~RawHttpServer() { listener_.stop(); }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  std::string origin() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port()); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }
  services::kick_api::UrlPolicy policy() const { return loopback::policy(port()); }

  std::size_t accepted() const { return accepted_.load(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  static boost::asio::awaitable<void> serve(RawHttpServer* self, boost::asio::ip::tcp::socket socket) {
    const std::size_t index = self->accepted_.fetch_add(1);
    auto connection = std::make_shared<RawConnection>(std::move(socket), self->tls_.get(), index, [self](std::string head) {
      std::lock_guard lock(self->mutex_);
      self->heads_.push_back(std::move(head));
    });
    auto shaking = connection->handshake();
    const bool ready = co_await std::move(shaking);
    if (!ready) co_return;
    auto handling = self->handler_(connection);
    co_await std::move(handling);
  }

  Handler handler_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::atomic<std::size_t> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  loopback::Listener listener_;  // last: stopped first, before the rest goes
};

// A complete answer with a Content-Length.
inline std::string raw_answer(unsigned status, std::string_view body, std::string_view extra_headers = {}) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(), extra_headers, body);
}

// The value of header `name` in a raw request head, or "".
inline std::string raw_header(std::string_view head, std::string_view name) {
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos && start + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", start + 2);
    const std::string_view line = head.substr(start + 2, end - start - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    start = end;
  }
  return {};
}

}  // namespace vantorel::test
