#pragma once

// A live HLS origin on loopback for the pipe's tests and benchmarks: an
// HTTP/1.1 server on 127.0.0.1 (an ephemeral port, its own thread, keep-alive)
// that serves a media playlist with a sliding live window over MPEG-TS
// segments made by ffmpeg, the segments themselves (Range requests included),
// an optional master playlist, and faults scripted per path. The test decides
// when the next segment is published (or lets a timer do it), and every
// request is logged. The URL guard stays on: policy() admits exactly this
// server's origin.
//
// Also here: the media itself (make_ts_segments) and ffmpeg-based checks of a
// stream (decode_errors, probe_duration).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/kick_api/url_guard.hpp"
#include "support/recorded_request.hpp"

namespace vantorel::test {

// ---- media -------------------------------------------------------------------

// `count` MPEG-TS segments cut from one ffmpeg encode (320x180 test pattern at
// 25 fps as MPEG-2 video with a key frame at every cut and no B-frames, a
// 440 Hz sine as MP2 audio), about `seconds` long each. Timestamps run on
// across the cuts, so any run of consecutive segments, concatenated, decodes
// cleanly. They start at the MPEG-TS muxer's usual 1.4 s plus `pts_offset`
// seconds: a live stream joined long after it began starts well above 0.
struct TsMedia {
  std::vector<std::string> segments;  // the bytes of each segment
  std::vector<double> durations;      // seconds, as ffmpeg reports each cut
};

// Made once per process for each (count, seconds) pair and kept for the
// process's life. With VANTOREL_HLS_MEDIA_DIR set to a folder, the files are
// kept there as well and reused by later processes. Throws std::runtime_error
// when ffmpeg (/usr/bin/ffmpeg) fails.
const TsMedia& ts_media(std::size_t count, double seconds = 1.0, double pts_offset = 0.0);

// The presentation time, in seconds, of the first video frame in MPEG-TS
// bytes (read from the PES headers); none when no video PES header with a
// time stamp is there.
std::optional<double> first_video_pts(std::string_view ts_bytes);

// The bytes of each segment of ts_media(count, seconds).
std::vector<std::string> make_ts_segments(std::size_t count, double seconds = 1.0);

// Writes the bytes to a temporary file and decodes it with
// `ffmpeg -v error -i FILE -f null -`: what ffmpeg reports as errors, "" for a
// clean stream. A run that ends with a failure but says nothing gives a text
// naming the exit status; so does an ffmpeg that cannot be started.
std::string decode_errors(const std::string& ts_bytes);

// The stream's duration in seconds as ffprobe reads it from its container;
// NaN when ffprobe cannot tell.
double probe_duration(const std::string& ts_bytes);

// ---- the origin --------------------------------------------------------------

struct HlsOriginOptions {
  // Segments made by ffmpeg; the stream ends (nothing more to publish) after
  // the last one.
  std::size_t segment_count = 20;
  double segment_seconds = 1.0;
  // Added to every time stamp of the media (see ts_media).
  double pts_offset = 0.0;
  // From this segment on the media is another encode whose time stamps start
  // over at the muxer's 1.4 s, as an encoder that reconnected sends; the
  // playlist marks that entry "#EXT-X-DISCONTINUITY". The segments before it
  // keep `pts_offset`.
  std::optional<std::size_t> restart_at;
  // Entries listed in the media playlist at once: the newest published ones.
  std::size_t window = 4;
  // Segments already published when the server starts (at most segment_count).
  std::size_t initially_published = 4;
  // The media sequence number of the first segment.
  std::uint64_t first_sequence = 0;

  // Where the media playlist is served. Segments are "seg/{sequence}.ts"
  // relative to it (parts "seg/{sequence}.p{index}.ts"); they are found by
  // file name in any "seg" folder.
  std::string media_path = "/live/index.m3u8";
  // The master playlist, served when variant_heights is not empty. It lists
  // one variant per height (16:9, 30 fps, a bandwidth growing with the
  // height), each at "{height}p.m3u8" beside the media playlist; every
  // variant path serves the same live media playlist.
  std::string master_path = "/live/master.m3u8";
  std::vector<std::uint32_t> variant_heights = {};

  // "#EXT-X-PROGRAM-DATE-TIME:" before each entry: a fixed base date
  // (2023-11-14T22:13:20Z) plus the media time before the segment.
  bool program_date_time = false;
  // "#EXT-X-DATERANGE:" with CLASS="timestamp" and X-SERVER-TIME set this
  // many seconds after the end of the newest listed segment (same clock as
  // the program date-times).
  std::optional<double> server_time_lag;
  // "#EXT-X-NET-LIVE-VIDEO-TOTAL-SECS:" with the media time published so far.
  bool live_total_secs = false;
  // "#EXT-X-ENDLIST" once the last segment is published.
  bool end_list = false;
  // "#EXT-X-PREFETCH:" lines naming this many of the next unpublished
  // segments. A request for a hinted segment is held until it is published
  // (other unpublished segments answer 404).
  std::size_t prefetch_hints = 0;
  // LL-HLS parts: each listed segment is preceded by this many
  // "#EXT-X-PART:" lines (byte slices of the segment, cut on 188-byte packet
  // boundaries; the first is INDEPENDENT=YES). A request for a part of the
  // next unpublished segment is held until it is published.
  std::size_t parts_per_segment = 0;
  // Every entry is a byte range ("#EXT-X-BYTERANGE:length@offset") of one
  // resource "media.ts" beside the media playlist: all segments back to back.
  bool byte_ranges = false;
  // Bodies of segments, parts and media.ts go out with Transfer-Encoding:
  // chunked instead of a Content-Length.
  bool chunked = false;
};

// What a fault does to the answer of one request.
struct HlsFault {
  enum class Kind {
    Status,       // answers `status` with a short text body
    StallHead,    // answers nothing for `hold` (forever when absent), then normally
    StallBody,    // sends the head and the first `after_bytes` of the body, then nothing more
    Reset,        // sends the head and the first `after_bytes`, then resets the connection
    SlowBody,     // sends the body in pieces of `piece_bytes` with `piece_delay` between them
    Encrypted,    // a media playlist gains "#EXT-X-KEY:METHOD=AES-128,URI=..."
    Fmp4,         // a media playlist gains "#EXT-X-MAP:URI=..." (other answers are unchanged)
    NotPlaylist,  // answers 200 with an HTML page
    Redirect,     // answers `status` (3xx) with Location: `location`
    IgnoreRange,  // a media body is answered whole with 200, whatever Range asks
    StrayRange,   // a media body asked with Range is answered 206 whole, "bytes 0-{last}/{size}"
    Overlong,     // a media body goes out with `after_bytes` bytes of stray packets after it
    ChosenRange,  // a media body asked with Range is answered 206 with bytes `range_first` to `range_last`
    Part,         // a media body, asked with or without Range, is answered 206 with bytes `range_first` to
                  // `range_last` under the Content-Range `content_range`
  };

  Kind kind = Kind::Status;
  unsigned status = 404;
  std::optional<std::chrono::milliseconds> hold;
  std::size_t after_bytes = 0;
  std::size_t piece_bytes = 1024;
  std::chrono::milliseconds piece_delay{10};
  std::string location;
  std::size_t range_first = 0;
  std::optional<std::size_t> range_last;  // the resource's end when absent
  // Part: the Content-Range's value ("bytes first-last/size" when absent; an
  // empty value leaves the header out).
  std::optional<std::string> content_range;

  static HlsFault http_status(unsigned status);
  static HlsFault stall_head(std::optional<std::chrono::milliseconds> hold = std::nullopt);
  static HlsFault stall_body(std::size_t after_bytes = 0);
  static HlsFault reset(std::size_t after_bytes = 0);
  static HlsFault slow_body(std::size_t piece_bytes, std::chrono::milliseconds piece_delay);
  static HlsFault encrypted();
  static HlsFault fmp4();
  static HlsFault not_playlist();
  // `location` is sent as given: a path ("/live/other.m3u8") or a whole URL.
  static HlsFault redirect(std::string location, unsigned status = 302);
  static HlsFault ignore_range();
  static HlsFault stray_range();
  static HlsFault overlong(std::size_t extra_bytes);
  // Whatever range was asked: "206, Content-Range: bytes first-last/size" and
  // those bytes (`last` at most the resource's last byte; that byte when
  // absent).
  static HlsFault chosen_range(std::size_t first, std::optional<std::size_t> last = std::nullopt);
  // Whatever was asked, Range or not: "206" with the bytes first-last (as
  // chosen_range) under `content_range` as the Content-Range, which may say
  // something else ("bytes first-last/size" when absent, no header when
  // empty). The Content-Length is the bytes' count.
  static HlsFault part(std::size_t first, std::optional<std::size_t> last = std::nullopt,
                       std::optional<std::string> content_range = std::nullopt);

 private:
  // A fault of `kind` with nothing else set.
  static HlsFault of(Kind kind) {
    HlsFault f;
    f.kind = kind;
    return f;
  }
};

struct OriginRequest : RecordedRequest {
  // When the request was read.
  std::chrono::steady_clock::time_point received{};
  // The status of the head sent; 0 while none was sent (held, stalled, or
  // closed without an answer).
  unsigned status = 0;
  // The whole answer was written.
  bool complete = false;
};

class HlsOrigin {
 public:
  // Makes (or takes from the cache) the media, starts listening and
  // publishes `initially_published` segments (their publication time is the
  // start).
  explicit HlsOrigin(HlsOriginOptions options = {});
  // Stops the server and joins its thread; held and stalled requests are
  // dropped with their connections.
  ~HlsOrigin();
  HlsOrigin(const HlsOrigin&) = delete;
  HlsOrigin& operator=(const HlsOrigin&) = delete;

  const HlsOriginOptions& options() const;
  std::uint16_t port() const;
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  // Admits exactly this server.
  services::kick_api::UrlPolicy policy() const;
  // origin() + path
  std::string url(std::string_view path) const;
  std::string media_url() const { return url(options().media_path); }
  std::string master_url() const { return url(options().master_path); }

  // Paths of the things served.
  std::string segment_path(std::uint64_t sequence) const;
  std::string part_path(std::uint64_t sequence, std::size_t index) const;
  std::string variant_path(std::uint32_t height) const;
  std::string byte_range_resource_path() const;  // media.ts
  // Where the segment lies in media.ts: its offset and length.
  std::pair<std::size_t, std::size_t> byte_range_of(std::uint64_t sequence) const;
  // Serves the live media playlist at `path` too (for example a redirect's
  // target).
  void serve_playlist_at(std::string path);

  // The media: the segment with this sequence number, or "" past the last one.
  const std::string& segment_bytes(std::uint64_t sequence) const;
  double segment_duration(std::uint64_t sequence) const;
  // The presentation time of the segment's first video frame: where a player
  // reading the segment is when it begins to show it.
  std::optional<double> segment_pts(std::uint64_t sequence) const;
  // The segments from `first` to `last` (both included) back to back.
  std::string concatenated(std::uint64_t first, std::uint64_t last) const;

  // ---- publication ----
  // Publishes the next segment; false when all are published or the stream
  // was ended (nothing changes then). The playlist shows it as soon as this
  // returns.
  bool publish_next();
  // Publishes one segment every `interval` on the server's thread until all
  // are published or stop_auto() is called.
  void start_auto(std::chrono::milliseconds interval);
  void stop_auto();
  // Ends the stream now: "#EXT-X-ENDLIST" from now on, no hints, nothing more
  // is published.
  void end_stream();
  // Segments published so far.
  std::size_t published() const;
  // The sequence number of the newest published segment (none before the first).
  std::optional<std::uint64_t> newest_sequence() const;
  // When the segment was published (none while it is not).
  std::optional<std::chrono::steady_clock::time_point> published_at(std::uint64_t sequence) const;
  // The media playlist as it is served right now (without faults).
  std::string media_playlist() const;
  std::string master_playlist() const;

  // ---- faults ----
  // The next `times` requests for `path` (the target without its query) get
  // the fault; without `times`, every request from now on. Faults for a path
  // queue up: the first applies until its count runs out, then the next.
  void fault(std::string path, HlsFault fault, std::optional<std::size_t> times = std::nullopt);
  void clear_faults(std::string_view path);
  void clear_faults();
  // Lets every held or stalled answer go: a head stall answers nothing and
  // closes its connection, a body stall closes its connection mid-body.
  // Stalls that begin later are held again.
  void release_stalls();

  // ---- the request log ----
  std::vector<OriginRequest> requests() const;
  // Requests whose path (target without query) equals `path`.
  std::size_t count(std::string_view path) const;
  // Requests for segments or parts of segments (any "seg" folder) and for media.ts.
  std::size_t media_request_count() const;
  void clear_requests();
  // Polls until `count(path)` reaches `n` or `limit` passes; true when it did.
  bool wait_for_count(std::string_view path, std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct State;  // the server's internals

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vantorel::test
