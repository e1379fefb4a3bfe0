/*
 * Runs a loopback HTTP server whose answers a test scripts, and builds a curl wrapper that counts
 * its runs. Each accepted connection gets a coroutine that reads a request, has the shared state
 * log it and pick an answer, waits as that answer asks, writes it and marks the request finished.
 * The test scripts answers and reads the log from its own thread, so scripts, log and counters are
 * guarded by one mutex. Starts and finishes are stamped from one counter, which lets overlap be
 * worked out from the log later.
 */
#include "support/fake_kick_api.hpp"

#include "support/loopback_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vantorel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

FakeAnswer not_found(const RecordedRequest&) { return FakeAnswer::json(R"({"message":"Not Found"})", 404); }

}  // namespace

struct FakeKickApi::State {
  loopback::Listener listener;

  mutable std::mutex mutex;
  std::map<std::string, FakeAnswer, std::less<>> standing;
  // A drained queue stays in the map, so a lookup must also check that it is not empty.
  std::map<std::string, std::deque<FakeAnswer>, std::less<>> once;
  std::function<FakeAnswer(const RecordedRequest&)> others = not_found;
  std::vector<RecordedRequest> log;
  // Incremented before each use, so no stamp is 0 and a `finished` of 0 can mean "still in
  // flight".
  std::uint64_t sequence = 0;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;

  // The index alone could point at a different request after the log is cleared; the generation
  // tells the two apart.
  struct Begun {
    std::size_t index;
    std::uint64_t generation;
    FakeAnswer answer;
  };

  // Logs the request and picks its answer.
  Begun begin(RecordedRequest request) {
    std::lock_guard lock(mutex);
    request.started = ++sequence;
    ++in_flight;
    max_in_flight = std::max(max_in_flight, in_flight);
    const std::string path = request.path();
    FakeAnswer answer;
    bool found = false;
    // The more specific key wins outright: for "/a?x=1", a standing answer for "/a?x=1" is used
    // even if a one-shot waits under "/a". Within one key the one-shot goes first. Without a query
    // both keys are equal and the second pass finds nothing new.
    for (const std::string& key : {request.target, path}) {
      if (auto q = once.find(key); q != once.end() && !q->second.empty()) {
        answer = std::move(q->second.front());
        q->second.pop_front();
        found = true;
        break;
      }
      if (auto s = standing.find(key); s != standing.end()) {
        answer = s->second;
        found = true;
        break;
      }
    }
    // Must run before the request is moved into the log on the next line.
    if (!found) answer = others(request);
    log.push_back(std::move(request));
    return {log.size() - 1, log_generation, std::move(answer)};
  }

  void end(std::size_t index, std::uint64_t generation) {
    std::lock_guard lock(mutex);
    // Done even for a request whose log entry is gone, because clearing the log leaves `in_flight`
    // as it is.
    --in_flight;
    // The log may have been cleared while this request was in flight.
    if (generation == log_generation && index < log.size()) log[index].finished = ++sequence;
  }

  std::uint64_t log_generation = 0;
};

namespace {

asio::awaitable<void> serve_api(FakeKickApi::State& state, tcp::socket socket) {
  // Lives outside the loop because a read may take in bytes of the next request on the same
  // connection.
  beast::flat_buffer buffer;
  for (;;) {
    auto reading = loopback::read_request(socket, buffer);
    std::optional<http::request<http::string_body>> read = co_await std::move(reading);
    if (!read) co_return;
    http::request<http::string_body> request = std::move(*read);

    // From here until `end()` the request counts as in flight, so the waits below are what make
    // requests overlap.
    auto [index, generation, answer] = state.begin(loopback::record_of(request));

    if (answer.delay.count() > 0) {
      asio::steady_timer timer(socket.get_executor(), answer.delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Held until enough requests have overlapped (once they have, every held
    // one goes: the last to arrive may be answered before the others look
    // again); the 10 s limit only catches clients that never send them side
    // by side (the test then sees too few at once).
    for (int waited = 0; answer.hold_until_in_flight > 0 && waited < 10'000; ++waited) {
      {
        // Scoped so that the lock is released before the `co_await`; holding it while suspended
        // would block the other connections in `begin()` and `end()`.
        std::lock_guard lock(state.mutex);
        if (state.max_in_flight >= answer.hold_until_in_flight) break;
      }
      asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    // A null flag skips the wait. Otherwise it is polled every 5 ms, at most 24,000 times.
    for (int waited = 0; answer.held_until_released && !answer.held_until_released->load() && waited < 120'000;
         waited += 5) {
      asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    http::response<http::string_body> response;
    response.version(request.version());
    response.result(answer.status);
    response.set(http::field::server, "fake-kick-api");
    if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
    if (!answer.location.empty()) response.set(http::field::location, answer.location);
    // `set` replaces a field of the same name, so an entry here overrides the server, content type
    // or location set above, and a repeated name keeps its last value.
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    response.keep_alive(request.keep_alive());
    response.body() = std::move(answer.body);
    if (answer.chunked) {
      response.chunked(true);
    } else {
      // Derives Content-Length from the body, so the body has to be in place first.
      response.prepare_payload();
    }
    auto [write_ec, written] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    // Comes after the write, so a client may already hold its answer while the request still
    // counts as in flight.
    state.end(index, generation);
    if (write_ec || !response.keep_alive()) {
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace

FakeKickApi::FakeKickApi() : state_(std::make_unique<State>()) {
  State& s = *state_;
  // The coroutines keep this reference; it stays valid because the state is heap-allocated and the
  // destructor stops the listener before the state is freed.
  s.listener.start([&s](tcp::socket socket) { return serve_api(s, std::move(socket)); });
}

FakeKickApi::~FakeKickApi() { state_->listener.stop(); }

std::uint16_t FakeKickApi::port() const { return state_->listener.port(); }

std::string FakeKickApi::origin() const { return loopback::origin(state_->listener.port()); }

services::kick_api::UrlPolicy FakeKickApi::policy() const { return loopback::policy(state_->listener.port()); }

services::kick_api::KickEnvironment FakeKickApi::environment(std::filesystem::path curl_program) const {
  services::kick_api::KickEnvironment env;
  env.web_root = origin();
  env.emote_image_root = origin();
  env.curl_program = std::move(curl_program);
  env.url_policy = policy();
  return env;
}

std::shared_ptr<const services::kick_api::KickEnvironment> FakeKickApi::shared_environment(
    std::filesystem::path curl_program) const {
  return std::make_shared<const services::kick_api::KickEnvironment>(environment(std::move(curl_program)));
}

void FakeKickApi::answer(std::string path, FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->standing.insert_or_assign(std::move(path), std::move(answer));
}

void FakeKickApi::answer_once(std::string path, FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->once[std::move(path)].push_back(std::move(answer));
}

void FakeKickApi::answer_others(std::function<FakeAnswer(const RecordedRequest&)> responder) {
  std::lock_guard lock(state_->mutex);
  // An empty function restores the default 404; calling it in `begin()` would throw.
  state_->others = responder ? std::move(responder) : not_found;
}

std::vector<RecordedRequest> FakeKickApi::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<RecordedRequest> FakeKickApi::requests_to(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  std::ranges::copy_if(state_->log, std::back_inserter(out), [&](const RecordedRequest& r) { return r.path() == path; });
  return out;
}

std::size_t FakeKickApi::count(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::ranges::count_if(state_->log, [&](const RecordedRequest& r) { return r.path() == path; }));
}

void FakeKickApi::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
  ++state_->log_generation;
  // Requests still running carry over: with 2 in flight and a peak of 5, the new peak is 2. When
  // those two end, their old generation keeps them from stamping entries of the new log.
  state_->max_in_flight = state_->in_flight;
}

std::size_t FakeKickApi::in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

std::size_t FakeKickApi::max_in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_in_flight;
}

// Example: A runs from stamp 1 to 4, B from 2 to 3, C from 5 to 6. The running count goes 1, 2, 1,
// 0, 1, 0, so the result is 2. `which` is called under the lock and must not call back into this
// object.
std::size_t FakeKickApi::max_in_flight(const std::function<bool(const RecordedRequest&)>& which) const {
  // Sweep the selected requests' start and end events in server order.
  std::vector<std::pair<std::uint64_t, int>> events;
  {
    std::lock_guard lock(state_->mutex);
    for (const RecordedRequest& r : state_->log) {
      if (!which(r)) continue;
      events.emplace_back(r.started, +1);
      // An unfinished request gets no end event and so counts as open until the end of the sweep.
      if (r.finished != 0) events.emplace_back(r.finished, -1);
    }
  }
  // Stamps are unique and a request starts before it finishes, so `current` cannot drop below
  // zero.
  std::ranges::sort(events);
  std::size_t current = 0;
  std::size_t most = 0;
  for (const auto& [when, step] : events) {
    current = step > 0 ? current + 1 : current - 1;
    most = std::max(most, current);
  }
  return most;
}

CountingCurl::CountingCurl(std::filesystem::path real_curl) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vntr_curl_XXXXXX").string();
  // Replaces the X's in place, hence the writable buffer; `pattern` then holds the real folder
  // name.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  dir_ = pattern;
  program_ = dir_ / "curl";
  log_ = dir_ / "runs.log";
  {
    // The inner scope closes the file before anyone runs it: the text is flushed, and Linux
    // refuses to execute a file that is open for writing.
    std::ofstream script(program_);
    script << "#!/bin/sh\n"
           << "echo run >> '" << log_.string() << "'\n"
           << "exec '" << real_curl.string() << "' \"$@\"\n";
  }
  // A newly created file has no execute permission, so it is granted here.
  std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
}

CountingCurl::~CountingCurl() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::size_t CountingCurl::runs() const {
  // Before the first run there is no log file; the open fails, no line is read and the result is
  // 0.
  std::ifstream in(log_);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

std::uint16_t closed_loopback_port() {
  asio::io_context io;
  // Port 0 makes the system choose a free port, which must be read while the acceptor is still
  // open.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace vantorel::test
