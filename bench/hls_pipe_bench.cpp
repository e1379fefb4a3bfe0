// The HLS pipe against a live HLS origin on loopback, as a player sees it:
//
// - HlsPipeFirstByte: from the player's GET to the first transport-stream
//   byte after the stream header (the session is running and its first
//   segment is queued). Baseline: a GET of the same segment straight from the
//   origin, from the request to the first body byte. Beside it: how long
//   the session's start-up took (the report the player slot waits for).
// - HlsPipeSegmentGap: the pause between the last byte of one segment and the
//   first byte of the next, largest and mean, with every segment already
//   published and queued before the player connects; also how many reads
//   the player needs per segment and their median size.
// - HlsPipeThroughput: the same stream end to end against /usr/bin/curl
//   fetching the same segments in one run over keep-alive. The ratios are
//   pipe throughput over curl's: once for curl's wall time (process start
//   included) and once for the transfer times curl reports itself.
// - HlsPipeMemory: memory per running session with a player attached, for 1
//   and 5 sessions: the growth of VmRSS (both readings taken right after free
//   heap pages went back to the system) and of the allocator's bytes in use.
//   The players are made before the first reading, so they do not count.
// - HlsPipePublishToPlayer: from a segment's publication at the origin to its
//   first byte at the player, with 1 s segments published on a timer and the
//   pipe's own timings. The floor printed beside it is the poll period plus a
//   measured loopback round trip.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.hpp"
#include "core/process_runner.hpp"
#include "services/hls_pipe/player_request.hpp"
#include "services/hls_pipe/session.hpp"
#include "support/hls_origin.hpp"
#include "support/pipe_client.hpp"

namespace hls_pipe_bench {

namespace {

namespace asio = boost::asio;
namespace hls = vantorel::services::hls_pipe;
namespace core = vantorel::core;
using asio::ip::tcp;
using vantorel::test::HlsOrigin;
using vantorel::test::HlsOriginOptions;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One media for every case, so ffmpeg encodes it once per process.
constexpr std::size_t kSegments = 30;
constexpr double kSegmentSeconds = 1.0;
constexpr std::size_t kHeader = hls::kStreamHeader.size();

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using vantorel::bench::median;

// ---- the player ----------------------------------------------------------------

// Where the pipe serves: "http://127.0.0.1:PORT/path".
struct Loopback {
  std::uint16_t port = 0;
  std::string path;
};

std::optional<Loopback> parse_loopback(const std::string& url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  const std::size_t slash = url.find('/', kPrefix.size());
  if (slash == std::string::npos) return std::nullopt;
  Loopback out;
  const char* first = url.data() + kPrefix.size();
  const char* last = url.data() + slash;
  if (std::from_chars(first, last, out.port).ptr != last || out.port == 0) return std::nullopt;
  out.path = url.substr(slash);
  return out;
}

// One read as the player saw it: the bytes received so far and when.
struct ReadMark {
  std::size_t total = 0;
  Clock::time_point at{};
};

// The player threads of one case: every player runs on this one thread, so
// that a player costs a socket and its buffer, not a thread.
class PlayerHost {
 public:
  PlayerHost() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~PlayerHost() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  PlayerHost(const PlayerHost&) = delete;
  PlayerHost& operator=(const PlayerHost&) = delete;
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A player: one connection, one GET, everything read until the pipe closes
// the connection, each read marked with its time. Its buffers are made when
// it is made, so that starting it allocates next to nothing.
class Player : public std::enable_shared_from_this<Player> {
 public:
  static std::shared_ptr<Player> make(PlayerHost& host, bool keep_bytes, std::size_t read_block = 65536) {
    return std::shared_ptr<Player>(new Player(host, keep_bytes, read_block));
  }

  void start(const Loopback& where) {
    request_ =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: bench\r\n\r\n", where.path, where.port);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), where.port);
    asio::post(socket_.get_executor(), [self = shared_from_this(), endpoint] {
      self->socket_.async_connect(endpoint, [self](const boost::system::error_code& ec) {
        if (ec) return self->finish();
        boost::system::error_code ignored;
        self->socket_.set_option(tcp::no_delay(true), ignored);
        {
          std::lock_guard lock(self->mutex_);
          self->sent_ = Clock::now();
        }
        asio::async_write(self->socket_, asio::buffer(self->request_),
                          [self](const boost::system::error_code& write_ec, std::size_t) {
                            if (write_ec) return self->finish();
                            self->read();
                          });
      });
    });
  }

  bool wait_for_bytes(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return total_ >= n || ended_; }) && total_ >= n;
  }
  bool wait_for_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }
  // Closes the connection from the player's side.
  void close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
    });
  }

  Clock::time_point sent_at() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<ReadMark> marks() const {
    std::lock_guard lock(mutex_);
    return marks_;
  }
  std::string bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::size_t total() const {
    std::lock_guard lock(mutex_);
    return total_;
  }

 private:
  Player(PlayerHost& host, bool keep_bytes, std::size_t read_block)
      : socket_(host.io()), keep_bytes_(keep_bytes), block_(read_block, '\0') {
    marks_.reserve(4096);
  }

  void read() {
    socket_.async_read_some(asio::buffer(block_),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                              const auto now = Clock::now();
                              {
                                std::lock_guard lock(self->mutex_);
                                if (n > 0) {
                                  self->total_ += n;
                                  if (self->keep_bytes_) self->bytes_.append(self->block_.data(), n);
                                  self->marks_.push_back(ReadMark{self->total_, now});
                                }
                              }
                              self->changed_.notify_all();
                              if (ec) return self->finish();
                              self->read();
                            });
  }

  void finish() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  tcp::socket socket_;
  bool keep_bytes_;
  std::string block_;
  std::string request_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point sent_{};
  std::vector<ReadMark> marks_;
  std::string bytes_;
  std::size_t total_ = 0;
  bool ended_ = false;
};

// When the read that brought byte number `offset` (counted from 0) arrived.
std::optional<Clock::time_point> arrival_of(const std::vector<ReadMark>& marks, std::size_t offset) {
  const auto it = std::find_if(marks.begin(), marks.end(), [&](const ReadMark& m) { return m.total > offset; });
  if (it == marks.end()) return std::nullopt;
  return it->at;
}

// ---- the pipe ------------------------------------------------------------------

// A runtime and a client admitting exactly the origin.
struct PipeUnderTest {
  PipeUnderTest(const HlsOrigin& origin, hls::PipeTimings timings) {
    client = vantorel::test::make_pipe_client(runtime.executor(), origin.policy(), timings);
    options.timings = timings;
    options.url_policy = origin.policy();
  }

  // The running session, or none with `error` set.
  std::unique_ptr<hls::HlsPipeSession> start(const std::string& url, std::string& error) {
    if (!client) {
      error = "the pipe client could not be built";
      return nullptr;
    }
    auto report = hls::start_session_blocking(runtime.executor(), url, {}, client, options);
    if (!report) {
      error = "the session ended without a report";
      return nullptr;
    }
    if (auto* started = std::get_if<hls::PipeStarted>(&*report)) return std::move(started->session);
    if (auto* direct = std::get_if<hls::PipeDirect>(&*report)) {
      error = "the session declined: " + direct->url;
    } else {
      error = "the session failed: " + std::get<hls::PipeFailed>(*report).error.display_text();
    }
    return nullptr;
  }

  hls::PipeRuntime runtime;
  std::shared_ptr<hls::PipeHttpClient> client;
  hls::SessionOptions options;
};

// Releases the session and waits until its tasks have let go of its status.
void stop_session(std::unique_ptr<hls::HlsPipeSession>& session) {
  if (!session) return;
  const std::shared_ptr<hls::SharedPipeStatus> status = session->status();
  session.reset();
  const auto limit = Clock::now() + 5s;
  while (status.use_count() > 1 && Clock::now() < limit) std::this_thread::sleep_for(2ms);
}

hls::PipeTimings quick_poll_timings() {
  hls::PipeTimings t;
  t.poll_period = 20ms;
  return t;
}

HlsOriginOptions live_origin_options() {
  HlsOriginOptions o;
  o.segment_count = kSegments;
  o.segment_seconds = kSegmentSeconds;
  o.window = 4;
  o.initially_published = 4;
  return o;
}

// ---- the origin straight -------------------------------------------------------

std::optional<std::size_t> content_length(std::string head) {
  std::transform(head.begin(), head.end(), head.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  constexpr std::string_view kName = "\ncontent-length:";
  const std::size_t at = head.find(kName);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + kName.size();
  while (i < head.size() && head[i] == ' ') ++i;
  std::size_t value = 0;
  const auto [ptr, ec] = std::from_chars(head.data() + i, head.data() + head.size(), value);
  if (ec != std::errc{} || ptr == head.data() + i) return std::nullopt;
  return value;
}

// One GET on a connection of its own, timed from sending the request (the
// connection is already up) to the first body byte and to the whole answer.
struct DirectGet {
  bool ok = false;
  double first_body_ms = 0;
  double total_ms = 0;
  std::size_t body_bytes = 0;
};

DirectGet direct_get(std::uint16_t port, const std::string& path) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return {};
  socket.set_option(tcp::no_delay(true), ec);
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port);
  std::vector<char> block(65536);
  std::string got;
  std::optional<std::size_t> head_end;
  std::optional<std::size_t> length;
  bool first_seen = false;
  DirectGet out;
  const auto start = Clock::now();
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return {};
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(block), ec);
    const auto now = Clock::now();
    got.append(block.data(), n);
    if (!head_end) {
      const std::size_t at = got.find("\r\n\r\n");
      if (at != std::string::npos) {
        head_end = at + 4;
        length = content_length(got.substr(0, at));
      }
    }
    if (head_end && !first_seen && got.size() > *head_end) {
      first_seen = true;
      out.first_body_ms = ms(now - start);
    }
    const bool complete =
        head_end && ((length && got.size() >= *head_end + *length) || (!length && ec == asio::error::eof));
    if (complete) {
      out.ok = first_seen || (length && *length == 0);
      out.total_ms = ms(now - start);
      out.body_bytes = got.size() - *head_end;
      return out;
    }
    if (ec) return {};
  }
}

// A loopback round trip to the origin: the median of several playlist GETs.
double loopback_round_trip_ms(const HlsOrigin& origin) {
  std::vector<double> samples;
  for (int i = 0; i < 15; ++i) {
    const DirectGet got = direct_get(origin.port(), origin.options().media_path);
    if (got.ok) samples.push_back(got.total_ms);
  }
  return median(samples);
}

// curl fetching the URLs in one run (one keep-alive connection): its wall time
// and the sum of the transfer times it reports.
struct CurlRun {
  bool ok = false;
  double wall_ms = 0;
  double transfers_ms = 0;
  std::string error;
};

CurlRun run_curl(const std::vector<std::string>& urls) {
  core::ProcessSpec spec;
  spec.program = "/usr/bin/curl";
  spec.args = {"-s", "-w", "%{time_total}\\n"};
  for (const auto& url : urls) {
    spec.args.push_back("-o");
    spec.args.push_back("/dev/null");
    spec.args.push_back(url);
  }
  spec.capture_stderr = true;
  asio::io_context io;
  auto future = asio::co_spawn(io, core::run_process(std::move(spec)), asio::use_future);
  const auto start = Clock::now();
  io.run();
  const auto end = Clock::now();
  auto output = future.get();
  CurlRun out;
  if (!output) {
    out.error = "curl did not run: " + output.error().display_text();
    return out;
  }
  if (output->exit_code != 0) {
    out.error = fmt::format("curl exited with {}: {}", output->exit_code, output->stderr_data);
    return out;
  }
  out.wall_ms = ms(end - start);
  std::size_t lines = 0;
  std::size_t pos = 0;
  const std::string& text = output->stdout_data;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    double seconds = 0;
    if (std::from_chars(text.data() + pos, text.data() + eol, seconds).ec == std::errc{}) {
      out.transfers_ms += seconds * 1000;
      ++lines;
    }
    pos = eol + 1;
  }
  out.ok = lines == urls.size();
  if (!out.ok) out.error = fmt::format("curl reported {} transfers of {}", lines, urls.size());
  return out;
}

long vm_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

double heap_in_use_kib() { return static_cast<double>(mallinfo2().uordblks) / 1024.0; }

// ---- one whole stream ------------------------------------------------------------

// Every segment of an ended stream streamed through the pipe. The segments are
// published one at a time, each after the poller fetched the playlist that
// lists it, so the session queues all of them (it jumps to the live edge only
// when more than two are new at once) before the player connects.
struct WholeStream {
  std::vector<ReadMark> marks;
  Clock::time_point sent{};
  std::vector<std::size_t> sizes;  // of the segments, in stream order
};

std::optional<WholeStream> stream_all(PlayerHost& host, std::string& error) {
  HlsOriginOptions o;
  o.segment_count = kSegments;
  o.segment_seconds = kSegmentSeconds;
  o.window = kSegments;
  o.initially_published = 1;
  o.end_list = true;
  HlsOrigin origin(o);
  PipeUnderTest pipe(origin, quick_poll_timings());
  auto session = pipe.start(origin.media_url(), error);
  if (!session) return std::nullopt;

  const std::string playlist = origin.options().media_path;
  while (true) {
    const bool more = origin.publish_next();
    if (!more) break;
    const std::size_t seen = origin.count(playlist);
    if (!origin.wait_for_count(playlist, seen + 1, 5s)) {
      error = "the poller stopped polling";
      stop_session(session);
      return std::nullopt;
    }
  }
  // The poll that saw the end list has been received; let the poller queue it.
  std::this_thread::sleep_for(50ms);

  const auto where = parse_loopback(session->url());
  if (!where) {
    error = "not a loopback URL: " + session->url();
    stop_session(session);
    return std::nullopt;
  }
  auto player = Player::make(host, true);
  player->start(*where);
  const bool ended = player->wait_for_end(30s);
  stop_session(session);
  if (!ended) {
    error = "the stream did not end";
    player->close();
    player->wait_for_end(5s);
    return std::nullopt;
  }

  const std::string expected = std::string(hls::kStreamHeader) + origin.concatenated(0, kSegments - 1);
  if (player->bytes() != expected) {
    error = fmt::format("the stream differs from the origin's segments ({} bytes, {} expected)", player->total(),
                        expected.size());
    return std::nullopt;
  }
  WholeStream out;
  out.marks = player->marks();
  out.sent = player->sent_at();
  for (std::uint64_t s = 0; s < kSegments; ++s) out.sizes.push_back(origin.segment_bytes(s).size());
  return out;
}

// ---- the cases -------------------------------------------------------------------

void BM_HlsPipeFirstByte(benchmark::State& state) {
  HlsOrigin origin(live_origin_options());
  PipeUnderTest pipe(origin, hls::PipeTimings{});
  PlayerHost host;
  const std::uint64_t newest = *origin.newest_sequence();
  const std::string segment = origin.segment_path(newest);
  double pipe_total = 0;
  double header_total = 0;
  double direct_total = 0;
  double start_total = 0;
  for (auto _ : state) {
    std::string error;
    const auto asked = Clock::now();
    auto session = pipe.start(origin.media_url(), error);
    start_total += ms(Clock::now() - asked);
    const auto where = session ? parse_loopback(session->url()) : std::nullopt;
    if (!where) {
      state.SkipWithError(error.empty() ? "not a loopback URL" : error.c_str());
      return;
    }
    auto player = Player::make(host, false);
    player->start(*where);
    const bool arrived = player->wait_for_bytes(kHeader + 1, 10s);
    stop_session(session);
    player->wait_for_end(5s);
    if (!arrived) {
      state.SkipWithError("no stream byte arrived");
      return;
    }
    const auto marks = player->marks();
    const double first = ms(*arrival_of(marks, kHeader) - player->sent_at());
    header_total += ms(*arrival_of(marks, 0) - player->sent_at());
    pipe_total += first;
    state.SetIterationTime(first / 1000);

    const DirectGet direct = direct_get(origin.port(), segment);
    if (!direct.ok) {
      state.SkipWithError("the origin did not answer the segment");
      return;
    }
    direct_total += direct.first_body_ms;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["session_start_ms"] = start_total / n;
  state.counters["first_ts_byte_ms"] = pipe_total / n;
  state.counters["header_ms"] = header_total / n;
  state.counters["direct_first_byte_ms"] = direct_total / n;
  state.counters["ratio_to_direct"] = pipe_total / direct_total;
}
BENCHMARK(BM_HlsPipeFirstByte)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HlsPipeSegmentGap(benchmark::State& state) {
  PlayerHost host;
  double largest = 0;
  double sum = 0;
  std::size_t boundaries = 0;
  double segment_ms_sum = 0;
  std::size_t segments = 0;
  std::vector<double> read_sizes;  // bytes per player read
  for (auto _ : state) {
    std::string error;
    const auto stream = stream_all(host, error);
    if (!stream) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::size_t start = kHeader;  // offset of the current segment's first byte
    Clock::time_point previous_first = *arrival_of(stream->marks, start);
    for (std::size_t i = 0; i < stream->sizes.size(); ++i) {
      const std::size_t end = start + stream->sizes[i];  // one past its last byte
      const Clock::time_point last = *arrival_of(stream->marks, end - 1);
      segment_ms_sum += ms(last - previous_first);
      ++segments;
      if (i + 1 < stream->sizes.size()) {
        const Clock::time_point next_first = *arrival_of(stream->marks, end);
        const double gap = ms(next_first - last);
        largest = std::max(largest, gap);
        sum += gap;
        ++boundaries;
        previous_first = next_first;
      }
      start = end;
    }
    state.SetIterationTime(std::chrono::duration<double>(stream->marks.back().at - stream->sent).count());
    for (std::size_t i = 1; i < stream->marks.size(); ++i) {
      read_sizes.push_back(static_cast<double>(stream->marks[i].total - stream->marks[i - 1].total));
    }
  }
  state.counters["gap_max_ms"] = largest;
  state.counters["gap_mean_ms"] = boundaries ? sum / static_cast<double>(boundaries) : 0;
  state.counters["boundaries"] = static_cast<double>(boundaries);
  state.counters["segment_mean_ms"] = segments ? segment_ms_sum / static_cast<double>(segments) : 0;
  state.counters["reads_per_segment"] =
      segments ? static_cast<double>(read_sizes.size()) / static_cast<double>(segments) : 0;
  state.counters["read_median_bytes"] = median(read_sizes);
}
BENCHMARK(BM_HlsPipeSegmentGap)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HlsPipeThroughput(benchmark::State& state) {
  PlayerHost host;
  double pipe_ms = 0;
  double curl_wall_ms = 0;
  double curl_transfer_ms = 0;
  double bytes = 0;
  for (auto _ : state) {
    std::string error;
    const auto stream = stream_all(host, error);
    if (!stream) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double seconds = std::chrono::duration<double>(stream->marks.back().at - stream->sent).count();
    pipe_ms += seconds * 1000;
    bytes += static_cast<double>(std::accumulate(stream->sizes.begin(), stream->sizes.end(), std::size_t{0}));
    state.SetIterationTime(seconds);

    // The same segments straight from an origin that has them all.
    HlsOriginOptions o;
    o.segment_count = kSegments;
    o.segment_seconds = kSegmentSeconds;
    o.window = kSegments;
    o.initially_published = kSegments;
    o.end_list = true;
    HlsOrigin origin(o);
    std::vector<std::string> urls;
    for (std::uint64_t s = 0; s < kSegments; ++s) urls.push_back(origin.url(origin.segment_path(s)));
    const CurlRun curl = run_curl(urls);
    if (!curl.ok) {
      state.SkipWithError(curl.error.c_str());
      return;
    }
    curl_wall_ms += curl.wall_ms;
    curl_transfer_ms += curl.transfers_ms;
  }
  const double mb = bytes / 1e6;
  const double pipe_rate = mb / (pipe_ms / 1000);
  const double curl_rate = mb / (curl_wall_ms / 1000);
  const double curl_transfer_rate = mb / (curl_transfer_ms / 1000);
  const auto n = static_cast<double>(state.iterations());
  state.counters["stream_MB"] = mb / n;
  state.counters["pipe_ms"] = pipe_ms / n;
  state.counters["curl_ms"] = curl_wall_ms / n;
  state.counters["curl_transfer_ms"] = curl_transfer_ms / n;
  state.counters["pipe_MBps"] = pipe_rate;
  state.counters["curl_MBps"] = curl_rate;
  state.counters["ratio_to_curl"] = pipe_rate / curl_rate;
  state.counters["ratio_to_curl_transfers"] = pipe_rate / curl_transfer_rate;
}
BENCHMARK(BM_HlsPipeThroughput)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HlsPipeMemory(benchmark::State& state) {
  const auto sessions = static_cast<std::size_t>(state.range(0));
  HlsOrigin origin(live_origin_options());
  PipeUnderTest pipe(origin, hls::PipeTimings{});
  PlayerHost host;
  const std::uint64_t newest = *origin.newest_sequence();
  const std::size_t first_segment = kHeader + origin.segment_bytes(newest).size();

  // Starts `players.size()` sessions with a player on each and waits until
  // every player has its first segment.
  const auto run = [&](std::vector<std::unique_ptr<hls::HlsPipeSession>>& running,
                       const std::vector<std::shared_ptr<Player>>& players, std::string& error) {
    for (const auto& player : players) {
      auto session = pipe.start(origin.media_url(), error);
      if (!session) return false;
      const auto where = parse_loopback(session->url());
      if (!where) {
        error = "not a loopback URL: " + session->url();
        return false;
      }
      player->start(*where);
      running.push_back(std::move(session));
    }
    for (const auto& player : players) {
      if (!player->wait_for_bytes(first_segment, 10s)) {
        error = "a player did not get its first segment";
        return false;
      }
    }
    return true;
  };
  const auto stop_all = [](std::vector<std::unique_ptr<hls::HlsPipeSession>>& running,
                           const std::vector<std::shared_ptr<Player>>& players) {
    for (auto& session : running) stop_session(session);
    for (const auto& player : players) player->wait_for_end(5s);
    running.clear();
  };

  {
    // Warm-up: the runtime's threads, the client and the origin's first answers.
    std::vector<std::unique_ptr<hls::HlsPipeSession>> running;
    const std::vector<std::shared_ptr<Player>> players = {Player::make(host, false, 16384)};
    std::string error;
    const bool ok = run(running, players, error);
    stop_all(running, players);
    if (!ok) {
      state.SkipWithError(error.c_str());
      return;
    }
  }

  double rss_sum = 0;
  double heap_sum = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<Player>> players;
    for (std::size_t i = 0; i < sessions; ++i) players.push_back(Player::make(host, false, 16384));
    std::vector<std::unique_ptr<hls::HlsPipeSession>> running;
    malloc_trim(0);
    const long rss_before = vm_rss_kib();
    const double heap_before = heap_in_use_kib();
    const auto start = Clock::now();
    std::string error;
    const bool ok = run(running, players, error);
    const auto end = Clock::now();
    malloc_trim(0);
    const long rss_after = vm_rss_kib();
    const double heap_after = heap_in_use_kib();
    stop_all(running, players);
    if (!ok) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    rss_sum += static_cast<double>(rss_after - rss_before) / static_cast<double>(sessions);
    heap_sum += (heap_after - heap_before) / static_cast<double>(sessions);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["sessions"] = static_cast<double>(sessions);
  state.counters["rss_KiB_per_session"] = rss_sum / n;
  state.counters["heap_KiB_per_session"] = heap_sum / n;
}
BENCHMARK(BM_HlsPipeMemory)->Arg(1)->Arg(5)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The origin's timer and the poller's ticks both run at fixed periods (1 s and
// 200 ms), so within one session every publication falls at the same point
// between two polls. Each iteration is therefore a session of its own whose
// timer starts at another point of the poll period (kPhases steps across it),
// and measures the first segment published.
constexpr int kPhases = 8;

void BM_HlsPipePublishToPlayer(benchmark::State& state) {
  const hls::PipeTimings timings{};
  HlsOrigin origin(live_origin_options());
  PipeUnderTest pipe(origin, timings);
  PlayerHost host;
  const double rtt = loopback_round_trip_ms(origin);
  std::vector<double> delays;
  int phase = 0;
  for (auto _ : state) {
    std::string error;
    auto session = pipe.start(origin.media_url(), error);
    const auto session_started = Clock::now();
    const auto where = session ? parse_loopback(session->url()) : std::nullopt;
    if (!where) {
      state.SkipWithError(error.empty() ? "not a loopback URL" : error.c_str());
      return;
    }
    const std::uint64_t first = *origin.newest_sequence();  // the one the session starts with
    if (first + 1 >= kSegments) {
      state.SkipWithError("the origin has no segment left to publish");
      return;
    }
    auto player = Player::make(host, true);
    player->start(*where);
    std::this_thread::sleep_until(session_started + timings.poll_period * phase / kPhases);
    phase = (phase + 1) % kPhases;
    const auto auto_started = Clock::now();
    origin.start_auto(std::chrono::milliseconds(static_cast<long>(kSegmentSeconds * 1000)));
    const std::string expected = std::string(hls::kStreamHeader) + origin.concatenated(first, first + 1);
    const bool arrived = player->wait_for_bytes(expected.size(), 10s);
    origin.stop_auto();
    const auto finished = Clock::now();
    stop_session(session);
    player->wait_for_end(5s);
    if (!arrived || player->bytes().compare(0, expected.size(), expected) != 0) {
      state.SkipWithError("the player did not get the published segment in order");
      return;
    }
    const auto published = origin.published_at(first + 1);
    const auto at = arrival_of(player->marks(), kHeader + origin.segment_bytes(first).size());
    if (!published || !at) {
      state.SkipWithError("the segment has no publication or arrival time");
      return;
    }
    delays.push_back(ms(*at - *published));
    state.SetIterationTime(std::chrono::duration<double>(finished - auto_started).count());
  }
  const double poll = std::chrono::duration<double, std::milli>(timings.poll_period).count();
  const double floor = poll + rtt;
  const double mid = median(delays);
  state.counters["segments"] = static_cast<double>(delays.size());
  state.counters["median_ms"] = mid;
  state.counters["min_ms"] = delays.empty() ? 0 : *std::min_element(delays.begin(), delays.end());
  state.counters["max_ms"] = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
  state.counters["poll_ms"] = poll;
  state.counters["rtt_ms"] = rtt;
  state.counters["floor_ms"] = floor;
  state.counters["max_to_floor"] = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end()) / floor;
}
BENCHMARK(BM_HlsPipePublishToPlayer)->Iterations(kPhases)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace hls_pipe_bench
