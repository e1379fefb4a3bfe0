#pragma once

// Segment requests of the pipe: one request for one playlist entry, the
// prefetch task that runs it for the next entry while the current one is
// written, and the open step with its retries that the stream server calls
// for every entry.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/stop_signal.hpp"
#include "core/task_handle.hpp"
#include "services/hls_pipe/http_client.hpp"
#include "services/hls_pipe/types.hpp"

namespace vantorel::services::hls_pipe {

// The Range value for a byte range (offset, length): "bytes={offset}-{end}"
// with end = offset + length - 1, the sum saturating at the largest 64-bit
// value; nothing for a length of 0.
std::optional<std::string> range_header_value(std::uint64_t offset, std::uint64_t length);

// Requests `segment.uri` (with its Range when it has a byte range) and
// returns the answer with its body still unread. Errors: "Segment bağlantı
// zaman aşımı" when no head came within timings.segment_head_deadline,
// "Segment HTTP {} hatası" for a status outside 200 to 299, "Segment bayt
// aralığı boş (0 bayt)" for a byte range of length 0 (nothing is asked),
// and the client's failures as Network errors. No retry.
//
// Without a byte range the body handed back is the whole segment or its
// start, never a part from elsewhere: a 206 answer (a server may send one
// unasked) is taken when its part starts at byte 0 and tells the resource's
// size, and is never read past that size; a part that ends earlier is handed
// on as a body that breaks off there (a read error once its bytes are read),
// so that the rest is asked for from the byte reached, and its extent
// (body_extent) is the whole resource. Any other 206 is dropped (logged) and
// the segment asked for again with "Range: bytes=0-"; "Segment bütün olarak
// alınamadı" when that answer is no such part either.
//
// For a byte range the answer handed back is always a 206 for exactly the
// asked range (cut short only where the resource's size, as the answer tells
// it, ends first), whatever the server sent: a 206 whose Content-Range holds
// the offset is read from the offset, a 200 from its start past the offset,
// and both are cut where the range ends. A 206 that does not hold the offset
// (or names no readable range) is dropped and the resource asked for again
// without Range, then cut the same way; "Segment aralığı alınamadı" when
// that answer does not hold the offset either.
boost::asio::awaitable<core::Result<std::unique_ptr<PipeResponse>>> open_segment(std::shared_ptr<PipeHttpClient> client,
                                                                                HeaderMap headers, HlsSegment segment,
                                                                                PipeTimings timings);

// A running prefetch task (one open_segment) with a copy of its segment.
// Releasing it leaves the task running to its end; its result is dropped.
class PendingPrefetch {
 public:
  static PendingPrefetch start(boost::asio::any_io_executor executor, std::shared_ptr<PipeHttpClient> client,
                               HeaderMap headers, HlsSegment segment, PipeTimings timings);

  PendingPrefetch(PendingPrefetch&&) noexcept = default;
  PendingPrefetch& operator=(PendingPrefetch&&) noexcept = default;
  PendingPrefetch(const PendingPrefetch&) = delete;
  PendingPrefetch& operator=(const PendingPrefetch&) = delete;
  ~PendingPrefetch() = default;

  const HlsSegment& segment() const { return segment_; }

  // Cancels the task if it still runs (its result then is a task failure).
  void cancel();

  // The task's result once it has ended: its response or its error, or
  // "Pre-open görev hatası: {}" when the task failed or was cancelled. The
  // wait can be cancelled (raced against a stop signal) without touching the
  // task. The result can be taken once.
  boost::asio::awaitable<core::Result<std::unique_ptr<PipeResponse>>> result();

  // True once the task has ended.
  bool finished() const;

  struct State;

 private:
  PendingPrefetch(HlsSegment segment, std::shared_ptr<State> state);

  HlsSegment segment_;
  std::shared_ptr<State> state_;
};

struct OpenedSegment {
  std::unique_ptr<PipeResponse> response;
  // The prefetch that was given in for another segment, handed back.
  std::optional<PendingPrefetch> pending;
};

// Opens `segment`: through `pending` when that prefetch is for the same
// entry (request_url), otherwise directly; after a failure three more
// requests follow the pauses of timings.retry_pauses. Every wait races
// `stop` ("Pipe durduruldu"). On failure the last attempt's error is the
// result and a prefetch of another segment is released without cancelling it.
// ---- the rest of a segment whose body broke off ----

// A Content-Range value "bytes first-last/total" (total may be "*").
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// The part a 206 answer holds: its Content-Range, when that can be read and
// the head's Content-Length (when it gave one) is the part's length.
std::optional<ContentRange> part_of(const PipeResponse& response);

// Where an answer's body lies in the requested resource: a 206 from the first
// byte its Content-Range names, any other answer from byte 0; the length when
// the head announced it. None for a 206 whose part cannot be read (part_of).
struct BodyExtent {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> length;
};
std::optional<BodyExtent> body_extent(const PipeResponse& response);

// Asks again for a segment whose body broke off after `received` bytes of the
// answer whose extent is `first`: with a Range from the byte reached. A 206
// that holds that byte is read from it; any other 206 is refused and the
// segment asked again as it was first asked. A 200 (or that second ask) is read from its
// start with the bytes already received skipped. The body handed back starts
// at the byte reached and ends, at the latest, where the first answer's
// announced length ends. Errors as open_segment's, and "Segment kalanı
// alınamadı" when no answer can give the missing bytes.
boost::asio::awaitable<core::Result<std::unique_ptr<PipeResponse>>> open_rest(std::shared_ptr<PipeHttpClient> client,
                                                                             HeaderMap headers, HlsSegment segment,
                                                                             BodyExtent first, std::uint64_t received,
                                                                             PipeTimings timings);

// The pause before the next ask for the rest of a broken segment: none
// before the first (`asks_made` 0); later ones timings.resume_pause, doubled
// for each ask in a row (`fruitless`) that brought no byte beyond the first,
// at most timings.resume_pause_cap.
std::chrono::milliseconds resume_pause_before(const PipeTimings& timings, std::size_t asks_made,
                                              std::size_t fruitless);

boost::asio::awaitable<core::Result<OpenedSegment>> open_with_retries(std::optional<PendingPrefetch> pending,
                                                                      std::shared_ptr<PipeHttpClient> client,
                                                                      HlsSegment segment, HeaderMap headers,
                                                                      std::shared_ptr<core::StopSignal> stop,
                                                                      PipeTimings timings);

}  // namespace vantorel::services::hls_pipe
