/*
 * Checks how the raw bytes of a player's HTTP request turn into a verdict, what the fixed answers
 * contain, and how a byte stream is cut into whole 188-byte packets. The request tests send
 * strings through judge, mostly against one expected path, and compare verdicts. The packet tests
 * feed patterned data to cut_to_packets, whose remainder argument carries the unfinished packet
 * from one call to the next, so the order of pieces matters. Everything runs on in-memory data.
 */
#include "services/hls_pipe/player_request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hls_player_request_test {

namespace {

namespace hls = vantorel::services::hls_pipe;
using hls::RequestVerdict;

constexpr std::string_view kPath = "/live/0000000100a1b2c3.ts";

// The cast keeps bytes such as 0xFF exactly as written, so invalid UTF-8 reaches the parser
// unchanged. The span only borrows raw, which has to stay alive for the duration of the call.
RequestVerdict judge(std::string_view raw, std::string_view path = kPath) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(raw.data());
  return hls::judge_player_request(std::span<const std::uint8_t>(data, raw.size()), path);
}

// Gives failed comparisons a readable word instead of a bare enum value. A new enumerator needs
// its own case here, or it prints as "?".
const char* verdict_name(RequestVerdict v) {
  switch (v) {
    case RequestVerdict::NeedMore: return "NeedMore";
    case RequestVerdict::TooLong: return "TooLong";
    case RequestVerdict::NotFound: return "NotFound";
    case RequestVerdict::Head: return "Head";
    case RequestVerdict::Get: return "Get";
    case RequestVerdict::MethodNotAllowed: return "MethodNotAllowed";
  }
  return "?";
}

TEST(PipeRequestAnswers, FixedAnswersByteForByte) {
  struct Case {
    std::string_view answer;
    std::size_t length;
    std::string bytes;
  };
  // The length is written out separately from the text, so a slip made in both copies of the text
  // still shows. For the 404 answer: 24 bytes of status line, 19 of Connection header and 2 of
  // blank line make 45.
  const Case cases[] = {
      {hls::kStreamHeader, 110,
       std::string("HTTP/1.1 200 OK\r\n") + "Content-Type: video/mp2t\r\n" + "Cache-Control: no-store\r\n" +
           "Accept-Ranges: none\r\n" + "Connection: close\r\n" + "\r\n"},
      {hls::kNotFoundAnswer, 45, std::string("HTTP/1.1 404 Not Found\r\n") + "Connection: close\r\n\r\n"},
      {hls::kMethodNotAllowedAnswer, 54, std::string("HTTP/1.1 405 Method Not Allowed\r\n") + "Connection: close\r\n\r\n"},
      {hls::kBadRequestAnswer, 47, std::string("HTTP/1.1 400 Bad Request\r\n") + "Connection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.answer.size(), c.length);
    EXPECT_EQ(std::string(c.answer), c.bytes);
  }
}

TEST(PipeRequest, IsGetMethod) {
  for (std::string_view yes : {"GET", "get", "gEt", "GeT"}) EXPECT_TRUE(hls::is_get_method(yes)) << yes;
  // Spaces around the word count as a mismatch, so the token must be split off before it gets
  // here. The last entry has a two-byte É in the middle: case folding covers ASCII letters only.
  for (std::string_view no : {"", "GE", "GETX", "gets", " GET", "GET ", "POST", "HEAD", "G\xC3\x89T"}) {
    EXPECT_FALSE(hls::is_get_method(no)) << no;
  }
}

TEST(PipeRequest, Verdicts) {
  const std::string path(kPath);
  struct Case {
    const char* name;
    std::string raw;
    RequestVerdict verdict;
  };
  // The rows also fix the order of the checks. The path comes before the method: POST on another
  // path is NotFound, while POST on the expected path is MethodNotAllowed. A blank line comes
  // before the size limit: a head of over 9,000 bytes that has one is still Get, and TooLong
  // starts at 8,193 bytes without one. Only the text up to the first line feed supplies method and
  // target, and Unicode spaces separate tokens just as ASCII ones do.
  const std::vector<Case> cases = {
      {"plain GET", "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nIcy-MetaData: 1\r\n\r\n", RequestVerdict::Get},
      {"query ignored", "GET " + path + "?start=0&x=y HTTP/1.1\r\n\r\n", RequestVerdict::Get},
      {"empty query", "GET " + path + "? HTTP/1.1\r\n\r\n", RequestVerdict::Get},
      {"fragment is part of the path", "GET " + path + "#a HTTP/1.1\r\n\r\n", RequestVerdict::NotFound},
      {"path in other case", "GET /LIVE/0000000100a1b2c3.ts HTTP/1.1\r\n\r\n", RequestVerdict::NotFound},
      {"path prefix only", "GET /live/ HTTP/1.1\r\n\r\n", RequestVerdict::NotFound},
      {"mixed-case get", "gEt " + path + " HTTP/1.1\r\n\r\n", RequestVerdict::Get},
      {"lower-case get", "get " + path + " HTTP/1.1\r\n\r\n", RequestVerdict::Get},
      {"mixed-case head", "hEaD " + path + " HTTP/1.1\r\n\r\n", RequestVerdict::Head},
      {"HEAD on another path", "HEAD /other.ts HTTP/1.1\r\n\r\n", RequestVerdict::NotFound},
      {"POST on another path", "POST /other.ts HTTP/1.1\r\n\r\n", RequestVerdict::NotFound},
      {"GETX", "GETX " + path + " HTTP/1.1\r\n\r\n", RequestVerdict::MethodNotAllowed},
      {"POST", "POST " + path + " HTTP/1.1\r\n\r\n", RequestVerdict::MethodNotAllowed},
      {"HEADS", "HEADS " + path + " HTTP/1.1\r\n\r\n", RequestVerdict::MethodNotAllowed},
      {"method without target", "GET\r\nHost: x\r\n\r\n", RequestVerdict::NotFound},
      {"empty head", "\r\n\r\n", RequestVerdict::NotFound},
      {"no version", "GET " + path + "\r\n\r\n", RequestVerdict::Get},
      {"extra tokens ignored", "GET " + path + " HTTP/1.1 trailing words\r\n\r\n", RequestVerdict::Get},
      {"leading and repeated white space", " \t GET \t  " + path + "   HTTP/1.1\r\n\r\n", RequestVerdict::Get},
      {"no-break space separates", "GET\xC2\xA0" + path + "\xE3\x80\x80HTTP/1.1\r\n\r\n", RequestVerdict::Get},
      {"bare LF ends the request line", "GET " + path + " HTTP/1.1\nHost: x\r\n\r\n", RequestVerdict::Get},
      {"target on the second line is not read", "GET\r\n" + path + "\r\n\r\n", RequestVerdict::NotFound},
      {"first blank line decides",
       "GET /other HTTP/1.1\r\n\r\nGET " + path + " HTTP/1.1\r\n\r\n", RequestVerdict::NotFound},
      {"bytes after the blank line ignored", "GET " + path + " HTTP/1.1\r\n\r\nPOST /x\xFF", RequestVerdict::Get},
      {"invalid UTF-8 in a header", "GET " + path + " HTTP/1.1\r\nX-Bad: \xFF\xFE\xC3\r\n\r\n", RequestVerdict::Get},
      {"invalid UTF-8 in the path", "GET " + path + "\xFF HTTP/1.1\r\n\r\n", RequestVerdict::NotFound},
      {"invalid UTF-8 in the method", "G\xFFT " + path + " HTTP/1.1\r\n\r\n", RequestVerdict::MethodNotAllowed},
      {"no blank line yet", "GET " + path + " HTTP/1.1\r\nHost: x\r\n", RequestVerdict::NeedMore},
      {"three bytes", "GET", RequestVerdict::NeedMore},
      {"three bytes of the blank line", "\r\n\r", RequestVerdict::NeedMore},
      {"nothing", "", RequestVerdict::NeedMore},
      {"8,192 bytes without a blank line", std::string(8192, 'a'), RequestVerdict::NeedMore},
      {"8,193 bytes without a blank line", std::string(8193, 'a'), RequestVerdict::TooLong},
      {"long head that has its blank line",
       "GET " + path + " HTTP/1.1\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n", RequestVerdict::Get},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(verdict_name(judge(c.raw)), verdict_name(c.verdict));
  }
}

TEST(PipeRequest, RequestArrivingInPiecesIsJudgedOnceComplete) {
  const std::string raw = "GET " + std::string(kPath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Covers each proper prefix, from the empty one to the one lacking just the final line feed. No
  // verdict may come early, even when the request line is already complete.
  for (std::size_t n = 0; n < raw.size(); ++n) {
    ASSERT_EQ(judge(std::string_view(raw).substr(0, n)), RequestVerdict::NeedMore) << n;
  }
  EXPECT_EQ(judge(raw), RequestVerdict::Get);
}

// ---- packet cutting -----------------------------------------------------------

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  // 7 and 251 share no factor, so the pattern repeats only after 251 bytes, longer than a packet.
  // Data shifted by a whole packet therefore doesn't match itself. The seed makes separate pieces
  // differ.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
  return out;
}

TEST(PipeRequestPackets, RemainderGoesInFrontOfTheNextPiece) {
  hls::PacketRemainder rest;
  std::vector<std::uint8_t> buffer;
  buffer.reserve(65536);
  // Taken after reserve and before the first cut, so the comparison at the end shows whether any
  // call replaced the allocation.
  const auto* storage = buffer.data();

  const auto first = bytes(1000, 1);
  // 1000 bytes hold five packets, 5 * 188 = 940, and leave 60 for the next call.
  EXPECT_EQ(hls::cut_to_packets(rest, buffer, first), 940u);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(first.begin(), first.begin() + 940));
  ASSERT_EQ(rest.count, 60u);
  EXPECT_TRUE(std::equal(rest.bytes.begin(), rest.bytes.begin() + 60, first.begin() + 940));

  const auto second = bytes(200, 9);
  EXPECT_EQ(hls::cut_to_packets(rest, buffer, second), 188u);
  std::vector<std::uint8_t> want(first.begin() + 940, first.end());
  // The 60 carried bytes need 128 more to fill a packet, so 200 - 128 = 72 bytes of the second
  // piece remain.
  want.insert(want.end(), second.begin(), second.begin() + 128);
  EXPECT_EQ(buffer, want);
  ASSERT_EQ(rest.count, 72u);
  EXPECT_TRUE(std::equal(rest.bytes.begin(), rest.bytes.begin() + 72, second.begin() + 128));

  // The buffer keeps its storage from piece to piece.
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_GE(buffer.capacity(), 65536u);
}

TEST(PipeRequestPackets, Sizes) {
  struct Case {
    std::size_t carried;
    std::size_t piece;
    std::size_t written;
    std::size_t kept;
  };
  // Covers both sides of the packet boundary: 187 + 1 completes a packet, 187 + 0 keeps waiting.
  // In the last row 50 + 1000 = 1050, which gives 940 written and 110 kept.
  const Case cases[] = {
      {0, 100, 0, 100}, {100, 88, 188, 0}, {0, 564, 564, 0}, {187, 1, 188, 0}, {187, 0, 0, 187}, {0, 187, 0, 187},
      {50, 1000, 940, 110},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.carried << "+" << c.piece);
    hls::PacketRemainder rest;
    std::vector<std::uint8_t> buffer = bytes(7, 3);  // stale bytes must not leak out
    const auto carried = bytes(c.carried, 5);
    std::copy(carried.begin(), carried.end(), rest.bytes.begin());
    // Sets up the state an earlier call would leave. The count stays below 188, since a full
    // packet would already have been written.
    rest.count = c.carried;
    const auto piece = bytes(c.piece, 11);

    EXPECT_EQ(hls::cut_to_packets(rest, buffer, piece), c.written);
    EXPECT_EQ(buffer.size(), c.written);
    EXPECT_EQ(rest.count, c.kept);

    // Output followed by remainder must equal carried bytes followed by the piece: nothing lost,
    // repeated or reordered.
    std::vector<std::uint8_t> all = carried;
    all.insert(all.end(), piece.begin(), piece.end());
    std::vector<std::uint8_t> out = buffer;
    out.insert(out.end(), rest.bytes.begin(), rest.bytes.begin() + static_cast<std::ptrdiff_t>(rest.count));
    EXPECT_EQ(out, all);
  }
}

TEST(PipeRequestPackets, ClearedRemainderIsDropped) {
  hls::PacketRemainder rest;
  std::vector<std::uint8_t> buffer;
  EXPECT_EQ(hls::cut_to_packets(rest, buffer, bytes(1000, 1)), 940u);
  rest.clear();
  const auto next = bytes(188, 2);
  EXPECT_EQ(hls::cut_to_packets(rest, buffer, next), 188u);
  // The return value alone can't prove the drop: with the 60 old bytes still in place, 248 bytes
  // would also yield 188. Only the content shows that the packet starts with the new piece.
  EXPECT_EQ(buffer, next);
}

}  // namespace

}  // namespace hls_player_request_test
