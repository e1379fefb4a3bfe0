#pragma once

// The playlist poller of a pipe session: refetches the media playlist on a
// 200 ms grid, queues the entries that are new by the session's mode, keeps
// the broadcast's running time in the status and decides when the live
// stream is over. Ending closes the segment channel's sending side.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "core/stop_signal.hpp"
#include "services/hls_pipe/http_client.hpp"
#include "services/hls_pipe/selection.hpp"
#include "services/hls_pipe/session.hpp"
#include "services/hls_pipe/types.hpp"

namespace vantorel::services::hls_pipe {

boost::asio::awaitable<void> poll_playlist(std::shared_ptr<PipeHttpClient> client, std::string playlist_url,
                                           HeaderMap headers, PipeMode mode, SeenSet seen,
                                           std::shared_ptr<SegmentChannel> sender,
                                           std::shared_ptr<core::StopSignal> stop,
                                           std::shared_ptr<SharedPipeStatus> status, PipeTimings timings);

// The next tick of a `period` grid that starts at `origin`, after a tick was
// taken at `now`: the first grid point later than `now` (missed points are
// skipped, not made up).
MonoClock::time_point next_grid_point(MonoClock::time_point origin, MonoClock::duration period,
                                      MonoClock::time_point now);

}  // namespace vantorel::services::hls_pipe
