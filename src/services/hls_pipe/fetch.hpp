#pragma once

// Playlist text fetching for the pipe: one GET whose answer head must come
// within one deadline and whose whole body must come within another. The
// session's start-up maps failures to its own errors (fetch_playlist); the
// playlist poller uses the low-level form with texts of its own.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "services/hls_pipe/http_client.hpp"
#include "services/hls_pipe/types.hpp"

namespace vantorel::services::hls_pipe {

// A pause of the calling coroutine on a timer of its own executor.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// Playlist bodies larger than this are refused.
inline constexpr std::size_t kMaxPlaylistBytes = 8 * 1024 * 1024;

// The text of an over-long playlist body (a Client failure).
inline constexpr std::string_view kPlaylistTooLarge = "HLS playlist izin verilen boyutu aşıyor";

struct FetchedText {
  std::string final_url;  // the URL the answer came from, after redirects
  std::string body;       // UTF-8; invalid sequences replaced by U+FFFD
};

struct FetchFailure {
  enum class Kind {
    HeadTimeout,  // no answer head within the head deadline
    BodyTimeout,  // the body did not end within the body deadline
    Status,       // a status outside 200 to 299 (`status`)
    Client,       // the HTTP client failed, or the body was too large (`text`)
  } kind;
  unsigned status = 0;
  std::string text;
};

// GET `url` with `headers`. The head deadline (timings.playlist_head_deadline)
// runs from the start of the request, the body deadline
// (timings.playlist_body_deadline) from the start of the body read. The body
// is decoded as UTF-8 whatever character set the answer names.
boost::asio::awaitable<std::expected<FetchedText, FetchFailure>> fetch_text(std::shared_ptr<PipeHttpClient> client,
                                                                           std::string url, HeaderMap headers,
                                                                           PipeTimings timings);

// fetch_text with the session's errors: "HLS playlist isteği zaman aşımına
// uğradı", "HLS playlist HTTP {} döndürdü", "HLS playlist okuma zaman aşımına
// uğradı" (General), or the client's error as a Network error.
boost::asio::awaitable<core::Result<FetchedText>> fetch_playlist(std::shared_ptr<PipeHttpClient> client, std::string url,
                                                                 HeaderMap headers, PipeTimings timings = {});

}  // namespace vantorel::services::hls_pipe
