/*
 * Checks an HLS playlist parser with GoogleTest by feeding it short playlist texts and comparing
 * the MediaPlaylist that comes back. Most tests go through the local parse() helper, which
 * supplies one fixed playlist address; tests about unusable addresses call parse_media_playlist
 * directly. Further tables drive the pieces the parser's results depend on: byte ranges, identity
 * keys, address resolution, attribute lists, numbers and date-times. Tests share only constants,
 * so they can run in any order. Table rows are wrapped in SCOPED_TRACE, so a failure names the
 * input that caused it.
 */
#include "services/hls_pipe/playlist.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hls_playlist_test {

namespace {

namespace hls = vantorel::services::hls_pipe;
using hls::HlsSegment;
using hls::MediaPlaylist;
using Range = std::pair<std::uint64_t, std::uint64_t>;

// The address carries a query on purpose: a relative entry must replace both "index.m3u8" and
// "?token=t". kDir is this address up to its last slash and has to change together with it, as do
// the full addresses written out in the resolution table.
constexpr const char* kBase = "https://cdn.example/live/v1/index.m3u8?token=t";
constexpr const char* kDir = "https://cdn.example/live/v1/";
// Largest 64-bit value, used where a number just fits, where one more must be refused, and where
// an offset has to stop instead of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Relative entries resolve here because kBase is a usable address, so an entry missing from the
// result was dropped for some other reason.
MediaPlaylist parse(const std::string& text) { return hls::parse_media_playlist(kBase, text); }

// Keeps playlist order, so comparing the whole vector checks the number of entries as well as
// their durations.
std::vector<double> durations(const std::vector<HlsSegment>& entries) {
  std::vector<double> out;
  for (const auto& e : entries) out.push_back(e.duration);
  return out;
}

// ---- playlist-wide tags ------------------------------------------------------------

TEST(HlsPlaylistTags, DefaultsForTextThatIsNoPlaylist) {
  // "hello" is an ordinary URI line as far as the parser can tell. It yields no segment here only
  // because the playlist address below cannot serve as a base; through parse() it would resolve
  // under kDir.
  for (const char* text : {"", "\n\n", "hello", "<html>not found</html>"}) {
    SCOPED_TRACE(text);
    const auto p = hls::parse_media_playlist("not a url", text);
    EXPECT_EQ(p.target_duration, 2.0);
    EXPECT_EQ(p.media_sequence, 0u);
    EXPECT_FALSE(p.server_time_ms);
    EXPECT_FALSE(p.live_total_secs);
    EXPECT_FALSE(p.is_master || p.encrypted || p.fmp4 || p.end_list);
    EXPECT_TRUE(p.segments.empty() && p.parts.empty() && p.prefetch.empty());
  }
}

// Values are trimmed before they are read, since the number readers themselves refuse surrounding
// spaces. A value must be readable as a whole, so "4s" is refused and does not count as 4. A tag
// that is absent or never valid leaves the defaults: target 2.0, sequence 0 and no total.
TEST(HlsPlaylistTags, TargetDurationSequenceAndTotalSeconds) {
  struct Case {
    std::string text;
    double target;
    std::uint64_t sequence;
    std::optional<double> total;
  };
  // Two different tag names feed live_total_secs. In the last row the first tag stores 99, then 0
  // and "x" arrive under the other name, and both are refused, so 99 remains. For the sequence,
  // 18446744073709551615 still fits, while one more is refused as overflow and leaves the earlier
  // 5.
  const std::vector<Case> cases = {
      {"#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:42", 6.0, 42, std::nullopt},
      {"#EXT-X-TARGETDURATION: 2.5 \n#EXT-X-MEDIA-SEQUENCE:+7", 2.5, 7, std::nullopt},
      // Unreadable, zero, negative and non-finite values keep the earlier one.
      {"#EXT-X-TARGETDURATION:4\n#EXT-X-TARGETDURATION:0\n#EXT-X-TARGETDURATION:-3\n#EXT-X-TARGETDURATION:inf\n"
       "#EXT-X-TARGETDURATION:nan\n#EXT-X-TARGETDURATION:4s",
       4.0, 0, std::nullopt},
      {"#EXT-X-MEDIA-SEQUENCE:9\n#EXT-X-MEDIA-SEQUENCE:-1\n#EXT-X-MEDIA-SEQUENCE:+\n#EXT-X-MEDIA-SEQUENCE:1.5", 2.0, 9,
       std::nullopt},
      {"#EXT-X-MEDIA-SEQUENCE:18446744073709551615", 2.0, kMax, std::nullopt},
      {"#EXT-X-MEDIA-SEQUENCE:5\n#EXT-X-MEDIA-SEQUENCE:18446744073709551616", 2.0, 5, std::nullopt},
      // The last valid line wins.
      {"#EXT-X-TARGETDURATION:4\n#EXT-X-TARGETDURATION:1e1\n#EXT-X-MEDIA-SEQUENCE:3\n#EXT-X-MEDIA-SEQUENCE:4", 10.0, 4,
       std::nullopt},
      {"#EXT-X-NET-LIVE-VIDEO-TOTAL-SECS:123.5", 2.0, 0, 123.5},
      {"#EXT-X-TWITCH-TOTAL-SECS:99", 2.0, 0, 99.0},
      {"#EXT-X-TWITCH-TOTAL-SECS:99\n#EXT-X-NET-LIVE-VIDEO-TOTAL-SECS:0\n#EXT-X-NET-LIVE-VIDEO-TOTAL-SECS:x", 2.0, 0,
       99.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = parse(c.text);
    EXPECT_EQ(p.target_duration, c.target);
    EXPECT_EQ(p.media_sequence, c.sequence);
    EXPECT_EQ(p.live_total_secs, c.total);
  }
}

// No later line takes a flag back: the second key tag says METHOD=NONE, yet encrypted stays true
// because an earlier key named a real method. Matching on the start of the line is also why
// "#EXT-X-ENDLISTED-MORE" ends the list.
TEST(HlsPlaylistTags, FlagsAreSetByPrefixAndStaySet) {
  struct Case {
    std::string text;
    // Four bools in a row, filled by position in the rows below; swapping two of them still
    // compiles and only shows up as a failing row.
    bool master, encrypted, fmp4, end_list;
  };
  const std::vector<Case> cases = {
      {"#EXT-X-ENDLIST", false, false, false, true},
      {"#EXT-X-ENDLISTED-MORE", false, false, false, true},
      {"#ext-x-endlist", false, false, false, false},  // tags are case-sensitive
      {"#EXT-X-MAP:URI=\"init.mp4\"", false, false, true, false},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXT-X-KEY:METHOD=NONE", false, true, false, false},
      {"#EXT-X-STREAM-INF:BANDWIDTH=1", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = parse(c.text);
    EXPECT_EQ(p.is_master, c.master);
    EXPECT_EQ(p.encrypted, c.encrypted);
    EXPECT_EQ(p.fmp4, c.fmp4);
    EXPECT_EQ(p.end_list, c.end_list);
  }
}

// A playlist counts as encrypted only if a key tag has a METHOD whose whole value differs from
// NONE. Attribute name and value are compared without regard to case, and quotes are removed
// first. With no METHOD at all, a URI alone does not make it encrypted, whereas an empty METHOD
// does.
TEST(HlsPlaylistTags, KeyMethods) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"METHOD=NONE", false},
      {"METHOD=none", false},
      {"method=\"NONE\"", false},
      {"URI=\"https://k.example/key\"", false},
      {"METHOD=AES-128,URI=\"k\"", true},
      {"METHOD=SAMPLE-AES", true},
      {"METHOD=NONE2", true},
      {"METHOD=", true},  // present but not NONE
      {"METHOD=NONE,METHOD=AES-128", false},  // the first one counts
  };
  for (const auto& [attrs, encrypted] : cases) {
    SCOPED_TRACE(attrs);
    EXPECT_EQ(parse("#EXT-X-KEY:" + attrs + "\nseg.ts").encrypted, encrypted);
  }
}

TEST(HlsPlaylistTags, LinesSplitTrimmedAndCrStripped) {
  // CRLF endings, Unicode white space (no-break space, ideographic space) at
  // the ends of lines, blank lines, and a last line without a line break.
  const std::string text =
      "#EXTM3U\r\n\r\n\xC2\xA0#EXT-X-TARGETDURATION:3\xE3\x80\x80\r\n   \r\n#EXTINF:1.5,\r\n  seg1.ts \t\r\nseg2.ts";
  const auto p = parse(text);
  EXPECT_EQ(p.target_duration, 3.0);
  ASSERT_EQ(p.segments.size(), 2u);
  EXPECT_EQ(p.segments[0].uri, std::string(kDir) + "seg1.ts");
  EXPECT_EQ(p.segments[0].duration, 1.5);
  EXPECT_EQ(p.segments[1].uri, std::string(kDir) + "seg2.ts");
  EXPECT_EQ(p.segments[1].duration, 3.0);
}

// ---- full segments -----------------------------------------------------------------

TEST(HlsPlaylistSegments, DurationDefaultsAndClamps) {
  struct Case {
    std::string text;
    std::vector<double> want;
  };
  // Without a usable written duration a segment takes the target duration held between 1 and 6
  // seconds: 0.5 becomes 1, 10 becomes 6 and 4 stays. A written value of zero, below zero or
  // unreadable falls back the same way. Only the text before the first comma is read as the
  // duration, so titles may contain commas.
  const std::vector<Case> cases = {
      {"a.ts", {2.0}},
      {"#EXT-X-TARGETDURATION:0.5\na.ts", {1.0}},
      {"#EXT-X-TARGETDURATION:10\na.ts", {6.0}},
      {"#EXT-X-TARGETDURATION:4\na.ts", {4.0}},
      {"#EXTINF:4.004,live title, with comma\na.ts", {4.004}},
      {"#EXTINF: 3 \na.ts", {3.0}},
      {"#EXTINF:12\na.ts", {12.0}},  // no clamp on a written duration
      {"#EXT-X-TARGETDURATION:4\n#EXTINF:0,\na.ts", {4.0}},
      {"#EXT-X-TARGETDURATION:4\n#EXTINF:abc,\na.ts", {4.0}},
      {"#EXT-X-TARGETDURATION:4\n#EXTINF:-2,\na.ts", {4.0}},
      // An unreadable duration keeps the pending one.
      {"#EXTINF:3,\n#EXTINF:x,\na.ts", {3.0}},
      // A pending duration is used once.
      {"#EXTINF:3,\na.ts\nb.ts", {3.0, 2.0}},
      // A later target duration does not change entries already made.
      {"a.ts\n#EXT-X-TARGETDURATION:5\nb.ts", {2.0, 5.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(durations(parse(c.text).segments), c.want);
  }
}

// Compares whole records, so a field not set on the expected segment must come out at its
// HlsSegment default. A change to those defaults can therefore fail this test without any change
// in parsing.
TEST(HlsPlaylistSegments, FullRecordOfALiveTsPlaylist) {
  const std::string text =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1200\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-03-01T12:00:00.123+03:00\n#EXTINF:2.000,live\n"
      "1200.ts?dna=AbC&sig=x%20y#t\n#EXTINF:2.002,\nhttps://other.example/1201.ts\n";
  const auto p = parse(text);
  EXPECT_EQ(p.media_sequence, 1200u);
  ASSERT_EQ(p.segments.size(), 2u);

  HlsSegment first;
  // 12:00:00.123 at offset +03:00 is 09:00:00.123 UTC, in milliseconds since 1970.
  first.program_date_time = 1709283600123;
  // uri keeps the query and fragment as written, since that is the address to fetch. request_url
  // is the identity key: the dna parameter and the fragment are gone, and "%20" is re-encoded as
  // "+".
  first.uri = std::string(kDir) + "1200.ts?dna=AbC&sig=x%20y#t";
  first.request_url = std::string(kDir) + "1200.ts?sig=x+y";
  first.duration = 2.0;
  first.independent = true;
  first.kind = hls::kSegmentKindFull;
  EXPECT_EQ(p.segments[0], first);

  HlsSegment second;
  second.uri = "https://other.example/1201.ts";
  second.request_url = second.uri;
  second.duration = 2.002;
  second.kind = hls::kSegmentKindFull;
  EXPECT_EQ(p.segments[1], second);  // the date-time applied to the first only
  EXPECT_FALSE(p.fmp4);
}

// A date-time waits until a segment line takes it. The first goes to a.ts, b.ts finds none
// waiting, and the last one passes over the part and lands on c.ts. That last one also uses a
// space in place of T and a small z, both of which are accepted.
TEST(HlsPlaylistSegments, ProgramDateTimeAppliesToTheNextUriOnly) {
  const auto p = parse(
      "#EXT-X-PROGRAM-DATE-TIME:2024-02-29T00:00:00Z\n"
      "#EXT-X-PROGRAM-DATE-TIME:garbage\n"  // unreadable: the earlier one stays
      "a.ts\nb.ts\n"
      "#EXT-X-PROGRAM-DATE-TIME:2000-01-01 00:00:00z\n"
      "#EXT-X-PART:URI=\"p.ts\"\n"  // parts take no date-time and leave it pending
      "c.ts\n");
  ASSERT_EQ(p.segments.size(), 3u);
  EXPECT_EQ(p.segments[0].program_date_time, 1709164800000);
  EXPECT_EQ(p.segments[1].program_date_time, std::nullopt);
  EXPECT_EQ(p.segments[2].program_date_time, 946684800000);
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].program_date_time, std::nullopt);
}

TEST(HlsPlaylistSegments, UnresolvableUriClearsPendingValues) {
  // Without a usable playlist URL the relative line makes no entry, and its
  // pending duration, date-time and byte range are gone for the next line.
  const auto p = hls::parse_media_playlist(
      "::not a url::",
      "#EXTINF:3,\n#EXT-X-PROGRAM-DATE-TIME:2000-01-01T00:00:00Z\n#EXT-X-BYTERANGE:100@0\nrelative.ts\n"
      "https://cdn.example/abs.ts\n");
  ASSERT_EQ(p.segments.size(), 1u);
  EXPECT_EQ(p.segments[0].uri, "https://cdn.example/abs.ts");
  // 2.0 is the fallback from the default target. A 3.0 here would mean that the dropped relative
  // line had left its duration behind for this entry.
  EXPECT_EQ(p.segments[0].duration, 2.0);
  EXPECT_FALSE(p.segments[0].program_date_time);
  EXPECT_FALSE(p.segments[0].byte_range);
}

TEST(HlsPlaylistSegments, MasterVariantsAreSkippedButPendingValuesStay) {
  // The skip waits for the next URI line, not just the next line: before 720p/index.m3u8 come a
  // blank line and a comment, and neither uses it up.
  const auto master = parse(
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=6000000,RESOLUTION=1920x1080\n1080p/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000000\n\n# a comment between\n720p/index.m3u8\n");
  EXPECT_TRUE(master.is_master);
  EXPECT_TRUE(master.segments.empty());

  // Only the one URI line after each variant tag is skipped.
  const auto mixed = parse("#EXTINF:3,\n#EXT-X-STREAM-INF:BANDWIDTH=1\nvariant.m3u8\nseg.ts\nseg2.ts\n");
  EXPECT_TRUE(mixed.is_master);
  ASSERT_EQ(mixed.segments.size(), 2u);
  EXPECT_EQ(mixed.segments[0].uri, std::string(kDir) + "seg.ts");
  // The 3 seconds were announced before the variant line. Skipping that line does not consume
  // them, so they reach seg.ts, the first line that makes a segment.
  EXPECT_EQ(mixed.segments[0].duration, 3.0);
  EXPECT_EQ(mixed.segments[1].uri, std::string(kDir) + "seg2.ts");
}

// ---- byte ranges -------------------------------------------------------------------

TEST(HlsPlaylistByteRange, ParseTable) {
  struct Case {
    std::string text;
    std::uint64_t start;
    std::optional<Range> want;
    std::uint64_t next;
  };
  // The text is written length@start, but the result is a pair of start and length, so "1000@0"
  // gives {0, 1000}. Without "@" the range begins at the running offset: "500" at offset 1000
  // gives {1000, 500} and moves the offset to 1500. A zero length is valid. An end past the
  // largest value stops there, as with 10 bytes from kMax - 3, though the range itself keeps its
  // full length.
  const std::vector<Case> cases = {
      {"1000@0", 77, Range{0, 1000}, 1000},
      {"500", 1000, Range{1000, 500}, 1500},
      {" 10 @ 20 ", 0, Range{20, 10}, 30},
      {"+5@+3", 0, Range{3, 5}, 8},
      {"0", 9, Range{9, 0}, 9},
      {"10@18446744073709551615", 0, Range{kMax, 10}, kMax},
      {"10", kMax - 3, Range{kMax - 3, 10}, kMax},
      {"", 4, std::nullopt, 4},
      {"   ", 4, std::nullopt, 4},
      {"@5", 4, std::nullopt, 4},
      {"5@", 4, std::nullopt, 4},
      {"5@ ", 4, std::nullopt, 4},
      {"-5", 4, std::nullopt, 4},
      {"5@-1", 4, std::nullopt, 4},
      {"5@1@2", 4, std::nullopt, 4},
      {"1.5", 4, std::nullopt, 4},
      {"18446744073709551616", 4, std::nullopt, 4},
      {"+", 4, std::nullopt, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // next is both input and output: it goes in as the running offset and comes back as the end of
    // the range. When the text is refused it must be unchanged, so that a bad range does not shift
    // the ones after it.
    std::uint64_t next = c.start;
    EXPECT_EQ(hls::parse_byte_range(c.text, next), c.want);
    EXPECT_EQ(next, c.next);
  }
}

// The segment and part tags are interleaved to show that the two offsets do not mix. Segments go
// from 1000@0 to an offset of 1000, so the later "500" starts at 1000 even though a part at 5000
// came in between. Parts go from 300@5000 to 5300, where the next 200 bytes begin.
TEST(HlsPlaylistByteRange, RunningOffsetsForSegmentsAndParts) {
  const auto p = parse(
      "#EXT-X-BYTERANGE:1000@0\nmedia.ts\n"
      "#EXT-X-PART:URI=\"media.ts\",BYTERANGE=\"300@5000\"\n"
      "#EXT-X-PART:URI=\"media.ts\",BYTERANGE=200\n"
      "#EXT-X-BYTERANGE:500\nmedia.ts\n"
      "#EXT-X-BYTERANGE:oops\nmedia.ts\n");
  ASSERT_EQ(p.segments.size(), 3u);
  EXPECT_EQ(p.segments[0].byte_range, (Range{0, 1000}));
  // The range is added to the key as "@start+length". All the segments here share one address, so
  // without that suffix different pieces of the file would have the same key.
  EXPECT_EQ(p.segments[0].request_url, std::string(kDir) + "media.ts@0+1000");
  EXPECT_EQ(p.segments[1].byte_range, (Range{1000, 500}));
  EXPECT_EQ(p.segments[1].request_url, std::string(kDir) + "media.ts@1000+500");
  // An invalid range replaces the pending one with none.
  EXPECT_EQ(p.segments[2].byte_range, std::nullopt);
  EXPECT_EQ(p.segments[2].request_url, std::string(kDir) + "media.ts");
  for (const auto& s : p.segments) EXPECT_EQ(s.uri, std::string(kDir) + "media.ts");

  // Parts keep their own running offset.
  ASSERT_EQ(p.parts.size(), 2u);
  EXPECT_EQ(p.parts[0].byte_range, (Range{5000, 300}));
  EXPECT_EQ(p.parts[1].byte_range, (Range{5300, 200}));
  EXPECT_EQ(p.parts[1].request_url, std::string(kDir) + "media.ts@5300+200");
}

// b.ts has no range tag, so it means the whole resource. It neither repeats the range of a.ts nor
// continues from offset 10.
TEST(HlsPlaylistByteRange, PendingRangeIsTakenOnce) {
  const auto p = parse("#EXT-X-BYTERANGE:10@0\na.ts\nb.ts\n");
  ASSERT_EQ(p.segments.size(), 2u);
  EXPECT_TRUE(p.segments[0].byte_range);
  EXPECT_FALSE(p.segments[1].byte_range);
}

// ---- identity keys -----------------------------------------------------------------

TEST(HlsPlaylistIdentityKey, Table) {
  struct Case {
    std::string uri;
    std::optional<Range> range;
    std::string want;
  };
  const std::string a = "https://h.example/d/a.ts";
  // The key is built from the address in normal form: the fragment goes, parameters whose decoded
  // name is dna in any letter case go, and the rest is decoded and re-encoded in its original
  // order. "x=%41%2b+b%7e" decodes to "A+ b~" and is written back as "A%2B+b%7E". Empty parameters
  // vanish, and if nothing is left the "?" goes too. A broken escape stays as literal text, so its
  // percent sign becomes "%25".
  const std::vector<Case> cases = {
      {a, std::nullopt, a},
      {a + "?dna=1&x=2", std::nullopt, a + "?x=2"},
      {a + "?x=2&DNA=7", std::nullopt, a + "?x=2"},
      {a + "?dna=1", std::nullopt, a},
      {a + "?dna", std::nullopt, a},
      {a + "?%64n%41=1&y=1", std::nullopt, a + "?y=1"},  // the decoded name counts
      {a + "?dna2=1&xdna=2", std::nullopt, a + "?dna2=1&xdna=2"},
      {a + "?", std::nullopt, a},
      {a + "?&&", std::nullopt, a},
      {a + "#frag", std::nullopt, a},
      {a + "?x=1#frag?y=2", std::nullopt, a + "?x=1"},
      {a + "?x", std::nullopt, a + "?x="},
      {a + "?a=1&&b=2", std::nullopt, a + "?a=1&b=2"},
      {a + "?a=b=c", std::nullopt, a + "?a=b%3Dc"},
      // Escapes are normalised: decoded, then re-encoded the form's way.
      {a + "?x=%41%2b+b%7e", std::nullopt, a + "?x=A%2B+b%7E"},
      {a + "?x=%2a%2D%2e%5F", std::nullopt, a + "?x=*-._"},
      {a + "?x=%20", std::nullopt, a + "?x=+"},
      {a + "?x=%zz%", std::nullopt, a + "?x=%25zz%25"},
      {a + "?x=%C3%A9", std::nullopt, a + "?x=%C3%A9"},
      {a + "?x=%FF", std::nullopt, a + "?x=%EF%BF%BD"},  // not UTF-8: replacement character
      {a + "?b=2&a=1", std::nullopt, a + "?b=2&a=1"},      // order kept
      {a, Range{0, 1000}, a + "@0+1000"},
      {a + "?dna=1#f", Range{5, 6}, a + "@5+6"},
      {a + "?x=1", Range{kMax, kMax}, a + "?x=1@18446744073709551615+18446744073709551615"},
      // The address is read in its normal form first.
      {"HTTPS://H.example:443/d/./a.ts?x=1", std::nullopt, a + "?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(hls::identity_key(c.uri, c.range), c.want);
  }
}

// The first three lines differ in dna value, parameter order, escaping and fragment, yet end in
// one key, because "%32" decodes to "2". The fourth has no x and so gets its own. There are still
// four segments: the parser does not merge entries with equal keys, which leaves that to whoever
// compares them.
TEST(HlsPlaylistIdentityKey, AnnouncementsOfOneResourceShareAKey) {
  const auto p = parse("a.ts?dna=1&x=2\na.ts?x=2&DNA=7\na.ts?x=%32#later\na.ts?dna=1\n");
  ASSERT_EQ(p.segments.size(), 4u);
  EXPECT_EQ(p.segments[0].request_url, std::string(kDir) + "a.ts?x=2");
  EXPECT_EQ(p.segments[1].request_url, p.segments[0].request_url);
  EXPECT_EQ(p.segments[2].request_url, p.segments[0].request_url);
  EXPECT_EQ(p.segments[3].request_url, std::string(kDir) + "a.ts");
  // The requested address keeps everything.
  EXPECT_EQ(p.segments[0].uri, std::string(kDir) + "a.ts?dna=1&x=2");
  EXPECT_EQ(p.segments[2].uri, std::string(kDir) + "a.ts?x=%32#later");
}

// ---- resolution --------------------------------------------------------------------

TEST(HlsPlaylistResolve, Table) {
  struct Case {
    std::optional<std::string> base;
    std::string uri;
    std::optional<std::string> want;
  };
  const std::optional<std::string> base = std::string(kBase);
  // Resolution follows the rules browsers use for URLs. Outer spaces are trimmed, inner tabs
  // vanish, backslashes act as slashes, ".." stops at the root, and the scheme's default port is
  // dropped while 8443 stays. "https:?x=1" has the base's scheme and no host, so it counts as
  // relative. "1:2.ts" is a plain file name because a scheme must begin with a letter. No result
  // is given for blank text, for a missing host, or for a relative address without a usable base.
  const std::vector<Case> cases = {
      {base, "seg1.ts", std::string(kDir) + "seg1.ts"},
      {base, "  seg1.ts \t", std::string(kDir) + "seg1.ts"},
      {base, "sub/./x/../seg.ts?q=1", std::string(kDir) + "sub/seg.ts?q=1"},
      {base, "../seg.ts", "https://cdn.example/live/seg.ts"},
      {base, "../../../../seg.ts", "https://cdn.example/seg.ts"},
      {base, "/root.ts", "https://cdn.example/root.ts"},
      {base, "\\root.ts", "https://cdn.example/root.ts"},
      {base, "a\\b.ts", std::string(kDir) + "a/b.ts"},
      {base, "//edge.example/x.ts", "https://edge.example/x.ts"},
      {base, "?other=1", "https://cdn.example/live/v1/index.m3u8?other=1"},
      {base, "#frag", "https://cdn.example/live/v1/index.m3u8?token=t#frag"},
      {base, "https:?x=1", "https://cdn.example/live/v1/index.m3u8?x=1"},
      {base, "seg 1.ts", std::string(kDir) + "seg%201.ts"},
      {base, "se\tg.ts", std::string(kDir) + "seg.ts"},
      {base, "\xC3\xA7.ts", std::string(kDir) + "%C3%A7.ts"},
      {base, "1:2.ts", std::string(kDir) + "1:2.ts"},
      {base, "HTTPS://CDN.Example:443/A/./b/../c.ts", "https://cdn.example/A/c.ts"},
      {base, "http://h.example:80/x.ts", "http://h.example/x.ts"},
      {base, "https://h.example:8443/x.ts", "https://h.example:8443/x.ts"},
      {base, "https://", std::nullopt},
      {base, "//", std::nullopt},
      {base, "", std::nullopt},
      {base, " \t ", std::nullopt},
      {std::string("https://u:p@h.example:8443/a/b.m3u8"), "c.ts", "https://u:p@h.example:8443/a/c.ts"},
      {std::string("https://h.example"), "x.ts", "https://h.example/x.ts"},
      {std::nullopt, "seg.ts", std::nullopt},
      {std::nullopt, "/seg.ts", std::nullopt},
      {std::nullopt, "https://h.example/seg.ts", "https://h.example/seg.ts"},
      {std::string("not a url"), "seg.ts", std::nullopt},
      {std::string("not a url"), "https://h.example/seg.ts", "https://h.example/seg.ts"},
  };
  for (const auto& c : cases) {
    // Shows base and address together, since the same address appears with several bases and gives
    // different results.
    SCOPED_TRACE(c.base.value_or("(none)") + " + " + c.uri);
    EXPECT_EQ(hls::resolve_uri(c.base, c.uri), c.want);
  }
}

// The rule from the table, seen through the parser: each kind of entry occurs once relative and
// once absolute. The relative ones disappear without an error, so list sizes alone do not tell how
// many entries the text announced.
TEST(HlsPlaylistResolve, UnparsablePlaylistUrlKeepsOnlyAbsoluteEntries) {
  const std::string text =
      "#EXTINF:2,\nrel.ts\n#EXTINF:2,\nhttps://cdn.example/abs.ts\n"
      "#EXT-X-PART:URI=\"rel-part.ts\"\n#EXT-X-PART:URI=\"https://cdn.example/p.ts\"\n"
      "#EXT-X-PREFETCH:rel-next.ts\n#EXT-X-PREFETCH:https://cdn.example/next.ts\n";
  const auto p = hls::parse_media_playlist("", text);
  ASSERT_EQ(p.segments.size(), 1u);
  EXPECT_EQ(p.segments[0].uri, "https://cdn.example/abs.ts");
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].uri, "https://cdn.example/p.ts");
  ASSERT_EQ(p.prefetch.size(), 1u);
  EXPECT_EQ(p.prefetch[0].uri, "https://cdn.example/next.ts");
}

// ---- attribute lists ---------------------------------------------------------------

TEST(HlsPlaylistAttributes, SplitTable) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Splitting happens at commas outside quotes and then at the first "=", so "a==b" has the value
  // "=b". Names are trimmed and upper-cased, which lets callers look them up in one spelling.
  // Quotes are removed only from the ends of a value, and the inside is trimmed afterwards. Pieces
  // without "=" are dropped, but repeated names are kept in order; rules such as "the first METHOD
  // counts" depend on that.
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"URI=\"a,b.ts\"", {{"URI", "a,b.ts"}}},
      {" duration = 1.5 , independent=YES,", {{"DURATION", "1.5"}, {"INDEPENDENT", "YES"}}},
      {"flag,KEY=v,,", {{"KEY", "v"}}},
      {"k=\"\"x\"\"", {{"K", "x"}}},
      {"k=\" spaced \"", {{"K", "spaced"}}},
      {"k=a\"b\"c", {{"K", "a\"b\"c"}}},
      {"a=1,A=2", {{"A", "1"}, {"A", "2"}}},
      {"x=\"1,2\",y=3", {{"X", "1,2"}, {"Y", "3"}}},
      {"a=\"1,b=2", {{"A", "1,b=2"}}},  // an unclosed quote runs to the end
      {"m\xC3\xA9=v", {{"M\xC3\xA9", "v"}}},  // only ASCII letters change case
      {"=v", {{"", "v"}}},
      {"a==b", {{"A", "=b"}}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(hls::split_attribute_list(text), want);
  }
}

// ---- parts and prefetch hints ------------------------------------------------------

TEST(HlsPlaylistParts, AttributeRules) {
  // If made is false no part may result, and the two fields after it are only placeholders.
  struct Case {
    std::string attrs;
    bool made;
    double duration;
    bool independent;
  };
  // A part needs a URI that is not empty and can be resolved; everything else is optional. A
  // missing, zero, negative, infinite or unreadable duration becomes 0.5. Of two INDEPENDENT
  // attributes the first counts, and yes is accepted in any letter case.
  const std::vector<Case> cases = {
      {"DURATION=0.33334,URI=\"p.ts\"", true, 0.33334, false},
      {"DURATION=0.4,URI=\"p.ts\",INDEPENDENT=YES", true, 0.4, true},
      {"uri=\"p.ts\",independent=yes", true, 0.5, true},
      {"URI=\"p.ts\",INDEPENDENT=NO", true, 0.5, false},
      {"URI=\"p.ts\",INDEPENDENT=YES,INDEPENDENT=NO", true, 0.5, true},
      {"URI=\"p.ts\",DURATION=0", true, 0.5, false},
      {"URI=\"p.ts\",DURATION=-1", true, 0.5, false},
      {"URI=\"p.ts\",DURATION=inf", true, 0.5, false},
      {"URI=\"p.ts\",DURATION=abc", true, 0.5, false},
      {"DURATION=0.5,INDEPENDENT=YES", false, 0, false},
      {"URI=\"\"", false, 0, false},
      {"URI=\"https://\"", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attrs);
    const auto p = parse("#EXT-X-PART:" + c.attrs);
    // A wrong count ends the whole test here, later rows included, because the checks below index
    // parts[0].
    ASSERT_EQ(p.parts.size(), c.made ? 1u : 0u);
    if (!c.made) continue;
    EXPECT_EQ(p.parts[0].uri, std::string(kDir) + "p.ts");
    EXPECT_EQ(p.parts[0].duration, c.duration);
    EXPECT_EQ(p.parts[0].independent, c.independent);
    EXPECT_EQ(p.parts[0].kind, hls::kSegmentKindPart);
    EXPECT_FALSE(p.parts[0].program_date_time);
  }
}

// The part stands between the segment's tags and its URI line, where a shared pending value would
// be overwritten. The segment still gets 3 seconds and {0, 10}, while "4@2" on the part gives
// start 2 and length 4.
TEST(HlsPlaylistParts, LeavePendingSegmentValuesAlone) {
  const auto p = parse(
      "#EXTINF:3,\n#EXT-X-BYTERANGE:10@0\n#EXT-X-PART:DURATION=1,URI=\"part.ts\",BYTERANGE=4@2\nfull.ts\n");
  ASSERT_EQ(p.segments.size(), 1u);
  EXPECT_EQ(p.segments[0].duration, 3.0);
  EXPECT_EQ(p.segments[0].byte_range, (Range{0, 10}));
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].byte_range, (Range{2, 4}));
}

TEST(HlsPlaylistPrefetch, Durations) {
  struct Case {
    std::string text;
    double want;
  };
  // With no full segment so far, the hint takes the target duration held between 1 and 4.5, so 6
  // gives 4.5. Otherwise it takes the last full segment's duration held between 0.5 and 10, so 12
  // gives 10 and 0.2 gives 0.5. These limits differ from the 1 to 6 used for segments: a target of
  // 10 is first stored as 6 on a.ts, and the hint copies that 6.
  const std::vector<Case> cases = {
      {"#EXT-X-TARGETDURATION:6\n#EXT-X-PREFETCH:n.ts", 4.5},
      {"#EXT-X-TARGETDURATION:0.5\n#EXT-X-PREFETCH:n.ts", 1.0},
      {"#EXT-X-TARGETDURATION:3\n#EXT-X-PREFETCH:n.ts", 3.0},
      {"#EXT-X-PREFETCH:n.ts", 2.0},
      {"#EXTINF:2.0,\na.ts\n#EXT-X-TARGETDURATION:6\n#EXT-X-PREFETCH:n.ts", 2.0},
      {"#EXTINF:12,\na.ts\n#EXT-X-PREFETCH:n.ts", 10.0},
      {"#EXTINF:0.2,\na.ts\n#EXT-X-PREFETCH:n.ts", 0.5},
      // The last full segment's stored duration, default included.
      {"#EXT-X-TARGETDURATION:10\na.ts\n#EXT-X-PREFETCH:n.ts", 6.0},
      {"#EXTINF:1.5,\na.ts\n#EXTINF:3.5,\nb.ts\n#EXT-X-PREFETCH:n.ts", 3.5},
      // Parts are not full segments.
      {"#EXT-X-TARGETDURATION:6\n#EXT-X-PART:DURATION=1,URI=\"p.ts\"\n#EXT-X-PREFETCH:n.ts", 4.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = parse(c.text);
    ASSERT_EQ(p.prefetch.size(), 1u);
    EXPECT_EQ(p.prefetch[0].duration, c.want);
  }
}

// Of the three hints only the first makes an entry; the empty one and the one without a host are
// dropped. The pending range and date-time must survive all three and reach after.ts.
TEST(HlsPlaylistPrefetch, EntryRecord) {
  const auto p = parse(
      "#EXT-X-BYTERANGE:10@0\n#EXT-X-PROGRAM-DATE-TIME:2000-01-01T00:00:00Z\n"
      "#EXT-X-PREFETCH: next.ts?dna=9&n=1 \n#EXT-X-PREFETCH:\n#EXT-X-PREFETCH:https://\nafter.ts\n");
  ASSERT_EQ(p.prefetch.size(), 1u);
  HlsSegment want;
  want.uri = std::string(kDir) + "next.ts?dna=9&n=1";
  want.request_url = std::string(kDir) + "next.ts?n=1";
  want.duration = 2.0;
  want.independent = true;
  want.kind = hls::kSegmentKindPrefetch;
  EXPECT_EQ(p.prefetch[0], want);
  // The hint took none of the pending segment values.
  ASSERT_EQ(p.segments.size(), 1u);
  EXPECT_EQ(p.segments[0].byte_range, (Range{0, 10}));
  EXPECT_EQ(p.segments[0].program_date_time, 946684800000);
}

// ---- fMP4 --------------------------------------------------------------------------

TEST(HlsPlaylistFmp4, FileNames) {
  // Only the text before the first "?" is examined, and it must end in a known extension, dot
  // included, in any letter case. A fragment is not cut off, so "a.m4s#frag" does not match, and
  // an extension inside the query does not count.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://h/a.M4S?x=1", true},   {"https://h/a.mp4", true},       {"https://h/a.cmfv", true},
      {"https://h/a.CMFA", true},      {"https://h/init.init", true},   {"https://h/a.ts", false},
      {"https://h/a.ts?f=.mp4", false}, {"https://h/a.m4s#frag", false}, {"https://h/a.mp4x", false},
      {"https://h/m4s", false},        {"https://h/a.mp4#x?y", false},   {"", false},
  };
  for (const auto& [uri, want] : cases) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(hls::is_fmp4_uri(uri), want);
  }
}

TEST(HlsPlaylistFmp4, AnyKindOfEntrySetsTheFlag) {
  // Each text raises the flag by a different route: segment, part, prefetch hint and map tag. In
  // the last one the segment itself is a plain .ts, so the map tag alone decides.
  for (const char* text : {"seg.M4S?token=1", "#EXT-X-PART:URI=\"p.mp4\"", "#EXT-X-PREFETCH:n.cmfv",
                           "#EXT-X-MAP:URI=\"init.mp4\"\nseg.ts"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse(text).fmp4);
  }
  EXPECT_FALSE(parse("seg.ts?x=.mp4\n#EXT-X-PART:URI=\"p.ts\"").fmp4);
  // An entry that cannot be resolved does not count.
  EXPECT_FALSE(hls::parse_media_playlist("bad", "seg.m4s").fmp4);
}

// ---- server time -------------------------------------------------------------------

TEST(HlsPlaylistServerTime, DateRangeTable) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // X-SERVER-TIME is in seconds and is stored as rounded milliseconds: 1700000000.0625 gives
  // 1700000000062.5 and so ends in 063. A value too large for the result stops at the maximum.
  // Only the first X-SERVER-TIME is tried; if it is "abc", a following 5 is ignored and START-DATE
  // is used, provided CLASS is timestamp in any letter case.
  const std::vector<Case> cases = {
      {"#EXT-X-DATERANGE:ID=\"s\",X-SERVER-TIME=1700000000.5", 1700000000500},
      {"#EXT-X-DATERANGE:ID=\"s\",X-SERVER-TIME=1700000000.0625", 1700000000063},  // half away from zero
      {"#EXT-X-DATERANGE:x-server-time=\"12\"", 12000},
      {"#EXT-X-DATERANGE:X-SERVER-TIME=1e300", std::numeric_limits<std::int64_t>::max()},
      {"#EXT-X-DATERANGE:CLASS=\"timestamp\",START-DATE=\"2024-03-01T12:00:00.123+03:00\"", 1709283600123},
      {"#EXT-X-DATERANGE:CLASS=\"TimeStamp\",START-DATE=\"1970-01-01T00:00:01Z\"", 1000},
      // An unusable server time falls through to the class rule.
      {"#EXT-X-DATERANGE:X-SERVER-TIME=0,CLASS=timestamp,START-DATE=1970-01-01T00:00:02Z", 2000},
      {"#EXT-X-DATERANGE:X-SERVER-TIME=abc,X-SERVER-TIME=5,CLASS=timestamp,START-DATE=1970-01-01T00:00:02Z", 2000},
      {"#EXT-X-DATERANGE:CLASS=\"ad\",START-DATE=\"1970-01-01T00:00:02Z\"", std::nullopt},
      {"#EXT-X-DATERANGE:CLASS=\"timestamp\",START-DATE=\"yesterday\"", std::nullopt},
      {"#EXT-X-DATERANGE:START-DATE=\"1970-01-01T00:00:02Z\"", std::nullopt},
      // The last usable date range wins; unusable ones change nothing.
      {"#EXT-X-DATERANGE:X-SERVER-TIME=1\n#EXT-X-DATERANGE:X-SERVER-TIME=2", 2000},
      {"#EXT-X-DATERANGE:X-SERVER-TIME=1\n#EXT-X-DATERANGE:X-SERVER-TIME=-2", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text).server_time_ms, c.want);
  }
}

// ---- numbers and date-times --------------------------------------------------------

TEST(HlsPlaylistNumbers, Floats) {
  // The whole text must be a number, and nothing is trimmed, so callers have to strip spaces
  // themselves. A value too small to represent gives 0.0 and still counts as read.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"4.004", 4.004}, {"+2", 2.0},   {"-1.5", -1.5},   {"1.", 1.0},       {".5", 0.5},
      {"1e3", 1000.0},  {"2.5E-1", 0.25}, {"1e-400", 0.0}, {"007", 7.0},   {"", std::nullopt},
      {".", std::nullopt}, {"1e", std::nullopt}, {"e5", std::nullopt}, {"+", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(hls::detail::parse_float(text), want);
  }
  // Infinity is a successful result, also for a number that is too large such as 1e400. Callers
  // that need a finite value must check for it, as the target duration does when it ignores "inf".
  for (const char* text : {"inf", "-Infinity", "INF", "1e400"}) {
    const auto v = hls::detail::parse_float(text);
    ASSERT_TRUE(v) << text;
    EXPECT_TRUE(std::isinf(*v)) << text;
  }
  // NaN is not equal to itself, so these rows cannot sit in the table above, where results are
  // compared with EXPECT_EQ.
  for (const char* text : {"nan", "NaN", "-nan"}) {
    const auto v = hls::detail::parse_float(text);
    ASSERT_TRUE(v) << text;
    EXPECT_TRUE(std::isnan(*v)) << text;
  }
}

// One leading plus is allowed, a minus is not. A number past the 64-bit range gives no value
// instead of wrapping round to a small one.
TEST(HlsPlaylistNumbers, Unsigned) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},  {"+12", 12}, {"18446744073709551615", kMax}, {"18446744073709551616", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"1a", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(hls::detail::parse_unsigned(text), want);
  }
}

TEST(HlsPlaylistNumbers, Rfc3339) {
  // Digits past the milliseconds are cut off, not rounded: 01.9999 gives 1999. Before 1970 the
  // fraction still counts forward, so 23:59:59.9995 is -1000 plus 999, which is -1. The offset is
  // subtracted, making 12:00 at -01:30 equal to 13:30 UTC. Second 60 is read as the start of the
  // next minute. An offset or Z is required, an offset needs its colon, and dates are checked
  // against the calendar, so 29 February 2023 is refused.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t00:00:00z", 0},
      {"1970-01-01 00:00:01.9999Z", 1999},
      {"1970-01-01T00:00:00.5Z", 500},
      {"1969-12-31T23:59:59Z", -1000},
      {"1969-12-31T23:59:59.9995Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2024-03-01T12:00:00.123+03:00", 1709283600123},
      {"2024-03-01T12:00:00-01:30", 1709299800000},
      {"2016-12-31T23:59:60Z", 1483228800000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-03-01T12:00:00", std::nullopt},
      {"2024-03-01T12:00:00.Z", std::nullopt},
      {"2024-3-01T12:00:00Z", std::nullopt},
      {"2024-03-01T24:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-03-01T12:00:00+0300", std::nullopt},
      {"2024-03-01T12:00:00+24:00", std::nullopt},
      {"2024-03-01T12:00:00Zjunk", std::nullopt},
      {"2024-03-01X12:00:00Z", std::nullopt},
      {"2024-03-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(hls::detail::parse_rfc3339_ms(text), want);
  }
}

// ---- names -------------------------------------------------------------------------

TEST(HlsPlaylistNames, KindsAndModes) {
  EXPECT_EQ(hls::segment_kind_name(hls::kSegmentKindFull), "regular");
  EXPECT_EQ(hls::segment_kind_name(hls::kSegmentKindPart), "part");
  EXPECT_EQ(hls::segment_kind_name(hls::kSegmentKindPrefetch), "prefetch");
  // Kinds are passed as plain numbers, so a value outside the known ones can arrive and must still
  // get a name.
  EXPECT_EQ(hls::segment_kind_name(7), "unknown");
  EXPECT_EQ(hls::pipe_mode_name(hls::PipeMode::Prefetch), "prefetch");
  EXPECT_EQ(hls::pipe_mode_name(hls::PipeMode::LlhlsPart), "llhls-part");
  EXPECT_EQ(hls::pipe_mode_name(hls::PipeMode::StandardTs), "standard-ts");
}

// ---- a low-latency playlist as a whole -------------------------------------------

TEST(HlsPlaylistLowLatency, PartsAndPrefetchInTextOrder) {
  // The tags are mixed as in a live low-latency stream, so rules tested one at a time elsewhere
  // have to hold together here. The server time comes from the timestamp date range at 09:00:00
  // UTC, two seconds after the date-time of 500.ts.
  const std::string text =
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:500\n"
      "#EXT-X-TWITCH-TOTAL-SECS:3600.25\n"
      "#EXT-X-DATERANGE:ID=\"playlist-creation-1\",CLASS=\"timestamp\",START-DATE=\"2024-03-01T09:00:00.000Z\"\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-03-01T08:59:58.000Z\n#EXTINF:2.000,live\n500.ts\n"
      "#EXT-X-PART:DURATION=0.5,URI=\"501.0.ts\",INDEPENDENT=YES\n"
      "#EXT-X-PART:DURATION=0.5,URI=\"501.1.ts\"\n"
      "#EXT-X-PREFETCH:501.ts\n#EXT-X-PREFETCH:502.ts?dna=x\n";
  const auto p = parse(text);
  EXPECT_EQ(p.media_sequence, 500u);
  EXPECT_EQ(p.live_total_secs, 3600.25);
  EXPECT_EQ(p.server_time_ms, 1709283600000);
  ASSERT_EQ(p.segments.size(), 1u);
  EXPECT_EQ(p.segments[0].program_date_time, 1709283598000);
  ASSERT_EQ(p.parts.size(), 2u);
  EXPECT_EQ(p.parts[0].uri, std::string(kDir) + "501.0.ts");
  EXPECT_TRUE(p.parts[0].independent);
  EXPECT_EQ(p.parts[1].uri, std::string(kDir) + "501.1.ts");
  EXPECT_FALSE(p.parts[1].independent);
  ASSERT_EQ(p.prefetch.size(), 2u);
  EXPECT_EQ(p.prefetch[0].request_url, std::string(kDir) + "501.ts");
  // dna was the only parameter, so the question mark disappears with it.
  EXPECT_EQ(p.prefetch[1].request_url, std::string(kDir) + "502.ts");
  // Both hints take the 2 seconds of 500.ts, the last full segment. The half-second parts in
  // between have no influence, and the first hint does not affect the second.
  for (const auto& e : p.prefetch) EXPECT_EQ(e.duration, 2.0);
  EXPECT_FALSE(p.is_master || p.encrypted || p.fmp4 || p.end_list);
}

}  // namespace

}  // namespace hls_playlist_test
