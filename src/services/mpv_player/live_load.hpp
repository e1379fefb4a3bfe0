#pragma once

// Loading a live stream on a slot's thread: an HLS pipe session is started
// and libmpv is pointed at its loopback URL; when the pipe cannot start,
// libmpv reads the stream itself with options for live HLS. The result tells
// the slot thread whether a pipe session now runs.

#include <functional>
#include <map>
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

// The request headers a page names for a live load, by name.
using PageHeaders = std::map<std::string, std::string>;

struct HeaderFields {
  std::optional<std::string> user_agent;  // a non-empty user-agent entry
  std::string fields;                     // "Name: value" joined by ","
};

// Turns the page's headers into a user agent and one header field list.
// Names and values are trimmed; an empty name is skipped. A name of anything
// but ASCII letters, digits, '-' and '_', or a value holding CR, LF or NUL,
// fails with InvalidInput. Commas in values become spaces. Without a Referer
// or an Origin of the page's own, Kick's are added.
core::Result<HeaderFields> build_header_fields(const std::optional<PageHeaders>& headers);

// The name and value of each field of a header field list, in list order;
// items without a colon, a name or a value are left out.
std::vector<std::pair<std::string, std::string>> parse_header_fields(std::string_view fields);

// The pipe request headers: the user agent first, then every valid field
// except a user agent; a repeated name replaces the earlier value.
hls_pipe::HeaderMap pipe_request_headers(std::string_view user_agent, std::string_view header_fields);

// Where live loads get their pipe: the guard's policy, the session's timings,
// and the runtime and client (none = the process-wide ones, the client the
// one of the guard's policy, created on the first live load).
struct LiveLoadSettings {
  kick_api::UrlPolicy url_policy = kick_api::UrlPolicy::standard();
  hls_pipe::SessionOptions session_options{};
  hls_pipe::PipeRuntime* runtime = nullptr;
  std::shared_ptr<hls_pipe::PipeHttpClient> client;
  // Replaces the pipe session's start (tests): given the stream URL and the
  // pipe request headers, the session's one report, or none when it ends
  // without one.
  std::function<std::optional<hls_pipe::PipeStartReport>(const std::string& url, hls_pipe::HeaderMap headers)>
      start_session;
};

struct LiveLoad {
  // Present in pipe mode; releasing it stops the session.
  std::unique_ptr<hls_pipe::HlsPipeSession> pipe;
};

// Starts the pipe (or falls back to direct mode) and issues "loadfile".
// Blocks the slot thread until the session reports its start. Only a failed
// "loadfile" is an error; in pipe mode the session is stopped first. A URL
// the session names for direct play passes the URL guard first; a refused
// one is the load's error and libmpv is not given it.
core::Result<LiveLoad> load_live_stream(const MpvLib& lib, mpv_handle* ctx, const std::string& url,
                                        const std::string& user_agent, const std::string& header_fields,
                                        const std::string& slot_id, const LiveLoadSettings& settings);

}  // namespace vantorel::services::mpv_player
