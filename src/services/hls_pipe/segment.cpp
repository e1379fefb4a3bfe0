#include "services/hls_pipe/segment.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <mutex>
#include <variant>

#include "services/hls_pipe/fetch.hpp"

namespace vantorel::services::hls_pipe {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using core::AppError;
using core::fail;
using core::Result;

constexpr std::string_view kStopped = "Pipe durduruldu";

AppError as_network(AppError error) {
  if (error.kind() == AppError::Kind::Network) return error;
  return AppError::network(error.message());
}

AppError task_failure(std::string_view description) {
  return AppError::general(fmt::format("Pre-open görev hatası: {}", description));
}

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code().message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "bilinmeyen hata";
  }
}

}  // namespace

std::optional<std::string> range_header_value(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t end = (length > kMax - offset ? kMax : offset + length) - 1;
  return fmt::format("bytes={}-{}", offset, end);
}

asio::awaitable<Result<std::unique_ptr<PipeResponse>>> open_segment(std::shared_ptr<PipeHttpClient> client,
                                                                    HeaderMap headers, HlsSegment segment,
                                                                    PipeTimings timings) {
  if (segment.byte_range) {
    if (auto range = range_header_value(segment.byte_range->first, segment.byte_range->second)) {
      headers.emplace_back("Range", std::move(*range));
    }
  }
  auto requesting = client->get(segment.uri, std::move(headers));
  auto deadline = sleep_for(timings.segment_head_deadline);
  auto race = std::move(requesting) || std::move(deadline);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return fail(AppError::general("Segment bağlantı zaman aşımı"));
  auto answer = std::move(std::get<0>(outcome));
  if (!answer) co_return fail(as_network(std::move(answer.error())));
  const unsigned status = (*answer)->status();
  if (status < 200 || status > 299) co_return fail(AppError::general(fmt::format("Segment HTTP {} hatası", status)));
  co_return std::move(*answer);
}

// What the prefetch task and its handle share. The task stores its result
// here and raises `ended`; the handle's wait races that signal.
struct PendingPrefetch::State {
  void finish(Result<std::unique_ptr<PipeResponse>> result) {
    {
      std::lock_guard lock(mutex);
      if (outcome) return;
      outcome.emplace(std::move(result));
    }
    ended->raise();
  }

  bool has_ended() const {
    std::lock_guard lock(mutex);
    return outcome.has_value();
  }

  core::TaskHandle task;
  mutable std::mutex mutex;
  std::optional<Result<std::unique_ptr<PipeResponse>>> outcome;
  bool taken = false;
  std::shared_ptr<core::StopSignal> ended = core::StopSignal::create();
};

PendingPrefetch::PendingPrefetch(HlsSegment segment, std::shared_ptr<State> state)
    : segment_(std::move(segment)), state_(std::move(state)) {}

PendingPrefetch PendingPrefetch::start(asio::any_io_executor executor, std::shared_ptr<PipeHttpClient> client,
                                       HeaderMap headers, HlsSegment segment, PipeTimings timings) {
  auto state = std::make_shared<State>();
  auto task = [](std::shared_ptr<State> state, std::shared_ptr<PipeHttpClient> client, HeaderMap headers,
                 HlsSegment segment, PipeTimings timings) -> asio::awaitable<void> {
    auto op = open_segment(std::move(client), std::move(headers), std::move(segment), std::move(timings));
    auto result = co_await std::move(op);
    // A cancelled request may end as an error of its own; the task was
    // cancelled all the same.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      const boost::system::error_code aborted = asio::error::operation_aborted;
      state->finish(fail(task_failure(aborted.message())));
      co_return;
    }
    state->finish(std::move(result));
  };
  auto done = [state](std::exception_ptr failure) {
    if (failure) state->finish(fail(task_failure(describe(failure))));
  };
  state->task = core::spawn_cancellable(executor, task(state, std::move(client), std::move(headers), segment,
                                                      std::move(timings)),
                                        std::move(done));
  return PendingPrefetch(std::move(segment), std::move(state));
}

void PendingPrefetch::cancel() {
  if (state_) state_->task.cancel();
}

bool PendingPrefetch::finished() const { return state_ && state_->has_ended(); }

asio::awaitable<Result<std::unique_ptr<PipeResponse>>> PendingPrefetch::result() {
  std::shared_ptr<State> state = state_;
  if (!state) co_return fail(task_failure("görev yok"));
  if (!state->has_ended()) {
    auto ended = state->ended->wait();
    co_await std::move(ended);
  }
  std::lock_guard lock(state->mutex);
  if (state->taken || !state->outcome) co_return fail(task_failure("sonuç zaten alındı"));
  state->taken = true;
  co_return std::move(*state->outcome);
}

asio::awaitable<Result<OpenedSegment>> open_with_retries(std::optional<PendingPrefetch> pending,
                                                         std::shared_ptr<PipeHttpClient> client, HlsSegment segment,
                                                         HeaderMap headers, std::shared_ptr<core::StopSignal> stop,
                                                         PipeTimings timings) {
  if (!stop) stop = core::StopSignal::create();
  std::optional<PendingPrefetch> set_aside;
  std::optional<AppError> failure;

  // First attempt: the prefetch of this very entry, or a direct request.
  if (pending && pending->segment().request_url == segment.request_url) {
    PendingPrefetch mine = std::move(*pending);
    pending.reset();
    auto waiting = mine.result();
    auto stopping = stop->wait();
    auto race = std::move(waiting) || std::move(stopping);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) co_return fail(AppError::general(std::string(kStopped)));
    auto result = std::move(std::get<0>(outcome));
    if (result) co_return OpenedSegment{std::move(*result), std::nullopt};
    failure.emplace(std::move(result.error()));
  } else {
    set_aside = std::move(pending);
    pending.reset();
    auto opening = open_segment(client, headers, segment, timings);
    auto stopping = stop->wait();
    auto race = std::move(opening) || std::move(stopping);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) co_return fail(AppError::general(std::string(kStopped)));
    auto result = std::move(std::get<0>(outcome));
    if (result) co_return OpenedSegment{std::move(*result), std::move(set_aside)};
    failure.emplace(std::move(result.error()));
  }

  // The first failure is dropped once a retry has run; the last retry's error is the result.
  for (const auto pause : timings.retry_pauses) {
    auto pausing = sleep_for(pause);
    auto stopping = stop->wait();
    auto pause_race = std::move(pausing) || std::move(stopping);
    auto paused = co_await std::move(pause_race);
    if (paused.index() == 1) co_return fail(AppError::general(std::string(kStopped)));

    auto opening = open_segment(client, headers, segment, timings);
    auto stopping_again = stop->wait();
    auto race = std::move(opening) || std::move(stopping_again);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) co_return fail(AppError::general(std::string(kStopped)));
    auto result = std::move(std::get<0>(outcome));
    if (result) co_return OpenedSegment{std::move(*result), std::move(set_aside)};
    failure.emplace(std::move(result.error()));
  }
  co_return fail(std::move(*failure));
}

}  // namespace vantorel::services::hls_pipe
