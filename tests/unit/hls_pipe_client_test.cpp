/*
 * Drives an HTTP client, and the playlist fetching built on it, against servers the tests start
 * themselves, and checks both what the client returns and what the server saw. A fake API gives
 * canned answers and records requests. A raw server runs a coroutine per connection, for tests
 * that decide the exact bytes, stalls and closes. Tests generally make a client from options whose
 * URL policy admits the server's origin, drive it in a coroutine through run_async, and compare
 * plain values afterwards. The playlist tests at the end go one layer up and look at deadlines,
 * text repair, the size cap and how failures are reported.
 */
#include "services/hls_pipe/http_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "services/hls_pipe/fetch.hpp"
#include "services/hls_pipe/session.hpp"
#include "support/fake_kick_api.hpp"
#include "support/raw_http_server.hpp"
#include "support/pipe_client.hpp"
#include "support/run_async.hpp"
#include "support/settle.hpp"
#include "support/test_cert.hpp"

namespace hls_pipe_client_test {

namespace {

namespace asio = boost::asio;
namespace hls = vantorel::services::hls_pipe;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using vantorel::core::AppError;
using vantorel::core::Result;
using vantorel::services::kick_api::UrlPolicy;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::RawConnection;
using vantorel::test::RawHttpServer;
using vantorel::test::raw_answer;
using vantorel::test::run_async;

// Filled by designated initializers, so a test names just the settings that differ from these
// defaults. C++ wants the names in declaration order: chunked, then location, then content_type.
struct AnswerExtras {
  bool chunked = false;
  std::string location = {};
  std::string content_type = "text/plain";
};

FakeAnswer reply(unsigned status, std::string body, AnswerExtras extras = {}) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.chunked = extras.chunked;
  answer.location = std::move(extras.location);
  answer.content_type = std::move(extras.content_type);
  return answer;
}

// Everything but the policy keeps its default. A test that needs another limit, timeout or trust
// root changes the returned options before the client is made from them.
hls::PipeClientOptions options_for(UrlPolicy policy) {
  hls::PipeClientOptions options;
  options.url_policy = std::move(policy);
  return options;
}

// Only the admitted origins of b are taken over; every other setting of the joined policy comes
// from a. The result admits a redirect chain that crosses from one test server to the other.
UrlPolicy both(const UrlPolicy& a, const UrlPolicy& b) {
  UrlPolicy joined = a;
  joined.admitted_origins.insert(joined.admitted_origins.end(), b.admitted_origins.begin(), b.admitted_origins.end());
  return joined;
}

std::shared_ptr<hls::PipeHttpClient> make_client(asio::any_io_executor executor, hls::PipeClientOptions options) {
  return vantorel::test::make_pipe_client(std::move(executor), std::move(options));
}

using vantorel::test::settle;
using vantorel::test::sleep_for;
using vantorel::test::wait_until;

// The parts of an answer as plain values, so that a test can still look at them after the response
// and the client are gone.
struct Got {
  unsigned status = 0;
  std::string final_url;
  std::string body;
};

// Sends a GET and reads the body to its end, up to 64 MiB. A failure of the request and a failure
// while reading both come back as the error of the same Result, so a caller cannot tell from its
// shape which step failed. The client pointer is a coroutine parameter, which keeps the client
// alive until the body is read.
asio::awaitable<Result<Got>> get_all(std::shared_ptr<hls::PipeHttpClient> client, std::string url,
                                     hls::HeaderMap headers = {}) {
  auto requesting = client->get(std::move(url), std::move(headers));
  auto answer = co_await std::move(requesting);
  if (!answer) co_return vantorel::core::fail(std::move(answer.error()));
  Got got{(*answer)->status(), (*answer)->final_url(), {}};
  auto reading = (*answer)->read_all(64 * 1024 * 1024);
  auto body = co_await std::move(reading);
  if (!body) co_return vantorel::core::fail(std::move(body.error()));
  got.body = std::move(*body);
  co_return got;
}

// One request with a fresh client, run to its end.
Result<Got> fetch_once(hls::PipeClientOptions options, std::string url, hls::HeaderMap headers = {}) {
  // The inputs are passed as coroutine parameters and not captured: parameters are moved into the
  // coroutine's frame, while captures would stay in the lambda object and tie the coroutine to its
  // lifetime.
  return run_async([](hls::PipeClientOptions options, std::string url,
                      hls::HeaderMap headers) -> asio::awaitable<Result<Got>> {
    // The client gets the executor this coroutine runs on, so its work runs where run_async is
    // already running things, and it ends with the coroutine's frame.
    auto executor = co_await asio::this_coro::executor;
    auto client = make_client(executor, std::move(options));
    auto op = get_all(client, std::move(url), std::move(headers));
    co_return co_await std::move(op);
  }(std::move(options), std::move(url), std::move(headers)));
}

// Lowercased names let the comparison ignore how a header was spelled on the wire. As a set it
// also hides repeats: a header sent twice shows up once, and the values are not looked at.
std::set<std::string> header_names(const vantorel::test::RecordedRequest& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    // std::tolower is undefined for negative values other than EOF, so a char with its high bit
    // set has to go through unsigned char first.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(lower);
  }
  return names;
}

// A keep-alive server that answers every request with `body`.
RawHttpServer::Handler answer_every_request(std::string body) {
  // The body is copied into the closure, and each connection's coroutine reads it from there, so
  // the handler object must outlive the connections it serves. A connection's loop ends when no
  // further request head arrives or a write fails.
  return [body](std::shared_ptr<RawConnection> c) -> asio::awaitable<void> {
    for (;;) {
      auto reading = c->read_head();
      auto head = co_await std::move(reading);
      if (!head) co_return;
      auto writing = c->write(raw_answer(200, body));
      const bool written = co_await std::move(writing);
      if (!written) co_return;
    }
  };
}

// A self-signed certificate valid only for `dns_name`.
vantorel::test::TestCert make_cert_for(const std::string& dns_name) {
  auto fail_if = [](bool bad) {
    if (bad) throw std::runtime_error("certificate for another name");
  };
  EVP_PKEY* key = EVP_EC_gen("P-256");
  fail_if(key == nullptr);
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3, the version that allows the
  // extensions added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // Valid from one hour ago until a day from now, so a small clock difference cannot make the
  // certificate look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dns_name.c_str()), -1,
                             -1, 0);
  // The same name as issuer and subject, together with signing by the certificate's own key below,
  // is what makes it self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // CA:TRUE lets the certificate act as its own trust root when it is handed to a client as
  // ca_pem. The alternative name lists just dns_name, so a client that connects by any other host
  // or by address finds no match.
  for (const auto& [nid, value] : std::vector<std::pair<int, std::string>>{
           {NID_basic_constraints, "critical,CA:TRUE"}, {NID_subject_alt_name, "DNS:" + dns_name}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    fail_if(ext == nullptr);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions; a change
  // made after it would invalidate the certificate.
  fail_if(X509_sign(cert, key, EVP_sha256()) <= 0);
  // Runs a PEM writer on a memory BIO and returns the text. The data pointer refers to memory the
  // BIO owns, so the string must be copied out before BIO_free.
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
  };
  vantorel::test::TestCert made{pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }),
                                pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  // The certificate holds its own reference to the key, so both objects are released here, after
  // the PEM texts have been made from them.
  X509_free(cert);
  EVP_PKEY_free(key);
  return made;
}

// ---- requests and redirects ---------------------------------------------------

TEST(HlsPipeClient, SendsHostAndTheCallersHeadersOnly) {
  FakeKickApi api;
  api.answer("/live.m3u8", reply(200, "#EXTM3U", {.content_type = "application/x-mpegURL"}));
  auto got = fetch_once(options_for(api.policy()), api.origin() + "/live.m3u8?token=a%20b",
                        {{"Referer", "https://example.com/"}, {"X-Test", "1"}});
  ASSERT_TRUE(got.has_value()) << got.error().display_text();
  EXPECT_EQ(got->status, 200u);
  EXPECT_EQ(got->body, "#EXTM3U");
  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/live.m3u8?token=a%20b");
  // Comparing the whole set proves that nothing is added besides Host: a default User-Agent,
  // Accept or Connection header would make it fail. The target check above likewise shows that the
  // query goes out as given, with %20 neither decoded nor encoded again.
  EXPECT_EQ(header_names(requests[0]), (std::set<std::string>{"host", "referer", "x-test"}));
  EXPECT_EQ(requests[0].header("Host"), fmt::format("127.0.0.1:{}", api.port()));
  EXPECT_EQ(requests[0].header("Referer"), "https://example.com/");
}

// Each answer carries a Location, even 300 and 304, so the status alone decides whether it is
// followed. The URLs also test resolution: /dir/../from is requested as /from, and the relative
// "to?x=1" then leads to /to?x=1. When nothing is followed, final_url is still the normalized
// /from.
TEST(HlsPipeClient, FollowsRedirectStatusesOnly) {
  for (const unsigned status : {301u, 302u, 303u, 307u, 308u, 300u, 304u}) {
    SCOPED_TRACE(status);
    FakeKickApi api;
    // HTTP gives a 304 no body, so it is the one status here answered with an empty one.
    api.answer("/from", reply(status, status == 304 ? "" : "moved", {.location = "to?x=1"}));
    api.answer("/to", reply(200, "arrived"));
    auto got = fetch_once(options_for(api.policy()), api.origin() + "/dir/../from");
    ASSERT_TRUE(got.has_value()) << got.error().display_text();
    const bool followed = status != 300 && status != 304;
    EXPECT_EQ(got->status, followed ? 200u : status);
    EXPECT_EQ(got->final_url, api.origin() + (followed ? "/to?x=1" : "/from"));
    EXPECT_EQ(api.count("/to"), followed ? 1u : 0u);
  }
}

// The two servers differ in their port, which is enough to make them different origins. The chain
// goes first/a, first/b, second/c: the hop within the first origin keeps all four headers, and the
// hop to the second drops the three credential headers but keeps Referer. The lowercase "cookie"
// shows that names are matched without regard to case.
TEST(HlsPipeClient, CredentialsStayWithTheOriginalOrigin) {
  FakeKickApi first;
  FakeKickApi second;
  first.answer("/a", reply(302, "", {.location = "/b"}));
  first.answer("/b", reply(302, "", {.location = second.origin() + "/c"}));
  second.answer("/c", reply(200, "done"));
  const hls::HeaderMap headers = {{"Authorization", "Bearer secret"},
                                  {"cookie", "session=1"},
                                  {"Proxy-Authorization", "Basic x"},
                                  {"Referer", "https://example.com/"}};
  auto got = fetch_once(options_for(both(first.policy(), second.policy())), first.origin() + "/a", headers);
  ASSERT_TRUE(got.has_value()) << got.error().display_text();
  EXPECT_EQ(got->body, "done");
  EXPECT_EQ(got->final_url, second.origin() + "/c");

  const auto same_origin = first.requests();
  ASSERT_EQ(same_origin.size(), 2u);
  for (const auto& request : same_origin) {
    EXPECT_EQ(request.header("Authorization"), "Bearer secret") << request.target;
    EXPECT_EQ(request.header("Cookie"), "session=1") << request.target;
    EXPECT_EQ(request.header("Proxy-Authorization"), "Basic x") << request.target;
  }
  const auto other_origin = second.requests();
  ASSERT_EQ(other_origin.size(), 1u);
  EXPECT_EQ(header_names(other_origin[0]), (std::set<std::string>{"host", "referer"}));
}

// The second server is running and would answer, but its origin is not in the policy. So a
// redirect target has to pass the same check as a first URL, before anything is sent to it. The
// cases cover an address literal, a host name and a scheme, each with its own message.
TEST(HlsPipeClient, RedirectToAHostTheGuardRefusesFails) {
  FakeKickApi api;
  FakeKickApi elsewhere;
  elsewhere.answer("/b", reply(200, "must not be fetched"));
  struct Case {
    std::string location;
    std::string text;
  };
  const std::vector<Case> cases = {
      {elsewhere.origin() + "/b", "Yerel veya özel ağ adreslerine akış isteği yapılamaz"},
      {fmt::format("http://localhost:{}/b", elsewhere.port()), "Yerel adreslere akış isteği yapılamaz"},
      {"ftp://example.com/b", "Akış adresi yalnızca HTTP/HTTPS olabilir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    api.answer("/a", reply(307, "", {.location = c.location}));
    auto got = fetch_once(options_for(api.policy()), api.origin() + "/a");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), AppError::Kind::InvalidInput);
    EXPECT_EQ(got.error().message(), c.text);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The standard policy does not admit the loopback address the server listens on. The empty request
// list shows that the refusal comes before a request is sent.
TEST(HlsPipeClient, TheFirstUrlPassesTheGuardToo) {
  FakeKickApi api;
  auto got = fetch_once(options_for(UrlPolicy::standard()), api.origin() + "/a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), AppError::Kind::InvalidInput);
  EXPECT_TRUE(api.requests().empty());
}

// Live loads without a client of their own take the process-wide one of
// their guard's policy, made when first asked for: it admits exactly what
// that policy admits, and each policy keeps its one client.
TEST(HlsPipeClient, TheProcessWideClientOfAPolicyAdmitsWhatItAdmits) {
  FakeKickApi api;
  api.answer("/a", reply(200, "#EXTM3U"));
  const auto admitting = hls::pipe_http_client(api.policy());
  const auto standard = hls::pipe_http_client();
  ASSERT_NE(admitting, nullptr);
  ASSERT_NE(standard, nullptr);
  EXPECT_NE(admitting, standard);
  // Each api.policy() call yields a policy value of its own, yet the same client comes back, so
  // clients are looked up by what a policy contains and not by which object was passed. Calling
  // without a policy equals asking for the standard one.
  EXPECT_EQ(hls::pipe_http_client(api.policy()), admitting);
  EXPECT_EQ(hls::pipe_http_client(UrlPolicy::standard()), standard);

  // These shared clients are used on the executor of pipe_runtime, not inside run_async. The
  // request is therefore spawned there while the test thread blocks on the future, which keeps api
  // alive for as long as the coroutine needs it.
  const auto fetch = [&](std::shared_ptr<hls::PipeHttpClient> client) {
    return asio::co_spawn(hls::pipe_runtime()->executor(), get_all(std::move(client), api.origin() + "/a"),
                          asio::use_future)
        .get();
  };
  // The refused fetch goes first, so that an empty request list can show it never reached the
  // server; after the admitted one the count is exactly 1.
  const auto refused = fetch(standard);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::InvalidInput);
  EXPECT_TRUE(api.requests().empty());
  const auto got = fetch(admitting);
  ASSERT_TRUE(got.has_value()) << got.error().display_text();
  EXPECT_EQ(got->body, "#EXTM3U");
  EXPECT_EQ(api.requests().size(), 1u);
}

// max_redirects counts redirects followed, not requests sent. With 3 the server sees the first
// request plus three more, 4 in all, and the fourth 302 ends in an error instead of being handed
// back as an answer.
TEST(HlsPipeClient, RedirectsAreLimited) {
  FakeKickApi api;
  api.answer("/loop", reply(302, "", {.location = "/loop"}));
  auto options = options_for(api.policy());
  options.max_redirects = 3;
  auto got = fetch_once(options, api.origin() + "/loop");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), AppError::Kind::Network);
  EXPECT_EQ(api.count("/loop"), 4u);
}

TEST(HlsPipeClient, RefusesControlCharactersInHeaders) {
  FakeKickApi api;
  // Covers line breaks, NUL, tab and DEL in values, and a space, a line break or nothing at all in
  // names. The NUL case gives its length of 3, since a string built from the bare literal would
  // stop after "a". The whole request is refused before anything is sent, not cleaned up and sent
  // anyway.
  const std::vector<hls::HeaderMap> maps = {
      {{"X-A", "a\r\nX-Injected: 1"}}, {{"X-A", "a\nb"}}, {{"X-A", std::string("a\0b", 3)}},
      {{"X-A", "tab\there"}},          {{"X-A", "del\x7f"}}, {{"X A", "v"}},
      {{"X-A\r\nX-B", "v"}},           {{"", "v"}},
  };
  for (const auto& headers : maps) {
    SCOPED_TRACE(headers[0].first + ": " + headers[0].second);
    auto got = fetch_once(options_for(api.policy()), api.origin() + "/a", headers);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), AppError::Kind::InvalidInput);
  }
  EXPECT_TRUE(api.requests().empty());
}

// The policy admits the closed port, so the URL passes the guard and the connection attempt itself
// is what fails. Without that the error would be InvalidInput, as in the guard tests.
TEST(HlsPipeClient, RefusedConnectionIsANetworkError) {
  const std::uint16_t port = vantorel::test::closed_loopback_port();
  auto got = fetch_once(options_for(vantorel::test::loopback::policy(port)), fmt::format("http://127.0.0.1:{}/a", port));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), AppError::Kind::Network);
  EXPECT_FALSE(got.error().message().empty());
}

// The policy lists the origin by name, so localhost is admitted here although the redirect test
// above sees it refused. The Host header repeats the name from the URL, not the address it
// resolved to.
TEST(HlsPipeClient, ResolvesHostNames) {
  FakeKickApi api;
  api.answer("/a", reply(200, "by name"));
  UrlPolicy policy;
  policy.admitted_origins.push_back(fmt::format("localhost:{}", api.port()));
  auto got = fetch_once(options_for(policy), fmt::format("http://localhost:{}/a", api.port()));
  ASSERT_TRUE(got.has_value()) << got.error().display_text();
  EXPECT_EQ(got->body, "by name");
  EXPECT_EQ(api.requests().at(0).header("Host"), fmt::format("localhost:{}", api.port()));
}

// ---- bodies ------------------------------------------------------------------------

std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // Multiplying by 131 alone would repeat every 256 bytes; the i / 7 term shifts the later blocks,
  // so lost or swapped pieces show up. Byte 0 is 0, byte 1 is 131, byte 7 is (917 + 1) & 0xFF =
  // 150, and byte 256 is 36 where plain repetition would give 0 again.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

TEST(HlsPipeClient, ReadsBodiesPieceByPiece) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    FakeKickApi api;
    const std::string body = pattern_bytes(200'000);
    api.answer("/seg.ts", reply(200, body, {.chunked = chunked, .content_type = "video/mp2t"}));
    // The defaults make an early exit visible: a failed request leaves joined empty, and after_end
    // at 99 cannot be taken for the 0 that marks the end of a body.
    struct Pieces {
      std::string joined;
      std::size_t largest = 0;
      std::size_t count = 0;
      std::size_t after_end = 99;
      std::size_t idle = 0;
    };
    const Pieces pieces = run_async([](std::string url, UrlPolicy policy) -> asio::awaitable<Pieces> {
      auto executor = co_await asio::this_coro::executor;
      auto client = make_client(executor, options_for(std::move(policy)));
      auto requesting = client->get(std::move(url), {});
      auto answer = co_await std::move(requesting);
      Pieces out;
      if (!answer) co_return out;
      std::vector<std::uint8_t> buffer(1000);
      for (;;) {
        auto reading = (*answer)->read_some(buffer);
        auto got = co_await std::move(reading);
        // A read of 0 bytes is the end of the body, not an error. A real error leaves the loop the
        // same way and is caught later, because joined is then shorter than the body.
        if (!got || *got == 0) break;
        out.joined.append(reinterpret_cast<const char*>(buffer.data()), *got);
        out.largest = std::max(out.largest, *got);
        ++out.count;
      }
      // Reading once more after the end must give 0 again, rather than an error or bytes of some
      // later answer.
      auto again = (*answer)->read_some(buffer);
      auto ended = co_await std::move(again);
      out.after_end = ended ? *ended : 99;
      // Counted while the response object still exists: the connection goes back to the pool when
      // the end of the body is reached, not when the response is destroyed.
      out.idle = client->idle_connections();
      co_return out;
    }(api.origin() + "/seg.ts", api.policy()));
    EXPECT_EQ(pieces.joined, body);
    EXPECT_LE(pieces.largest, 1000u);
    // 200,000 bytes in pieces of at most 1000 need at least 200 reads.
    EXPECT_GE(pieces.count, 200u);
    EXPECT_EQ(pieces.after_end, 0u);
    EXPECT_EQ(pieces.idle, 1u);  // a fully read keep-alive answer frees its connection
  }
}

// The limit is inclusive: a body of 5000 bytes fails with a limit of 4999 and passes with 5000.
// Both framings are tried because Content-Length announces the size in the head, while a chunked
// body shows it only as it is read.
TEST(HlsPipeClient, ReadAllRefusesBodiesOverItsLimit) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    FakeKickApi api;
    api.answer("/b", reply(200, pattern_bytes(5000), {.chunked = chunked}));
    const auto limits = run_async([](std::string url, UrlPolicy policy) -> asio::awaitable<std::pair<bool, bool>> {
      auto executor = co_await asio::this_coro::executor;
      auto client = make_client(executor, options_for(std::move(policy)));
      std::pair<bool, bool> ok{false, false};
      for (const std::size_t limit : {std::size_t{4999}, std::size_t{5000}}) {
        auto requesting = client->get(url, {});
        auto answer = co_await std::move(requesting);
        if (!answer) co_return ok;
        auto reading = (*answer)->read_all(limit);
        auto body = co_await std::move(reading);
        (limit == 5000 ? ok.second : ok.first) = body.has_value() && body->size() == 5000;
        // Going over the limit has to be a Network error. Any other kind returns before the second
        // limit is tried, which leaves ok.second false and fails the test.
        if (!body && body.error().kind() != AppError::Kind::Network) co_return ok;
      }
      co_return ok;
    }(api.origin() + "/b", api.policy()));
    EXPECT_FALSE(limits.first);
    EXPECT_TRUE(limits.second);
  }
}

// The answer has neither a Content-Length nor chunked framing, so the body lasts until the
// connection closes, which happens once the handler returns. The close must count as a normal end
// and not as a cut-off answer.
TEST(HlsPipeClient, BodyThatEndsWithTheConnection) {
  RawHttpServer server([](std::shared_ptr<RawConnection> c) -> asio::awaitable<void> {
    auto reading = c->read_head();
    auto head = co_await std::move(reading);
    if (!head) co_return;
    auto writing = c->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
    co_await std::move(writing);
  });
  auto got = fetch_once(options_for(server.policy()), server.url("/x"));
  ASSERT_TRUE(got.has_value()) << got.error().display_text();
  EXPECT_EQ(got->body, "until the end");
}

// ---- the connection pool ------------------------------------------------------------

TEST(HlsPipeClient, SequentialRequestsShareOneConnection) {
  RawHttpServer server(answer_every_request("hello"));
  const auto idle = run_async([](std::string url, UrlPolicy policy) -> asio::awaitable<std::vector<std::size_t>> {
    auto executor = co_await asio::this_coro::executor;
    auto client = make_client(executor, options_for(std::move(policy)));
    std::vector<std::size_t> idle;
    for (int i = 0; i < 3; ++i) {
      auto op = get_all(client, url);
      auto got = co_await std::move(op);
      EXPECT_TRUE(got.has_value() && got->body == "hello");
      idle.push_back(client->idle_connections());
    }
    co_return idle;
  }(server.url("/a"), server.policy()));
  // Three request heads over one accepted connection prove the reuse. The idle count of 1 after
  // each request shows that the connection was taken out and put back, with no second one beside
  // it.
  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_EQ(server.heads().size(), 3u);
  EXPECT_EQ(idle, (std::vector<std::size_t>{1, 1, 1}));
}

TEST(HlsPipeClient, AnAnswerNotReadToItsEndIsNotReused) {
  // 0: dropped before any body byte was read; 1: dropped after one piece.
  for (const int pieces_read : {0, 1}) {
    SCOPED_TRACE(pieces_read);
    std::atomic<int> closed_by_client{0};
    RawHttpServer server([&closed_by_client](std::shared_ptr<RawConnection> c) -> asio::awaitable<void> {
      auto reading = c->read_head();
      auto head = co_await std::move(reading);
      if (!head) co_return;
      // The first connection promises 100 bytes, sends 10 and then only waits for the client to
      // close. It never reads another request, so a client that reused it would get no second
      // answer.
      if (c->index() == 0) {
        auto writing = c->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        co_await std::move(writing);
        auto closing = c->peer_closed_within(10s);
        const bool closed = co_await std::move(closing);
        if (closed) ++closed_by_client;
        co_return;
      }
      auto writing = c->write(raw_answer(200, "second"));
      co_await std::move(writing);
      auto closing = c->peer_closed_within(10s);
      co_await std::move(closing);
    });
    const auto outcome = run_async([](std::string url, UrlPolicy policy, int pieces_read,
                                      std::atomic<int>* closed) -> asio::awaitable<std::string> {
      auto executor = co_await asio::this_coro::executor;
      auto client = make_client(executor, options_for(std::move(policy)));
      {
        // The inner block sets the lifetime of the answer: leaving it destroys the response with
        // at least 90 bytes still owed, and that is the abandonment being tested.
        auto requesting = client->get(url, {});
        auto answer = co_await std::move(requesting);
        if (!answer) co_return "first request failed";
        std::vector<std::uint8_t> buffer(64);
        for (int i = 0; i < pieces_read; ++i) {
          auto reading = (*answer)->read_some(buffer);
          auto got = co_await std::move(reading);
          if (!got || *got != 10) co_return "first piece missing";
        }
      }
      if (client->idle_connections() != 0) co_return "abandoned connection pooled";
      // Waiting for the server to notice the close, while the client is still alive, shows that
      // dropping the response closed the connection and not the end of the client.
      auto seen = wait_until([closed] { return closed->load() == 1; });
      const bool saw_close = co_await std::move(seen);
      if (!saw_close) co_return "server never saw the close";
      auto op = get_all(client, url);
      auto second = co_await std::move(op);
      co_return second ? second->body : second.error().display_text();
    }(server.url("/a"), server.policy(), pieces_read, &closed_by_client));
    EXPECT_EQ(outcome, "second");
    EXPECT_EQ(server.accepted(), 2u);
  }
}

TEST(HlsPipeClient, StalledBodyReadYieldsToATimerAndClosesItsConnection) {
  // -1 means the handler has not finished waiting, 1 that the client closed the connection, 0 that
  // the 20 seconds ran out first. It is atomic because the handler and the test body both use it.
  std::atomic<int> closed_by_client{-1};
  RawHttpServer server([&closed_by_client](std::shared_ptr<RawConnection> c) -> asio::awaitable<void> {
    auto reading = c->read_head();
    auto head = co_await std::move(reading);
    if (!head) co_return;
    auto writing = c->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    co_await std::move(writing);
    // Stalls: only the client closing the connection ends this early.
    auto closing = c->peer_closed_within(20s);
    const bool closed = co_await std::move(closing);
    closed_by_client = closed ? 1 : 0;
  });
  const auto winner = run_async([](std::string url, UrlPolicy policy) -> asio::awaitable<std::size_t> {
    auto executor = co_await asio::this_coro::executor;
    auto client = make_client(executor, options_for(std::move(policy)));
    auto requesting = client->get(url, {});
    auto answer = co_await std::move(requesting);
    // The codes 97 to 99 stand for failed steps and cannot be confused with the result of the
    // race, whose index is 0 or 1.
    if (!answer) co_return 99;
    std::unique_ptr<hls::PipeResponse> response = std::move(*answer);
    std::vector<std::uint8_t> buffer(4096);
    auto first = response->read_some(buffer);
    auto got = co_await std::move(first);
    if (!got || *got != 10) co_return 98;
    auto stalled = response->read_some(buffer);
    auto timing = sleep_for(20ms);
    // The || operator finishes with whichever side completes first and cancels the other. Index 0
    // would be the read and index 1 the timer, so the expected 1 means that the stalled read gave
    // way to cancellation; a read that ignored it would keep the race from ending.
    auto race = std::move(stalled) || std::move(timing);
    auto outcome = co_await std::move(race);
    // Destroying the response here, before the pool is counted, shows that a connection with a
    // cancelled read is dropped and not kept for reuse.
    response.reset();
    if (client->idle_connections() != 0) co_return 97;
    co_return outcome.index();
  }(server.url("/stall"), server.policy()));
  EXPECT_EQ(winner, 1u);
  // The handler may notice the close only after run_async has returned, so the test waits for the
  // flag to leave -1 before it checks the value.
  ASSERT_TRUE(settle([&] { return closed_by_client.load() != -1; }));
  EXPECT_EQ(closed_by_client.load(), 1);
}

TEST(HlsPipeClient, CancelledRequestClosesItsConnection) {
  std::atomic<int> closed_by_client{-1};
  RawHttpServer server([&closed_by_client](std::shared_ptr<RawConnection> c) -> asio::awaitable<void> {
    auto reading = c->read_head();
    auto head = co_await std::move(reading);
    if (!head) co_return;
    auto closing = c->peer_closed_within(20s);  // no answer head ever
    const bool closed = co_await std::move(closing);
    closed_by_client = closed ? 1 : 0;
  });
  const auto winner = run_async([](std::string url, UrlPolicy policy) -> asio::awaitable<std::size_t> {
    auto executor = co_await asio::this_coro::executor;
    auto client = make_client(executor, options_for(std::move(policy)));
    auto requesting = client->get(url, {});
    auto timing = sleep_for(20ms);
    // Here the request itself is cancelled, while it waits for an answer head. No response object
    // has been handed out yet, so the connection must be released by the cancelled get alone.
    auto race = std::move(requesting) || std::move(timing);
    auto outcome = co_await std::move(race);
    if (client->idle_connections() != 0) co_return 97;
    co_return outcome.index();
  }(server.url("/silent"), server.policy()));
  EXPECT_EQ(winner, 1u);
  ASSERT_TRUE(settle([&] { return closed_by_client.load() != -1; }));
  EXPECT_EQ(closed_by_client.load(), 1);
}

TEST(HlsPipeClient, IdleConnectionsCloseAfterTheIdleTimeout) {
  std::atomic<int> closed_by_client{-1};
  RawHttpServer server([&closed_by_client](std::shared_ptr<RawConnection> c) -> asio::awaitable<void> {
    auto reading = c->read_head();
    auto head = co_await std::move(reading);
    if (!head) co_return;
    auto writing = c->write(raw_answer(200, "x"));
    co_await std::move(writing);
    auto closing = c->peer_closed_within(20s);
    const bool closed = co_await std::move(closing);
    closed_by_client = closed ? 1 : 0;
  });
  const auto idle = run_async([](std::string url, UrlPolicy policy,
                                 std::atomic<int>* closed) -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    auto executor = co_await asio::this_coro::executor;
    auto options = options_for(std::move(policy));
    options.timings.idle_timeout = 2s;  // long enough that the first count cannot miss it
    auto client = make_client(executor, options);
    auto op = get_all(client, url);
    auto got = co_await std::move(op);
    EXPECT_TRUE(got.has_value());
    const std::size_t pooled = client->idle_connections();
    // The client stays in scope during this wait, so the close the server sees comes from the idle
    // timeout and not from the client being destroyed. Only then is the pool counted again, and it
    // must have gone from 1 to 0.
    auto seen = wait_until([closed] { return closed->load() != -1; });
    co_await std::move(seen);
    co_return std::pair{pooled, client->idle_connections()};
  }(server.url("/a"), server.policy(), &closed_by_client));
  EXPECT_EQ(idle.first, 1u);
  EXPECT_EQ(idle.second, 0u);
  EXPECT_EQ(closed_by_client.load(), 1);
}

TEST(HlsPipeClient, KeepsAtMostMaxIdlePerOrigin) {
  std::atomic<int> heads{0};
  RawHttpServer server([&heads](std::shared_ptr<RawConnection> c) -> asio::awaitable<void> {
    for (;;) {
      auto reading = c->read_head();
      auto head = co_await std::move(reading);
      if (!head) co_return;
      ++heads;
      // Both requests are in before either is answered: two connections.
      for (int i = 0; i < 10'000 && heads.load() < 2; ++i) {
        // Awaiting the pause lets the other connection's coroutine run and raise the counter. The
        // loop gives up after 10,000 pauses of 1 ms, so a client that sent the requests one after
        // the other fails the accepted count instead of hanging the test.
        auto pause = RawConnection::sleep_for(1ms);
        co_await std::move(pause);
      }
      auto writing = c->write(raw_answer(200, "x"));
      co_await std::move(writing);
    }
  });
  const auto idle = run_async([](std::string url, UrlPolicy policy) -> asio::awaitable<std::size_t> {
    auto executor = co_await asio::this_coro::executor;
    auto options = options_for(std::move(policy));
    options.max_idle_per_host = 1;
    auto client = make_client(executor, options);
    // The && operator runs both requests at once and waits for both. Two connections are then
    // free, but max_idle_per_host is 1, so one is pooled and the other is not kept.
    auto both_requests = get_all(client, url) && get_all(client, url);
    auto [first, second] = co_await std::move(both_requests);
    EXPECT_TRUE(first.has_value() && second.has_value());
    co_return client->idle_connections();
  }(server.url("/a"), server.policy()));
  EXPECT_EQ(server.accepted(), 2u);
  EXPECT_EQ(idle, 1u);
}

// The handler returns after a single answer, so the connection the client pooled is dead by the
// time it is wanted again or soon after. The second request must still succeed, over a second
// connection, without the caller seeing an error.
TEST(HlsPipeClient, ReconnectsWhenThePooledConnectionWasClosedByTheServer) {
  RawHttpServer server([](std::shared_ptr<RawConnection> c) -> asio::awaitable<void> {
    auto reading = c->read_head();
    auto head = co_await std::move(reading);
    if (!head) co_return;
    auto writing = c->write(raw_answer(200, "once"));  // keep-alive, then closed anyway
    co_await std::move(writing);
  });
  const auto bodies = run_async([](std::string url, UrlPolicy policy) -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    auto client = make_client(executor, options_for(std::move(policy)));
    std::string bodies;
    for (int i = 0; i < 2; ++i) {
      auto op = get_all(client, url);
      auto got = co_await std::move(op);
      bodies += got ? got->body : got.error().display_text();
      bodies += ';';
    }
    co_return bodies;
  }(server.url("/a"), server.policy()));
  EXPECT_EQ(bodies, "once;once;");
  EXPECT_EQ(server.accepted(), 2u);
}

// ---- TLS ----------------------------------------------------------------------------

TEST(HlsPipeClient, HttpsWithATrustedCertificateAndPooling) {
  const auto cert = vantorel::test::make_test_cert();
  RawHttpServer server(answer_every_request("secure"), cert);
  auto options = options_for(server.policy());
  // The served certificate is self-signed, so handing it over as the trust root is enough for
  // verification to succeed.
  options.ca_pem = cert.cert_pem;
  const auto bodies = run_async([](std::string url, hls::PipeClientOptions options) -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    auto client = make_client(executor, std::move(options));
    std::string bodies;
    for (int i = 0; i < 2; ++i) {
      auto op = get_all(client, url);
      auto got = co_await std::move(op);
      bodies += got ? got->body : got.error().display_text();
      bodies += ';';
    }
    co_return bodies;
  }(server.url("/a"), options));
  EXPECT_EQ(bodies, "secure;secure;");
  // One accepted connection for two answers means that the second request used the TLS connection
  // already set up, with no new handshake.
  EXPECT_EQ(server.accepted(), 1u);
}

TEST(HlsPipeClient, HttpsRefusesPeersItCannotVerify) {
  struct Case {
    std::string name;
    vantorel::test::TestCert served;
    std::optional<std::string> trusted;
  };
  const auto cert = vantorel::test::make_test_cert();
  const auto other = vantorel::test::make_test_cert();
  const auto named = make_cert_for("stream.example");
  // The first case trusts a different certificate, the second none beyond the system store, and
  // the third trusts the served certificate although its name does not cover the host in the URL.
  // Being trusted is therefore not enough without a matching name.
  const std::vector<Case> cases = {
      {"untrusted issuer", cert, other.cert_pem},
      {"system store only", cert, std::nullopt},
      {"certificate for another host", named, named.cert_pem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server(answer_every_request("must not arrive"), c.served);
    auto options = options_for(server.policy());
    options.ca_pem = c.trusted;
    auto got = fetch_once(options, server.url("/a"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), AppError::Kind::Network);
    // No request head arrived, so the peer is verified before the request and its headers are
    // sent.
    EXPECT_TRUE(server.heads().empty());
  }
}

// The TCP connection succeeds and the TLS handshake then hangs, so the 50 ms limit has to cover
// both steps. The error names the host and port, and the half-open connection must be closed as
// well.
TEST(HlsPipeClient, ConnectionSetUpIsLimited) {
  // A plain server that never answers the TLS handshake.
  std::atomic<int> closed_by_client{-1};
  RawHttpServer server([&closed_by_client](std::shared_ptr<RawConnection> c) -> asio::awaitable<void> {
    auto closing = c->peer_closed_within(20s);
    const bool closed = co_await std::move(closing);
    closed_by_client = closed ? 1 : 0;
  });
  auto options = options_for(server.policy());
  options.timings.connect_timeout = 50ms;
  auto got = fetch_once(options, fmt::format("https://127.0.0.1:{}/a", server.port()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), AppError::Kind::Network);
  EXPECT_EQ(got.error().message(), fmt::format("Bağlantı kurma zaman aşımı (127.0.0.1:{})", server.port()));
  ASSERT_TRUE(settle([&] { return closed_by_client.load() != -1; }));
  EXPECT_EQ(closed_by_client.load(), 1);
}

// ---- playlist fetching ---------------------------------------------------------------

// One deadline short, the other long enough for any loaded machine: which
// one fired is then the one the server let run out, never the other one
// running out first while the machine was busy.
hls::PipeTimings short_head_deadline() {
  hls::PipeTimings timings;
  timings.playlist_head_deadline = 50ms;
  timings.playlist_body_deadline = 60s;
  return timings;
}
hls::PipeTimings short_body_deadline() {
  hls::PipeTimings timings;
  timings.playlist_head_deadline = 60s;
  timings.playlist_body_deadline = 50ms;
  return timings;
}

// Runs one fetch_playlist with a fresh client and a fixed Referer, which the redirect test below
// looks for on the last request. Only the timings vary between callers; the other client options
// keep their defaults.
Result<hls::FetchedText> playlist_once(UrlPolicy policy, std::string url, hls::PipeTimings timings) {
  return run_async([](UrlPolicy policy, std::string url,
                      hls::PipeTimings timings) -> asio::awaitable<Result<hls::FetchedText>> {
    auto executor = co_await asio::this_coro::executor;
    auto client = make_client(executor, options_for(std::move(policy)));
    auto op = hls::fetch_playlist(client, std::move(url), {{"Referer", "https://example.com/"}}, std::move(timings));
    co_return co_await std::move(op);
  }(std::move(policy), std::move(url), std::move(timings)));
}

TEST(HlsPipeClientFetch, GivesTheFinalUrlAndRepairedText) {
  FakeKickApi api;
  api.answer("/master.m3u8", reply(302, "", {.location = "/media/index.m3u8"}));
  api.answer("/media/index.m3u8",
             reply(200, "#EXTM3U\n#bad \xff\xc3 end\n",
                   {.chunked = true, .content_type = "application/vnd.apple.mpegurl; charset=iso-8859-1"}));
  auto fetched = playlist_once(api.policy(), api.origin() + "/master.m3u8", hls::PipeTimings{});
  ASSERT_TRUE(fetched.has_value()) << fetched.error().display_text();
  EXPECT_EQ(fetched->final_url, api.origin() + "/media/index.m3u8");
  // Each invalid sequence becomes one U+FFFD, the bytes EF BF BD. 0xFF is never valid in UTF-8,
  // and 0xC3 opens a two-byte sequence that the following space does not complete; the space
  // itself survives. The declared iso-8859-1 is ignored, since it would have turned the two bytes
  // into letters.
  EXPECT_EQ(fetched->body, "#EXTM3U\n#bad \xEF\xBF\xBD\xEF\xBF\xBD end\n");
  EXPECT_EQ(api.requests().back().header("Referer"), "https://example.com/");
}

// The server accepts and then stays silent, so no head arrives and the 50 ms head deadline fires.
// Running out of time is a General error with its own text, unlike the Network errors that come
// from the client.
TEST(HlsPipeClientFetch, HeadDeadline) {
  RawHttpServer server([](std::shared_ptr<RawConnection> c) -> asio::awaitable<void> {
    auto closing = c->peer_closed_within(20s);
    co_await std::move(closing);
  });
  auto fetched = playlist_once(server.policy(), server.url("/p.m3u8"), short_head_deadline());
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().kind(), AppError::Kind::General);
  EXPECT_EQ(fetched.error().message(), "HLS playlist isteği zaman aşımına uğradı");
}

TEST(HlsPipeClientFetch, BodyDeadline) {
  RawHttpServer server([](std::shared_ptr<RawConnection> c) -> asio::awaitable<void> {
    auto reading = c->read_head();
    auto head = co_await std::move(reading);
    if (!head) co_return;
    // The head is complete, which meets the first deadline, but only 8 of the 100 promised bytes
    // follow. The body deadline must therefore fire, and its message differs from the one for the
    // head.
    auto writing = c->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n#EXTM3U\n");
    co_await std::move(writing);
    auto closing = c->peer_closed_within(20s);
    co_await std::move(closing);
  });
  auto fetched = playlist_once(server.policy(), server.url("/p.m3u8"), short_body_deadline());
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().kind(), AppError::Kind::General);
  EXPECT_EQ(fetched.error().message(), "HLS playlist okuma zaman aşımına uğradı");
}

// 199 is the value just below the accepted range. Although it belongs to the informational
// statuses, it is treated as a final answer and reported like 404 and 500, with its number in the
// message.
TEST(HlsPipeClientFetch, StatusOutsideTwoHundreds) {
  FakeKickApi api;
  for (const unsigned status : {404u, 500u, 199u}) {
    SCOPED_TRACE(status);
    api.answer("/p.m3u8", reply(status, "no"));
    auto fetched = playlist_once(api.policy(), api.origin() + "/p.m3u8", hls::PipeTimings{});
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().kind(), AppError::Kind::General);
    EXPECT_EQ(fetched.error().message(), fmt::format("HLS playlist HTTP {} döndürdü", status));
  }
}

TEST(HlsPipeClientFetch, ClientFailuresAreNetworkErrorsWithTheClientsText) {
  const std::uint16_t port = vantorel::test::closed_loopback_port();
  auto fetched = playlist_once(vantorel::test::loopback::policy(port), fmt::format("http://127.0.0.1:{}/p", port),
                               hls::PipeTimings{});
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().kind(), AppError::Kind::Network);
  // Only the start of the message is compared, up to the address; the port and whatever follows it
  // are left open.
  EXPECT_TRUE(fetched.error().message().starts_with("Bağlantı kurulamadı (127.0.0.1:")) << fetched.error().message();

  // A URL that does not parse fails as the request is sent.
  auto unparsable = playlist_once(UrlPolicy::standard(), "not a url", hls::PipeTimings{});
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_EQ(unparsable.error().kind(), AppError::Kind::Network);
  EXPECT_EQ(unparsable.error().message(), "Akış adresi geçersiz bir URL");
}

TEST(HlsPipeClientFetch, PlaylistBodiesAreCappedAtEightMebibytes) {
  for (const bool chunked : {false, true}) {
    // Tries the largest accepted size and one byte more: at 8 MiB, 8,388,608 bytes pass and
    // 8,388,609 fail. The cap must hold for both framings, whether or not the size is announced in
    // advance.
    for (const std::size_t size : {hls::kMaxPlaylistBytes, hls::kMaxPlaylistBytes + 1}) {
      SCOPED_TRACE(fmt::format("{} bytes, {}", size, chunked ? "chunked" : "content-length"));
      FakeKickApi api;
      api.answer("/big.m3u8", reply(200, std::string(size, '#'), {.chunked = chunked}));
      hls::PipeTimings timings;
      // A long body deadline keeps a slow transfer of the large body from timing out first, which
      // would give a different error from the one about size.
      timings.playlist_body_deadline = 60s;
      auto fetched = playlist_once(api.policy(), api.origin() + "/big.m3u8", timings);
      if (size == hls::kMaxPlaylistBytes) {
        ASSERT_TRUE(fetched.has_value()) << fetched.error().display_text();
        EXPECT_EQ(fetched->body.size(), size);
      } else {
        ASSERT_FALSE(fetched.has_value());
        EXPECT_EQ(fetched.error().kind(), AppError::Kind::Network);
        EXPECT_EQ(fetched.error().message(), "HLS playlist izin verilen boyutu aşıyor");
      }
    }
  }
}

// Calls fetch_text, the layer whose failures keep a kind and the HTTP status as separate fields.
// In the results of fetch_playlist the status appears only within the message text.
TEST(HlsPipeClientFetch, LowLevelFailuresKeepTheirKind) {
  FakeKickApi api;
  api.answer("/gone.m3u8", reply(410, "gone"));
  const auto failure = run_async([](std::string url, UrlPolicy policy) -> asio::awaitable<hls::FetchFailure> {
    auto executor = co_await asio::this_coro::executor;
    auto client = make_client(executor, options_for(std::move(policy)));
    auto op = hls::fetch_text(client, std::move(url), {}, hls::PipeTimings{});
    auto fetched = co_await std::move(op);
    // An unexpected success is turned into a failure of kind Client with status 0, which matches
    // neither expectation below.
    if (fetched) co_return hls::FetchFailure{hls::FetchFailure::Kind::Client, 0, "unexpected success"};
    co_return std::move(fetched.error());
  }(api.origin() + "/gone.m3u8", api.policy()));
  EXPECT_EQ(failure.kind, hls::FetchFailure::Kind::Status);
  EXPECT_EQ(failure.status, 410u);
}

}  // namespace

}  // namespace hls_pipe_client_test
