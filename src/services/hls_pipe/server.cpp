/*
 * Waits on a local listener for a player whose request is accepted, then copies queued segments
 * into that connection as one long response. Each wait is raced against the stop signal, a timer
 * or both, and the index of the winner decides what happens next. A segment passes through an open
 * step, a loop that reads pieces and writes whole packets, and a final switch that either moves on
 * or ends the server. While one body is read, the next queued entry is already being opened. Odd
 * bytes at the end of a piece are carried over to the next one.
 */
#include "services/hls_pipe/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "services/hls_pipe/pipe_status.hpp"
#include "services/hls_pipe/player_request.hpp"
#include "services/hls_pipe/segment.hpp"
#include "services/hls_pipe/ts_time_stamp.hpp"

namespace vantorel::services::hls_pipe {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = core::log::kTargetHlsPipe;
constexpr std::size_t kRequestBlock = 1024;
// Bounds both the piece read and the body written. With 100 bytes held back from before, a read
// may bring at most 65436, so that the two together still fit the 65536 reserved for the body.
constexpr std::size_t kBodyBufferCapacity = 65536;
// Errors come back as values instead of exceptions. This matters for the races below: the ||
// operator waits for the first operation that succeeds, so one that threw would not win, and its
// failure would stay unnoticed until another one finished.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Closes the segment channel's receiving side however the server ends, so
// that a poller waiting for room ends too.
struct ReceiverGuard {
  // May be null; the destructor checks for it.
  std::shared_ptr<SegmentChannel> channel;
  ~ReceiverGuard() {
    if (channel) channel->close_receiver();
  }
};

// Sends a fixed answer; a failure is ignored.
asio::awaitable<void> send_fixed(tcp::socket& socket, std::string_view answer) {
  auto write = asio::async_write(socket, asio::buffer(answer.data(), answer.size()), kAsTuple);
  (void)co_await std::move(write);
}

// The error_code overload keeps a failing close from throwing out of the coroutine.
void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

// Collects bytes and judges everything received so far after each read, so a request may arrive in
// any number of pieces. The socket is owned here: it goes back to the caller only with a GET whose
// header has been written, and on the error returns it is closed by its destructor.
asio::awaitable<PlayerRequestOutcome> read_player_request(tcp::socket socket, std::string path,
                                                          std::shared_ptr<core::StopSignal> stop,
                                                          PipeTimings timings) {
  std::vector<std::uint8_t> request;
  request.reserve(2048);
  std::array<std::uint8_t, kRequestBlock> block{};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The deadline starts anew for each read; it limits the silence between two pieces, not the
    // length of the whole request.
    timer.expires_after(timings.request_read_deadline);
    auto read = socket.async_read_some(asio::buffer(block), kAsTuple) ||
                timer.async_wait(kAsTuple) || stop->wait();
    auto result = co_await std::move(read);
    if (result.index() != 0) {  // deadline passed, or the session stopped
      close_quietly(socket);
      co_return RequestClosed{};
    }
    const auto [ec, n] = std::get<0>(result);
    // The peer closed before its request was complete. That is an ordinary end, not an error.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      close_quietly(socket);
      co_return RequestClosed{};
    }
    if (ec) co_return core::AppError::general(fmt::format("Yerel soket okuma hatası: {}", ec.message()));
    // Only the n bytes of this read are appended; the rest of the block may still hold bytes of an
    // earlier one.
    request.insert(request.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));

    const RequestVerdict verdict = judge_player_request(request, path);
    if (verdict == RequestVerdict::NeedMore) continue;
    if (verdict != RequestVerdict::Get) {
      // A fixed answer (HEAD gets only the stream header), then the connection closes.
      const std::string_view answer = verdict == RequestVerdict::TooLong    ? kBadRequestAnswer
                                      : verdict == RequestVerdict::NotFound ? kNotFoundAnswer
                                      : verdict == RequestVerdict::Head     ? kStreamHeader
                                                                            : kMethodNotAllowedAnswer;
      auto send = send_fixed(socket, answer);
      co_await std::move(send);
      close_quietly(socket);
      co_return RequestClosed{};
    }
    // Without no_delay small writes could be held back while earlier data awaits its
    // acknowledgement. A failure costs only latency, so it is ignored.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The header goes out before the socket is handed over, so serve_pipe has nothing but segment
    // bodies left to write.
    auto write = asio::async_write(socket, asio::buffer(kStreamHeader.data(), kStreamHeader.size()), kAsTuple);
    const auto [write_ec, written] = co_await std::move(write);
    (void)written;
    if (write_ec) {
      co_return core::AppError::general(fmt::format("Yerel soket başlık yazma hatası: {}", write_ec.message()));
    }
    co_return std::move(socket);
  }
}

namespace {

// How the copying of one segment ended. After Complete and Abandoned the server goes on with the
// next entry; StoppedWhileWriting and WriteFailed end it, because the connection may have been
// left in the middle of a packet.
enum class SegmentEnd { Complete, Abandoned, StoppedWhileWriting, WriteFailed };

}  // namespace

asio::awaitable<void> serve_pipe(tcp::acceptor listener, std::string path, std::shared_ptr<PipeHttpClient> client,
                                 HeaderMap headers, std::shared_ptr<SegmentChannel> segments,
                                 std::shared_ptr<core::StopSignal> stop, std::shared_ptr<SharedPipeStatus> status,
                                 PipeTimings timings) {
  // Declared first so that each co_return below, and a cancelled coroutine whose frame is
  // destroyed, closes the receiving side.
  ReceiverGuard guard{segments};
  auto executor = co_await asio::this_coro::executor;
  // One timer serves all the races in turn. Setting a new expiry cancels the waits still pending
  // on it, so it must not be re-armed while a race that uses it is running.
  asio::steady_timer timer(executor);

  // Accepting: one deadline for every connection, fixed at the start.
  const auto accept_deadline = MonoClock::now() + timings.accept_deadline;
  std::optional<tcp::socket> player;
  // Connections are handled one after the other until one of them gives a socket ready for the
  // stream.
  while (!player) {
    if (stop->stopped()) co_return;
    const auto now = MonoClock::now();
    if (now >= accept_deadline) {
      record_first_error(*status, "mpv yerel akış soketine zamanında bağlanmadı");
      co_return;
    }
    // The same instant is set in each round, so connections that are refused or closed cannot
    // extend the time allowed.
    timer.expires_at(accept_deadline);
    auto accept = listener.async_accept(kAsTuple) || stop->wait() || timer.async_wait(kAsTuple);
    auto accepted = co_await std::move(accept);
    // Index 1 is the stop, which is no error and leaves the status untouched; index 2 is the
    // deadline.
    if (accepted.index() == 1) co_return;
    if (accepted.index() == 2) {
      record_first_error(*status, "mpv yerel akış soketine zamanında bağlanmadı");
      co_return;
    }
    auto [accept_ec, socket] = std::move(std::get<0>(accepted));
    if (accept_ec) {
      record_first_error(*status, fmt::format("Yerel soket accept hatası: {}", accept_ec.message()));
      co_return;
    }
    auto read = read_player_request(std::move(socket), path, stop, timings);
    auto outcome = co_await std::move(read);
    // Closed requests and handshake errors fall through to the next accept; only the latter are
    // logged, and neither ends the session.
    if (auto* ready = std::get_if<tcp::socket>(&outcome)) {
      player.emplace(std::move(*ready));
    } else if (auto* error = std::get_if<core::AppError>(&outcome)) {
      core::log::debug(kTarget, "[hls-pipe] handshake hatası: {}", error->display_text());
    }
  }

  // Streaming.
  tcp::socket& connection = *player;
  // Lives outside the segment loop: after a complete segment its odd bytes go in front of the next
  // one. Wherever a segment is skipped or cut off it must be cleared, or bytes that do not belong
  // together would be joined into one packet.
  PacketRemainder rest;
  // The next entry, already taken from the channel and being opened ahead. It comes before
  // anything still in the channel, which keeps the queue order.
  std::optional<PendingPrefetch> pending;
  std::vector<std::uint8_t> piece(kBodyBufferCapacity);
  // Where the next segment taken starts on the axis of the queued entries.
  double taken_secs = 0.0;

  // Used when the stream ends between writes: the prefetch is cancelled, and the send side is shut
  // down before the close so that the player sees a regular end of the stream.
  const auto end_in_order = [&]() {
    if (pending) {
      pending->cancel();
      pending.reset();
    }
    boost::system::error_code ignored;
    connection.shutdown(tcp::socket::shutdown_send, ignored);
    connection.close(ignored);
  };

  for (;;) {
    if (stop->stopped()) {
      end_in_order();
      co_return;
    }
    HlsSegment current;
    std::optional<PendingPrefetch> to_open;
    // An entry opened ahead was popped earlier than whatever the channel holds now, so it must be
    // streamed first.
    if (pending) {
      current = pending->segment();
      to_open = std::move(pending);
      // A moved-from optional still counts as holding a value; without the reset the next round
      // would take this entry again.
      pending.reset();
    } else {
      auto next = segments->pop() || stop->wait();
      auto got = co_await std::move(next);
      // Either the stop won, or the pop gave no entry, which means that nothing more will come.
      if (got.index() == 1 || !std::get<0>(got)) {
        end_in_order();
        co_return;
      }
      current = std::move(*std::get<0>(got));
    }
    const auto taken = MonoClock::now();
    const double start_secs = taken_secs;
    // Counted when the entry is taken, even if it is skipped later, so the axis keeps matching the
    // queue. After entries of 2 s and 4 s the third starts at 6. A duration that is not finite
    // would spoil each later start and is left out.
    if (std::isfinite(current.duration)) taken_secs += current.duration;
    const auto deadline =
        segment_deadline(*status, start_secs, current.duration, timings.segment_allowance_durations, taken);

    // The open step too is bounded by the segment's deadline.
    timer.expires_at(deadline);
    auto open = open_with_retries(std::move(to_open), client, current, headers, stop, timings) ||
                timer.async_wait(kAsTuple);
    auto open_outcome = co_await std::move(open);
    // Only this segment is given up; the loop goes on with the next entry.
    if (open_outcome.index() == 1) {
      core::log::warn(kTarget, "[hls-pipe] segment süre sınırı aşıldı");
      rest.clear();
      continue;
    }
    auto& opened = std::get<0>(open_outcome);
    if (!opened) {
      core::log::warn(kTarget, "[hls-pipe] segment atlandı ({}): {}", segment_kind_name(current.kind),
                      opened.error().display_text());
      rest.clear();
      continue;
    }
    // A prefetch handed back by the open step becomes the next entry to stream.
    if (opened->pending) pending = std::move(opened->pending);
    std::unique_ptr<PipeResponse> response = std::move(opened->response);
    // Where the body lies in the resource, so that a break can be mended
    // from the byte it reached.
    const std::optional<BodyExtent> extent = body_extent(*response);
    // Counts the bytes read from the body, including those still held in the remainder, because a
    // request for the rest must start after all of them.
    std::uint64_t received = 0;
    // The asks for the rest so far, how many in a row brought no byte, and
    // the bytes received when the last one was made.
    std::size_t asks_made = 0;
    // Raised in advance with each ask and set back to 0 at the next break if bytes came in
    // between. Asked at byte 1000 and broken again at 5000, the count restarts; broken again at
    // 1000, it keeps growing.
    std::size_t fruitless = 0;
    std::uint64_t received_at_ask = 0;
    // Where the entry starts on the stream's own time line, noted once read.
    FirstTimeStamp stamp;
    // Nothing is recorded when no time stamp was found in the entry.
    const auto note_stamp = [&] {
      if (const auto secs = stamp.seconds(); secs && std::isfinite(start_secs)) {
        record_entry_stamp(*status, start_secs, *secs, current.duration);
      }
    };
    // The segment's rest is left: the whole packets sent stay, the odd bytes go.
    const auto leave_rest = [&] {
      rest.clear();
      core::log::warn(kTarget, "[hls-pipe] segmentin kalanı atlandı ({}): {} bayt alındı",
                      segment_kind_name(current.kind), received);
    };

    std::vector<std::uint8_t> body;
    body.reserve(kBodyBufferCapacity);
    // The starting value covers the breaks taken when a stop is noticed between writes: the switch
    // then does nothing, and the top of the outer loop ends the stream in order.
    SegmentEnd end = SegmentEnd::Abandoned;
    if (!stop->stopped()) {
      for (;;) {
        // Tried before each read while no prefetch is under way, since the channel may fill in the
        // meantime. try_pop does not wait, so the current body is not held up by an empty queue.
        if (!pending) {
          if (auto next = segments->try_pop()) {
            pending.emplace(PendingPrefetch::start(executor, client, headers, std::move(*next), timings));
          }
        }
        // Room for the remainder in front of the piece within the buffer's capacity.
        const std::size_t room = kBodyBufferCapacity - rest.count;
        const auto piece_until = MonoClock::now() + timings.segment_piece_deadline;
        // Tells apart what the single timer means when it fires. With 3 s left for the segment and
        // 5 s allowed for a piece, it fires after 3 s and the segment is over; the other way round
        // only the piece is late, and the rest can be asked for again.
        const bool overdue_first = deadline <= piece_until;
        timer.expires_at(overdue_first ? deadline : piece_until);
        auto read = response->read_some(std::span<std::uint8_t>(piece.data(), room)) || stop->wait() ||
                    timer.async_wait(kAsTuple);
        auto got = co_await std::move(read);
        if (got.index() == 1) {
          end = SegmentEnd::Abandoned;
          break;
        }
        if (got.index() == 2 && overdue_first) {
          core::log::warn(kTarget, "[hls-pipe] segment süre sınırı aşıldı");
          leave_rest();
          end = SegmentEnd::Abandoned;
          break;
        }
        // Set for a late piece and for a read error, which are both mended in the same way below.
        bool broke = false;
        if (got.index() == 2) {
          core::log::warn(kTarget, "[hls-pipe] segment veri okuma zaman aşımı");
          broke = true;
        } else if (!std::get<0>(got)) {
          core::log::warn(kTarget, "[hls-pipe] segment akışı kesildi: {}", std::get<0>(got).error().message());
          broke = true;
        }
        if (broke) {
          if (extent && extent->length && received >= *extent->length) {
            // Every byte the answer announced is in; only its end went wrong.
            end = SegmentEnd::Complete;
            break;
          }
          // Asked again from the byte reached, as often as the segment's
          // deadline allows, backing off while the asks bring nothing. The
          // packet remainder stays: its bytes were received and go out in
          // front of the rest.
          if (received > received_at_ask) fruitless = 0;
          bool resumed = false;
          bool stopped = false;
          // Without a known extent there is no position to ask from, so the loop is skipped and
          // the rest is left.
          while (extent && MonoClock::now() < deadline) {
            // Computed from the counters as they stand before this ask is added to them.
            const auto pause = resume_pause_before(timings, asks_made, fruitless);
            ++asks_made;
            ++fruitless;
            received_at_ask = received;
            if (pause.count() > 0) {
              // The pause is cut at the segment's deadline, and the check after it keeps a new
              // request from starting once that has passed.
              timer.expires_at(std::min(MonoClock::now() + pause, deadline));
              auto pausing = timer.async_wait(kAsTuple) || stop->wait();
              auto paused = co_await std::move(pausing);
              if (paused.index() == 1) {
                stopped = true;
                break;
              }
              if (MonoClock::now() >= deadline) break;
            }
            core::log::info(kTarget, "[hls-pipe] segment {}. bayttan yeniden isteniyor", received);
            timer.expires_at(deadline);
            auto asking = open_rest(client, headers, current, *extent, received, timings) || stop->wait() ||
                          timer.async_wait(kAsTuple);
            auto asked = co_await std::move(asking);
            if (asked.index() == 1) {
              stopped = true;
              break;
            }
            // The timer was set to the segment's deadline, so there is no time for another ask.
            if (asked.index() == 2) break;
            auto& rest_of = std::get<0>(asked);
            if (rest_of) {
              // Only the source of the bytes changes. The received count, the packet remainder and
              // the time stamp search carry on as if the body had not been interrupted.
              response = std::move(*rest_of);
              resumed = true;
              break;
            }
            core::log::warn(kTarget, "[hls-pipe] segment kalanı istenemedi: {}", rest_of.error().display_text());
          }
          if (stopped) {
            end = SegmentEnd::Abandoned;
            break;
          }
          if (resumed) continue;
          leave_rest();
          end = SegmentEnd::Abandoned;
          break;
        }
        auto& read_result = std::get<0>(got);
        const std::size_t n = *read_result;
        // A read of zero bytes without an error is the end of the body.
        if (n == 0) {
          end = SegmentEnd::Complete;
          break;
        }
        received += n;
        // At 188 bytes a packet, a 1000-byte piece with nothing held before it gives 940 bytes to
        // write and leaves 60 for the next round.
        const std::size_t whole =
            cut_to_packets(rest, body, std::span<const std::uint8_t>(piece.data(), n));
        // Less than one packet has gathered so far, so there is nothing to write yet.
        if (whole == 0) {
          if (stop->stopped()) break;
          continue;
        }
        // Raced against the stop because a player that no longer reads can block the write for any
        // length of time.
        auto write = asio::async_write(connection, asio::buffer(body.data(), whole), kAsTuple) || stop->wait();
        auto wrote = co_await std::move(write);
        if (wrote.index() == 1) {
          end = SegmentEnd::StoppedWhileWriting;
          break;
        }
        const auto [write_ec, written] = std::get<0>(wrote);
        (void)written;
        if (write_ec) {
          end = SegmentEnd::WriteFailed;
          break;
        }
        // Counted only after the whole write has succeeded.
        add_bytes_written(*status, whole);
        // The search runs over the packets actually sent, piece by piece, and ends with the first
        // result.
        if (!stamp.done()) {
          stamp.feed(std::span<const std::uint8_t>(body.data(), whole));
          if (stamp.done()) note_stamp();
        }
        if (stop->stopped()) break;
      }
    }

    switch (end) {
      case SegmentEnd::Complete:
        // The body ended before the search did: finish settles it with what has been fed, and a
        // stamp found that way is still recorded.
        if (!stamp.done()) {
          stamp.finish();
          note_stamp();
        }
        record_complete_segment(*status, current.duration, taken, MonoClock::now());
        break;
      case SegmentEnd::Abandoned:
        break;
      case SegmentEnd::StoppedWhileWriting: {
        // The pending prefetch runs to its end; its result is dropped.
        pending.reset();
        boost::system::error_code ignored;
        connection.close(ignored);
        co_return;
      }
      case SegmentEnd::WriteFailed: {
        // With the player's connection broken the whole session is pointless; raising the stop
        // ends the other tasks that wait on it as well.
        stop->raise();
        if (pending) pending->cancel();
        pending.reset();
        boost::system::error_code ignored;
        connection.close(ignored);
        co_return;
      }
    }
  }
}

}  // namespace vantorel::services::hls_pipe
