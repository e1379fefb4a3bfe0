#pragma once

// A stand-in for the Kick web API on loopback: an HTTP/1.1 server on
// 127.0.0.1 (an ephemeral port) with its own thread, scripted answers per
// path, a log of every request and a gauge of concurrent requests. The URL
// guard stays on: policy() admits exactly this server's origin.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <atomic>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "services/kick_api/environment.hpp"
#include "support/recorded_request.hpp"

namespace vantorel::test {

struct FakeAnswer {
  unsigned status = 200;
  std::string body;
  // Held this long before the answer is written (only for tests about concurrency).
  std::chrono::milliseconds delay{0};
  // Held (after `delay`) until this many requests are in flight at once, so
  // that a test about concurrency does not depend on how fast the client is.
  std::size_t hold_until_in_flight = 0;
  // Held (after the above) until the test sets this flag; at most two minutes.
  std::shared_ptr<std::atomic<bool>> held_until_released;
  // Sent with Transfer-Encoding: chunked instead of a Content-Length.
  bool chunked = false;
  // A Location header (redirects).
  std::string location;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static FakeAnswer json(std::string body, unsigned status = 200) {
    FakeAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
  }
};

// Kick's user endpoint: `user` (its JSON) for the bearer of `token`, 401 for anyone else.
inline FakeAnswer user_answer(const RecordedRequest& request, const std::string& token, std::string user) {
  if (request.header("authorization") == "Bearer " + token) return FakeAnswer::json(std::move(user));
  return FakeAnswer::json(R"({"message":"Unauthenticated."})", 401);
}

class FakeKickApi {
 public:
  // Starts listening at once; the destructor stops the server and joins its thread.
  FakeKickApi();
  ~FakeKickApi();
  FakeKickApi(const FakeKickApi&) = delete;
  FakeKickApi& operator=(const FakeKickApi&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  // Admits exactly this server.
  services::kick_api::UrlPolicy policy() const;
  // web_root and emote_image_root = origin(), the given curl program (the real one by default), policy().
  services::kick_api::KickEnvironment environment(std::filesystem::path curl_program = "/usr/bin/curl") const;
  std::shared_ptr<const services::kick_api::KickEnvironment> shared_environment(
      std::filesystem::path curl_program = "/usr/bin/curl") const;

  // The standing answer for a path. `path` is matched against the whole target
  // first, then against the target without its query.
  void answer(std::string path, FakeAnswer answer);
  // One-shot answers for a path, used in order before its standing answer.
  void answer_once(std::string path, FakeAnswer answer);
  // Answers every request that no scripted answer matches; by default a 404
  // with {"message":"Not Found"}. Runs on the server's thread under its lock:
  // it must not call back into the server.
  void answer_others(std::function<FakeAnswer(const RecordedRequest&)> responder);

  std::vector<RecordedRequest> requests() const;
  // The logged requests whose path (target without query) equals `path`, in order.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // Requests whose path (target without query) equals `path`.
  std::size_t count(std::string_view path) const;
  void clear_requests();

  std::size_t in_flight() const;
  // Most requests in flight at once since the start (or the last clear_requests()).
  std::size_t max_in_flight() const;
  // The same, counting only the logged requests that `which` selects.
  std::size_t max_in_flight(const std::function<bool(const RecordedRequest&)>& which) const;

 struct State;  // the server's internals

 private:
  std::unique_ptr<State> state_;
};

// A curl program that counts its runs: a script that appends one line to a
// log file per run, then executes the real curl with the same arguments and
// standard input.
class CountingCurl {
 public:
  explicit CountingCurl(std::filesystem::path real_curl = "/usr/bin/curl");
  ~CountingCurl();
  CountingCurl(const CountingCurl&) = delete;
  CountingCurl& operator=(const CountingCurl&) = delete;

  const std::filesystem::path& program() const { return program_; }
  std::size_t runs() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path program_;
  std::filesystem::path log_;
};

// A loopback port on which nothing listens (bound once, then released).
std::uint16_t closed_loopback_port();

}  // namespace vantorel::test
