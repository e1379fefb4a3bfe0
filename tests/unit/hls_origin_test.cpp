// The HLS origin fixture: what the pipe's end-to-end tests rely on when they
// script it. Spoken to over plain sockets, not through the program's HTTP
// clients.

#include "support/hls_origin.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "services/kick_api/hls_master.hpp"

namespace hls_origin_test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using vantorel::test::HlsFault;
using vantorel::test::HlsOrigin;
using vantorel::test::HlsOriginOptions;

// What one read from the origin yielded, kept even when the connection broke midway. A test tells
// the outcomes apart by status and complete: 0 and false for silence, 200 and false for a body cut
// short, 200 and true for a whole answer.
struct Reply {
  unsigned status = 0;  // 0: no head arrived
  http::fields headers;
  std::string body;
  bool complete = false;  // the whole message arrived

  // A missing header comes back as an empty string, so comparing with "" is how a test asserts
  // that a header is absent. The lookup ignores case, as Beast's fields do.
  std::string header(std::string_view name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

// One keep-alive connection to the origin.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }

  // Writes a GET and returns without reading, so a test can leave a request pending and act on the
  // origin meanwhile. HTTP version 11 means 1.1, which keeps the connection open by default. set()
  // replaces a field of the same name, so a name given twice keeps its last value.
  void send(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) request.set(name, value);
    http::write(socket_, request);
  }

  // Reads the head only.
  Reply receive_head() {
    // A Beast parser handles a single message, so each answer needs a new one. It stays in the
    // member afterwards, which is how receive() knows that a head has already been taken.
    parser_.emplace();
    // Lifts Beast's default limit on body size, which would otherwise end a large body with an
    // error that looks like a broken connection.
    parser_->body_limit(boost::none);
    Reply reply;
    beast::error_code ec;
    // The read may pull in body bytes along with the head. They stay in buffer_, and receive() has
    // to continue from that same buffer or they would be lost.
    http::read_header(socket_, buffer_, *parser_, ec);
    if (!ec) {
      reply.status = parser_->get().result_int();
      reply.headers = parser_->get().base();
    }
    return reply;
  }

  // Reads the rest of the answer whose head receive_head() read, or a whole
  // answer; up to the end of the message or of the connection.
  Reply receive() {
    // A parser left by receive_head() is continued, since its head is already consumed from the
    // stream. Otherwise a new message starts here.
    if (!parser_) {
      parser_.emplace();
      parser_->body_limit(boost::none);
    }
    beast::error_code ec;
    http::read(socket_, buffer_, *parser_, ec);
    Reply reply;
    // Checked instead of the error code, because a body that broke off still has a valid head and
    // the bytes received so far. With no head at all, the reply keeps status 0.
    if (parser_->is_header_done()) {
      reply.status = parser_->get().result_int();
      reply.headers = parser_->get().base();
      reply.body = parser_->get().body();
    }
    reply.complete = !ec && parser_->is_done();
    // Lets the next call on this connection start a new message instead of continuing a finished
    // one.
    parser_.reset();
    return reply;
  }

  Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    send(target, std::move(headers));
    return receive();
  }

 private:
  // Declared before socket_, which is built from it and must be destroyed before it.
  asio::io_context io_;
  tcp::socket socket_;
  // Lives as long as the connection, since a read can take in more bytes than the current step
  // uses.
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
};

// Opens a connection of its own and closes it on return, so it works while other connections are
// stalled. Redirects are not followed: a 302 is returned as it came.
Reply fetch(const HlsOrigin& origin, const std::string& target,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  Connection connection(origin.port());
  return connection.get(target, std::move(headers));
}

// The URI lines of a playlist.
std::vector<std::string> uri_lines(const std::string& playlist) {
  // Lines starting with '#' and empty lines are skipped. For "#EXTM3U\nseg/1.ts" the first newline
  // is at 7, so that line is dropped and the scan goes on at 8. No newline follows, so end becomes
  // the size, 16, "seg/1.ts" is kept, and at becomes 17, which ends the loop.
  std::vector<std::string> uris;
  std::size_t at = 0;
  while (at < playlist.size()) {
    std::size_t end = playlist.find('\n', at);
    if (end == std::string::npos) end = playlist.size();
    const std::string line = playlist.substr(at, end - at);
    if (!line.empty() && line.front() != '#') uris.push_back(line);
    at = end + 1;
  }
  return uris;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Moves on by one character, not by the length of the match, so overlapping matches count too:
  // "aa" is found twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Polls until the logged request for `path` has got a head (or not).
std::optional<unsigned> logged_status(const HlsOrigin& origin, const std::string& path) {
  // Goes through the log once and takes the first request with this path. An empty result means
  // none was logged, while 0 means one was logged but has no head yet. Tests therefore call
  // wait_for_count() first, so that the request is sure to be in the log.
  for (const auto& request : origin.requests()) {
    if (request.path() == path) return request.status;
  }
  return std::nullopt;
}

TEST(HlsOrigin, WindowSlidesOnPublishAndTheListEndsAfterTheLastSegment) {
  // Sequences run from 100 to 105. With two published the window of three is not yet full, so the
  // list starts at 100 and holds two entries.
  HlsOriginOptions options;
  options.segment_count = 6;
  options.window = 3;
  options.initially_published = 2;
  options.first_sequence = 100;
  options.end_list = true;
  HlsOrigin origin(options);

  Reply first = fetch(origin, "/live/index.m3u8");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_TRUE(first.body.starts_with("#EXTM3U\n"));
  EXPECT_NE(first.body.find("#EXT-X-TARGETDURATION:1\n"), std::string::npos);
  EXPECT_NE(first.body.find("#EXT-X-MEDIA-SEQUENCE:100\n"), std::string::npos);
  EXPECT_EQ(uri_lines(first.body), (std::vector<std::string>{"seg/100.ts", "seg/101.ts"}));
  // end_list is set, but the end tag must wait while segments are still to come, or a player would
  // stop early.
  EXPECT_EQ(first.body.find("#EXT-X-ENDLIST"), std::string::npos);
  EXPECT_NE(first.body.find(fmt::format("#EXTINF:{:.3f},\nseg/101.ts", origin.segment_duration(101))),
            std::string::npos);

  // Two more make four published, 100 to 103. The window keeps the last three, so 100 drops out
  // and the media sequence becomes 101.
  ASSERT_TRUE(origin.publish_next());
  ASSERT_TRUE(origin.publish_next());
  Reply moved = fetch(origin, "/live/index.m3u8");
  EXPECT_NE(moved.body.find("#EXT-X-MEDIA-SEQUENCE:101\n"), std::string::npos);
  EXPECT_EQ(uri_lines(moved.body), (std::vector<std::string>{"seg/101.ts", "seg/102.ts", "seg/103.ts"}));
  EXPECT_EQ(moved.body, origin.media_playlist());

  // publish_next() returns false once nothing is left, which ends the loop. It succeeds twice
  // here, going from four to six.
  while (origin.publish_next()) {
  }
  EXPECT_EQ(origin.published(), 6u);
  EXPECT_EQ(origin.newest_sequence(), 105u);
  EXPECT_FALSE(origin.publish_next());
  Reply last = fetch(origin, "/live/index.m3u8");
  EXPECT_EQ(uri_lines(last.body), (std::vector<std::string>{"seg/103.ts", "seg/104.ts", "seg/105.ts"}));
  EXPECT_TRUE(last.body.ends_with("#EXT-X-ENDLIST\n"));

  // Publication times: all there, in order; none for what does not exist.
  for (std::uint64_t sequence = 101; sequence <= 105; ++sequence) {
    ASSERT_TRUE(origin.published_at(sequence).has_value());
    // Equal times are allowed, because segments can be published together or in quick succession.
    EXPECT_LE(*origin.published_at(sequence - 1), *origin.published_at(sequence));
  }
  EXPECT_FALSE(origin.published_at(106).has_value());
  EXPECT_FALSE(origin.published_at(99).has_value());
  // Three fetches were made over HTTP. The direct call to media_playlist() above is not a request
  // and does not count.
  EXPECT_EQ(origin.count("/live/index.m3u8"), 3u);
}

// An encoder that reconnected: from the chosen segment on, the time stamps
// start over at the muxer's 1.4 s, and the playlist marks that entry.
TEST(HlsOrigin, TimeStampsStartOverAtTheMarkedEntry) {
  HlsOriginOptions options;
  // Four published segments, 0 to 3, and a window of two leave 2 and 3 in the list, so the
  // boundary at 3 falls between the two entries.
  options.segment_count = 6;
  options.window = 2;
  options.initially_published = 4;
  options.pts_offset = 600.0;
  options.restart_at = 3;
  HlsOrigin origin(options);

  ASSERT_TRUE(origin.segment_pts(2).has_value());
  ASSERT_TRUE(origin.segment_pts(3).has_value());
  EXPECT_GT(*origin.segment_pts(2), 600.0);
  EXPECT_NEAR(*origin.segment_pts(3), 1.4, 0.1);
  // Segment 4 is not published at this point, yet its time stamp can already be asked for.
  EXPECT_GT(*origin.segment_pts(4), *origin.segment_pts(3));
  const Reply playlist = fetch(origin, "/live/index.m3u8");
  // The tag has to stand between the URI of segment 2 and the EXTINF of segment 3, because it
  // applies to the entry that follows it.
  EXPECT_NE(playlist.body.find("seg/2.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:"), std::string::npos) << playlist.body;
  EXPECT_EQ(playlist.body.find("#EXT-X-DISCONTINUITY-SEQUENCE"), std::string::npos);
  // Once the marked entry has left the window, the count of those passed says so.
  ASSERT_TRUE(origin.publish_next());
  // Both calls are needed: after one the window would be 3 and 4, with the marked entry still in
  // it. After two it is 4 and 5.
  ASSERT_TRUE(origin.publish_next());
  const Reply later = fetch(origin, "/live/index.m3u8");
  EXPECT_NE(later.body.find("#EXT-X-DISCONTINUITY-SEQUENCE:1\n"), std::string::npos) << later.body;
  // The newline in the search text matters. Without it the text would also match the start of
  // #EXT-X-DISCONTINUITY-SEQUENCE.
  EXPECT_EQ(later.body.find("#EXT-X-DISCONTINUITY\n"), std::string::npos) << later.body;
}

TEST(HlsOrigin, PublishedSegmentsDecodeCleanlyBackToBackAndUnpublishedOnesAreMissing) {
  HlsOriginOptions options;
  // Six segments, 40 to 45, of which 40 to 44 are published and fit the window. The playlist thus
  // lists all that is published, and 45 is left to test an unpublished one.
  options.segment_count = 6;
  options.initially_published = 5;
  options.window = 5;
  options.first_sequence = 40;
  HlsOrigin origin(options);

  const Reply playlist = fetch(origin, "/live/index.m3u8");
  std::string stream;
  double listed = 0;
  Connection connection(origin.port());  // one keep-alive connection for all of them
  for (const std::string& uri : uri_lines(playlist.body)) {
    const Reply segment = connection.get("/live/" + uri);
    ASSERT_EQ(segment.status, 200u) << uri;
    EXPECT_EQ(segment.header("Content-Type"), "video/mp2t");
    stream += segment.body;
  }
  for (std::uint64_t sequence = 40; sequence <= 44; ++sequence) listed += origin.segment_duration(sequence);
  EXPECT_EQ(stream, origin.concatenated(40, 44));
  EXPECT_EQ(vantorel::test::decode_errors(stream), "");
  // The probed duration is compared with the sum of the five segment durations, with a quarter of
  // a second of tolerance.
  EXPECT_NEAR(vantorel::test::probe_duration(stream), listed, 0.25);
  // The playlist fetch is left out of this count: six requests were made, five of them for
  // segments.
  EXPECT_EQ(origin.media_request_count(), 5u);

  // The check itself sees damage: a segment cut short in the middle.
  const std::string cut =
      origin.concatenated(40, 41) + origin.segment_bytes(42).substr(0, 9000) + origin.concatenated(43, 44);
  EXPECT_NE(vantorel::test::decode_errors(cut), "");

  EXPECT_EQ(fetch(origin, origin.segment_path(45)).status, 404u);  // not yet published
  EXPECT_EQ(fetch(origin, origin.segment_path(46)).status, 404u);  // past the last one
  EXPECT_EQ(fetch(origin, origin.segment_path(39)).status, 404u);  // before the first one
  ASSERT_TRUE(origin.publish_next());
  const Reply now = fetch(origin, origin.segment_path(45));
  EXPECT_EQ(now.status, 200u);
  EXPECT_EQ(now.body, origin.segment_bytes(45));
}

TEST(HlsOrigin, StatusFaultsApplyToTheirPathOnlyAndCountDown) {
  HlsOriginOptions options;
  options.segment_count = 4;
  HlsOrigin origin(options);
  const std::string faulty = origin.segment_path(1);
  const std::string healthy = origin.segment_path(2);
  // Faults on one path queue up in the order they were added. Two uses of 404 and one of 500 give
  // 404, 404, 500, and the fourth request finds the queue empty and gets 200.
  origin.fault(faulty, HlsFault::http_status(404), 2);
  origin.fault(faulty, HlsFault::http_status(500), 1);

  std::vector<unsigned> seen;
  for (int i = 0; i < 4; ++i) {
    seen.push_back(fetch(origin, faulty).status);
    EXPECT_EQ(fetch(origin, healthy).status, 200u);
  }
  EXPECT_EQ(seen, (std::vector<unsigned>{404, 404, 500, 200}));
  // Requests answered by a fault are counted like the others.
  EXPECT_EQ(origin.count(faulty), 4u);
  EXPECT_EQ(origin.count(healthy), 4u);

  // Without a count the fault stays until it is cleared; a query does not hide the path.
  origin.fault("/live/index.m3u8", HlsFault::http_status(410));
  // Each request has a different query, yet the fault set on the bare path applies to all three.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(origin, "/live/index.m3u8?token=" + std::to_string(i)).status, 410u);
  origin.clear_faults("/live/index.m3u8");
  EXPECT_EQ(fetch(origin, "/live/index.m3u8").status, 200u);
}

TEST(HlsOrigin, PlaylistFaultsShapeOneAnswerEach) {
  struct Case {
    const char* name;
    HlsFault fault;
    unsigned status;
    std::string_view must_contain;  // in the body, or in Location for a redirect
  };
  const std::vector<Case> cases = {
      {"encrypted", HlsFault::encrypted(), 200, "#EXT-X-KEY:METHOD=AES-128,URI="},
      {"fmp4", HlsFault::fmp4(), 200, "#EXT-X-MAP:URI=\"init.mp4\""},
      {"not a playlist", HlsFault::not_playlist(), 200, "<html>"},
      {"redirect", HlsFault::redirect("/live/moved.m3u8"), 302, "/live/moved.m3u8"},
      {"slow body", HlsFault::slow_body(7, 1ms), 200, "#EXT-X-MEDIA-SEQUENCE:0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new origin for each case, so no fault or count carries over from the one before.
    HlsOrigin origin;
    origin.fault("/live/index.m3u8", c.fault, 1);
    const Reply faulty = fetch(origin, "/live/index.m3u8");
    EXPECT_EQ(faulty.status, c.status);
    // These faults change what is said, not how it is framed, so the message still has to arrive
    // whole.
    EXPECT_TRUE(faulty.complete);
    // For a redirect the telling text is in the Location header, for the others in the body.
    const std::string where = c.status == 302 ? faulty.header("Location") : faulty.body;
    EXPECT_NE(where.find(c.must_contain), std::string::npos) << where;
    // The name is a plain char pointer. Wrapping it in a string_view compares the text, where ==
    // on two pointers would compare addresses.
    if (std::string_view(c.name) == "not a playlist") {
      EXPECT_EQ(faulty.body.find("#EXTM3U"), std::string::npos);
      EXPECT_TRUE(faulty.header("Content-Type").starts_with("text/html"));
    }
    if (std::string_view(c.name) == "slow body") {
      // Sending slowly may change the timing but not a byte of the playlist.
      EXPECT_EQ(faulty.body, origin.media_playlist());
    }
    // The next answer is the plain playlist again.
    const Reply next = fetch(origin, "/live/index.m3u8");
    EXPECT_EQ(next.status, 200u);
    EXPECT_EQ(next.body, origin.media_playlist());
    EXPECT_EQ(next.body.find("#EXT-X-KEY"), std::string::npos);
    EXPECT_EQ(next.body.find("#EXT-X-MAP"), std::string::npos);
  }

  // A redirect's target can serve the same live playlist.
  HlsOrigin origin;
  origin.serve_playlist_at("/live/moved.m3u8");
  EXPECT_EQ(fetch(origin, "/live/moved.m3u8").body, origin.media_playlist());
}

TEST(HlsOrigin, RangeRequestsGetTheirBytes) {
  HlsOriginOptions options;
  options.segment_count = 3;
  HlsOrigin origin(options);
  const std::string& bytes = origin.segment_bytes(1);
  const std::size_t n = bytes.size();
  // Guards the table below: the ranges up to 199 must lie inside the segment, and n - 50 would
  // wrap around for a shorter one since n is unsigned.
  ASSERT_GT(n, 1000u);

  struct Case {
    std::string range;
    unsigned status;
    std::string body;
    std::string content_range;
  };
  // Both ends of a range are inclusive, so 10-199 is 190 bytes. "-50" means the last 50, and an
  // end past the segment is pulled back to n - 1. A start at n is already outside, hence 416 with
  // no body and just the size in Content-Range.
  const std::vector<Case> cases = {
      {"bytes=10-199", 206, bytes.substr(10, 190), fmt::format("bytes 10-199/{}", n)},
      {"bytes=100-", 206, bytes.substr(100), fmt::format("bytes 100-{}/{}", n - 1, n)},
      {"bytes=-50", 206, bytes.substr(n - 50), fmt::format("bytes {}-{}/{}", n - 50, n - 1, n)},
      {fmt::format("bytes=0-{}", n + 500), 206, bytes, fmt::format("bytes 0-{}/{}", n - 1, n)},
      {fmt::format("bytes={}-", n), 416, "", fmt::format("bytes */{}", n)},
      {"bytes=0-1,5-9", 200, bytes, ""},  // several ranges: the whole body
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const Reply reply = fetch(origin, origin.segment_path(1), {{"Range", c.range}});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // In the case with several ranges this asserts that the header is absent, as header() gives ""
    // then.
    EXPECT_EQ(reply.header("Content-Range"), c.content_range);
  }
  const auto logged = origin.requests();
  ASSERT_EQ(logged.size(), cases.size());
  // Sent as "Range" and looked up as "range": the log must find it whatever the case.
  EXPECT_EQ(logged.front().header("range"), "bytes=10-199");
}

TEST(HlsOrigin, ByteRangePlaylistsPointIntoOneResource) {
  HlsOriginOptions options;
  options.segment_count = 4;
  options.initially_published = 3;
  options.byte_ranges = true;
  HlsOrigin origin(options);
  const std::string playlist = fetch(origin, "/live/index.m3u8").body;
  // The same URI repeats for the three published segments. Just the byte range above each tells
  // them apart.
  EXPECT_EQ(uri_lines(playlist), (std::vector<std::string>{"media.ts", "media.ts", "media.ts"}));

  Connection connection(origin.port());
  // Runs along the joined resource. With lengths a, b and c the segments start at 0, a and a + b,
  // so a segment listed with a wrong length or offset fails here.
  std::size_t offset = 0;
  for (std::uint64_t sequence = 0; sequence < 3; ++sequence) {
    const std::size_t length = origin.segment_bytes(sequence).size();
    EXPECT_NE(playlist.find(fmt::format("#EXT-X-BYTERANGE:{}@{}\nmedia.ts", length, offset)), std::string::npos);
    // The playlist gives length@offset, while an HTTP range names its last byte, hence the minus
    // one.
    const Reply part = connection.get(origin.byte_range_resource_path(),
                                      {{"Range", fmt::format("bytes={}-{}", offset, offset + length - 1)}});
    EXPECT_EQ(part.status, 206u);
    EXPECT_EQ(part.body, origin.segment_bytes(sequence));
    offset += length;
  }
  // Only what is published is there.
  EXPECT_EQ(fetch(origin, origin.byte_range_resource_path()).body, origin.concatenated(0, 2));
}

TEST(HlsOrigin, StallsHoldTheAnswerUntilReleasedAndResetsCutTheBody) {
  HlsOriginOptions options;
  options.segment_count = 4;
  HlsOrigin origin(options);
  const std::string full = origin.segment_bytes(0);

  // Body stall: the head and the first bytes come, the rest never does.
  origin.fault(origin.segment_path(0), HlsFault::stall_body(1000), 1);
  Connection body_stall(origin.port());
  body_stall.send(origin.segment_path(0));
  // Reads the head alone, because receive() would block until the stall is released.
  const Reply head = body_stall.receive_head();
  EXPECT_EQ(head.status, 200u);
  // The head announces the full segment and not the 1000 bytes sent. That is how the client can
  // tell later that the body was cut.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(full.size()));

  // Head stall: nothing at all arrives.
  origin.fault(origin.segment_path(1), HlsFault::stall_head(), 1);
  Connection head_stall(origin.port());
  head_stall.send(origin.segment_path(1));
  // The request must have reached the origin before its status is looked up, or the log might not
  // hold it yet.
  ASSERT_TRUE(origin.wait_for_count(origin.segment_path(1), 1));
  EXPECT_EQ(logged_status(origin, origin.segment_path(1)), 0u);

  // Other requests are answered meanwhile.
  EXPECT_EQ(fetch(origin, "/live/index.m3u8").status, 200u);

  origin.release_stalls();
  // Continues the message whose head was read above. The release ends the connection instead of
  // sending the rest, so exactly the first 1000 bytes are there.
  const Reply cut = body_stall.receive();
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.body, full.substr(0, 1000));
  const Reply nothing = head_stall.receive();
  EXPECT_EQ(nothing.status, 0u);

  // Reset: the connection breaks before the body is complete.
  origin.fault(origin.segment_path(2), HlsFault::reset(2000), 1);
  const Reply reset = fetch(origin, origin.segment_path(2));
  EXPECT_FALSE(reset.complete);
  // Just an upper bound, since a connection reset can discard bytes that were already sent.
  EXPECT_LT(reset.body.size(), origin.segment_bytes(2).size());

  // A head stall with a hold answers normally afterwards; the faults were one-shot.
  origin.fault(origin.segment_path(3), HlsFault::stall_head(20ms), 1);
  EXPECT_EQ(fetch(origin, origin.segment_path(3)).body, origin.segment_bytes(3));
  EXPECT_EQ(fetch(origin, origin.segment_path(0)).body, full);
  EXPECT_TRUE(fetch(origin, origin.segment_path(1)).complete);
}

TEST(HlsOrigin, HintedSegmentsAreHeldUntilPublished) {
  HlsOriginOptions options;
  options.segment_count = 6;
  // Segments 0 and 1 are published, so the two hints name 2 and 3. Segment 4 is beyond them and is
  // refused instead of held.
  options.initially_published = 2;
  options.prefetch_hints = 2;
  HlsOrigin origin(options);
  const std::string playlist = origin.media_playlist();
  EXPECT_NE(playlist.find("#EXT-X-PREFETCH:seg/2.ts\n#EXT-X-PREFETCH:seg/3.ts\n"), std::string::npos);
  EXPECT_EQ(occurrences(playlist, "#EXT-X-PREFETCH:"), 2u);

  // Past the hints: missing at once.
  EXPECT_EQ(fetch(origin, origin.segment_path(4)).status, 404u);

  Connection held(origin.port());
  held.send(origin.segment_path(2));
  // Without this wait the segment could be published before the request arrives, and the test
  // would pass without anything having been held.
  ASSERT_TRUE(origin.wait_for_count(origin.segment_path(2), 1));
  EXPECT_EQ(logged_status(origin, origin.segment_path(2)), 0u);
  // Publishes segment 2, the very one the open request waits for, which lets the answer go.
  ASSERT_TRUE(origin.publish_next());
  const Reply answer = held.receive();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, origin.segment_bytes(2));

  // Ending the stream lets a held request go with a 404, and drops the hints.
  Connection dropped(origin.port());
  dropped.send(origin.segment_path(3));
  ASSERT_TRUE(origin.wait_for_count(origin.segment_path(3), 1));
  origin.end_stream();
  EXPECT_EQ(dropped.receive().status, 404u);
  // Segments remain unpublished, but an ended stream takes no more.
  EXPECT_FALSE(origin.publish_next());
  const std::string ended = origin.media_playlist();
  EXPECT_EQ(ended.find("#EXT-X-PREFETCH:"), std::string::npos);
  EXPECT_TRUE(ended.ends_with("#EXT-X-ENDLIST\n"));
}

TEST(HlsOrigin, PartsAreIndependentAtSegmentStartsAndRejoinIntoTheSegment) {
  HlsOriginOptions options;
  options.segment_count = 4;
  options.initially_published = 2;
  options.parts_per_segment = 3;
  HlsOrigin origin(options);
  const std::string playlist = origin.media_playlist();
  // Two published segments of three parts each give six part tags. The first part of each is the
  // independent one, which gives two.
  EXPECT_EQ(occurrences(playlist, "#EXT-X-PART:"), 6u);
  EXPECT_EQ(occurrences(playlist, ",INDEPENDENT=YES"), 2u);
  // Each part is listed with a third of its segment's duration. Part numbers start at 0, so p0 is
  // the one that carries the independent mark.
  EXPECT_NE(playlist.find(fmt::format("#EXT-X-PART:DURATION={:.3f},URI=\"seg/1.p0.ts\",INDEPENDENT=YES\n",
                                      origin.segment_duration(1) / 3)),
            std::string::npos);

  Connection connection(origin.port());
  std::string joined;
  for (std::size_t part = 0; part < 3; ++part) {
    const Reply reply = connection.get(origin.part_path(1, part));
    ASSERT_EQ(reply.status, 200u);
    // The parts before the last must end on a 188-byte packet boundary, so no packet is split
    // between two parts.
    if (part < 2) {
      EXPECT_EQ(reply.body.size() % 188, 0u);
    }
    joined += reply.body;
  }
  EXPECT_EQ(joined, origin.segment_bytes(1));
  // Parts are numbered 0 to 2, so 3 is past the end.
  EXPECT_EQ(connection.get(origin.part_path(1, 3)).status, 404u);
}

TEST(HlsOrigin, ClockTagsFollowTheMediaTime) {
  HlsOriginOptions options;
  options.segment_count = 4;
  options.initially_published = 2;
  options.first_sequence = 7;
  options.program_date_time = true;
  options.server_time_lag = 3.0;
  options.live_total_secs = true;
  HlsOrigin origin(options);
  const std::string playlist = origin.media_playlist();
  const double first = origin.segment_duration(7);
  // The media time of the two published segments, 7 and 8. The server time and the total further
  // down both build on it.
  const double total = first + origin.segment_duration(8);
  EXPECT_NE(playlist.find("#EXT-X-PROGRAM-DATE-TIME:2023-11-14T22:13:20.000Z\n"), std::string::npos);
  // The second entry starts where the first ends. The clock starts at 1'700'000'000 s, which is
  // 22:13:20, so a first segment of 1.000 s would give 22:13:21.000. The minute is fixed in the
  // expected text, so that segment must be shorter than 40 s.
  const long long second_ms = 1'700'000'000'000LL + std::llround(first * 1000);
  EXPECT_NE(playlist.find(fmt::format("#EXT-X-PROGRAM-DATE-TIME:2023-11-14T22:13:{:02}.{:03}Z\n", second_ms / 1000 % 60,
                                      second_ms % 1000)),
            std::string::npos);
  // The start, plus all published media, plus the lag of 3 s. With two segments of 1.000 s this
  // would be 1700000005.000.
  const long long server_ms = 1'700'000'000'000LL + std::llround((total + 3.0) * 1000);
  EXPECT_NE(playlist.find(fmt::format("X-SERVER-TIME={}.{:03}\n", server_ms / 1000, server_ms % 1000)),
            std::string::npos)
      << playlist;
  EXPECT_NE(playlist.find(fmt::format("#EXT-X-NET-LIVE-VIDEO-TOTAL-SECS:{:.3f}\n", total)), std::string::npos);
}

TEST(HlsOrigin, MasterPlaylistNamesVariantsThatServeTheLivePlaylist) {
  HlsOriginOptions options;
  // Deliberately not in order of size, so the checks below show that the variants come out from
  // tallest to shortest.
  options.variant_heights = {480, 1080, 720};
  HlsOrigin origin(options);
  const Reply master = fetch(origin, "/live/master.m3u8");
  ASSERT_EQ(master.status, 200u);
  // Read with the program's own master playlist parser, so the test also proves that the fixture's
  // output is something the program accepts.
  const auto variants =
      vantorel::services::kick_api::parse_master_playlist(master.body, origin.master_url(), origin.policy());
  ASSERT_EQ(variants.size(), 3u);
  EXPECT_EQ(variants[0].height, 1080u);
  EXPECT_EQ(variants[0].width, 1920u);
  EXPECT_EQ(variants[0].url, origin.url(origin.variant_path(1080)));
  EXPECT_EQ(variants[1].url, origin.url(origin.variant_path(720)));
  EXPECT_EQ(variants[2].url, origin.url(origin.variant_path(480)));
  // A variant differs in its path alone: its content is the same live playlist.
  EXPECT_EQ(fetch(origin, origin.variant_path(720)).body, origin.media_playlist());

  // Without heights there is no master playlist.
  HlsOrigin plain;
  EXPECT_EQ(fetch(plain, "/live/master.m3u8").status, 404u);
}

TEST(HlsOrigin, ChunkedBodiesOverOneConnection) {
  HlsOriginOptions options;
  options.segment_count = 3;
  options.chunked = true;
  HlsOrigin origin(options);
  Connection connection(origin.port());
  for (std::uint64_t sequence = 0; sequence < 3; ++sequence) {
    // All three answers share one connection, so each chunked body must be properly ended before
    // the next can be read. The parser removes the chunk framing, which is why the body compares
    // equal to the plain segment.
    const Reply reply = connection.get(origin.segment_path(sequence));
    EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.body, origin.segment_bytes(sequence));
  }
}

TEST(HlsOrigin, AutomaticPublicationRunsToTheEnd) {
  HlsOriginOptions options;
  options.segment_count = 5;
  options.initially_published = 1;
  HlsOrigin origin(options);
  origin.start_auto(5ms);
  // An upper limit, so that a publisher that stops makes the check below fail instead of hanging
  // the run. The loop normally ends much sooner.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (origin.published() < 5 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(origin.published(), 5u);
  for (std::uint64_t sequence = 1; sequence < 5; ++sequence) {
    ASSERT_TRUE(origin.published_at(sequence).has_value());
    // Strictly later, unlike with publishing by hand, as there is an interval between automatic
    // publications.
    EXPECT_LT(*origin.published_at(sequence - 1), *origin.published_at(sequence));
  }
  origin.stop_auto();
}

TEST(HlsOrigin, ShutsDownWithStalledAndHeldRequestsOpen) {
  HlsOriginOptions options;
  options.segment_count = 3;
  options.initially_published = 1;
  options.prefetch_hints = 1;
  // Held by pointer so the origin can be destroyed while the client connections are still open.
  auto origin = std::make_unique<HlsOrigin>(options);
  // No count is given, so these two faults stay in force until the origin goes away. Together with
  // the hinted segment 1 they leave requests open in three ways: no head, a partial body, and held
  // for publication.
  origin->fault("/live/index.m3u8", HlsFault::stall_head());
  origin->fault(origin->segment_path(0), HlsFault::stall_body(100));
  Connection stalled(origin->port());
  stalled.send("/live/index.m3u8");
  Connection body(origin->port());
  body.send(origin->segment_path(0));
  Connection held(origin->port());
  held.send(origin->segment_path(1));
  // All three requests must have arrived before the shutdown, or it would not be tested against
  // open ones.
  ASSERT_TRUE(origin->wait_for_count(origin->segment_path(1), 1));
  ASSERT_TRUE(origin->wait_for_count(origin->segment_path(0), 1));
  ASSERT_TRUE(origin->wait_for_count("/live/index.m3u8", 1));
  origin.reset();  // returns: nothing waits for the clients
  // Each read returns because the origin has closed its side. If a connection had been left open,
  // receive() would block here.
  EXPECT_FALSE(stalled.receive().complete);
  EXPECT_FALSE(body.receive().complete);
  EXPECT_FALSE(held.receive().complete);
}

}  // namespace

}  // namespace hls_origin_test
