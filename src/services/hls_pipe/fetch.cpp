/*
 * Fetches a playlist with one GET in two timed phases, the wait for the answer head and then the
 * read of the whole body. Each phase races against its own timer, and the side that loses is
 * cancelled. fetch_text reports failures as plain FetchFailure values, and fetch_playlist wraps it
 * and turns those values into the session's errors. The response stays owned by fetch_text, so
 * leaving it on any path drops the response too.
 */
#include "services/hls_pipe/fetch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <variant>
#include <vector>

#include "core/unicode.hpp"

namespace vantorel::services::hls_pipe {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

using Fetched = std::expected<FetchedText, FetchFailure>;

FetchFailure client_failure(std::string text) { return FetchFailure{FetchFailure::Kind::Client, 0, std::move(text)}; }

// The whole body, at most kMaxPlaylistBytes of it.
asio::awaitable<std::expected<std::string, FetchFailure>> read_body(PipeResponse* response) {
  std::string body;
  std::vector<std::uint8_t> piece(64 * 1024);
  for (;;) {
    auto op = response->read_some(piece);
    auto got = co_await std::move(op);
    if (!got) co_return std::unexpected(client_failure(got.error().message()));
    if (*got == 0) co_return body;
    // Checked before the append, so the text never grows past the limit. A body of exactly 8388608
    // bytes passes; with 8388600 held, a piece of 9 is refused.
    if (body.size() + *got > kMaxPlaylistBytes) co_return std::unexpected(client_failure(std::string(kPlaylistTooLarge)));
    body.append(reinterpret_cast<const char*>(piece.data()), *got);
  }
}

}  // namespace

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Fetched> fetch_text(std::shared_ptr<PipeHttpClient> client, std::string url, HeaderMap headers,
                                    PipeTimings timings) {
  auto requesting = client->get(std::move(url), std::move(headers));
  auto head_deadline = sleep_for(timings.playlist_head_deadline);
  // Index 0 of the result is the request, index 1 the timer. A failed request is also a finished
  // one, since its error is a value and not an exception, so it ends the race at once.
  auto head_race = std::move(requesting) || std::move(head_deadline);
  auto head = co_await std::move(head_race);
  if (head.index() == 1) co_return std::unexpected(FetchFailure{FetchFailure::Kind::HeadTimeout, 0, {}});
  auto answer = std::move(std::get<0>(head));
  if (!answer) co_return std::unexpected(client_failure(answer.error().message()));
  std::unique_ptr<PipeResponse> response = std::move(*answer);

  const unsigned status = response->status();
  // Decided before the body is read, so an error page costs no second wait.
  if (status < 200 || status > 299) co_return std::unexpected(FetchFailure{FetchFailure::Kind::Status, status, {}});

  FetchedText fetched;
  fetched.final_url = response->final_url();

  // The reader only borrows the response. The race ends after both sides have stopped, so the
  // pointer outlives its use.
  auto reading = read_body(response.get());
  auto body_deadline = sleep_for(timings.playlist_body_deadline);
  auto body_race = std::move(reading) || std::move(body_deadline);
  auto body = co_await std::move(body_race);
  if (body.index() == 1) co_return std::unexpected(FetchFailure{FetchFailure::Kind::BodyTimeout, 0, {}});
  auto text = std::move(std::get<0>(body));
  if (!text) co_return std::unexpected(std::move(text.error()));
  // Decoded only when complete: a multi-byte character may be split between two pieces and would
  // look invalid in each.
  fetched.body = core::unicode::to_valid_utf8(*text);
  co_return fetched;
}

asio::awaitable<core::Result<FetchedText>> fetch_playlist(std::shared_ptr<PipeHttpClient> client, std::string url,
                                                          HeaderMap headers, PipeTimings timings) {
  auto op = fetch_text(std::move(client), std::move(url), std::move(headers), std::move(timings));
  auto fetched = co_await std::move(op);
  if (fetched) co_return std::move(*fetched);
  FetchFailure& failure = fetched.error();
  switch (failure.kind) {
    case FetchFailure::Kind::HeadTimeout:
      co_return core::fail(core::AppError::general("HLS playlist isteği zaman aşımına uğradı"));
    case FetchFailure::Kind::BodyTimeout:
      co_return core::fail(core::AppError::general("HLS playlist okuma zaman aşımına uğradı"));
    case FetchFailure::Kind::Status:
      co_return core::fail(core::AppError::general(fmt::format("HLS playlist HTTP {} döndürdü", failure.status)));
    case FetchFailure::Kind::Client:
      break;
  }
  // Only Client failures get here; they carry the client's own text, or the one for a body that is
  // too large.
  co_return core::fail(core::AppError::network(std::move(failure.text)));
}

}  // namespace vantorel::services::hls_pipe
