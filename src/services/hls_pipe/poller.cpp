/*
 * Runs the polling loop as one coroutine: wait for a tick, fetch the playlist, read it, push its
 * new entries into the channel. Each wait in the loop is raced against the stop signal, so a stop
 * does not have to sit out a slow fetch or a push that is waiting. The loop also ends on a failure
 * the counter calls final, on an encrypted or fMP4 playlist, on the end tag and when the channel
 * refuses an entry. The first two leave an error in the shared status.
 */
#include "services/hls_pipe/poller.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <variant>

#include "services/hls_pipe/fetch.hpp"
#include "services/hls_pipe/pipe_status.hpp"
#include "services/hls_pipe/playlist.hpp"

namespace vantorel::services::hls_pipe {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Closes the channel's sending side however the poller ends (also when it is
// dropped at a wait).
struct SenderGuard {
  std::shared_ptr<SegmentChannel> channel;
  ~SenderGuard() {
    if (channel) channel->close_sender();
  }
};

constexpr std::string_view kPollHeadTimeout = "Playlist yoklama zaman aşımı";
constexpr std::string_view kPollBodyTimeout = "Playlist okuma zaman aşımı";
constexpr std::string_view kSwitchedToEncrypted = "Yayın şifreli/fMP4 moduna geçti";

}  // namespace

MonoClock::time_point next_grid_point(MonoClock::time_point origin, MonoClock::duration period,
                                      MonoClock::time_point now) {
  // A zero period would divide by zero below, so there is no grid then and the next tick is due at
  // once.
  if (period <= MonoClock::duration::zero()) return now;
  if (now < origin) return origin;
  // The division rounds down and the added 1 makes the result strictly later than `now`. With a
  // period of 200 ms, 450 ms after the origin gives 600, and exactly 400 also gives 600.
  const auto steps = (now - origin) / period + 1;
  return origin + steps * period;
}

asio::awaitable<void> poll_playlist(std::shared_ptr<PipeHttpClient> client, std::string playlist_url,
                                    HeaderMap headers, PipeMode mode, SeenSet seen,
                                    std::shared_ptr<SegmentChannel> sender, std::shared_ptr<core::StopSignal> stop,
                                    std::shared_ptr<SharedPipeStatus> status, PipeTimings timings) {
  SenderGuard guard{sender};
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer ticker(executor);
  const auto origin = MonoClock::now();
  const MonoClock::duration period = timings.poll_period;
  // The first tick is due at once and taken before the loop.
  auto next_tick = origin + period;
  PollFailures failures;

  for (;;) {
    if (stop->stopped()) co_return;
    ticker.expires_at(next_tick);
    // The side that finishes first cancels the other; index 1 means the stop signal won.
    auto tick = ticker.async_wait(asio::use_awaitable) || stop->wait();
    auto ticked = co_await std::move(tick);
    if (ticked.index() == 1 || stop->stopped()) co_return;
    // Computed from the fixed origin, so late wake-ups do not add up to a drift.
    next_tick = next_grid_point(origin, period, MonoClock::now());

    auto fetch = fetch_text(client, playlist_url, headers, timings) || stop->wait();
    auto fetched = co_await std::move(fetch);
    if (fetched.index() == 1) co_return;
    auto& answer = std::get<0>(fetched);
    // Taken once, before parsing, so that the running time and the edge recorded below refer to
    // the same moment.
    const auto answered_at = MonoClock::now();

    if (!answer) {
      const FetchFailure& failure = answer.error();
      std::optional<std::string> give_up;
      switch (failure.kind) {
        case FetchFailure::Kind::Status:
          give_up = failures.http_status(failure.status);
          break;
        case FetchFailure::Kind::HeadTimeout:
          give_up = failures.other(std::string(kPollHeadTimeout));
          break;
        case FetchFailure::Kind::BodyTimeout:
          give_up = failures.other(std::string(kPollBodyTimeout));
          break;
        case FetchFailure::Kind::Client:
          give_up = failures.other(failure.text);
          break;
      }
      // Without a final message the failure is passed over and the next tick tries again.
      if (give_up) {
        record_first_error(*status, std::move(*give_up));
        co_return;
      }
      continue;
    }

    failures.succeeded();
    // The answer's own URL is not used: the poller keeps requesting, and
    // resolving against, the playlist URL it started with.
    const MediaPlaylist playlist = parse_media_playlist(playlist_url, answer->body);
    // Checked before anything is picked, so no entry of such a playlist reaches the channel.
    if (playlist.encrypted || playlist.fmp4) {
      record_first_error(*status, std::string(kSwitchedToEncrypted));
      co_return;
    }
    if (playlist.live_total_secs) set_live_total(*status, *playlist.live_total_secs, answered_at);

    auto picked = pick_new_entries(mode, playlist, seen);
    if (!picked.empty()) {
      // Recorded before the pushes, because they move the entries out and may wait.
      double picked_secs = 0.0;
      for (const auto& entry : picked) picked_secs += entry.duration;
      record_edge(*status, picked_secs, announced_ahead_secs(mode, playlist), picked.back().duration, answered_at);
    }
    for (auto& entry : picked) {
      auto push = sender->push(std::move(entry)) || stop->wait();
      auto pushed = co_await std::move(push);
      if (pushed.index() == 1) co_return;
      if (!std::get<0>(pushed)) co_return;  // the serving task has ended
    }
    // Tested last, so the final playlist's new entries are still queued.
    if (playlist.end_list) co_return;
  }
}

}  // namespace vantorel::services::hls_pipe
