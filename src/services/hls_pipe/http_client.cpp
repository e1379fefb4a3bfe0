/*
 * Runs GET requests over HTTP/1.1 with Asio and Beast, and keeps finished connections in a pool by
 * origin for later requests. For each redirect hop, get calls exchange, which takes an idle
 * connection or sets up a new one, sends the request and reads the answer head. The final answer's
 * connection and parser then move into a ResponseImpl, through which the caller reads the body. A
 * connection returns to the pool only after its body has been read to the end; otherwise it is
 * closed. One mutex guards the pool and its sweep timer, which closes connections that have been
 * idle too long.
 */
#include "services/hls_pipe/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <variant>

#include "core/tls.hpp"
#include "core/url.hpp"

namespace vantorel::services::hls_pipe {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using core::AppError;
using core::fail;
using core::Result;

// Operations given this token return their error code as the first tuple element instead of
// throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Response heads of some CDNs carry long cookie and policy fields.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// A redirect answer's body is read and dropped up to this size so that its
// connection can be reused; a longer one closes the connection instead.
constexpr std::size_t kRedirectDrainLimit = 64 * 1024;

using Parser = http::response_parser<http::buffer_body>;
using Request = http::request<http::empty_body>;
using TlsStream = ssl::stream<tcp::socket>;

constexpr std::size_t kReadBufferBytes = 65536;

// One connection to one origin: a plain socket, or a TLS stream that owns it.
struct Connection {
  // Room for whole socket reads: without it the buffer grows in 512-byte
  // steps and a segment body arrives in hundreds of small reads.
  explicit Connection(asio::any_io_executor executor) : plain(std::move(executor)) { buffer.reserve(kReadBufferBytes); }

  std::string origin;
  tcp::socket plain;
  // Once set, `plain` has been moved from, so the socket must be reached through socket().
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;  // bytes read past the current message
  // Stamped by recycle when the connection enters the pool; take_idle and sweep measure its age
  // from it.
  MonoClock::time_point idle_since{};

  tcp::socket& socket() { return tls ? tls->next_layer() : plain; }
};

// Both branches give the same awaitable type. The operation keeps references to the connection and
// the request, so the caller must hold both until it has been awaited.
auto write_request(Connection& c, Request& request) {
  return c.tls ? http::async_write(*c.tls, request, kTuple) : http::async_write(c.plain, request, kTuple);
}

auto read_head(Connection& c, Parser& parser) {
  return c.tls ? http::async_read_header(*c.tls, c.buffer, parser, kTuple)
               : http::async_read_header(c.plain, c.buffer, parser, kTuple);
}

auto read_piece(Connection& c, Parser& parser) {
  return c.tls ? http::async_read_some(*c.tls, c.buffer, parser, kTuple)
               : http::async_read_some(c.plain, c.buffer, parser, kTuple);
}

// The next body bytes of `parser`'s message into `out`; 0 once the body has
// ended. Pieces that carry only framing (chunk sizes) are read past.
asio::awaitable<std::tuple<error_code, std::size_t>> read_body_piece(Connection& c, Parser& parser,
                                                                     std::span<std::uint8_t> out) {
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    // Set again on every pass, because the parser moves the pointer and lowers the size as it
    // fills the buffer.
    body.data = out.data();
    body.size = out.size();
    auto op = read_piece(c, parser);
    auto [ec, n] = co_await std::move(op);
    (void)n;
    // Reports that `out` is full, which is the normal end of a piece and not a failure.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::tuple<error_code, std::size_t>{ec, 0};
    // The parser leaves the unused room in body.size: with 4096 bytes offered and 1096 left, 3000
    // arrived. Nothing arrived means framing only, and the loop reads on, since returning 0 would
    // tell the caller that the body has ended.
    const std::size_t got = out.size() - parser.get().body().size;
    if (got > 0) co_return std::tuple<error_code, std::size_t>{error_code{}, got};
  }
  co_return std::tuple<error_code, std::size_t>{error_code{}, 0};
}

// Other 3xx answers, such as 304, go to the caller as they are.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A failure on a connection taken from the pool before any answer byte came
// back: the server had closed it while it was idle, and a new connection is tried.
bool stale_connection_error(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

// Folds only A to Z, whatever the locale; texts of different length are never equal.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool has_control_char(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    // Without the cast, bytes from 0x80 up could be negative chars and count as control
    // characters, and UTF-8 values would be refused.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Runs before anything is sent. A line break inside a value would otherwise start a header line of
// its own. The error names the field but leaves out its value.
Result<void> check_headers(const HeaderMap& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
      return fail(AppError::invalid_input("HTTP başlık adı geçersiz"));
    }
    if (has_control_char(value)) {
      return fail(AppError::invalid_input(fmt::format("HTTP başlığında kontrol karakteri var: {}", name)));
    }
  }
  return {};
}

// Fields that carry credentials: never sent to an origin the caller did not name.
bool is_credential_field(std::string_view name) {
  return equals_ascii_nocase(name, "authorization") || equals_ascii_nocase(name, "cookie") ||
         equals_ascii_nocase(name, "proxy-authorization");
}

// Serves as the pool's key and as the test for whether credentials may be sent. Scheme and port
// belong to it, so the same host on http 80 and https 443 counts as two origins.
std::string origin_of(const kick_api::ValidatedUrl& url) {
  return fmt::format("{}://{}:{}", url.scheme, url.host, url.port);
}

// The host without the brackets of an IPv6 literal.
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

Result<Request> build_request(const kick_api::ValidatedUrl& url, const HeaderMap& headers) {
  auto parsed = core::url::parse(url.normalized);
  if (!parsed) return fail(AppError::network("İstek adresi okunamadı"));
  // A request line needs a path, so an empty one becomes "/". With path "/a" and query "b=1" the
  // target is "/a?b=1".
  std::string target = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) target += "?" + *parsed->query;

  Request request{http::verb::get, target, 11};
  const bool default_port = (url.scheme == "https" && url.port == 443) || (url.scheme == "http" && url.port == 80);
  request.set(http::field::host, default_port ? url.host : fmt::format("{}:{}", url.host, url.port));
  for (const auto& [name, value] : headers) {
    // The Host set above follows the URL of the current hop; one from the caller would name the
    // wrong server after a redirect.
    if (equals_ascii_nocase(name, "host")) continue;
    // insert, unlike set, keeps earlier fields of the same name, so a repeated header is sent as
    // often as it was given.
    request.insert(name, value);
  }
  return request;
}

class ClientImpl;

class ResponseImpl final : public PipeResponse {
 public:
  ResponseImpl(std::shared_ptr<ClientImpl> client, std::unique_ptr<Connection> connection,
               std::unique_ptr<Parser> parser, std::string final_url)
      : client_(std::move(client)),
        connection_(std::move(connection)),
        parser_(std::move(parser)),
        final_url_(std::move(final_url)),
        status_(parser_->get().result_int()) {}

  // A response dropped before its body has ended closes its connection here, since the unread rest
  // would otherwise precede the next answer.
  ~ResponseImpl() override { release(); }

  unsigned status() const override { return status_; }
  const std::string& final_url() const override { return final_url_; }
  std::optional<std::string> header(std::string_view name) const override {
    const auto& fields = parser_->get();
    const auto found = fields.find(beast::string_view(name.data(), name.size()));
    if (found == fields.end()) return std::nullopt;
    return std::string(found->value());
  }
  // None when the answer declares no length, as with a chunked body.
  std::optional<std::uint64_t> content_length() const override {
    const auto length = parser_->content_length();
    if (!length) return std::nullopt;
    return *length;
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  asio::awaitable<Result<std::string>> read_all(std::size_t limit) override;

 private:
  // Hands a cleanly finished keep-alive connection back to the pool; any
  // other connection is closed.
  void release();

  // Keeps the client alive as long as the response, so that release can still reach the pool.
  std::shared_ptr<ClientImpl> client_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Parser> parser_;
  std::string final_url_;
  // Declared after parser_, because the constructor reads it from that member and members are
  // initialised in declaration order.
  unsigned status_;
  // Set while a read is under way. A read that never finished (cancelled
  // with its coroutine) leaves it set, and the connection is then closed.
  bool busy_ = false;
};

class ClientImpl final : public PipeHttpClient {
 public:
  ClientImpl(asio::any_io_executor executor, PipeClientOptions options, std::shared_ptr<ssl::context> tls)
      : executor_(executor), options_(std::move(options)), tls_(std::move(tls)), sweeper_(executor) {}

  ~ClientImpl() override {
    std::lock_guard lock(mutex_);
    idle_.clear();
  }

  asio::awaitable<Result<std::unique_ptr<PipeResponse>>> get(std::string url, HeaderMap headers) override;

  std::size_t idle_connections() const override {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& [origin, list] : idle_) total += list.size();
    return total;
  }

  void recycle(std::unique_ptr<Connection> connection);

 private:
  // An answer whose head has been read and whose body has not. The two parts must stay together:
  // the connection's buffer may already hold the first body bytes, and the parser knows how the
  // body is framed.
  struct Exchange {
    std::unique_ptr<Connection> connection;
    std::unique_ptr<Parser> parser;
  };

  asio::awaitable<Result<Exchange>> exchange(kick_api::ValidatedUrl url, HeaderMap headers);
  asio::awaitable<Result<std::unique_ptr<Connection>>> connect(kick_api::ValidatedUrl url);
  asio::awaitable<Result<std::unique_ptr<Connection>>> establish(kick_api::ValidatedUrl url);
  asio::awaitable<Result<tcp::resolver::results_type>> resolve(std::string host, std::uint16_t port);
  asio::awaitable<void> drain(std::unique_ptr<Connection> connection, std::unique_ptr<Parser> parser);
  std::unique_ptr<Connection> take_idle(const std::string& origin);
  void arm_sweeper_locked();
  void sweep();

  asio::any_io_executor executor_;
  PipeClientOptions options_;
  std::shared_ptr<ssl::context> tls_;

  // Guards idle_, sweeper_ and sweeper_armed_.
  mutable std::mutex mutex_;
  // Keyed by origin_of. No empty list remains once the lock is released: take_idle and sweep erase
  // the entry with its last connection.
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;  // oldest first
  asio::steady_timer sweeper_;
  // True while a wait is pending, so that there is at most one; sweep clears it.
  bool sweeper_armed_ = false;
};

asio::awaitable<Result<std::size_t>> ResponseImpl::read_some(std::span<std::uint8_t> buffer) {
  // Comes before the connection check: a finished response has already given its connection away,
  // and further calls must still return 0 and not an error.
  if (parser_->is_done()) {
    release();
    co_return std::size_t{0};
  }
  if (!connection_) co_return fail(AppError::network("Yanıt bağlantısı kapalı"));
  // An empty buffer could only yield 0 bytes, which the caller would take for the end of the body.
  if (buffer.empty()) co_return fail(AppError::network("Yanıt okuma arabelleği boş"));
  // Cleared only after a successful read. If the coroutine is destroyed while waiting, the flag
  // stays set and release closes the connection.
  busy_ = true;
  auto op = read_body_piece(*connection_, *parser_, buffer);
  auto [ec, n] = co_await std::move(op);
  if (ec) {
    connection_.reset();
    co_return fail(AppError::network(fmt::format("Yanıt gövdesi okunamadı: {}", ec.message())));
  }
  busy_ = false;
  // When this piece also ends the message, the connection goes back at once, without waiting for
  // the call that returns 0.
  if (parser_->is_done()) release();
  co_return n;
}

asio::awaitable<Result<std::string>> ResponseImpl::read_all(std::size_t limit) {
  auto over_limit = [limit] { return AppError::network(fmt::format("Yanıt gövdesi {} bayt sınırını aşıyor", limit)); };
  // A declared length over the limit is refused before any of the body is read.
  if (auto length = parser_->content_length(); length && *length > limit) {
    connection_.reset();
    co_return fail(over_limit());
  }
  std::string body;
  std::vector<std::uint8_t> piece(16 * 1024);
  for (;;) {
    auto op = read_some(piece);
    auto got = co_await std::move(op);
    if (!got) co_return fail(std::move(got.error()));
    if (*got == 0) co_return body;
    // Catches bodies that declared no length. With a limit of 100 and 90 bytes held, a piece of 16
    // would make 106 and is refused.
    if (body.size() + *got > limit) {
      connection_.reset();
      co_return fail(over_limit());
    }
    body.append(reinterpret_cast<const char*>(piece.data()), *got);
  }
}

void ResponseImpl::release() {
  if (!connection_) return;
  // Moved out first, so a second call finds nothing to do. If it is not recycled below, the
  // connection closes when this local goes out of scope.
  auto connection = std::move(connection_);
  // Each condition protects the next request on this connection: no read was cut off, the body is
  // finished, the server agreed to keep the connection open, and no surplus bytes would be taken
  // for the start of the next answer.
  if (!busy_ && parser_->is_done() && parser_->keep_alive() && connection->buffer.size() == 0) {
    client_->recycle(std::move(connection));
  }
}

asio::awaitable<Result<std::unique_ptr<PipeResponse>>> ClientImpl::get(std::string url, HeaderMap headers) {
  // Held by the coroutine, so the client survives until the request ends even if the caller lets
  // go of it; the response then shares it.
  auto self = std::static_pointer_cast<ClientImpl>(shared_from_this());
  if (auto checked = check_headers(headers); !checked) co_return fail(std::move(checked.error()));

  auto first = kick_api::validate_stream_url(url, options_.url_policy);
  if (!first) co_return fail(std::move(first.error()));
  const std::string first_origin = origin_of(*first);

  HeaderMap without_credentials;
  for (const auto& field : headers) {
    if (!is_credential_field(field.first)) without_credentials.push_back(field);
  }

  kick_api::ValidatedUrl current = std::move(*first);
  for (std::size_t hops = 0;; ++hops) {
    // Compared with the first origin, not with the previous hop. In a chain from A to B and back
    // to A, both requests to A carry the credentials and the one to B does not.
    const bool same_origin = origin_of(current) == first_origin;
    auto op = exchange(current, same_origin ? headers : without_credentials);
    auto answer = co_await std::move(op);
    if (!answer) co_return fail(std::move(answer.error()));

    const unsigned status = answer->parser->get().result_int();
    const auto location = answer->parser->get().find(http::field::location);
    // A redirect status without a Location gives nowhere to go, so it is returned as an ordinary
    // answer.
    if (!is_redirect(status) || location == answer->parser->get().end()) {
      co_return std::make_unique<ResponseImpl>(self, std::move(answer->connection), std::move(answer->parser),
                                               current.normalized);
    }
    // With a limit of 3, the redirects at hops 0, 1 and 2 are followed and one at hop 3 fails,
    // after four requests. With 0, the first redirect fails.
    if (hops >= options_.max_redirects) {
      co_return fail(AppError::network(fmt::format("Çok fazla yönlendirme ({})", options_.max_redirects)));
    }

    // Copied, because the parser that owns the field is moved into drain below.
    const std::string reference(location->value());
    // A relative Location is resolved against the current URL. If that fails, the raw text goes on
    // to the validation, which decides.
    std::string next_text = core::url::resolve(current.normalized, reference).value_or(reference);
    // Every hop must pass the policy that the first URL passed, before any connection to it is
    // made.
    auto next = kick_api::validate_stream_url(next_text, options_.url_policy);
    if (!next) co_return fail(std::move(next.error()));

    // Awaited before the next hop, so that a redirect within the same origin can take this very
    // connection from the pool.
    auto drained = drain(std::move(answer->connection), std::move(answer->parser));
    co_await std::move(drained);
    current = std::move(*next);
  }
}

// Each early return destroys the connection, which closes it. Read errors are not reported, since
// the redirect's target is already known and only the reuse is lost.
asio::awaitable<void> ClientImpl::drain(std::unique_ptr<Connection> connection, std::unique_ptr<Parser> parser) {
  if (!parser->keep_alive()) co_return;
  if (auto length = parser->content_length(); length && *length > kRedirectDrainLimit) co_return;
  std::vector<std::uint8_t> scratch(4096);
  std::size_t total = 0;
  while (!parser->is_done()) {
    auto op = read_body_piece(*connection, *parser, scratch);
    auto [ec, n] = co_await std::move(op);
    if (ec) co_return;
    total += n;
    // Bounds bodies that declared no length; a declared one over the limit was turned away above
    // without reading.
    if (total > kRedirectDrainLimit) co_return;
  }
  if (parser->keep_alive() && connection->buffer.size() == 0) recycle(std::move(connection));
}

asio::awaitable<Result<ClientImpl::Exchange>> ClientImpl::exchange(kick_api::ValidatedUrl url, HeaderMap headers) {
  auto request = build_request(url, headers);
  if (!request) co_return fail(std::move(request.error()));
  const std::string origin = origin_of(url);

  // Pooled connections the server has closed meanwhile are passed over;
  // a failure on a new connection is final.
  for (std::size_t attempt = 0;; ++attempt) {
    // Limits the tries on pooled connections, which other requests may keep adding to. With
    // max_idle_per_host 2, attempts 0 to 2 may use the pool and attempt 3 makes a new connection,
    // whose outcome is final.
    std::unique_ptr<Connection> connection =
        attempt <= options_.max_idle_per_host ? take_idle(origin) : std::unique_ptr<Connection>{};
    const bool reused = connection != nullptr;
    if (!connection) {
      auto op = connect(url);
      auto connected = co_await std::move(op);
      if (!connected) co_return fail(std::move(connected.error()));
      connection = std::move(*connected);
      // recycle files the connection under this name.
      connection->origin = origin;
    }

    auto write = write_request(*connection, *request);
    auto [write_ec, written] = co_await std::move(write);
    (void)written;
    if (write_ec) {
      // Sending again is acceptable because the request is a GET without a body. The stale
      // connection is closed as the loop goes on.
      if (reused && stale_connection_error(write_ec)) continue;
      co_return fail(AppError::network(fmt::format("İstek gönderilemedi ({}): {}", url.host, write_ec.message())));
    }

    // A parser handles a single message, so each attempt needs its own.
    auto parser = std::make_unique<Parser>();
    parser->header_limit(kHeaderLimit);
    // Beast's default limit would end a long media body with an error. The readers set their own
    // bounds instead, such as the limit of read_all.
    parser->body_limit(boost::none);
    auto read = read_head(*connection, *parser);
    auto [read_ec, read_n] = co_await std::move(read);
    (void)read_n;
    if (read_ec) {
      if (reused && stale_connection_error(read_ec)) continue;
      co_return fail(AppError::network(fmt::format("Yanıt başlığı okunamadı ({}): {}", url.host, read_ec.message())));
    }
    co_return Exchange{std::move(connection), std::move(parser)};
  }
}

asio::awaitable<Result<std::unique_ptr<Connection>>> ClientImpl::connect(kick_api::ValidatedUrl url) {
  using namespace asio::experimental::awaitable_operators;
  // Built first, because the URL is moved into establish and the timeout message still needs the
  // address.
  const std::string where = fmt::format("{}:{}", url.host, url.port);
  // One timeout covers the name lookup, the TCP connection and the TLS handshake together.
  asio::steady_timer timer(executor_, options_.timings.connect_timeout);
  auto setting_up = establish(std::move(url));
  auto timing = timer.async_wait(asio::use_awaitable);
  auto race = std::move(setting_up) || std::move(timing);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return fail(AppError::network(fmt::format("Bağlantı kurma zaman aşımı ({})", where)));
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<Result<tcp::resolver::results_type>> ClientImpl::resolve(std::string host, std::uint16_t port) {
  // The resolver cannot be cancelled while the system looks the name up, so
  // the lookup runs on its own and only the wait for its answer is raced.
  using Answer = asio::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;
  // Room for one answer lets the lookup deliver it without a waiting receiver. Shared with the
  // handler, because the lookup may finish after this coroutine has been cancelled.
  auto answer = std::make_shared<Answer>(executor_, 1);
  auto resolver = std::make_shared<tcp::resolver>(executor_);
  // The handler also holds the resolver, which must live until the lookup ends. A lookup error
  // travels through the channel and comes out as `ec` below.
  resolver->async_resolve(host, std::to_string(port),
                          [answer, resolver](error_code ec, tcp::resolver::results_type results) {
                            answer->try_send(ec, std::move(results));
                          });
  auto receive = answer->async_receive(kTuple);
  auto [ec, results] = co_await std::move(receive);
  if (ec) co_return fail(AppError::network(fmt::format("Sunucu adı çözülemedi ({}): {}", host, ec.message())));
  co_return std::move(results);
}

asio::awaitable<Result<std::unique_ptr<Connection>>> ClientImpl::establish(kick_api::ValidatedUrl url) {
  const std::string host = bare_host(url.host);
  auto connection = std::make_unique<Connection>(executor_);

  error_code ec;
  // The error only tells whether the host is a literal address or a name that needs a lookup; both
  // branches then overwrite it with the result of connecting.
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    auto op = connection->plain.async_connect(tcp::endpoint(address, url.port), kTuple);
    std::tie(ec) = co_await std::move(op);
  } else {
    auto lookup = resolve(host, url.port);
    auto endpoints = co_await std::move(lookup);
    if (!endpoints) co_return fail(std::move(endpoints.error()));
    // Tries the resolved endpoints in turn until one accepts, so one unreachable address does not
    // fail a host that has several.
    auto op = asio::async_connect(connection->plain, *endpoints, kTuple);
    auto [connect_ec, endpoint] = co_await std::move(op);
    (void)endpoint;
    ec = connect_ec;
  }
  if (ec) co_return fail(AppError::network(fmt::format("Bağlantı kurulamadı ({}:{}): {}", url.host, url.port, ec.message())));

  error_code ignored;
  // Small requests then leave at once instead of waiting for earlier data to be acknowledged. A
  // failure costs only speed and is ignored.
  connection->plain.set_option(tcp::no_delay(true), ignored);

  if (url.scheme == "https") {
    // The stream takes the socket over, so this must come after the connection is made and its
    // option set.
    connection->tls = std::make_unique<TlsStream>(std::move(connection->plain), *tls_);
    // Must come before the handshake, which uses the stream's settings. It gets the host without
    // IPv6 brackets.
    if (auto prepared = core::tls::prepare_client_stream(*connection->tls, host); !prepared) {
      co_return fail(AppError::network(prepared.error().message()));
    }
    auto op = connection->tls->async_handshake(ssl::stream_base::client, kTuple);
    auto [handshake_ec] = co_await std::move(op);
    if (handshake_ec) {
      co_return fail(AppError::network(fmt::format("TLS el sıkışması başarısız ({}): {}", url.host, handshake_ec.message())));
    }
  }
  co_return connection;
}

std::unique_ptr<Connection> ClientImpl::take_idle(const std::string& origin) {
  std::lock_guard lock(mutex_);
  auto found = idle_.find(origin);
  if (found == idle_.end()) return nullptr;
  auto& list = found->second;
  const auto now = MonoClock::now();
  while (!list.empty()) {
    // Newest first: the connection used last is the least likely to have been closed by the
    // server.
    std::unique_ptr<Connection> connection = std::move(list.back());
    list.pop_back();
    // The timer may not have run yet, so the age is checked here too; an expired connection closes
    // as the loop goes on.
    if (now - connection->idle_since >= options_.timings.idle_timeout) continue;
    // Closed by the server or holding bytes nobody asked for: not reusable.
    char probe = 0;
    // Looks at one byte without removing it or waiting. A result of 0 means the server closed the
    // connection, 1 means unexpected data, and -1 with EAGAIN means open and quiet, the only state
    // that allows reuse.
    const ssize_t peeked = ::recv(connection->socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (list.empty()) idle_.erase(found);
      return connection;
    }
  }
  idle_.erase(found);
  return nullptr;
}

void ClientImpl::recycle(std::unique_ptr<Connection> connection) {
  // With pooling turned off, the connection closes on return.
  if (options_.max_idle_per_host == 0) return;
  std::lock_guard lock(mutex_);
  auto& list = idle_[connection->origin];
  // Room is made by closing the oldest: with a limit of 2, a list of a and b becomes b and c when
  // c is added.
  if (list.size() >= options_.max_idle_per_host) list.erase(list.begin());
  // Stamped under the lock just before the append, which keeps each list in order of age.
  connection->idle_since = MonoClock::now();
  list.push_back(std::move(connection));
  arm_sweeper_locked();
}

// The caller must hold mutex_; locking it again here would deadlock.
void ClientImpl::arm_sweeper_locked() {
  // A pending wait needs no change: connections added later expire later, and sweep sets the next
  // one.
  if (sweeper_armed_) return;
  std::optional<MonoClock::time_point> earliest;
  for (const auto& [origin, list] : idle_) {
    for (const auto& connection : list) {
      if (!earliest || connection->idle_since < *earliest) earliest = connection->idle_since;
    }
  }
  if (!earliest) return;
  sweeper_armed_ = true;
  sweeper_.expires_at(*earliest + options_.timings.idle_timeout);
  // Held weakly, so a pending timer does not keep an otherwise unused client alive.
  std::weak_ptr<PipeHttpClient> weak = weak_from_this();
  sweeper_.async_wait([weak](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) static_cast<ClientImpl&>(*self).sweep();
  });
}

void ClientImpl::sweep() {
  std::lock_guard lock(mutex_);
  // Cleared before arming again, which would otherwise return at once and leave the remaining
  // connections without a timer.
  sweeper_armed_ = false;
  const auto now = MonoClock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    // Uses the same bound as take_idle. With a timeout of 30 seconds and connections idle since 0
    // and 10, the sweep at 30 closes the first, keeps the second and sets the timer for 40.
    std::erase_if(list, [&](const std::unique_ptr<Connection>& c) {
      return now - c->idle_since >= options_.timings.idle_timeout;
    });
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
  arm_sweeper_locked();
}

}  // namespace

// The TLS context is built once and shared by all connections of the client, so unusable
// certificate settings fail here and not at the first request.
core::Result<std::shared_ptr<PipeHttpClient>> PipeHttpClient::create(boost::asio::any_io_executor executor,
                                                                    PipeClientOptions options) {
  auto tls = core::tls::client_context(options.ca_pem);
  if (!tls) return core::fail(AppError::network(tls.error().message()));
  return std::make_shared<ClientImpl>(std::move(executor), std::move(options), std::move(*tls));
}

}  // namespace vantorel::services::hls_pipe
