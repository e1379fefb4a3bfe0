/*
 * Pins down with string tables how a typed channel name becomes the last part of an API address.
 * kick_slug tidies the name, channel_path_segment percent-encodes the slug, and channel_url puts
 * it behind the web root and API version. The last test passes such addresses through
 * validate_stream_url, and is_requestable_slug rejects the slugs that encoding cannot keep in
 * place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/kick_api/endpoints.hpp"
#include "services/kick_api/url_guard.hpp"

namespace kick_endpoints_test {

using namespace vantorel::services::kick_api;

// Blanks go from both ends, then every leading '@', and the rest is lower-cased; a later '@', as
// in "foo@", stays.
TEST(KickEndpoints, SlugForm) {
  struct Case {
    std::string name;
    std::string slug;
  };
  const std::vector<Case> cases = {
      {"xQc", "xqc"},
      {"  @@XQC \t\n", "xqc"},
      {"@ foo", " foo"},                           // trimming comes first: the blank after '@' stays
      {"a b", "a b"},
      {"\xE2\x80\x83@Kai\xC2\xA0", "kai"},           // Unicode blanks (em space, no-break space)
      {"foo@", "foo@"},
      {"\xC3\x87" "A\xC4\x9ER\xC4\xB0", "\xC3\xA7" "a\xC4\x9Fri\xCC\x87"},  // root locale: İ -> i + U+0307
      {"", ""},
      {"@@@", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kick_slug(c.name), c.slug);
  }
}

// '%' is encoded too, so "%2e%2e" becomes "%252e%252e" and one decoding gives the slug back, not
// "..". Dots are encoded only when the whole slug is "." or "..".
TEST(KickEndpoints, SlugIsOnePathSegment) {
  struct Case {
    std::string slug;
    std::string segment;
  };
  const std::vector<Case> cases = {
      {"xqc", "xqc"},
      {"a-b_c.d~9", "a-b_c.d~9"},
      {" foo", "%20foo"},
      {"../../api/v1/user", "..%2F..%2Fapi%2Fv1%2Fuser"},
      {"a?b=1#c", "a%3Fb%3D1%23c"},
      {"%2e%2e", "%252e%252e"},
      {"[a]{b}", "%5Ba%5D%7Bb%7D"},
      {"a\\b", "a%5Cb"},
      {"a\tb\x01\x7F", "a%09b%01%7F"},
      {"\xC3\xA7", "%C3%A7"},
      {"@x", "%40x"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a..", "a.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(channel_path_segment(c.slug), c.segment);
  }
}

TEST(KickEndpoints, ChannelUrlStaysInTheChannelsFolder) {
  KickEnvironment env;
  EXPECT_EQ(channel_url(env, "v2", "xqc"), "https://kick.com/api/v2/channels/xqc");
  EXPECT_EQ(channel_url(env, "v1", kick_slug(" @Foo Bar ")), "https://kick.com/api/v1/channels/foo%20bar");

  env.web_root = "http://127.0.0.1:40123";
  UrlPolicy policy;
  policy.admitted_origins = {"127.0.0.1:40123"};
  for (std::string slug : {"../../x", "a/b", "a\\b", "a?x", "a#x", "%2e%2e", ".%2e", "a b", "[a]", "x:y@z"}) {
    SCOPED_TRACE(slug);
    ASSERT_TRUE(is_requestable_slug(slug));
    auto checked = validate_stream_url(channel_url(env, "v2", slug), policy);
    ASSERT_TRUE(checked.has_value());
    // The normalized address must still hold the encoded slug: resolving "../../x" would have
    // moved the path out of /channels/.
    EXPECT_EQ(checked->normalized, "http://127.0.0.1:40123/api/v2/channels/" + channel_path_segment(slug));
  }

  // URL readers resolve "%2E%2E" like "..": these slugs are never requested.
  for (std::string slug : {"", ".", ".."}) {
    SCOPED_TRACE(slug);
    EXPECT_FALSE(is_requestable_slug(slug));
  }
  EXPECT_TRUE(is_requestable_slug("..."));
}

}  // namespace kick_endpoints_test
