#include "services/hls_pipe/segment.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <variant>
#include <vector>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/unicode.hpp"
#include "services/hls_pipe/fetch.hpp"

namespace vantorel::services::hls_pipe {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using core::AppError;
using core::fail;
using core::Result;

constexpr std::string_view kStopped = "Pipe durduruldu";
constexpr std::string_view kSegmentLogTarget = core::log::kTargetHlsPipe;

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

namespace {

// One GET for `uri` with an optional Range, its head within the segment head deadline.
asio::awaitable<Result<std::unique_ptr<PipeResponse>>> request_segment(std::shared_ptr<PipeHttpClient> client,
                                                                       HeaderMap headers, std::string uri,
                                                                       std::optional<std::string> range,
                                                                       PipeTimings timings) {
  if (range) headers.emplace_back("Range", std::move(*range));
  auto requesting = client->get(std::move(uri), std::move(headers));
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

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}


// The body of an answer with its first `skip` bytes read past and nothing
// after `limit` bytes: the rest of a segment as the player is to get it, or
// the byte range of an entry out of an answer that sent the whole resource. A
// body that ends before it reached its limit (or its skip) is cut short, and
// that is an error.
class RestOfBody final : public PipeResponse {
 public:
  RestOfBody(std::unique_ptr<PipeResponse> inner, std::uint64_t skip, std::optional<std::uint64_t> limit)
      : inner_(std::move(inner)), status_(inner_->status()), final_url_(inner_->final_url()), skip_(skip),
        limit_(limit), announced_(limit) {}

  // The range (offset, length) out of an answer whose body starts `skip`
  // bytes before the offset, shown as the part a server that honours Range
  // would have answered: 206 with the asked range as its Content-Range.
  // `total` is the resource's size when the answer told it: a range that
  // runs past it ends there.
  static std::unique_ptr<RestOfBody> range_of(std::unique_ptr<PipeResponse> answer, std::uint64_t skip,
                                              std::uint64_t offset, std::uint64_t length,
                                              std::optional<std::uint64_t> total) {
    if (total && *total > offset && *total - offset < length) {
      // The resource ends inside the range: served to its end, as a server
      // that honours Range serves a range that runs past the end.
      core::log::warn(kSegmentLogTarget, "[hls-pipe] segment aralığı kaynağın sonunda kısaldı: {} bayt yerine {}",
                      length, *total - offset);
      length = *total - offset;
    }
    auto view = std::make_unique<RestOfBody>(std::move(answer), skip, length);
    view->status_ = 206;
    view->content_range_ = fmt::format("bytes {}-{}/{}", offset, offset + length - 1,
                                       total ? fmt::to_string(*total) : std::string("*"));
    return view;
  }

  unsigned status() const override { return status_; }
  const std::string& final_url() const override { return final_url_; }
  std::optional<std::string> header(std::string_view name) const override {
    if (content_range_ && core::ascii::iequals(name, "Content-Range")) return content_range_;
    return inner_ ? inner_->header(name) : std::nullopt;
  }
  std::optional<std::uint64_t> content_length() const override { return announced_; }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (limit_ && *limit_ == 0) {
        // Whatever the answer holds past the segment's end is not taken.
        inner_.reset();
        co_return std::size_t{0};
      }
      if (!inner_) co_return std::size_t{0};
      auto reading = inner_->read_some(buffer);
      auto got = co_await std::move(reading);
      if (!got) co_return fail(std::move(got.error()));
      std::size_t n = *got;
      if (n == 0) {
        inner_.reset();
        if (skip_ > 0 || (limit_ && *limit_ > 0)) co_return fail(AppError::network("Segment kalanı eksik bitti"));
        co_return std::size_t{0};
      }
      if (skip_ > 0) {
        const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
        skip_ -= drop;
        if (drop == n) continue;
        std::memmove(buffer.data(), buffer.data() + drop, n - drop);
        n -= drop;
      }
      if (limit_) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *limit_));
        *limit_ -= n;
      }
      co_return n;
    }
  }

  asio::awaitable<Result<std::string>> read_all(std::size_t limit) override {
    std::string body;
    std::vector<std::uint8_t> piece(16 * 1024);
    for (;;) {
      auto reading = read_some(piece);
      auto got = co_await std::move(reading);
      if (!got) co_return fail(std::move(got.error()));
      if (*got == 0) co_return body;
      if (body.size() + *got > limit) {
        inner_.reset();
        co_return fail(AppError::network(fmt::format("Yanıt gövdesi {} bayt sınırını aşıyor", limit)));
      }
      body.append(reinterpret_cast<const char*>(piece.data()), *got);
    }
  }

 private:
  std::unique_ptr<PipeResponse> inner_;
  unsigned status_;
  std::string final_url_;
  std::uint64_t skip_;
  std::optional<std::uint64_t> limit_;
  std::optional<std::uint64_t> announced_;
  std::optional<std::string> content_range_;
};

}  // namespace

namespace {

// How far into a 206 answer the byte `offset` of the resource lies: none
// when its part cannot be read or does not hold that byte.
std::optional<std::uint64_t> skip_to(const PipeResponse& response, std::uint64_t offset) {
  const auto range = part_of(response);
  if (!range || range->first > offset || range->last < offset) return std::nullopt;
  return offset - range->first;
}

// The resource's size as a 206 answer's Content-Range tells it.
std::optional<std::uint64_t> total_of(const PipeResponse& response) {
  const auto range = part_of(response);
  return range ? range->total : std::nullopt;
}

// The Content-Range of a 206 for the log, or a word saying there is none.
std::string range_text(const PipeResponse& response) {
  return response.header("Content-Range").value_or("Content-Range yok");
}

// A 206 answer to an ask for the whole segment, as the whole: taken when its
// part starts at the segment's first byte and the resource's size is known,
// and never read past that size. A part that ends before it is handed on
// as a body that breaks off where the part ends, so that the rest is asked
// for from there; none for any other part.
std::unique_ptr<PipeResponse> whole_from_part(std::unique_ptr<PipeResponse>& answer) {
  const auto range = part_of(*answer);
  if (!range || range->first != 0 || !range->total) return nullptr;
  const std::uint64_t total = *range->total;
  if (range->last + 1 < total) {
    core::log::warn(kSegmentLogTarget, "[hls-pipe] segmentin yalnızca bir parçası geldi ({}); kalanı isteniyor",
                    range_text(*answer));
  }
  return RestOfBody::range_of(std::move(answer), 0, 0, total, total);
}

// The whole segment asked for without Range: a 206 that is not the start of
// the whole is dropped and the segment asked for again from its first byte
// ("bytes=0-"); "Segment bütün olarak alınamadı" when that answer is no
// such part either.
asio::awaitable<Result<std::unique_ptr<PipeResponse>>> open_whole(std::shared_ptr<PipeHttpClient> client,
                                                                  HeaderMap headers, std::string uri,
                                                                  PipeTimings timings) {
  auto asking = request_segment(client, headers, uri, std::nullopt, timings);
  auto answer = co_await std::move(asking);
  if (!answer || (*answer)->status() != 206) co_return answer;
  if (auto whole = whole_from_part(*answer)) co_return whole;
  core::log::warn(kSegmentLogTarget, "[hls-pipe] segment yerine başka bir parçası geldi ({}); baştan isteniyor",
                  range_text(**answer));
  answer->reset();
  auto again = request_segment(std::move(client), std::move(headers), std::move(uri), std::string("bytes=0-"),
                               std::move(timings));
  auto second = co_await std::move(again);
  if (!second || (*second)->status() != 206) co_return second;
  if (auto whole = whole_from_part(*second)) co_return whole;
  co_return fail(AppError::general(fmt::format("Segment bütün olarak alınamadı: {}", range_text(**second))));
}

bool empty_range(const HlsSegment& segment) { return segment.byte_range && segment.byte_range->second == 0; }

AppError empty_range_error() { return AppError::general("Segment bayt aralığı boş (0 bayt)"); }

}  // namespace

asio::awaitable<Result<std::unique_ptr<PipeResponse>>> open_segment(std::shared_ptr<PipeHttpClient> client,
                                                                    HeaderMap headers, HlsSegment segment,
                                                                    PipeTimings timings) {
  // An entry of no bytes is no part of the resource: asked without Range
  // it would bring the whole file.
  if (empty_range(segment)) co_return fail(empty_range_error());
  if (!segment.byte_range) {
    auto asking_whole = open_whole(std::move(client), std::move(headers), std::move(segment.uri), std::move(timings));
    co_return co_await std::move(asking_whole);
  }
  auto asking = request_segment(client, headers, segment.uri,
                                range_header_value(segment.byte_range->first, segment.byte_range->second), timings);
  auto answer = co_await std::move(asking);
  if (!answer) co_return answer;
  // Whatever came, the player gets the entry's bytes and nothing else: from
  // its offset, at most its length.
  const auto [offset, asked_length] = *segment.byte_range;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t length = std::min(asked_length, kMax - offset);
  if ((*answer)->status() != 206) {
    // The Range was not honoured: the whole resource, read from the offset.
    const std::optional<std::uint64_t> total = (*answer)->content_length();
    co_return RestOfBody::range_of(std::move(*answer), offset, offset, length, total);
  }
  // A part of the resource: taken when it holds the offset (read past what
  // lies before it), cut where the entry ends.
  if (const auto skip = skip_to(**answer, offset)) {
    const std::optional<std::uint64_t> total = total_of(**answer);
    co_return RestOfBody::range_of(std::move(*answer), *skip, offset, length, total);
  }
  // A part from elsewhere: the whole resource is asked for and cut.
  core::log::warn(kSegmentLogTarget,
                  "[hls-pipe] segment aralığı yerine başka bir parça geldi ({}); kaynak bütün isteniyor",
                  range_text(**answer));
  answer->reset();
  auto again = request_segment(std::move(client), std::move(headers), std::move(segment.uri), std::nullopt,
                               std::move(timings));
  auto whole = co_await std::move(again);
  if (!whole) co_return fail(std::move(whole.error()));
  if ((*whole)->status() != 206) {
    const std::optional<std::uint64_t> total = (*whole)->content_length();
    co_return RestOfBody::range_of(std::move(*whole), offset, offset, length, total);
  }
  if (const auto skip = skip_to(**whole, offset)) {
    const std::optional<std::uint64_t> total = total_of(**whole);
    co_return RestOfBody::range_of(std::move(*whole), *skip, offset, length, total);
  }
  co_return fail(AppError::general("Segment aralığı alınamadı"));
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = core::unicode::trim(value);
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() || !std::ranges::equal(value.substr(0, kUnit.size()), kUnit, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
      })) {
    return std::nullopt;
  }
  value = core::unicode::trim(value.substr(kUnit.size()));
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  const auto first = parse_decimal(value.substr(0, dash));
  const auto last = parse_decimal(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    range.total = parse_decimal(total);
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

std::optional<ContentRange> part_of(const PipeResponse& response) {
  const auto value = response.header("Content-Range");
  auto range = value ? parse_content_range(*value) : std::nullopt;
  if (!range) return std::nullopt;
  if (const auto length = response.content_length(); length && *length != range->last - range->first + 1) {
    return std::nullopt;
  }
  return range;
}

std::optional<BodyExtent> body_extent(const PipeResponse& response) {
  BodyExtent extent;
  extent.length = response.content_length();
  if (response.status() != 206) return extent;
  const auto range = part_of(response);
  if (!range) return std::nullopt;
  extent.first = range->first;
  if (!extent.length) extent.length = range->last - range->first + 1;
  return extent;
}

asio::awaitable<Result<std::unique_ptr<PipeResponse>>> open_rest(std::shared_ptr<PipeHttpClient> client,
                                                                 HeaderMap headers, HlsSegment segment,
                                                                 BodyExtent first, std::uint64_t received,
                                                                 PipeTimings timings) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto cannot = [] { return fail(AppError::general("Segment kalanı alınamadı")); };
  if (received > kMax - first.first) co_return cannot();
  const std::uint64_t reached = first.first + received;
  // One past the segment's last byte, when the first answer announced its length.
  std::optional<std::uint64_t> end;
  if (first.length && *first.length <= kMax - first.first) end = first.first + *first.length;
  if (end && reached >= *end) co_return cannot();
  std::optional<std::uint64_t> limit;
  if (end) limit = *end - reached;

  std::string range = end ? fmt::format("bytes={}-{}", reached, *end - 1) : fmt::format("bytes={}-", reached);
  auto asking = request_segment(client, headers, segment.uri, std::move(range), timings);
  auto asked = co_await std::move(asking);
  if (!asked) co_return fail(std::move(asked.error()));
  std::unique_ptr<PipeResponse> response = std::move(*asked);
  if (response->status() != 206) {
    // The range was not honoured: the whole resource, from its first byte.
    co_return std::make_unique<RestOfBody>(std::move(response), reached, limit);
  }
  // A part that holds the byte reached: read from there.
  if (const auto skip = skip_to(*response, reached)) {
    co_return std::make_unique<RestOfBody>(std::move(response), *skip, limit);
  }

  // A part that does not hold it: the segment as it was first asked for,
  // read past what the player already has.
  response.reset();
  auto again = open_segment(std::move(client), std::move(headers), std::move(segment), std::move(timings));
  auto whole = co_await std::move(again);
  if (!whole) co_return fail(std::move(whole.error()));
  const auto extent = body_extent(**whole);
  if (!extent || extent->first > reached) co_return cannot();
  co_return std::make_unique<RestOfBody>(std::move(*whole), reached - extent->first, limit);
}

std::chrono::milliseconds resume_pause_before(const PipeTimings& timings, std::size_t asks_made,
                                              std::size_t fruitless) {
  using std::chrono::milliseconds;
  if (asks_made == 0) return milliseconds(0);
  const milliseconds cap = std::max(timings.resume_pause_cap, milliseconds(0));
  milliseconds pause = std::clamp(timings.resume_pause, milliseconds(0), cap);
  for (std::size_t i = 1; i < fruitless && pause < cap; ++i) pause = std::min(pause * 2, cap);
  return pause;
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
  // Asking again cannot make an entry of no bytes into one.
  if (empty_range(segment)) co_return fail(empty_range_error());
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
