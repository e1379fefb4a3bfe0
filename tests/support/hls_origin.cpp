/*
 * Serves a live HLS stream over HTTP from inside a test process, with media encoded by ffmpeg and
 * with faults that a test can attach to a path. The media is made once per set of parameters and
 * kept in memory; the constructor derives start times and byte offsets from it and then starts the
 * listener. Each connection reads a request, resolves its path, logs it, takes a queued fault and
 * builds and sends the answer in turn. Test threads publish segments, end the stream or release
 * stalls by changing state under one mutex and then waking the waiting coroutines, which check
 * their condition again.
 */
#include "support/hls_origin.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cmath>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <variant>

#include "core/process_runner.hpp"
#include "support/loopback_http.hpp"
#include "support/test_support.hpp"

namespace vantorel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---- media -------------------------------------------------------------------

namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr const char* kFfprobe = "/usr/bin/ffprobe";
constexpr int kFrameRate = 25;

// Runs a helper program to its end on a private io_context.
core::Result<core::ProcessOutput> run_tool(core::ProcessSpec spec) {
  // run() returns once the coroutine has finished and no work is left, so get() does not block
  // afterwards. An exception thrown inside the coroutine comes out of get() in the caller.
  asio::io_context io;
  auto done = asio::co_spawn(io, core::run_process(std::move(spec)), asio::use_future);
  io.run();
  return done.get();
}

// Takes the whole text as one number after dropping trailing spaces and line ends, because program
// output ends in a newline: "4.5\n" gives 4.5, while "N/A", "4.5s" and an empty text give nothing.
std::optional<double> parse_double(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The segments ffmpeg left in `dir` (its csv list names them with their start
// and end times), or nothing when fewer than `count` are there.
std::optional<TsMedia> read_media(const fs::path& dir, std::size_t count) {
  // The list is written by ffmpeg's segment muxer, one row per file. A missing list is the
  // ordinary case of a folder that was not made yet, so it is no error here.
  std::ifstream list(dir / "list.csv");
  if (!list) return std::nullopt;
  TsMedia media;
  // Reading stops after `count` rows, so a surplus short segment at the end of the encoding is
  // left out.
  for (std::string line; media.segments.size() < count && std::getline(list, line);) {
    std::vector<std::string> fields;
    std::stringstream row(line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    // A row with too few fields is skipped, but a row with bad times or a missing file rejects the
    // whole folder, so the segments returned have no gap from such a row.
    if (fields.size() < 3) continue;
    const auto start = parse_double(fields[1]);
    const auto end = parse_double(fields[2]);
    if (!start || !end || *end <= *start) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(dir / fields[0], ec)) return std::nullopt;
    media.segments.push_back(read_file(dir / fields[0]));
    // The length is the difference of the two times, so an offset common to both cancels out: a
    // row from 10.0 to 12.0 gives 2.0. Segments and durations grow together and share their
    // indexes.
    media.durations.push_back(*end - *start);
  }
  if (media.segments.size() < count) return std::nullopt;
  return media;
}

// Encodes a test picture and a tone into MPEG-TS files of about `seconds` each, plus the csv list
// that read_media reads. Throws when ffmpeg cannot be run or exits with an error, and puts its
// stderr into the message. For three segments of 2 s the total length passed with -t is 6.000.
void encode(const fs::path& dir, std::size_t count, double seconds, double pts_offset) {
  // The same text sets the forced key frames and the segment time. The muxer cuts at key frames,
  // so the two must agree; with -g 250 alone a key frame would be due just once in 10 s at 25
  // frames a second.
  const std::string cut = fmt::format("{:.3f}", seconds);
  core::ProcessSpec spec;
  spec.program = kFfmpeg;
  // clang-format off
  spec.args = {
      "-nostdin", "-hide_banner", "-v", "error", "-y",
      "-f", "lavfi", "-i", fmt::format("testsrc2=size=320x180:rate={}", kFrameRate),
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
      "-t", fmt::format("{:.3f}", seconds * static_cast<double>(count)),
      "-map", "0:v", "-map", "1:a",
      "-c:v", "mpeg2video", "-bf", "0", "-g", "250", "-q:v", "8",
      "-force_key_frames", fmt::format("expr:gte(t,n_forced*{})", cut),
      "-c:a", "mp2", "-b:a", "64k",
      "-f", "segment", "-initial_offset", fmt::format("{:.3f}", pts_offset),
      "-segment_time", cut, "-segment_format", "mpegts",
      "-segment_list", (dir / "list.csv").string(), "-segment_list_type", "csv",
      (dir / "seg%05d.ts").string()};
  // clang-format on
  spec.discard_stdout = true;
  spec.capture_stderr = true;
  spec.max_stdout_bytes = 1u << 20;
  auto output = run_tool(std::move(spec));
  if (!output) throw std::runtime_error("ffmpeg did not run: " + output.error().display_text());
  if (output->exit_code != 0) {
    throw std::runtime_error(fmt::format("ffmpeg failed ({}): {}", output->exit_code, output->stderr_data));
  }
}

// mkdtemp replaces the six X characters in place, so the pattern has to be a writable string, and
// it then holds the path that is returned.
fs::path make_temp_dir(const fs::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return pattern;
}

// Takes the media from the folder named by the environment variable when it is there, else encodes
// it. The folder name carries the parameters in milliseconds: 3 segments of 2 s with an offset of
// 10 s give "ts-3x2000ms-at10000ms".
TsMedia load_or_make(std::size_t count, double seconds, double pts_offset) {
  std::string name = fmt::format("ts-{}x{}ms", count, std::llround(seconds * 1000));
  if (pts_offset != 0.0) name += fmt::format("-at{}ms", std::llround(pts_offset * 1000));
  const char* kept = std::getenv("VANTOREL_HLS_MEDIA_DIR");
  if (kept == nullptr || *kept == '\0') {
    TempDir dir;
    encode(dir.path(), count, seconds, pts_offset);
    // The segments are read into memory here, so the result does not depend on the temporary
    // folder once this block is left.
    if (auto media = read_media(dir.path(), count)) return std::move(*media);
    throw std::runtime_error(fmt::format("ffmpeg made fewer than {} segments", count));
  }
  const fs::path final_dir = fs::path(kept) / name;
  if (auto media = read_media(final_dir, count)) return std::move(*media);
  fs::create_directories(kept);
  // Made aside and renamed into place, so a folder under the final name is
  // always complete, also with several test processes at once.
  const fs::path work = make_temp_dir(kept, name + ".tmp-");
  std::error_code ec;
  try {
    encode(work, count, seconds, pts_offset);
  } catch (...) {
    // The non-throwing form is used so that a failed removal does not replace the exception that
    // is being passed on.
    fs::remove_all(work, ec);
    throw;
  }
  // Has to come before the rename, after which nothing is left under the work path. Since the
  // media is in memory by then, it can be returned even when another process has won the rename
  // and this copy is deleted.
  auto media = read_media(work, count);
  fs::rename(work, final_dir, ec);
  if (ec) fs::remove_all(work, ec);  // another process was first
  if (!media) throw std::runtime_error(fmt::format("ffmpeg made fewer than {} segments", count));
  return std::move(*media);
}

}  // namespace

// Returns media that lives until the process ends, so callers may keep the reference. The key is
// rounded to milliseconds, so lengths that differ by less than that can share an entry.
const TsMedia& ts_media(std::size_t count, double seconds, double pts_offset) {
  static std::mutex mutex;
  static std::map<std::tuple<std::size_t, long long, long long>, std::unique_ptr<const TsMedia>> made;
  // Written as a negated comparison so that NaN is refused as well; `seconds <= 0.0` would let it
  // through.
  if (count == 0 || !(seconds > 0.0)) throw std::invalid_argument("ts_media: no segments asked for");
  if (!(pts_offset >= 0.0)) throw std::invalid_argument("ts_media: a negative time stamp offset");
  // Held during the encoding too, so threads that ask for the same media at once wait for one run
  // of ffmpeg instead of starting several.
  std::lock_guard lock(mutex);
  auto& slot = made[{count, std::llround(seconds * 1000), std::llround(pts_offset * 1000)}];
  // When making the media throws, the slot stays null and the next call with the same key tries
  // again. The map holds pointers, and a filled slot is not replaced, so references handed out
  // earlier stay valid.
  if (!slot) slot = std::make_unique<const TsMedia>(load_or_make(count, seconds, pts_offset));
  return *slot;
}

// Returns the presentation time in seconds of the first video PES packet that carries one, or
// nothing. It steps in fixed packets from the first byte and does not search for a sync byte, so
// the input must start on a packet boundary.
std::optional<double> first_video_pts(std::string_view ts_bytes) {
  constexpr std::size_t kPacket = 188;
  for (std::size_t at = 0; at + kPacket <= ts_bytes.size(); at += kPacket) {
    const auto* p = reinterpret_cast<const unsigned char*>(ts_bytes.data() + at);
    if (p[0] != 0x47 || (p[1] & 0x40) == 0) continue;  // no sync byte, or no payload unit starts here
    std::size_t payload = 4;
    // Bit 0 says that a payload is present and bit 1 that an adaptation field is: 1 is payload
    // alone, 2 is adaptation field alone and 3 is the field followed by the payload.
    const unsigned adaptation = (p[3] >> 4) & 0x3;
    if ((adaptation & 0x1) == 0) continue;  // no payload
    // p[4] is the length of the adaptation field without the length byte itself, hence the extra
    // 1. A length of 7 puts the payload at 4 + 1 + 7 = 12.
    if (adaptation == 0x3) payload += 1 + p[4];
    // The time stamp takes bytes 9 to 13 of the PES header, so 14 bytes must lie inside this
    // packet before any of them is read.
    if (payload + 14 > kPacket) continue;
    const unsigned char* pes = p + payload;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) continue;
    if ((pes[3] & 0xF0) != 0xE0) continue;  // not a video stream
    if ((pes[7] & 0x80) == 0) continue;     // no time stamp
    const unsigned char* t = pes + 9;
    // The 33-bit value is spread over five bytes as 3, 8, 7, 8 and 7 bits, with marker bits
    // between them that the masks and shifts drop. The bytes 21 00 05 BF 21 (hex) give 65536 +
    // 24448 + 16 = 90000 ticks, which is 1.0 s at 90 kHz.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(t[0] & 0x0E) << 29) |
                                (static_cast<std::uint64_t>(t[1]) << 22) |
                                (static_cast<std::uint64_t>(t[2] & 0xFE) << 14) |
                                (static_cast<std::uint64_t>(t[3]) << 7) | (static_cast<std::uint64_t>(t[4]) >> 1);
    return static_cast<double>(ticks) / 90000.0;
  }
  return std::nullopt;
}

std::vector<std::string> make_ts_segments(std::size_t count, double seconds) {
  return ts_media(count, seconds).segments;
}

// Decodes the whole stream to nowhere and returns what ffmpeg complained about; an empty result
// means that it decoded without a complaint.
std::string decode_errors(const std::string& ts_bytes) {
  TempDir dir;
  const fs::path file = dir / "stream.ts";
  write_file(file, ts_bytes);
  core::ProcessSpec spec;
  spec.program = kFfmpeg;
  spec.args = {"-nostdin", "-hide_banner", "-v", "error", "-i", file.string(), "-f", "null", "-"};
  spec.discard_stdout = true;
  spec.capture_stderr = true;
  spec.max_stdout_bytes = 4u << 20;
  auto output = run_tool(std::move(spec));
  if (!output) return "ffmpeg did not run: " + output.error().display_text();
  // Looked at before the exit code because ffmpeg can report damaged frames and still exit with 0.
  // With "-v error" ordinary progress output does not reach stderr.
  if (!output->stderr_data.empty()) return output->stderr_data;
  if (output->exit_code != 0) return fmt::format("ffmpeg exited with {}", output->exit_code);
  return {};
}

// Returns the container's duration in seconds, or NaN when ffprobe fails or prints no number. NaN
// makes comparisons such as `<` and `==` false, so a caller that has to tell the failure apart
// needs std::isnan.
double probe_duration(const std::string& ts_bytes) {
  TempDir dir;
  const fs::path file = dir / "stream.ts";
  write_file(file, ts_bytes);
  core::ProcessSpec spec;
  spec.program = kFfprobe;
  // clang-format off
  spec.args = {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
               file.string()};
  // clang-format on
  spec.max_stdout_bytes = 1u << 16;
  auto output = run_tool(std::move(spec));
  if (!output || output->exit_code != 0) return std::numeric_limits<double>::quiet_NaN();
  return parse_double(output->stdout_data).value_or(std::numeric_limits<double>::quiet_NaN());
}

// ---- faults ------------------------------------------------------------------

HlsFault HlsFault::http_status(unsigned status) {
  HlsFault f;
  f.kind = Kind::Status;
  f.status = status;
  return f;
}

// Holds the answer back before any byte is sent. With a `hold` the request is answered in the
// usual way once that time has passed; without one it waits until release_stalls() or the client
// ends it, and then the connection closes unanswered.
HlsFault HlsFault::stall_head(std::optional<std::chrono::milliseconds> hold) {
  HlsFault f;
  f.kind = Kind::StallHead;
  f.hold = hold;
  return f;
}

// Sends the full head and `after_bytes` of the body, then keeps the connection open and silent
// until it is released or the client goes. The length announced in the head is still that of the
// whole body.
HlsFault HlsFault::stall_body(std::size_t after_bytes) {
  HlsFault f;
  f.kind = Kind::StallBody;
  f.after_bytes = after_bytes;
  return f;
}

// Like stall_body up to the cut, but the connection is then torn down at once instead of being
// held.
HlsFault HlsFault::reset(std::size_t after_bytes) {
  HlsFault f;
  f.kind = Kind::Reset;
  f.after_bytes = after_bytes;
  return f;
}

HlsFault HlsFault::slow_body(std::size_t piece_bytes, std::chrono::milliseconds piece_delay) {
  HlsFault f;
  f.kind = Kind::SlowBody;
  // The send loop advances by this amount, so a piece of zero bytes would keep it at the same
  // position for ever.
  f.piece_bytes = std::max<std::size_t>(piece_bytes, 1);
  f.piece_delay = piece_delay;
  return f;
}

// Adds a key line to the media playlist and nothing else: the segments themselves are served as
// they are. The same holds for fmp4(), which adds a map line.
HlsFault HlsFault::encrypted() { return of(Kind::Encrypted); }

HlsFault HlsFault::fmp4() { return of(Kind::Fmp4); }

HlsFault HlsFault::not_playlist() { return of(Kind::NotPlaylist); }

HlsFault HlsFault::redirect(std::string location, unsigned status) {
  HlsFault f;
  f.kind = Kind::Redirect;
  f.status = status;
  f.location = std::move(location);
  return f;
}

// The Range header is treated as if it were absent, so the client gets status 200 and the whole
// body.
HlsFault HlsFault::ignore_range() { return of(Kind::IgnoreRange); }

// Answers a ranged request with 206 and the whole body, whatever range was asked for. A request
// without a Range header is not affected.
HlsFault HlsFault::stray_range() { return of(Kind::StrayRange); }

HlsFault HlsFault::overlong(std::size_t extra_bytes) {
  HlsFault f;
  f.kind = Kind::Overlong;
  // The field is used here for the number of bytes added past the end, not for a position in the
  // body.
  f.after_bytes = extra_bytes;
  return f;
}

// Answers a ranged request with this range instead of the one asked for. When `first` lies past
// the end of the body, the client's own range is served as usual.
HlsFault HlsFault::chosen_range(std::size_t first, std::optional<std::size_t> last) {
  HlsFault f;
  f.kind = Kind::ChosenRange;
  f.range_first = first;
  f.range_last = last;
  return f;
}

// Differs from chosen_range in that it also applies to requests without a Range header. With no
// `content_range` the header is worked out from the slice, an empty one leaves the header out, and
// any other text is sent word for word.
HlsFault HlsFault::part(std::size_t first, std::optional<std::size_t> last, std::optional<std::string> content_range) {
  HlsFault f = chosen_range(first, last);
  f.kind = Kind::Part;
  f.content_range = std::move(content_range);
  return f;
}

// ---- the origin --------------------------------------------------------------

namespace {

// The program date-time of the first segment: 2023-11-14T22:13:20Z.
constexpr std::int64_t kProgramDateBaseMs = 1'700'000'000'000;
constexpr std::size_t kTsPacket = 188;
constexpr std::string_view kPlaylistType = "application/vnd.apple.mpegurl";
constexpr std::string_view kTsType = "video/mp2t";

// Expects a time at or after 1970, since a negative one would give a negative millisecond part.
// 1700000002500 becomes 2023-11-14T22:13:22.500Z.
std::string iso_time(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms % 1000);
}

// Accepts digits that fill the whole text. An empty text, a sign, trailing characters or a value
// beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps the closing slash, so a file name can be appended directly: "/live/a.m3u8" gives "/live/",
// and a path without a slash gives "/".
std::string directory_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string("/") : std::string(path.substr(0, slash + 1));
}

// What a path names.
struct Resource {
  enum class Kind { None, Master, Media, Segment, ByteRangeFile } kind = Kind::None;
  std::uint64_t sequence = 0;
  // Unset means the whole segment. Neither this nor the sequence has been checked against the
  // media yet; that happens when the request is answered.
  std::optional<std::size_t> part;

  static Resource of(Kind kind) {
    Resource resource;
    resource.kind = kind;
    return resource;
  }
};

// `left` counts the requests this fault still applies to. Unset means no limit, so the entry stays
// at the front of its queue and hides the ones behind it until the faults are cleared.
struct FaultEntry {
  HlsFault fault;
  std::optional<std::size_t> left;
};

// A byte range of a Range header: the first and last byte, or unsatisfiable.
struct ByteSpan {
  std::size_t first = 0;
  std::size_t last = 0;
};
struct Unsatisfiable {};
using RangeAsk = std::variant<std::monostate, ByteSpan, Unsatisfiable>;

// One "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of `size` bytes;
// anything else (several ranges included) is ignored and the whole body sent.
RangeAsk parse_range(std::string_view value, std::size_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::monostate{};
  value.remove_prefix(kUnit.size());
  if (value.find(',') != std::string_view::npos) return std::monostate{};
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::monostate{};
  const std::string_view a = value.substr(0, dash);
  const std::string_view b = value.substr(dash + 1);
  // The suffix form asks for the last n bytes: "bytes=-200" of 1000 gives 800 to 999, and an n
  // larger than the body gives all of it. The empty body is ruled out before `size - 1` is formed,
  // which would wrap.
  if (a.empty()) {
    const auto n = parse_u64(b);
    if (!n) return std::monostate{};
    if (*n == 0 || size == 0) return Unsatisfiable{};
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(*n, size));
    return ByteSpan{size - take, size - 1};
  }
  const auto first = parse_u64(a);
  if (!first) return std::monostate{};
  std::optional<std::uint64_t> last;
  if (!b.empty()) {
    last = parse_u64(b);
    // A last byte before the first makes the header invalid rather than unsatisfiable, so it is
    // ignored and the whole body goes out.
    if (!last || *last < *first) return std::monostate{};
  }
  // Also catches an empty body, so `size - 1` below cannot wrap. Of 1000 bytes, "bytes=900-5000"
  // gives 900 to 999 and "bytes=1000-" is unsatisfiable.
  if (*first >= size) return Unsatisfiable{};
  const std::uint64_t end = std::min<std::uint64_t>(last.value_or(size - 1), size - 1);
  return ByteSpan{static_cast<std::size_t>(*first), static_cast<std::size_t>(end)};
}

}  // namespace

// Shared by the test's threads and the server's coroutines. The fields above the mutex are filled
// in before the listener starts and just read afterwards, so they need no lock; the fields from
// `published` to `auto_generation` are used under the mutex.
struct HlsOrigin::State {
  HlsOriginOptions options;
  // Points either into the process-wide cache of ts_media or at `restarted` below.
  const TsMedia* media = nullptr;
  TsMedia restarted;  // the media when the time stamps start over part-way
  std::string media_dir;             // "/live/"
  std::vector<double> start_times;   // media time before each segment, and the total at the end
  std::vector<std::size_t> offsets;  // byte offset of each segment in media.ts, and its size at the end
  std::string all_bytes;             // media.ts (only with byte ranges)
  int target_duration = 1;

  mutable std::mutex mutex;
  std::size_t published = 0;
  bool ended = false;
  // Has one entry per published segment, so its size equals `published`.
  std::vector<Clock::time_point> published_times;
  std::map<std::string, std::deque<FaultEntry>, std::less<>> faults;
  std::set<std::string, std::less<>> extra_playlists;
  std::vector<OriginRequest> log;
  // Goes up when the log is cleared, so that a request still in flight can tell that its index no
  // longer means its own entry.
  std::uint64_t log_generation = 0;
  // One counter for the starts and ends of requests. Comparing the numbers shows whether one
  // request had finished before another began.
  std::uint64_t event = 0;
  std::uint64_t release_generation = 0;
  std::uint64_t auto_generation = 0;

  // Timers of the waits in progress; touched on the server's thread only.
  std::vector<asio::steady_timer*> sleepers;

  // Last, so it goes first: pending handlers are dropped while the rest of
  // the state still exists.
  loopback::Listener listener;

  std::size_t count() const { return media->segments.size(); }

  std::string_view segment_view(std::size_t index) const { return media->segments[index]; }

  // Splits a segment on packet boundaries into parts that join up to the whole again. With 10
  // packets and 3 parts the cuts fall at packets 0, 3 and 6, giving 3, 3 and 4 packets; the last
  // part also takes any bytes after the last full packet. `part` must be below parts_per_segment.
  std::string_view part_view(std::size_t index, std::size_t part) const {
    const std::string_view whole = segment_view(index);
    const std::size_t packets = whole.size() / kTsPacket;
    const std::size_t n = options.parts_per_segment;
    const std::size_t begin = packets * part / n * kTsPacket;
    const std::size_t end = part + 1 == n ? whole.size() : packets * (part + 1) / n * kTsPacket;
    return whole.substr(begin, end - begin);
  }

  // Maps a request path to what it names, with the playlists tried before the media. It takes the
  // mutex itself, so it must not be called with the mutex held.
  Resource resolve(std::string_view path) const {
    if (!options.variant_heights.empty() && path == options.master_path) return Resource::of(Resource::Kind::Master);
    if (path == options.media_path) return Resource::of(Resource::Kind::Media);
    for (const std::uint32_t height : options.variant_heights) {
      if (path == fmt::format("{}{}p.m3u8", media_dir, height)) return Resource::of(Resource::Kind::Media);
    }
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view name = path.substr(slash + 1);
    const std::string_view folder = path.substr(0, slash);
    {
      std::lock_guard lock(mutex);
      if (extra_playlists.contains(path)) return Resource::of(Resource::Kind::Media);
    }
    // The folder is not compared with media_dir, nor is it for segments below. A playlist names
    // its media relative to itself, so a playlist served at another path finds the same media
    // beside it.
    if (options.byte_ranges && name == "media.ts") return Resource::of(Resource::Kind::ByteRangeFile);
    if (!(folder == "/seg" || folder.ends_with("/seg")) || !name.ends_with(".ts")) return {};
    const std::string_view stem = name.substr(0, name.size() - 3);
    // "12.ts" is the whole segment 12 and "12.p1.ts" is its part 1. Without ".p" the search gives
    // npos, and substr(0, npos) below is the whole stem.
    const auto dot = stem.find(".p");
    Resource resource = Resource::of(Resource::Kind::Segment);
    const auto sequence = parse_u64(stem.substr(0, dot));
    if (!sequence) return {};
    resource.sequence = *sequence;
    if (dot != std::string_view::npos) {
      const auto part = parse_u64(stem.substr(dot + 2));
      if (!part) return {};
      resource.part = static_cast<std::size_t>(*part);
    }
    return resource;
  }

  // The index of a sequence number among the segments, when it is one.
  std::optional<std::size_t> index_of(std::uint64_t sequence) const {
    // The first test keeps the unsigned subtraction from wrapping. With a first sequence of 100
    // and 5 segments, 104 gives index 4 and 105 gives nothing. An index does not mean that the
    // segment is published.
    if (sequence < options.first_sequence || sequence - options.first_sequence >= count()) return std::nullopt;
    return static_cast<std::size_t>(sequence - options.first_sequence);
  }

  // How many segments past the published ones may be asked for and held.
  std::size_t hold_span() const {
    // With 2 hints and 5 published segments, requests for indexes 5 and 6 are held and index 7
    // gets a 404. Without hints, a stream with parts holds the one segment that comes next.
    if (options.prefetch_hints > 0) return options.prefetch_hints;
    return options.parts_per_segment > 0 ? 1 : 0;
  }

  // Writes the playlist for the present moment. `published` and `ended` are copied in one locked
  // step, so a segment published during the rendering cannot make the lines disagree with each
  // other.
  std::string render_media(bool encrypted, bool fmp4) const {
    std::size_t now_published = 0;
    bool now_ended = false;
    {
      std::lock_guard lock(mutex);
      now_published = published;
      now_ended = ended;
    }
    // First segment in the window: 8 published with a window of 5 gives index 3, and the media
    // sequence goes up by the same 3. With fewer published than the window holds, the list starts
    // at 0.
    const std::size_t from = now_published > options.window ? now_published - options.window : 0;
    std::string out = "#EXTM3U\n";
    out += fmt::format("#EXT-X-VERSION:{}\n", options.parts_per_segment > 0 ? 9 : (options.byte_ranges ? 4 : 3));
    out += fmt::format("#EXT-X-TARGETDURATION:{}\n", target_duration);
    if (options.parts_per_segment > 0) {
      double longest = 0;
      for (const double d : media->durations) longest = std::max(longest, d);
      out +=
          fmt::format("#EXT-X-PART-INF:PART-TARGET={:.3f}\n", longest / static_cast<double>(options.parts_per_segment));
    }
    out += fmt::format("#EXT-X-MEDIA-SEQUENCE:{}\n", options.first_sequence + from);
    // The discontinuity tag is written in front of segment `restart_at`, so it is still listed
    // while that segment is the first in the window. It has to be counted here just once the
    // window has moved past it.
    if (options.restart_at && from > *options.restart_at) out += "#EXT-X-DISCONTINUITY-SEQUENCE:1\n";
    if (options.live_total_secs && now_published > 0) {
      // start_times[n] is the summed length of the first n segments, so three published segments
      // of 2 s give 6.000.
      out += fmt::format("#EXT-X-NET-LIVE-VIDEO-TOTAL-SECS:{:.3f}\n", start_times[now_published]);
    }
    if (encrypted) out += "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x00000000000000000000000000000001\n";
    if (fmp4) out += "#EXT-X-MAP:URI=\"init.mp4\"\n";
    if (options.server_time_lag && now_published > 0) {
      // The end of the published media on the program clock plus the lag. With three segments of 2
      // s and a lag of 1.5 s this is 7500 ms after the base, written as 1700000007.500.
      const std::int64_t server_ms =
          kProgramDateBaseMs + std::llround((start_times[now_published] + *options.server_time_lag) * 1000.0);
      out += fmt::format(
          "#EXT-X-DATERANGE:ID=\"server-time-{}\",CLASS=\"timestamp\",START-DATE=\"{}\","
          "X-SERVER-TIME={}.{:03}\n",
          now_published, iso_time(server_ms), server_ms / 1000, server_ms % 1000);
    }
    for (std::size_t i = from; i < now_published; ++i) {
      const std::uint64_t sequence = options.first_sequence + i;
      if (options.restart_at && i == *options.restart_at) out += "#EXT-X-DISCONTINUITY\n";
      if (options.program_date_time) {
        out += fmt::format("#EXT-X-PROGRAM-DATE-TIME:{}\n",
                           iso_time(kProgramDateBaseMs + std::llround(start_times[i] * 1000.0)));
      }
      for (std::size_t p = 0; p < options.parts_per_segment; ++p) {
        out += fmt::format("#EXT-X-PART:DURATION={:.3f},URI=\"seg/{}.p{}.ts\"{}\n",
                           media->durations[i] / static_cast<double>(options.parts_per_segment), sequence, p,
                           p == 0 ? ",INDEPENDENT=YES" : "");
      }
      out += fmt::format("#EXTINF:{:.3f},\n", media->durations[i]);
      if (options.byte_ranges) {
        // Length first, then the offset: segments of 1000 and 1500 bytes give "1000@0" and
        // "1500@1000".
        out += fmt::format("#EXT-X-BYTERANGE:{}@{}\nmedia.ts\n", offsets[i + 1] - offsets[i], offsets[i]);
      } else {
        out += fmt::format("seg/{}.ts\n", sequence);
      }
    }
    if (!now_ended) {
      // Limited to the media that exists, so a hint does not name a segment that could not be
      // published later.
      const std::size_t hints_end = std::min(count(), now_published + options.prefetch_hints);
      for (std::size_t i = now_published; i < hints_end; ++i) {
        out += fmt::format("#EXT-X-PREFETCH:seg/{}.ts\n", options.first_sequence + i);
      }
    }
    // end_stream() closes the list wherever it stands; the end_list option closes it once the last
    // segment is out.
    if (now_ended || (options.end_list && now_published == count())) out += "#EXT-X-ENDLIST\n";
    return out;
  }

  std::string render_master() const {
    std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n";
    // Beside the media playlists a bare file name is enough; from another folder the full path is
    // written, since a relative name would resolve against the master's own folder.
    const bool beside = directory_of(options.master_path) == media_dir;
    for (const std::uint32_t height : options.variant_heights) {
      // Width for a 16:9 picture, rounded to the nearest number and then up to an even one: a
      // height of 480 gives 7688 / 9 = 854, and 240 gives 427, which becomes 428.
      std::uint32_t width = (height * 16 + 8) / 9;
      width += width & 1;
      out += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={},RESOLUTION={}x{},FRAME-RATE=30.000\n",
                         static_cast<std::uint64_t>(height) * 4000, width, height);
      out += beside ? fmt::format("{}p.m3u8\n", height) : fmt::format("{}{}p.m3u8\n", media_dir, height);
    }
    return out;
  }

  // Wakes every wait in progress (and one that is about to start): each
  // looks at its condition again.
  void wake_all() {
    // Posted because the list of sleepers belongs to the server's thread while callers may be on
    // any thread. Setting a new expiry cancels the pending wait, which sends wait_on round its
    // loop. The state must be changed before this call, or a waiter finds its condition still
    // false and sleeps on.
    asio::post(listener.io(), [this] {
      for (asio::steady_timer* timer : sleepers) timer->expires_at(Clock::time_point::min());
    });
  }

  // Makes the next segment visible and returns false when the stream has ended or nothing is left.
  // The lock is released before the waiters are woken.
  bool publish_one() {
    {
      std::lock_guard lock(mutex);
      if (ended || published >= count()) return false;
      published_times.push_back(Clock::now());
      ++published;
    }
    wake_all();
    return true;
  }

  // What a request keeps from its start: where its log entry is, which log that was, its own copy
  // of the fault, and the release count that a stall compares with.
  struct Begun {
    std::size_t index;
    std::uint64_t generation;
    std::optional<HlsFault> fault;
    std::uint64_t release_generation;
  };

  // Logs the request and takes the fault that applies to it.
  Begun begin(OriginRequest request) {
    std::lock_guard lock(mutex);
    request.started = ++event;
    std::optional<HlsFault> fault;
    if (auto it = faults.find(request.path()); it != faults.end() && !it->second.empty()) {
      FaultEntry& entry = it->second.front();
      // Copied before the entry can be popped, and so also untouched by a later clear_faults(). A
      // fault given for 2 requests goes from 2 to 1 to 0 and leaves the queue with the second one.
      fault = entry.fault;
      if (entry.left && --*entry.left == 0) it->second.pop_front();
    }
    log.push_back(std::move(request));
    // The release count is read under the same lock that logs the request. A test that sees the
    // request in the log and then calls release_stalls() is therefore sure to release it.
    return {log.size() - 1, log_generation, std::move(fault), release_generation};
  }

  // Updates the log entry of a request; a status of 0 leaves the recorded one as it is. It is
  // called once when the head is out and again when the whole answer is.
  void mark(const Begun& begun, unsigned status, bool complete) {
    std::lock_guard lock(mutex);
    // The log may have been cleared while this request was in flight.
    if (begun.generation != log_generation || begun.index >= log.size()) return;
    OriginRequest& entry = log[begun.index];
    if (status != 0) entry.status = status;
    if (complete) {
      entry.complete = true;
      entry.finished = ++event;
    }
  }

  bool released_since(std::uint64_t generation) const {
    std::lock_guard lock(mutex);
    return release_generation != generation;
  }
};

namespace {

using State = HlsOrigin::State;

enum class Waited { Ready, TimedOut, ClientGone };

// Waits until `ready` holds, `until` passes, or the client's side of the
// connection stirs (mostly: it closed). The timer is registered before the
// condition is looked at, so a wake that comes in between is not lost.
asio::awaitable<Waited> wait_on(State* s, tcp::socket* socket, std::function<bool()> ready,
                                std::optional<Clock::time_point> until) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket->get_executor());
  // Takes the timer off the list when the coroutine ends, also when it is destroyed while
  // suspended, so wake_all() does not reach a timer that is gone.
  struct Registration {
    State* s;
    asio::steady_timer* timer;
    Registration(State* state, asio::steady_timer* t) : s(state), timer(t) { s->sleepers.push_back(timer); }
    ~Registration() { std::erase(s->sleepers, timer); }
  } registration(s, &timer);
  for (;;) {
    // The condition comes before the deadline, so a wait whose condition holds at the last moment
    // counts as ready. Nothing suspends between this check and the sleep below, so a wake posted
    // in the meantime runs after the wait has begun and cancels it.
    if (ready()) co_return Waited::Ready;
    if (until && Clock::now() >= *until) co_return Waited::TimedOut;
    timer.expires_at(until.value_or(Clock::time_point::max()));
    auto sleeping = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto watching = socket->async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    auto racing = std::move(sleeping) || std::move(watching);
    auto which = co_await std::move(racing);
    // Index 0 is the timer, either expired or cancelled by a wake; both lead back to the checks at
    // the top of the loop.
    if (which.index() == 1) co_return Waited::ClientGone;
  }
}

// Takes the bytes by value so that they live in the coroutine's frame until the write is done;
// callers pass temporaries. A write error gives false instead of an exception.
asio::awaitable<bool> send(tcp::socket* socket, std::string bytes) {
  auto writing = asio::async_write(*socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(writing);
  co_return !ec;
}

std::string framed(std::string_view piece, bool chunked) {
  if (!chunked) return std::string(piece);
  // A chunk of size zero marks the end of a chunked body, so an empty piece must not be framed.
  // Sizes are in hex: 16 bytes go out as "10", the bytes and a line end.
  if (piece.empty()) return {};
  return fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
}

struct Answer {
  unsigned status = 200;
  std::string content_type;
  std::string owned_body;  // playlists and short texts
  // Set to view owned_body only after the answer has reached its final place. Moving a short
  // string moves its characters to a new address, and a view taken earlier would be left pointing
  // at the old one.
  std::string_view body;   // what is sent: owned_body or a slice of the media
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;
};

std::string head_text(const Answer& answer, std::size_t body_size, bool keep_alive) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nServer: hls-origin\r\n", answer.status,
                                 std::string_view(http::obsolete_reason(http::int_to_status(answer.status))));
  if (!answer.content_type.empty()) head += fmt::format("Content-Type: {}\r\n", answer.content_type);
  for (const auto& [name, value] : answer.headers) head += fmt::format("{}: {}\r\n", name, value);
  head +=
      answer.chunked ? std::string("Transfer-Encoding: chunked\r\n") : fmt::format("Content-Length: {}\r\n", body_size);
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

Answer text_answer(unsigned status, std::string text) {
  Answer answer;
  answer.status = status;
  answer.content_type = "text/plain";
  answer.owned_body = std::move(text);
  return answer;
}

// Builds the answer of a media body (a segment, a part or media.ts), with its
// Range, shaped by a fault that concerns media bodies.
Answer media_answer(const State& s, std::string_view whole, const RecordedRequest& request,
                    const std::optional<HlsFault>& fault) {
  using Kind = HlsFault::Kind;
  Answer answer;
  answer.content_type = std::string(kTsType);
  answer.chunked = s.options.chunked;
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  answer.body = whole;
  // IgnoreRange clears this flag, so the request falls through the branches below with status 200
  // and the whole body.
  const bool ranged = request.has_header("Range") && !(fault && fault->kind == Kind::IgnoreRange);
  if (ranged && fault && fault->kind == Kind::StrayRange && !whole.empty()) {
    answer.status = 206;
    answer.headers.emplace_back("Content-Range", fmt::format("bytes 0-{}/{}", whole.size() - 1, whole.size()));
  } else if (fault && fault->kind == Kind::Part && fault->range_first < whole.size()) {
    // Kept inside the body and not before the first byte. With 1000 bytes and a first byte of 100,
    // a last of 5000 becomes 999 and a last of 50 becomes 100, which sends a single byte.
    const std::size_t last =
        std::max(std::min(fault->range_last.value_or(whole.size() - 1), whole.size() - 1), fault->range_first);
    answer.status = 206;
    answer.body = whole.substr(fault->range_first, last - fault->range_first + 1);
    if (!fault->content_range) {
      answer.headers.emplace_back("Content-Range",
                                  fmt::format("bytes {}-{}/{}", fault->range_first, last, whole.size()));
    } else if (!fault->content_range->empty()) {
      answer.headers.emplace_back("Content-Range", *fault->content_range);
    }
  } else if (ranged && fault && fault->kind == Kind::ChosenRange && fault->range_first < whole.size()) {
    const std::size_t last =
        std::max(std::min(fault->range_last.value_or(whole.size() - 1), whole.size() - 1), fault->range_first);
    answer.status = 206;
    answer.body = whole.substr(fault->range_first, last - fault->range_first + 1);
    answer.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", fault->range_first, last, whole.size()));
  } else if (ranged) {
    const RangeAsk ask = parse_range(request.header("Range"), whole.size());
    if (std::holds_alternative<Unsatisfiable>(ask)) {
      answer.status = 416;
      answer.body = {};
      // There is no body to send, so the head states a length of 0 in place of an empty chunked
      // body.
      answer.chunked = false;
      answer.headers.emplace_back("Content-Range", fmt::format("bytes */{}", whole.size()));
    } else if (const auto* span = std::get_if<ByteSpan>(&ask)) {
      answer.status = 206;
      answer.body = whole.substr(span->first, span->last - span->first + 1);
      answer.headers.emplace_back("Content-Range",
                                  fmt::format("bytes {}-{}/{}", span->first, span->last, whole.size()));
    }
  }
  if (fault && fault->kind == Kind::Overlong && answer.status != 416) {
    // Null packets (PID 0x1FFF) past the end, and their tail cut mid-packet.
    std::string stray;
    // Whole packets are added until there are enough bytes and the rest is cut off: 200 extra
    // bytes come from two packets, 376 bytes, and leave one packet and 12 bytes of the next.
    while (stray.size() < fault->after_bytes) {
      std::string packet(kTsPacket, '\xFF');
      packet[0] = '\x47';
      packet[1] = '\x1F';
      packet[2] = '\xFF';
      packet[3] = '\x10';
      stray += packet;
    }
    stray.resize(fault->after_bytes);
    // The slice is a view into shared media, so it is copied in order to append to it.
    // Content-Range was written above and still describes the body without the extra bytes, while
    // Content-Length counts them.
    answer.owned_body = std::string(answer.body) + stray;
    answer.body = {};
  }
  return answer;
}

// Answers one request; false when the connection is to be closed.
asio::awaitable<bool> answer_request(State* s, tcp::socket* socket, http::request<http::string_body> request) {
  OriginRequest record;
  static_cast<RecordedRequest&>(record) = loopback::record_of(request);
  record.received = Clock::now();
  const Resource resource = s->resolve(record.path());
  // Done before any waiting, so a test sees a stalled or held request in the log while it is still
  // open.
  const State::Begun begun = s->begin(record);
  const std::optional<HlsFault> fault = begun.fault;
  const bool keep_alive = request.keep_alive();
  const bool head_only = request.method() == http::verb::head;
  using Kind = HlsFault::Kind;
  const auto released = [s, generation = begun.release_generation] { return s->released_since(generation); };

  if (fault && fault->kind == Kind::StallHead) {
    std::optional<Clock::time_point> until;
    if (fault->hold) until = Clock::now() + *fault->hold;
    auto waiting = wait_on(s, socket, released, until);
    const Waited waited = co_await std::move(waiting);
    // Running out of time is the one outcome that goes on to a normal answer. A release, or a
    // client that has gone or sent something, closes the connection without one.
    if (waited != Waited::TimedOut) co_return false;
  }

  Answer answer;
  bool have_answer = false;
  if (fault) {
    // These faults replace the answer whatever the path names, so they also work on paths that
    // would give a 404. The other kinds act on the playlist, the media body or the sending further
    // down.
    switch (fault->kind) {
      case Kind::Status:
        answer = text_answer(fault->status, fmt::format("{} from the test origin\n", fault->status));
        have_answer = true;
        break;
      case Kind::NotPlaylist:
        answer.status = 200;
        answer.content_type = "text/html; charset=utf-8";
        answer.owned_body =
            "<!DOCTYPE html>\n<html><head><title>Offline</title></head><body>No stream here.</body></html>\n";
        have_answer = true;
        break;
      case Kind::Redirect:
        answer = text_answer(fault->status, "");
        answer.headers.emplace_back("Location", fault->location);
        have_answer = true;
        break;
      default:
        break;
    }
  }

  if (!have_answer) {
    switch (resource.kind) {
      case Resource::Kind::None:
        answer = text_answer(404, "not found\n");
        break;
      case Resource::Kind::Master:
        answer.content_type = std::string(kPlaylistType);
        answer.owned_body = s->render_master();
        break;
      case Resource::Kind::Media:
        answer.content_type = std::string(kPlaylistType);
        answer.owned_body =
            s->render_media(fault && fault->kind == Kind::Encrypted, fault && fault->kind == Kind::Fmp4);
        break;
      case Resource::Kind::ByteRangeFile: {
        std::size_t size = 0;
        {
          std::lock_guard lock(s->mutex);
          // The file ends where the published segments end, so the total in Content-Range grows
          // with each publish and a range past it is answered with 416.
          size = s->offsets[s->published];
        }
        answer = media_answer(*s, std::string_view(s->all_bytes).substr(0, size), record, fault);
        break;
      }
      case Resource::Kind::Segment: {
        const std::optional<std::size_t> index = s->index_of(resource.sequence);
        const bool part_ok = !resource.part || *resource.part < s->options.parts_per_segment;
        if (!index || !part_ok) {
          answer = text_answer(404, "no such segment\n");
          break;
        }
        bool is_published = false;
        bool holdable = false;
        {
          std::lock_guard lock(s->mutex);
          is_published = *index < s->published;
          holdable = !s->ended && *index < s->published + s->hold_span();
        }
        if (!is_published && holdable) {
          // A hinted segment: answered once it is published.
          const std::size_t wanted = *index;
          auto ready = [s, wanted] {
            std::lock_guard lock(s->mutex);
            // The end of the stream ends the wait too; without that, a held request for a segment
            // that will not come would stay open.
            return s->ended || wanted < s->published;
          };
          auto waiting = wait_on(s, socket, ready, std::nullopt);
          const Waited waited = co_await std::move(waiting);
          if (waited != Waited::Ready) co_return false;
          // Taken after the wait is over, so the mutex is not held while the coroutine is
          // suspended. If the stream ended first, the segment is still unpublished and the answer
          // is a 404.
          std::lock_guard lock(s->mutex);
          is_published = wanted < s->published;
        }
        if (!is_published) {
          answer = text_answer(404, "not published yet\n");
          break;
        }
        answer =
            media_answer(*s, resource.part ? s->part_view(*index, *resource.part) : s->segment_view(*index), record,
                         fault);
        break;
      }
    }
  }
  // An empty media body falls back to the owned text, which is how the overlong body gets here.
  // From this point the answer is no longer moved, so the view stays valid.
  if (answer.body.empty()) answer.body = answer.owned_body;

  // The head.
  auto sending_head = send(socket, head_text(answer, answer.body.size(), keep_alive));
  const bool head_sent = co_await std::move(sending_head);
  if (!head_sent) co_return false;
  s->mark(begun, answer.status, false);
  // A HEAD request goes through the same steps, faults and holds included, and its head states the
  // length that a GET would get.
  if (head_only) {
    s->mark(begun, 0, true);
    co_return keep_alive;
  }

  // The body, shaped by the fault.
  const std::string_view body = answer.body;
  const Kind kind = fault ? fault->kind : Kind::Status;
  if (fault && (kind == Kind::StallBody || kind == Kind::Reset)) {
    // A cut beyond the end sends the whole body, but the request is still not marked complete.
    const std::string_view first = body.substr(0, std::min(fault->after_bytes, body.size()));
    if (!first.empty()) {
      auto sending = send(socket, framed(first, answer.chunked));
      const bool sent = co_await std::move(sending);
      if (!sent) co_return false;
    }
    if (kind == Kind::Reset) {
      beast::error_code ignored;
      // With a linger time of zero, close() drops unsent data and resets the connection, so the
      // client sees an error and not an orderly end.
      socket->set_option(asio::socket_base::linger(true, 0), ignored);
      socket->close(ignored);
      co_return false;
    }
    auto waiting = wait_on(s, socket, released, std::nullopt);
    co_await std::move(waiting);
    co_return false;
  }
  const bool slow = fault && kind == Kind::SlowBody;
  // Unless slowed or chunked, the body goes out in a single write. A chunked body of 40000 bytes
  // goes out as 16384, 16384 and 7232.
  const std::size_t piece =
      slow ? fault->piece_bytes : (answer.chunked ? 16384 : std::max<std::size_t>(body.size(), 1));
  for (std::size_t at = 0; at < body.size(); at += piece) {
    // The pause falls between pieces, so the first one goes out at once. The client is not watched
    // during a pause; that it has gone shows in a later write.
    if (slow && at > 0) {
      asio::steady_timer timer(socket->get_executor(), fault->piece_delay);
      auto pausing = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(pausing);
    }
    auto sending = send(socket, framed(body.substr(at, piece), answer.chunked));
    const bool sent = co_await std::move(sending);
    if (!sent) co_return false;
  }
  if (answer.chunked) {
    auto ending = send(socket, "0\r\n\r\n");
    const bool ended = co_await std::move(ending);
    if (!ended) co_return false;
  }
  // Reached after the last byte, the closing chunk included, so `complete` means that all writes
  // of the answer succeeded, not that the client has read it.
  s->mark(begun, 0, true);
  co_return keep_alive;
}

asio::awaitable<void> serve_origin(State* s, tcp::socket socket) {
  // Lives as long as the connection, because a read can take in the start of the next request
  // along with the present one.
  beast::flat_buffer buffer;
  for (;;) {
    auto reading = loopback::read_request(socket, buffer);
    std::optional<http::request<http::string_body>> request = co_await std::move(reading);
    if (!request) co_return;
    auto answering = answer_request(s, &socket, std::move(*request));
    const bool keep = co_await std::move(answering);
    if (!keep) {
      beast::error_code ignored;
      // Ends the sending side so the client sees an orderly end of the stream. After a reset fault
      // the socket is already closed and this is skipped.
      if (socket.is_open()) socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> publish_on_timer(State* s, std::uint64_t generation, std::chrono::milliseconds interval) {
  asio::steady_timer timer(s->listener.io());
  Clock::time_point next = Clock::now() + interval;
  for (;;) {
    timer.expires_at(next);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
    {
      std::lock_guard lock(s->mutex);
      // A later start_auto() or stop_auto() has raised the generation. It is noticed when the
      // timer fires, so an old timer can sleep for up to one interval more, but it then leaves
      // without publishing.
      if (s->auto_generation != generation) co_return;
    }
    if (!s->publish_one()) co_return;
    // Counted from the planned time, not from now, so delays in waking do not add up over many
    // segments.
    next += interval;
  }
}

}  // namespace

HlsOrigin::HlsOrigin(HlsOriginOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  if (s.options.window == 0) s.options.window = 1;
  if (const auto at = s.options.restart_at; at && *at > 0 && *at < s.options.segment_count) {
    // The segments up to the restart carry the offset and the ones after it are made without it.
    // With 10 segments and a restart at 4 this joins 4 and 6 segments.
    const TsMedia& before = ts_media(*at, s.options.segment_seconds, s.options.pts_offset);
    const TsMedia& after = ts_media(s.options.segment_count - *at, s.options.segment_seconds);
    for (const TsMedia* part : {&before, &after}) {
      s.restarted.segments.insert(s.restarted.segments.end(), part->segments.begin(), part->segments.end());
      s.restarted.durations.insert(s.restarted.durations.end(), part->durations.begin(), part->durations.end());
    }
    s.media = &s.restarted;
  } else {
    s.media = &ts_media(s.options.segment_count, s.options.segment_seconds, s.options.pts_offset);
  }
  s.media_dir = directory_of(s.options.media_path);
  // Both lists start with zero and get one entry per segment, so entry i is where segment i begins
  // and entry i + 1 is where it ends. Sizes of 1000 and 1500 give the offsets 0, 1000 and 2500.
  s.start_times.push_back(0.0);
  s.offsets.push_back(0);
  double longest = 0;
  for (std::size_t i = 0; i < s.count(); ++i) {
    s.start_times.push_back(s.start_times.back() + s.media->durations[i]);
    s.offsets.push_back(s.offsets.back() + s.media->segments[i].size());
    longest = std::max(longest, s.media->durations[i]);
    if (s.options.byte_ranges) s.all_bytes += s.media->segments[i];
  }
  // Rounded to the nearest second as HLS compares durations with the target, and at least 1: a
  // longest segment of 2.6 s gives 3 and one of 0.3 s gives 1.
  s.target_duration = std::max(1, static_cast<int>(std::lround(longest)));
  s.published = std::min(s.options.initially_published, s.count());
  s.published_times.assign(s.published, Clock::now());
  // Comes last, because connections read the state without a lock for the fields set above. The
  // reference stays valid since the state is on the heap and belongs to this object.
  s.listener.start([&s](tcp::socket socket) { return serve_origin(&s, std::move(socket)); });
}

// Stops the server before the state is destroyed, as the coroutines hold plain pointers to it.
HlsOrigin::~HlsOrigin() { state_->listener.stop(); }

const HlsOriginOptions& HlsOrigin::options() const { return state_->options; }

std::uint16_t HlsOrigin::port() const { return state_->listener.port(); }

std::string HlsOrigin::origin() const { return loopback::origin(port()); }

services::kick_api::UrlPolicy HlsOrigin::policy() const { return loopback::policy(port()); }

std::string HlsOrigin::url(std::string_view path) const { return origin() + std::string(path); }

std::string HlsOrigin::segment_path(std::uint64_t sequence) const {
  return fmt::format("{}seg/{}.ts", state_->media_dir, sequence);
}

std::string HlsOrigin::part_path(std::uint64_t sequence, std::size_t index) const {
  return fmt::format("{}seg/{}.p{}.ts", state_->media_dir, sequence, index);
}

std::string HlsOrigin::variant_path(std::uint32_t height) const {
  return fmt::format("{}{}p.m3u8", state_->media_dir, height);
}

std::string HlsOrigin::byte_range_resource_path() const { return state_->media_dir + "media.ts"; }

// Returns the offset and the length of a segment in media.ts, published or not. An unknown
// sequence gives the end of the file and a length of 0.
std::pair<std::size_t, std::size_t> HlsOrigin::byte_range_of(std::uint64_t sequence) const {
  const auto index = state_->index_of(sequence);
  if (!index) return {state_->offsets.back(), 0};
  return {state_->offsets[*index], state_->offsets[*index + 1] - state_->offsets[*index]};
}

void HlsOrigin::serve_playlist_at(std::string path) {
  std::lock_guard lock(state_->mutex);
  state_->extra_playlists.insert(std::move(path));
}

const std::string& HlsOrigin::segment_bytes(std::uint64_t sequence) const {
  // Static, so that a reference to an empty string can be returned for an unknown sequence.
  static const std::string kNone;
  const auto index = state_->index_of(sequence);
  return index ? state_->media->segments[*index] : kNone;
}

double HlsOrigin::segment_duration(std::uint64_t sequence) const {
  const auto index = state_->index_of(sequence);
  return index ? state_->media->durations[*index] : 0.0;
}

std::optional<double> HlsOrigin::segment_pts(std::uint64_t sequence) const {
  if (!state_->index_of(sequence)) return std::nullopt;
  return first_video_pts(segment_bytes(sequence));
}

// Both ends are included. Sequences outside the media add nothing, and a `first` after `last`
// gives an empty string.
std::string HlsOrigin::concatenated(std::uint64_t first, std::uint64_t last) const {
  std::string out;
  for (std::uint64_t sequence = first; sequence <= last; ++sequence) out += segment_bytes(sequence);
  return out;
}

bool HlsOrigin::publish_next() { return state_->publish_one(); }

void HlsOrigin::start_auto(std::chrono::milliseconds interval) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mutex);
    // Raising the generation retires a timer that is already running, so a second call replaces
    // the interval instead of adding a second publisher.
    generation = ++state_->auto_generation;
  }
  asio::co_spawn(state_->listener.io(), publish_on_timer(state_.get(), generation, interval), asio::detached);
}

void HlsOrigin::stop_auto() {
  std::lock_guard lock(state_->mutex);
  ++state_->auto_generation;
}

void HlsOrigin::end_stream() {
  {
    std::lock_guard lock(state_->mutex);
    // From here on publish_one() refuses to publish, and requests held for a coming segment are
    // woken and answered with a 404.
    state_->ended = true;
  }
  state_->wake_all();
}

std::size_t HlsOrigin::published() const {
  std::lock_guard lock(state_->mutex);
  return state_->published;
}

std::optional<std::uint64_t> HlsOrigin::newest_sequence() const {
  std::lock_guard lock(state_->mutex);
  if (state_->published == 0) return std::nullopt;
  // With a first sequence of 100 and 3 published segments this is 102. The empty stream is handled
  // above, as there is no newest segment to name.
  return state_->options.first_sequence + state_->published - 1;
}

std::optional<std::chrono::steady_clock::time_point> HlsOrigin::published_at(std::uint64_t sequence) const {
  const auto index = state_->index_of(sequence);
  std::lock_guard lock(state_->mutex);
  if (!index || *index >= state_->published_times.size()) return std::nullopt;
  return state_->published_times[*index];
}

std::string HlsOrigin::media_playlist() const { return state_->render_media(false, false); }

std::string HlsOrigin::master_playlist() const { return state_->render_master(); }

void HlsOrigin::fault(std::string path, HlsFault fault, std::optional<std::size_t> times) {
  // A count of zero must not be queued: begin() decrements before it compares with zero, so the
  // unsigned count would wrap and the fault would last almost for ever.
  if (times && *times == 0) return;
  std::lock_guard lock(state_->mutex);
  // Faults for one path are used up in the order they were added, each for its own number of
  // requests.
  state_->faults[std::move(path)].push_back({std::move(fault), times});
}

void HlsOrigin::clear_faults(std::string_view path) {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->faults.find(path); it != state_->faults.end()) state_->faults.erase(it);
}

void HlsOrigin::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

void HlsOrigin::release_stalls() {
  {
    std::lock_guard lock(state_->mutex);
    // Frees the stalls that are waiting now; requests that begin later take the new count and
    // stall again. Requests held for an unpublished segment do not look at this count and keep
    // waiting.
    ++state_->release_generation;
  }
  state_->wake_all();
}

std::vector<OriginRequest> HlsOrigin::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::size_t HlsOrigin::count(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::ranges::count_if(state_->log, [&](const OriginRequest& r) { return r.path() == path; }));
}

std::size_t HlsOrigin::media_request_count() const {
  // Works on a copy of the log, because resolve() locks the same mutex and would deadlock if it
  // were held here.
  const std::vector<OriginRequest> log = requests();
  return static_cast<std::size_t>(std::ranges::count_if(log, [&](const OriginRequest& r) {
    const Resource::Kind kind = state_->resolve(r.path()).kind;
    return kind == Resource::Kind::Segment || kind == Resource::Kind::ByteRangeFile;
  }));
}

void HlsOrigin::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
  // Keeps requests still in flight from writing their status into an entry that a newer request
  // has taken at the same index.
  ++state_->log_generation;
}

// Polls until the path has been asked for `n` times. Requests count from their arrival, so they
// need not be answered yet. The count is checked before the deadline, so a limit of zero still
// makes one check.
bool HlsOrigin::wait_for_count(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (count(path) >= n) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vantorel::test
