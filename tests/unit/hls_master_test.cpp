/*
 * Checks how an HLS master playlist becomes an ordered list of variants, from reading one tag
 * attribute up to fetching the playlist over HTTP. The parser tests pass literal playlist text and
 * a base URL straight to the parsing functions and compare labels, URLs and numbers. The fetch
 * tests first register an answer on a local fake server, then run the asynchronous fetch to its
 * end and look at the variants, the error kind and message, or the requests the server recorded.
 * Both groups also cover the URL guard, which drops refused variants from a playlist but fails the
 * whole fetch when the playlist address or a redirect target is refused.
 */
#include "services/kick_api/hls_master.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_kick_api.hpp"
#include "support/run_async.hpp"

namespace hls_master_test {

namespace {

namespace kick = vantorel::services::kick_api;
using vantorel::core::AppError;
using vantorel::core::Result;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using Kind = AppError::Kind;

// These texts are compared with the error messages character for character, so a change of wording
// in the fetch code has to be repeated here.
constexpr const char* kRefused = "Yayın akışı reddedildi (imza süresi dolmuş olabilir)";
constexpr const char* kEnded = "Yayın akışı sona erdi";
constexpr const char* kTooLarge = "Akış parçası izin verilen boyutu aşıyor";
constexpr const char* kEmpty = "Akış sunucusu boş yanıt döndürdü";

constexpr const char* kBase = "https://cdn.example/live/master.m3u8?token=abc";

// The defaults describe an ordinary playlist answer sent in one piece. Passing chunked = true
// makes the server send the body without announcing its length, which the size cap test needs.
FakeAnswer answer_with(unsigned status, std::string body, std::string content_type = "application/vnd.apple.mpegurl",
                       bool chunked = false) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.content_type = std::move(content_type);
  answer.chunked = chunked;
  return answer;
}

// What a test expects of one variant (index is checked by position).
struct Expected {
  std::string label;
  std::string url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Empty means no usable frame rate. It is not equal to 0.0, so a parser that reported a missing
  // rate as zero would fail the comparison.
  std::optional<double> fps;
  std::uint64_t bandwidth = 0;
};

// Compares position by position, so the order of the list is part of the expectation. The size
// check comes first and leaves this helper on a mismatch, which keeps got[i] within range; the
// calling test still carries on after it.
void expect_variants(const std::vector<kick::HlsVariant>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].index, i);
    EXPECT_EQ(got[i].label, want[i].label);
    EXPECT_EQ(got[i].url, want[i].url);
    EXPECT_EQ(got[i].width, want[i].width);
    EXPECT_EQ(got[i].height, want[i].height);
    // This is an exact comparison of optional doubles, which suits values such as 30 and 60 that a
    // double holds exactly.
    EXPECT_EQ(got[i].fps, want[i].fps);
    EXPECT_EQ(got[i].bandwidth, want[i].bandwidth);
  }
}

// Reduces the variants to one field so that a single comparison covers count, order and content.
std::vector<std::string> labels(const std::vector<kick::HlsVariant>& variants) {
  std::vector<std::string> out;
  for (const auto& v : variants) out.push_back(v.label);
  return out;
}

std::vector<std::string> urls(const std::vector<kick::HlsVariant>& variants) {
  std::vector<std::string> out;
  for (const auto& v : variants) out.push_back(v.url);
  return out;
}

// The attribute text is cut at commas, and a piece counts only if it begins with the name directly
// followed by an equals sign. That is why AVERAGE-BANDWIDTH=5 does not answer a lookup of
// BANDWIDTH and the result is 7. Surrounding blanks and quotes are stripped from the value, even
// when doubled or mixed.
TEST(StreamInfAttribute, ReadsTheFirstPieceThatStartsWithNameAndEquals) {
  struct Case {
    std::string attributes;
    std::string name;
    // An empty optional means no piece matched, while an empty string means the name was there
    // with nothing after the equals sign. RESOLUTION and RESOLUTION= differ in just this way.
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"BANDWIDTH=100,RESOLUTION=1x2", "RESOLUTION", "1x2"},
      {"BANDWIDTH=100,RESOLUTION=1x2", "BANDWIDTH", "100"},
      {"AVERAGE-BANDWIDTH=5,BANDWIDTH=7", "BANDWIDTH", "7"},
      {"BANDWIDTH=1,BANDWIDTH=2", "BANDWIDTH", "1"},
      {"  RESOLUTION=\"\" 640x360 \"\"  ", "RESOLUTION", "640x360"},
      // Commas inside quotes still split: the codec list is cut, the rest reads.
      {"CODECS=\"avc1.4d401f,mp4a.40.2\",RESOLUTION=1280x720", "RESOLUTION", "1280x720"},
      {"CODECS=\"avc1.4d401f,mp4a.40.2\"", "CODECS", "avc1.4d401f"},
      {"resolution=1x2", "RESOLUTION", std::nullopt},
      {"RESOLUTION = 1x2", "RESOLUTION", std::nullopt},
      {"RESOLUTION", "RESOLUTION", std::nullopt},
      {"RESOLUTION=", "RESOLUTION", ""},
      {"", "RESOLUTION", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes + " / " + c.name);
    EXPECT_EQ(kick::stream_inf_attribute(c.attributes, c.name), c.value);
  }
}

TEST(ParseMasterPlaylist, LabelsOrderAndNumbersVariantsBestFirst) {
  // Playlist order is worst first; the result is best first.
  const std::string text =
      "#EXTM3U\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=160000,CODECS=\"mp4a.40.2\"\n"
      "audio/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720,FRAME-RATE=30\n"
      "720p30/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=6000000,RESOLUTION=1920x1080,FRAME-RATE=60.000\n"
      "1080p60/index.m3u8\n";
  // The 30 fps entry is labelled plain 720p although its fps field still holds 30, because a low
  // frame rate adds no suffix. The audio entry has no height, so its label comes from the
  // bandwidth: 160000 / 1000 gives 160k.
  expect_variants(kick::parse_master_playlist(text, kBase),
                  {
                      {"1080p60", "https://cdn.example/live/1080p60/index.m3u8", 1920, 1080, 60.0, 6000000},
                      {"720p", "https://cdn.example/live/720p30/index.m3u8", 1280, 720, 30.0, 2500000},
                      {"160k", "https://cdn.example/live/audio/index.m3u8", 0, 0, std::nullopt, 160000},
                  });
}

TEST(ParseMasterPlaylist, LabelAndOrderTable) {
  struct Case {
    const char* name;
    std::string text;
    // An empty list here is a real expectation: the text must yield no variants.
    std::vector<std::string> labels;
    std::vector<std::string> urls;  // checked when not empty
  };
  // Both lines end in a newline, so entries can be joined with + to build a playlist of several
  // variants.
  const auto entry = [](const std::string& attributes, const std::string& uri) {
    return "#EXT-X-STREAM-INF:" + attributes + "\n" + uri + "\n";
  };
  // Variants sort by height, then rounded frame rate, then bandwidth, and of those sharing a label
  // the first in that order stays. Unreadable numbers count as absent instead of failing the
  // entry. 4294967296 is one more than 32 bits hold, so that row loses its resolution and falls
  // back to 999 / 1000, giving 0k. 18446744073709551615 is the largest 64-bit value and is still
  // read; one more leaves no bandwidth, hence Kaynak.
  const std::vector<Case> cases = {
      {"a frame rate of 49.5 rounds up to 50", entry("RESOLUTION=1280x720,FRAME-RATE=49.5", "a"), {"720p50"}, {}},
      {"a frame rate of 49.4 rounds down", entry("RESOLUTION=1280x720,FRAME-RATE=49.4", "a"), {"720p"}, {}},
      {"the larger bandwidth wins a repeated label",
       entry("BANDWIDTH=3000000,RESOLUTION=1280x720,FRAME-RATE=60", "low") +
           entry("BANDWIDTH=4000000,RESOLUTION=1280x720,FRAME-RATE=60", "high"),
       {"720p60"},
       {"https://cdn.example/live/high"}},
      {"equal keys keep playlist order, the first wins",
       entry("BANDWIDTH=1000,RESOLUTION=640x360", "first") + entry("BANDWIDTH=1000,RESOLUTION=640x360", "second"),
       {"360p"},
       {"https://cdn.example/live/first"}},
      {"a frame rate that rounds to 0 ties with none",
       entry("RESOLUTION=640x360,FRAME-RATE=0.4", "first") + entry("RESOLUTION=640x360", "second"),
       {"360p"},
       {"https://cdn.example/live/first"}},
      {"frame rate decides between equal heights",
       entry("BANDWIDTH=9000000,RESOLUTION=1280x720,FRAME-RATE=30", "slow") +
           entry("BANDWIDTH=10,RESOLUTION=1280x720,FRAME-RATE=60", "fast"),
       {"720p60", "720p"},
       {"https://cdn.example/live/fast", "https://cdn.example/live/slow"}},
      {"height comes before bandwidth",
       entry("BANDWIDTH=9000000,RESOLUTION=640x360", "a") + entry("BANDWIDTH=1,RESOLUTION=1280x720", "b"),
       {"720p", "360p"},
       {}},
      {"neither height nor bandwidth gives Kaynak", entry("CODECS=\"avc1\"", "src"), {"Kaynak"}, {}},
      {"a quoted resolution reads like an unquoted one", entry("RESOLUTION=\"1920x1080\"", "a"), {"1080p"}, {}},
      {"an upper-case X is no separator", entry("RESOLUTION=1920X1080,BANDWIDTH=2500000", "a"), {"2500k"}, {}},
      {"a height beyond 32 bits is unreadable", entry("RESOLUTION=1x4294967296,BANDWIDTH=999", "a"), {"0k"}, {}},
      {"a part that is not digits voids both", entry("RESOLUTION=abcx720", "a"), {"Kaynak"}, {}},
      {"plus signs are allowed", entry("RESOLUTION=+640x+360", "a"), {"360p"}, {}},
      {"a negative bandwidth is unreadable", entry("BANDWIDTH=-5", "a"), {"Kaynak"}, {}},
      {"bandwidth with a plus sign", entry("BANDWIDTH=+2500999", "a"), {"2500k"}, {}},
      {"a 64-bit bandwidth", entry("BANDWIDTH=18446744073709551615", "a"), {"18446744073709551k"}, {}},
      {"a bandwidth beyond 64 bits is unreadable", entry("BANDWIDTH=18446744073709551616", "a"), {"Kaynak"}, {}},
      {"an infinite frame rate is absent", entry("RESOLUTION=1x1080,FRAME-RATE=inf", "a"), {"1080p"}, {}},
      {"a zero frame rate is absent", entry("RESOLUTION=1x1080,FRAME-RATE=0", "a"), {"1080p"}, {}},
      {"a frame rate with a plus sign", entry("RESOLUTION=1x1080,FRAME-RATE=+59.94", "a"), {"1080p60"}, {}},
      {"a frame rate in exponent form", entry("RESOLUTION=1x1080,FRAME-RATE=6e1", "a"), {"1080p60"}, {}},
      {"a tag line followed by a comment gives nothing",
       "#EXT-X-STREAM-INF:RESOLUTION=1x720\n#EXT-X-MEDIA:TYPE=AUDIO\n" + entry("RESOLUTION=1x360", "b"),
       {"360p"},
       {}},
      {"blank lines and CRLF between the tag and its URI",
       "#EXT-X-STREAM-INF:RESOLUTION=1x720\r\n\r\n\r\n  low/index.m3u8  \r\n",
       {"720p"},
       {"https://cdn.example/live/low/index.m3u8"}},
      {"a blank URI line gives nothing", "#EXT-X-STREAM-INF:RESOLUTION=1x720\n   \n", {}, {}},
      {"a tag without attributes gives nothing", "#EXT-X-STREAM-INF:\nlow.m3u8\n", {}, {}},
      {"a tag at the end of the text gives nothing", "#EXT-X-STREAM-INF:RESOLUTION=1x720", {}, {}},
      {"the tag is case-sensitive", "#ext-x-stream-inf:RESOLUTION=1x720\nlow.m3u8\n", {}, {}},
      {"the tag may stand inside a line", "junk #EXT-X-STREAM-INF:RESOLUTION=1x720\nlow.m3u8", {"720p"}, {}},
      {"a media playlist has no variants",
       "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nseg1.ts\n#EXTINF:2.0,\nseg2.ts\n",
       {},
       {}},
      {"not a playlist at all", "<html><body>hello</body></html>", {}, {}},
      {"empty text", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto variants = kick::parse_master_playlist(c.text, kBase);
    EXPECT_EQ(labels(variants), c.labels);
    if (!c.urls.empty()) {
      EXPECT_EQ(urls(variants), c.urls);
    }
    // Indexes must follow the final order, after sorting and after repeated labels are dropped. In
    // the repeated 720p60 row, the entry that stays is second in the text yet has index 0.
    for (std::size_t i = 0; i < variants.size(); ++i) EXPECT_EQ(variants[i].index, i);
  }
}

// Covers how the URI line is joined to the base. Surplus ../ steps stop at the root, //host takes
// the scheme of the base, and port and user information survive when the URI supplies only a path.
TEST(ParseMasterPlaylist, ResolvesUrisAgainstTheBase) {
  struct Case {
    std::string base;
    std::string uri;
    std::optional<std::string> url;  // nothing: no variant
  };
  // Absolute URIs are normalised too: scheme and host become lower case, the default port 443
  // goes, and dot segments are resolved. In 0x7f.1 the first part is hexadecimal 127 and the last
  // part fills the remaining three bytes, giving 127.0.0.1. That loopback address is still listed
  // because this form of the parser applies no guard.
  const std::vector<Case> cases = {
      {kBase, "720p/index.m3u8", "https://cdn.example/live/720p/index.m3u8"},
      {kBase, "./720p/./index.m3u8?x=1", "https://cdn.example/live/720p/index.m3u8?x=1"},
      {kBase, "../up.m3u8", "https://cdn.example/up.m3u8"},
      {kBase, "../../../../top.m3u8", "https://cdn.example/top.m3u8"},
      {kBase, "/root/x.m3u8", "https://cdn.example/root/x.m3u8"},
      {kBase, "//other.example/x.m3u8", "https://other.example/x.m3u8"},
      {kBase, "?token=new", "https://cdn.example/live/master.m3u8?token=new"},
      {kBase, "with space.m3u8", "https://cdn.example/live/with%20space.m3u8"},
      {"https://cdn.example:8443/a/b/", "c.m3u8", "https://cdn.example:8443/a/b/c.m3u8"},
      {"https://user:pw@cdn.example/a/m.m3u8", "/x.m3u8", "https://user:pw@cdn.example/x.m3u8"},
      {"https://cdn.example", "x.m3u8", "https://cdn.example/x.m3u8"},
      // An absolute URI stays absolute, in its normal form.
      {kBase, "HTTPS://Other.EXAMPLE:443/a/./b/../c.m3u8", "https://other.example/a/c.m3u8"},
      {kBase, "http://0x7f.1/x.m3u8", "http://127.0.0.1/x.m3u8"},
      // A base that does not parse leaves relative URIs as written.
      {"not a url", "720p/index.m3u8", "720p/index.m3u8"},
      {"", "  ../x.m3u8  ", "../x.m3u8"},
      // A base without a host resolves nothing.
      {"mailto:someone", "x.m3u8", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.uri);
    // The attribute is there because a tag with no attributes yields no variant, which would hide
    // the result of the URL resolution.
    const auto variants =
        kick::parse_master_playlist("#EXT-X-STREAM-INF:RESOLUTION=1x720\n" + c.uri + "\n", c.base);
    if (!c.url) {
      EXPECT_TRUE(variants.empty());
      continue;
    }
    ASSERT_EQ(variants.size(), 1u);
    EXPECT_EQ(variants[0].url, *c.url);
  }
}

// Order of work is the point here. The entries with bandwidth 9 and 8 both have the label 1080p60.
// If repeated labels were removed before the guard ran, the refused address would win with 9, then
// be dropped, and no 1080p60 variant would remain.
TEST(ParseMasterPlaylist, TheGuardedFormDropsRefusedUrlsBeforeOrdering) {
  const std::string text =
      "#EXT-X-STREAM-INF:BANDWIDTH=9,RESOLUTION=1x1080,FRAME-RATE=60\n"
      "http://192.168.1.10/best.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=8,RESOLUTION=1x1080,FRAME-RATE=60\n"
      "second-best.m3u8\n"
      "#EXT-X-STREAM-INF:RESOLUTION=1x720\n"
      "//localhost/x.m3u8\n"
      "#EXT-X-STREAM-INF:RESOLUTION=1x480\n"
      "file:///etc/passwd\n"
      "#EXT-X-STREAM-INF:RESOLUTION=1x360\n"
      "http://[::1]/x.m3u8\n"
      "#EXT-X-STREAM-INF:RESOLUTION=1x240\n"
      "HTTPS://CDN.example:443/low.m3u8\n";
  // Unguarded, the refused URLs are listed and take the 1080p60 label.
  EXPECT_EQ(urls(kick::parse_master_playlist(text, kBase))[0], "http://192.168.1.10/best.m3u8");

  const auto guarded = kick::parse_master_playlist(text, kBase, kick::UrlPolicy::standard());
  // Two of the six entries survive, and their indexes start again at 0 without gaps. The guard
  // judges the resolved address, so //localhost/x.m3u8 is refused once the base has given it a
  // scheme.
  expect_variants(guarded, {
                               {"1080p60", "https://cdn.example/live/second-best.m3u8", 1, 1080, 60.0, 8},
                               {"240p", "https://cdn.example/low.m3u8", 1, 240, std::nullopt, 0},
                           });
  // Without a usable base a relative URI cannot pass the guard.
  EXPECT_TRUE(kick::parse_master_playlist("#EXT-X-STREAM-INF:A=1\nx.m3u8\n", "nope", kick::UrlPolicy::standard())
                  .empty());
}

TEST(VariantJson, KeysInOrderAndFpsNullWhenAbsent) {
  // The values are matched to the fields by position. Width and height have the same type, so
  // swapping those two members would still compile but change the meaning of this line.
  kick::HlsVariant with_fps{0, "1080p60", 1920, 1080, 59.94, 6000000, "https://a/b"};
  kick::HlsVariant without{1, "Kaynak", 0, 0, std::nullopt, 0, "https://a/c"};
  // Comparing the dumped text instead of parsed JSON makes key order part of the contract. It also
  // shows that an absent frame rate keeps its fps key with the value null.
  EXPECT_EQ(kick::variants_to_json({with_fps, without}).dump(),
            R"([{"index":0,"label":"1080p60","width":1920,"height":1080,"fps":59.94,"bandwidth":6000000,)"
            R"("url":"https://a/b"},{"index":1,"label":"Kaynak","width":0,"height":0,"fps":null,"bandwidth":0,)"
            R"("url":"https://a/c"}])");
}

// ---- the fetch, against the fake API ---------------------------------------------

class FetchMasterPlaylistTest : public ::testing::Test {
 protected:
  // The client is a real HTTP client; what ties it to the fake server is the environment, whose
  // URL policy admits the server's own loopback origin. Under the standard policy these fetches
  // would be refused before a request was made. GoogleTest builds a new fixture for each test, so
  // answers and recorded requests do not carry over.
  FetchMasterPlaylistTest() {
    auto http = kick::build_shared_http_client();
    EXPECT_TRUE(http.has_value());
    api.client = std::move(*http);
    api.env = server.shared_environment();
  }

  // Runs the asynchronous fetch to completion and hands back a plain result, so the tests can read
  // as straight-line code.
  Result<std::vector<kick::HlsVariant>> fetch(const std::string& url) {
    return vantorel::test::run_async(kick::fetch_master_playlist(api, url));
  }

  // Declared before the client so that it is destroyed after it, since members are destroyed in
  // reverse order.
  FakeKickApi server;
  kick::KickApiClient api;
};

TEST_F(FetchMasterPlaylistTest, ReadsThePlaylistAndSendsAcceptAll) {
  server.answer("/live/master.m3u8",
                answer_with(200, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720\n720p.m3u8\n"));
  auto result = fetch(server.origin() + "/live/master.m3u8");
  ASSERT_TRUE(result.has_value()) << result.error().display_text();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].url, server.origin() + "/live/720p.m3u8");
  // Besides protecting the index below, this shows that a successful fetch takes exactly one
  // request.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Accept"), "*/*");
  EXPECT_EQ(server.requests()[0].method, "GET");
}

// 401, 403 and 404 share one text and 410 has its own, while 204 is reported as an empty answer.
// The other codes in the table fall into a general message that contains the number. All of them
// have the same error kind, so only the message tells them apart.
TEST_F(FetchMasterPlaylistTest, StatusesGiveTheirTexts) {
  struct Case {
    unsigned status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {401, kRefused},
      {403, kRefused},
      {404, kRefused},
      {410, kEnded},
      {500, "Akış sunucusu HTTP 500 döndürdü"},
      {204, kEmpty},
      {400, "Akış sunucusu HTTP 400 döndürdü"},
      {302, "Akış sunucusu HTTP 302 döndürdü"},  // a redirect without a target
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Except for 204 the body is the start of a valid playlist, which shows that the status
    // decides before the content is looked at. The same path is registered again on each pass, so
    // the newest answer must replace the previous one.
    server.answer("/m.m3u8", FakeAnswer::json(c.status == 204 ? "" : "#EXTM3U\n", c.status));
    auto result = fetch(server.origin() + "/m.m3u8");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::StreamUnavailable);
    EXPECT_EQ(result.error().message(), c.text);
  }
}

// An empty body is an error, but a body that is no playlist is a success with an empty list.
// Callers therefore have to handle zero variants separately from failure. The text/html content
// type is not a reason for refusal either.
TEST_F(FetchMasterPlaylistTest, EmptyAndNonPlaylistAnswers) {
  server.answer("/empty.m3u8", FakeAnswer::json(""));
  auto empty = fetch(server.origin() + "/empty.m3u8");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), Kind::StreamUnavailable);
  EXPECT_EQ(empty.error().message(), kEmpty);

  server.answer("/page.m3u8", answer_with(200, "<html>nope</html>", "text/html"));
  auto page = fetch(server.origin() + "/page.m3u8");
  ASSERT_TRUE(page.has_value()) << page.error().display_text();
  EXPECT_TRUE(page->empty());
}

TEST_F(FetchMasterPlaylistTest, BodiesOverTheCapAreRefusedChunkedOrNot) {
  // A playlist exactly at the cap is read; one byte more is refused, whether
  // the length was announced or not.
  std::string at_cap = "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=1x720\n720p.m3u8\n";
  // The padding forms one long last line that starts with #, so it adds length without adding a
  // variant, and the 720p entry before it must still be found.
  at_cap.resize(kick::kMaxPlaylistBytes, '#');
  std::string over_cap = at_cap + "#";

  // Sent in chunks, so no length is known beforehand and the limit has to hold against the bytes
  // actually received.
  server.answer("/at-cap.m3u8", answer_with(200, at_cap, "application/vnd.apple.mpegurl", true));
  auto read = fetch(server.origin() + "/at-cap.m3u8");
  ASSERT_TRUE(read.has_value()) << read.error().display_text();
  EXPECT_EQ(labels(*read), std::vector<std::string>{"720p"});

  // An announced length could be refused up front, whereas a chunked body shows its size only
  // while being read. Both ways must end in the same error.
  for (const bool chunked : {true, false}) {
    SCOPED_TRACE(chunked);
    server.answer("/over-cap.m3u8", answer_with(200, over_cap, "application/vnd.apple.mpegurl", chunked));
    auto result = fetch(server.origin() + "/over-cap.m3u8");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::StreamUnavailable);
    EXPECT_EQ(result.error().message(), kTooLarge);
  }
}

TEST_F(FetchMasterPlaylistTest, ARedirectedPlaylistResolvesAgainstTheFinalUrlAndGuardsEveryVariant) {
  FakeAnswer moved = answer_with(302, "");
  // The redirect target is itself a bare path, so it has to be resolved against the first URL
  // before it can be followed.
  moved.location = "/new/deep/master.m3u8";
  server.answer("/old/master.m3u8", moved);
  server.answer("/new/deep/master.m3u8",
                FakeAnswer::json("#EXTM3U\n"
                                 "#EXT-X-STREAM-INF:RESOLUTION=1920x1080,FRAME-RATE=60\n"
                                 "http://10.0.0.7/private.m3u8\n"
                                 "#EXT-X-STREAM-INF:RESOLUTION=1280x720\n"
                                 "720p/index.m3u8\n"
                                 "#EXT-X-STREAM-INF:RESOLUTION=640x360\n"
                                 "//169.254.169.254/latest/meta-data\n"
                                 "#EXT-X-STREAM-INF:RESOLUTION=426x240\n"
                                 "../240p.m3u8\n"));
  auto result = fetch(server.origin() + "/old/master.m3u8");
  ASSERT_TRUE(result.has_value()) << result.error().display_text();
  expect_variants(*result, {
                               {"720p", server.origin() + "/new/deep/720p/index.m3u8", 1280, 720, std::nullopt, 0},
                               {"240p", server.origin() + "/new/240p.m3u8", 426, 240, std::nullopt, 0},
                           });
}

TEST_F(FetchMasterPlaylistTest, ARedirectToARefusedHostIsNotFollowed) {
  // The loopback fixture on another port stands in for a private host: the
  // guard admits only the fixture's own origin.
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(vantorel::test::closed_loopback_port()) + "/x.m3u8";
  for (const std::string& target : {std::string("http://10.0.0.1/master.m3u8"), elsewhere}) {
    SCOPED_TRACE(target);
    FakeAnswer moved = answer_with(302, "");
    moved.location = target;
    server.answer("/hop/master.m3u8", moved);
    auto result = fetch(server.origin() + "/hop/master.m3u8");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::InvalidInput);
    EXPECT_EQ(result.error().message(), "Yerel veya özel ağ adreslerine akış isteği yapılamaz");
  }
}

TEST_F(FetchMasterPlaylistTest, ARefusedUrlIsNeverRequested) {
  const std::vector<std::string> refused = {"http://192.168.0.10/master.m3u8", "ftp://cdn.example/master.m3u8",
                                            "http://localhost:" + std::to_string(server.port()) + "/master.m3u8"};
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    auto result = fetch(url);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::InvalidInput);
    // The expected text comes from the validator under the same policy, so the fetch must pass on
    // the validator's message unchanged, whatever the reason for refusal.
    EXPECT_EQ(result.error().message(), kick::validate_stream_url(url, server.policy()).error().message());
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FetchMasterPlaylistTest, NoAnswerIsANetworkError) {
  const std::uint16_t closed = vantorel::test::closed_loopback_port();
  // Works on a copy of the environment, so the closed port can be admitted without touching the
  // server's own settings. Without that admission the guard would answer InvalidInput and the
  // connection attempt would never happen.
  auto env = std::make_shared<kick::KickEnvironment>(server.environment());
  env->url_policy.admitted_origins = {fmt::format("127.0.0.1:{}", closed)};
  api.env = env;
  auto result = fetch(fmt::format("http://127.0.0.1:{}/master.m3u8", closed));
  ASSERT_FALSE(result.has_value());
  // A failed connection has its own kind, distinct from StreamUnavailable, which stands for a
  // server that did answer but gave nothing usable.
  EXPECT_EQ(result.error().kind(), Kind::Network);
}

}  // namespace

}  // namespace hls_master_test
