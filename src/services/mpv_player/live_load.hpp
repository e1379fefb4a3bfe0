#pragma once

// Loading a live stream on a slot's thread: an HLS pipe session is started
// and libmpv is pointed at its loopback URL; when the pipe cannot start,
// libmpv reads the stream itself with options for live HLS. The result tells
// the slot thread whether a pipe session now runs.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "services/hls_pipe/session.hpp"
#include "services/kick_api/url_guard.hpp"
#include "services/mpv_player/libmpv.hpp"

namespace vantorel::services::mpv_player {

// The user agent every player request carries unless the page names one.
std::string_view default_user_agent();
// "Referer: {web root}/,Origin: {web root}".
const std::string& default_header_fields();

// The name and value of each field of a header field list, in list order;
// items without a colon, a name or a value are left out.
std::vector<std::pair<std::string, std::string>> parse_header_fields(std::string_view fields);

// The pipe request headers: the user agent first, then every valid field
// except a user agent; a repeated name replaces the earlier value.
hls_pipe::HeaderMap pipe_request_headers(std::string_view user_agent, std::string_view header_fields);

// Where live loads get their pipe: the guard's policy, the session's timings,
// and the runtime and client (none = the process-wide ones, created on the
// first live load).
struct LiveLoadSettings {
  kick_api::UrlPolicy url_policy = kick_api::UrlPolicy::standard();
  hls_pipe::SessionOptions session_options{};
  hls_pipe::PipeRuntime* runtime = nullptr;
  std::shared_ptr<hls_pipe::PipeHttpClient> client;
};

struct LiveLoad {
  // Present in pipe mode; releasing it stops the session.
  std::unique_ptr<hls_pipe::HlsPipeSession> pipe;
};

// Starts the pipe (or falls back to direct mode) and issues "loadfile".
// Blocks the slot thread until the session reports its start. Only a failed
// "loadfile" is an error; in pipe mode the session is stopped first.
core::Result<LiveLoad> load_live_stream(const MpvLib& lib, mpv_handle* ctx, const std::string& url,
                                        const std::string& user_agent, const std::string& header_fields,
                                        const std::string& slot_id, const LiveLoadSettings& settings);

}  // namespace vantorel::services::mpv_player
