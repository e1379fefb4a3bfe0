#pragma once

// One HLS pipe session: a loopback HTTP server that turns a live HLS media
// playlist into one endless MPEG-TS response. `run_session` starts it on the
// pipe's own runtime and sends exactly one start report; the player slot then
// keeps the `HlsPipeSession` and releasing it stops the session.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/async_queue.hpp"
#include "core/error.hpp"
#include "core/stop_signal.hpp"
#include "core/task_handle.hpp"
#include "services/hls_pipe/http_client.hpp"
#include "services/hls_pipe/types.hpp"
#include "services/kick_api/url_guard.hpp"

namespace vantorel::services::hls_pipe {

// The queue of entries from the start-up task and the poller to the serving task.
using SegmentChannel = core::AsyncQueue<HlsSegment>;
inline constexpr std::size_t kSegmentChannelCapacity = 128;

// The running session as the player slot keeps it. Releasing it stops the session.
class HlsPipeSession {
 public:
  HlsPipeSession(std::string url, std::shared_ptr<SharedPipeStatus> status, std::shared_ptr<core::StopSignal> stop,
                 std::optional<core::TaskHandle> poller, core::TaskHandle server, PipeMode mode);
  ~HlsPipeSession();
  HlsPipeSession(const HlsPipeSession&) = delete;
  HlsPipeSession& operator=(const HlsPipeSession&) = delete;

  const std::string& url() const { return url_; }
  const std::shared_ptr<SharedPipeStatus>& status() const { return status_; }
  const std::shared_ptr<core::StopSignal>& stop_signal() const { return stop_; }
  bool has_poller() const { return poller_.has_value(); }
  PipeMode mode() const { return mode_; }

 private:
  std::string url_;
  std::shared_ptr<SharedPipeStatus> status_;
  std::shared_ptr<core::StopSignal> stop_;
  std::optional<core::TaskHandle> poller_;
  core::TaskHandle server_;
  PipeMode mode_;
};

// The one report of a session's start-up.
struct PipeStarted {
  std::unique_ptr<HlsPipeSession> session;
};
struct PipeDirect {
  std::string url;  // play this directly, without a warning
};
struct PipeFailed {
  core::AppError error;  // warn and play the stream URL directly
};
using PipeStartReport = std::variant<PipeStarted, PipeDirect, PipeFailed>;

// A channel with room for one report. The slot thread blocks in receive();
// a sender dropped without a report leaves the channel closed.
class PipeReportChannel {
 public:
  // False when the receiver is gone (the report is then dropped by the caller).
  bool send(PipeStartReport report);
  // The report, or none when the sending side ended without one.
  std::optional<PipeStartReport> receive();
  void close_receiver();
  void close_sender();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<PipeStartReport> report_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// Closes the channel's sending side when the start-up task ends, whatever way.
class PipeReportSender {
 public:
  explicit PipeReportSender(std::shared_ptr<PipeReportChannel> channel) : channel_(std::move(channel)) {}
  PipeReportSender(PipeReportSender&& other) noexcept = default;
  PipeReportSender& operator=(PipeReportSender&&) = delete;
  ~PipeReportSender() {
    if (channel_) channel_->close_sender();
  }
  bool send(PipeStartReport report) { return channel_->send(std::move(report)); }

 private:
  std::shared_ptr<PipeReportChannel> channel_;
};

// What the start-up needs besides the stream: timings and the URL guard's policy.
struct SessionOptions {
  PipeTimings timings{};
  kick_api::UrlPolicy url_policy = kick_api::UrlPolicy::standard();
};

// The pipe runtime: an io_context with two worker threads named "hls-pipe-rt".
class PipeRuntime {
 public:
  PipeRuntime();
  ~PipeRuntime();
  PipeRuntime(const PipeRuntime&) = delete;
  PipeRuntime& operator=(const PipeRuntime&) = delete;
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The process-wide runtime, created on first use; a failed creation is
// remembered and every later call yields none.
PipeRuntime* pipe_runtime();
// The process-wide pipe HTTP client admitting what `policy` admits (on the
// pipe runtime), made the first time a live load asks for it: one per policy
// for the rest of the process. None when it or the runtime could not be
// built, remembered for the process.
std::shared_ptr<PipeHttpClient> pipe_http_client(const kick_api::UrlPolicy& policy = kick_api::UrlPolicy::standard());

// The start-up task (run it on a strand): fetches the stream's playlist, decides whether it can be
// piped, binds the loopback listener, starts the poller and the serving task
// and sends one report.
boost::asio::awaitable<void> run_session(std::string stream_url, HeaderMap headers,
                                         std::shared_ptr<PipeHttpClient> client, PipeReportSender report,
                                         SessionOptions options = {});

// Spawns run_session on `executor` and blocks the calling (non-runtime)
// thread until its report arrives; none when the task ended without one.
std::optional<PipeStartReport> start_session_blocking(boost::asio::any_io_executor executor, std::string stream_url,
                                                      HeaderMap headers, std::shared_ptr<PipeHttpClient> client,
                                                      SessionOptions options = {});

// "{counter:08x}{subsec_nanos:08x}" for the next session; advances the counter.
std::string next_session_id();

}  // namespace vantorel::services::hls_pipe
