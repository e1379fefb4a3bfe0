/*
 * Starts a pipe session and owns what outlives the start-up. The start-up fetches the playlist,
 * follows one level of master playlist, picks the first entries, opens a loopback listener and
 * spawns the poller and the server on one strand. Its result travels through a one-shot channel to
 * a caller that blocks for it: a running session, a URL to play directly, or a failure. The
 * runtime threads and the HTTP clients are shared by the whole process, while stop signal, status
 * and segment queue belong to one session.
 */
#include "services/hls_pipe/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "services/hls_pipe/fetch.hpp"
#include "services/hls_pipe/playlist.hpp"
#include "services/hls_pipe/poller.hpp"
#include "services/hls_pipe/selection.hpp"
#include "services/hls_pipe/server.hpp"
#include "services/kick_api/hls_master.hpp"

namespace vantorel::services::hls_pipe {

namespace asio = boost::asio;
using asio::ip::tcp;

// ---- session ----------------------------------------------------------------------

HlsPipeSession::HlsPipeSession(std::string url, std::shared_ptr<SharedPipeStatus> status,
                               std::shared_ptr<core::StopSignal> stop, std::optional<core::TaskHandle> poller,
                               core::TaskHandle server, PipeMode mode)
    : url_(std::move(url)),
      status_(std::move(status)),
      stop_(std::move(stop)),
      poller_(std::move(poller)),
      server_(std::move(server)),
      mode_(mode) {}

HlsPipeSession::~HlsPipeSession() {
  // The flag first, then the wake (only by the call that set it), then the tasks.
  if (stop_) stop_->raise();
  // There is no poller when the playlist had already ended at start-up.
  if (poller_) poller_->cancel();
  server_.cancel();
}

// ---- report channel ------------------------------------------------------------------

bool PipeReportChannel::send(PipeStartReport report) {
  {
    // Only the first report is accepted. A refused one stays in the parameter and is destroyed
    // after the lock is released, which also ends a session inside it.
    std::lock_guard lock(mutex_);
    if (receiver_closed_ || report_ || sender_closed_) return false;
    report_.emplace(std::move(report));
  }
  // Notified after unlocking, so the woken receiver does not run straight into a held mutex.
  ready_.notify_all();
  return true;
}

// Blocks the calling thread until a report is there or the sending side has closed. A report
// stored before the close is still delivered, because it is looked at first.
std::optional<PipeStartReport> PipeReportChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return report_.has_value() || sender_closed_; });
  if (!report_) return std::nullopt;
  std::optional<PipeStartReport> out = std::move(report_);
  report_.reset();
  // The channel carries one report; sends after this one are refused.
  receiver_closed_ = true;
  return out;
}

void PipeReportChannel::close_receiver() {
  // Declared outside the locked block so that a dropped session runs its destructor after the
  // mutex has been released.
  std::optional<PipeStartReport> dropped;
  {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    dropped = std::move(report_);  // a session in it stops when released here
    report_.reset();
  }
}

void PipeReportChannel::close_sender() {
  {
    std::lock_guard lock(mutex_);
    // Wakes a receiver that would otherwise wait forever for a report that is not coming.
    sender_closed_ = true;
  }
  ready_.notify_all();
}

// ---- runtime and client ---------------------------------------------------------------

PipeRuntime::PipeRuntime() : work_(asio::make_work_guard(io_)) {
  // Two threads run the same io_context, so handlers can run in parallel and anything that shares
  // state needs a strand. The work guard keeps run() from returning while there is nothing to do.
  for (int i = 0; i < 2; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "hls-pipe-rt");
      io_.run();
    });
  }
}

PipeRuntime::~PipeRuntime() {
  // The guard is dropped and the context stopped before the joins; otherwise run() would not
  // return and join() would hang.
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

// Built once, on the first call, by the thread-safe static initialisation. A failure is kept too:
// later calls get the same null pointer and do not try again.
PipeRuntime* pipe_runtime() {
  static PipeRuntime* runtime = []() -> PipeRuntime* {
    try {
      // Lives for the rest of the process: sessions may still run at exit.
      return new PipeRuntime();
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return runtime;
}

// Gives one shared client for each list of admitted origins, compared element by element, so the
// same origins in another order make a new entry. Callers must expect null when the runtime or the
// client could not be built.
std::shared_ptr<PipeHttpClient> pipe_http_client(const kick_api::UrlPolicy& policy) {
  // A program has one policy (two in tests): a short list, searched under its lock.
  static std::mutex mutex;
  static std::vector<std::pair<std::vector<std::string>, std::shared_ptr<PipeHttpClient>>> clients;
  std::lock_guard lock(mutex);
  for (const auto& [origins, client] : clients) {
    if (origins == policy.admitted_origins) return client;
  }
  std::shared_ptr<PipeHttpClient> client;
  if (PipeRuntime* runtime = pipe_runtime(); runtime != nullptr) {
    PipeClientOptions options;
    options.url_policy = policy;
    // The build error's details are dropped.
    if (auto built = PipeHttpClient::create(runtime->executor(), std::move(options))) client = std::move(*built);
  }
  // A null client is stored as well, so a failed build is not repeated for the same origins.
  clients.emplace_back(policy.admitted_origins, client);
  return client;
}

// ---- start-up --------------------------------------------------------------------------

std::string next_session_id() {
  // Atomic, so sessions started at the same time on different threads get different numbers.
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t number = counter.fetch_add(1) + 1;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t nanos = 0;
  if (since_epoch.count() > 0) {
    nanos = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000);
  }
  // The third session, started half a second into a second, gets 00000003 followed by 1dcd6500.
  // The fraction stays below 10^9 and so fits eight hex digits; the counter makes the id unique,
  // not the clock.
  return fmt::format("{:08x}{:08x}", number, nanos);
}

namespace {

// The variant the pipe follows: 1080p, else 720p, else the best one.
const kick_api::HlsVariant* choose_variant(const std::vector<kick_api::HlsVariant>& variants) {
  // The height is the outer loop, so a 1080 variant anywhere in the list wins over a 720 one
  // before it; among equal heights the first is taken.
  for (std::uint32_t height : {1080u, 720u}) {
    for (const auto& variant : variants) {
      if (variant.height == height) return &variant;
    }
  }
  // Takes the first variant as the best, which relies on the order in which the list arrives.
  return variants.empty() ? nullptr : &variants.front();
}

}  // namespace

// Each way out sends one report first. PipeDirect is the answer when the stream is reachable but
// unsuitable for the pipe; PipeFailed carries an error of a fetch, of the URL check or of the
// local socket.
asio::awaitable<void> run_session(std::string stream_url, HeaderMap headers, std::shared_ptr<PipeHttpClient> client,
                                  PipeReportSender report, SessionOptions options) {
  const PipeTimings& timings = options.timings;
  auto first = fetch_playlist(client, stream_url, headers, timings);
  auto fetched = co_await std::move(first);
  if (!fetched) {
    report.send(PipeFailed{std::move(fetched.error())});
    co_return;
  }
  // The body is no playlist at all, so the URL is handed back for direct playback.
  if (fetched->body.find("#EXTM3U") == std::string::npos) {
    report.send(PipeDirect{stream_url});
    co_return;
  }
  std::string playlist_url = fetched->final_url;
  MediaPlaylist playlist = parse_media_playlist(playlist_url, fetched->body);

  if (playlist.is_master) {
    const auto variants = kick_api::parse_master_playlist(fetched->body, playlist_url);
    const kick_api::HlsVariant* chosen = choose_variant(variants);
    if (chosen == nullptr) {
      report.send(PipeDirect{playlist_url});
      co_return;
    }
    // The variant's address comes out of the fetched playlist, so it has to pass the URL policy
    // before it is requested.
    auto checked = kick_api::validate_stream_url(chosen->url, options.url_policy);
    if (!checked) {
      report.send(PipeFailed{std::move(checked.error())});
      co_return;
    }
    auto second = fetch_playlist(client, checked->normalized, headers, timings);
    auto variant = co_await std::move(second);
    if (!variant) {
      report.send(PipeFailed{std::move(variant.error())});
      co_return;
    }
    playlist_url = variant->final_url;
    playlist = parse_media_playlist(playlist_url, variant->body);
    // A second master playlist is not followed any deeper.
    if (playlist.is_master) {
      report.send(PipeDirect{playlist_url});
      co_return;
    }
  }

  // The server cuts bodies into transport stream packets and does not decrypt, so encrypted and
  // fragmented MP4 streams are left to the player.
  if (playlist.encrypted || playlist.fmp4) {
    report.send(PipeDirect{playlist_url});
    co_return;
  }

  // Filled by the first selection and later moved into the poller, so entries queued or passed
  // over here are not queued again by the first poll.
  SeenSet seen;
  auto selection = select_initial_segments(playlist, seen);
  if (!selection || selection->entries.empty()) {
    report.send(PipeDirect{playlist_url});
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor listener(executor);
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, which is read back below to build the URL. Binding
  // to the loopback address keeps the listener unreachable from other machines.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener.open(loopback.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec holds the first error.
  if (!ec) listener.bind(loopback, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    report.send(PipeFailed{core::AppError::general(fmt::format("HLS yerel soket açılamadı: {}", ec.message()))});
    co_return;
  }
  const tcp::endpoint bound = listener.local_endpoint(ec);
  if (ec) {
    report.send(PipeFailed{core::AppError::general(fmt::format("HLS yerel port alınamadı: {}", ec.message()))});
    co_return;
  }

  const std::string path = fmt::format("/live/{}.ts", next_session_id());
  std::string url = fmt::format("http://127.0.0.1:{}{}", bound.port(), path);

  auto stop = core::StopSignal::create();
  auto status = std::make_shared<SharedPipeStatus>();
  {
    const auto now = MonoClock::now();
    // Filled in directly: the tasks that share the status are not spawned yet.
    PipeStatus& s = status->status;
    s.start = now;
    if (playlist.live_total_secs) {
      s.uptime_base = now;
      s.live_total_secs = *playlist.live_total_secs;
    }
    s.base_lag = std::clamp(selection->lag, 0.0, 8.0);
    s.mode = selection->mode;
    // Must run before the entries are moved into the channel below. Three parts of 0.5 s give 1.5
    // s of queued media.
    for (const auto& entry : selection->entries) s.queued_media_secs += entry.duration;
    s.edge_media_secs = std::max(selection->edge, 0.0);
    s.edge_step_secs = selection->entries.back().duration;
    s.edge_seen_at = now;
  }

  auto channel = SegmentChannel::create(kSegmentChannelCapacity);
  for (auto& entry : selection->entries) (void)channel->try_push(std::move(entry));

  // One strand per session for its tasks.
  auto strand = asio::make_strand(executor);
  std::optional<core::TaskHandle> poller;
  // An ended playlist brings no more entries, so no poller is started and the sending side is
  // closed at once.
  if (playlist.end_list) {
    channel->close_sender();
  } else {
    // Takes copies of the client and headers, which the server needs after it, but takes over the
    // seen set for good.
    poller = core::spawn_cancellable(strand, poll_playlist(client, playlist_url, headers, selection->mode, std::move(seen),
                                              channel, stop, status, timings));
  }
  // Shares the strand with the poller, so the two do not run at the same time although the runtime
  // has two threads. It comes last and can therefore take over the headers and the listener.
  core::TaskHandle server = core::spawn_cancellable(strand, serve_pipe(std::move(listener), path, client, std::move(headers), channel,
                                                    stop, status, timings));

  auto session = std::make_unique<HlsPipeSession>(std::move(url), status, stop, std::move(poller),
                                                  std::move(server), selection->mode);
  // An undelivered report releases the session here, which stops it.
  report.send(PipeStarted{std::move(session)});
}

// Blocks the calling thread for the whole start-up. It should not be called from a thread that
// runs the executor, since the start-up needs such a thread to make progress.
std::optional<PipeStartReport> start_session_blocking(asio::any_io_executor executor, std::string stream_url,
                                                      HeaderMap headers, std::shared_ptr<PipeHttpClient> client,
                                                      SessionOptions options) {
  // Shared by the waiting caller and the coroutine, so it stays alive whichever side finishes
  // first.
  auto channel = std::make_shared<PipeReportChannel>();
  // The start-up races its waits against deadlines: run it on a strand.
  asio::co_spawn(asio::make_strand(executor),
                 run_session(std::move(stream_url), std::move(headers), std::move(client), PipeReportSender(channel),
                             std::move(options)),
                 asio::detached);
  return channel->receive();
}

}  // namespace vantorel::services::hls_pipe
