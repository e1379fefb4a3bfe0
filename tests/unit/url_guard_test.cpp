#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/url.hpp"
#include "services/kick_api/url_guard.hpp"

namespace url_guard_test {

using vantorel::core::AppError;
using vantorel::services::kick_api::UrlPolicy;
using vantorel::services::kick_api::validate_stream_url;
namespace url = vantorel::core::url;

namespace {

// The guard's texts, byte for byte.
const std::string kNotUrl = "Ak\xC4\xB1\xC5\x9F adresi ge\xC3\xA7" "ersiz bir URL";
const std::string kNotHttp = "Ak\xC4\xB1\xC5\x9F adresi yaln\xC4\xB1zca HTTP/HTTPS olabilir";
const std::string kNoHost = "Ak\xC4\xB1\xC5\x9F adresinde sunucu ad\xC4\xB1 yok";
const std::string kLocalName = "Yerel adreslere ak\xC4\xB1\xC5\x9F iste\xC4\x9Fi yap\xC4\xB1lamaz";
const std::string kLocalNet =
    "Yerel veya \xC3\xB6zel a\xC4\x9F adreslerine ak\xC4\xB1\xC5\x9F iste\xC4\x9Fi yap\xC4\xB1lamaz";

struct Case {
  std::string input;
  std::string expected;  // the normal form, or the exact refusal text
  bool accepted;
};

Case ok(std::string in, std::string out) { return {std::move(in), std::move(out), true}; }
Case no(std::string in, const std::string& text) { return {std::move(in), text, false}; }

void check(const Case& c, const UrlPolicy& policy = UrlPolicy::standard()) {
  SCOPED_TRACE("input: " + c.input);
  auto result = validate_stream_url(c.input, policy);
  if (c.accepted) {
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->normalized, c.expected);
  } else {
    ASSERT_FALSE(result.has_value()) << "accepted as " << result->normalized;
    EXPECT_EQ(result.error().kind(), AppError::Kind::InvalidInput);
    EXPECT_EQ(result.error().message(), c.expected);
  }
}

}  // namespace

TEST(UrlGuard, SchemesAndSyntax) {
  const std::vector<Case> cases = {
      ok("https://example.com/live/master.m3u8?token=a%20b",
         "https://example.com/live/master.m3u8?token=a%20b"),
      ok("http://example.com", "http://example.com/"),
      ok("HTTPS://EXAMPLE.COM/Path/X", "https://example.com/Path/X"),
      no("ftp://example.com/file", kNotHttp),
      no("file:///etc/passwd", kNotHttp),
      no("javascript:alert(1)", kNotHttp),
      no("ws://example.com/", kNotHttp),
      no("example.com:443/path", kNotHttp),  // a scheme named "example.com"
      no("not a url", kNotUrl),
      no("", kNotUrl),
      no("   ", kNotUrl),
      no("//example.com/x", kNotUrl),
      no("1http://example.com/", kNotUrl),
      no("http://", kNotUrl),
      no("https:///", kNotUrl),
      no("http://user@/", kNotUrl),
      no("http://:80/", kNotUrl),
      no("ftp://exa mple.com/", kNotUrl),  // a broken URL is not a URL, whatever its scheme
      no("http://exa mple.com/", kNotUrl),
      no("http://exa%20mple.com/", kNotUrl),
      no("http://a<b/", kNotUrl),
      no("http://[::1/", kNotUrl),
      no("http://[1:2:3:4:5:6:7:8:9]/", kNotUrl),
      no("http://example.com:65536/", kNotUrl),
      no("http://example.com:8o/", kNotUrl),
      no("http://%zz.example/", kNotUrl),
      no("http://a`b.example/", kNotUrl),  // a host an RFC 3986 reader would read differently
      // Browsers' leniency: surrounding blanks, tabs and line breaks, missing or extra slashes, backslashes.
      ok("  https://example.com/a  ", "https://example.com/a"),
      ok("ht\ttp://exa\nmple.com/a\rb", "http://example.com/ab"),
      ok("https:example.com/a", "https://example.com/a"),
      ok("https:////example.com/a", "https://example.com/a"),
      ok("https:\\\\example.com\\a\\b", "https://example.com/a/b"),
  };
  for (const auto& c : cases) check(c);
}

TEST(UrlGuard, NormalFormOfPortsUserinfoAndPaths) {
  const std::vector<Case> cases = {
      ok("http://example.com:80/", "http://example.com/"),
      ok("https://example.com:443/", "https://example.com/"),
      ok("https://example.com:0443/", "https://example.com/"),
      ok("http://example.com:443/", "http://example.com:443/"),
      ok("https://example.com:8443/a", "https://example.com:8443/a"),
      ok("https://example.com:/a", "https://example.com/a"),
      ok("https://user:p%40ss@example.com/", "https://user:p%40ss@example.com/"),
      ok("https://us er:pa:ss@example.com/", "https://us%20er:pa%3Ass@example.com/"),
      ok("https://a@b@example.com/", "https://a%40b@example.com/"),
      // The host is what follows the last '@'; a backslash ends the authority.
      ok("https://127.0.0.1@example.com/", "https://127.0.0.1@example.com/"),
      ok("https://example.com\\@127.0.0.1/", "https://example.com/@127.0.0.1/"),
      ok("https://example.com/a/./b/../c/%2e%2E/d", "https://example.com/a/d"),
      ok("https://example.com/a/..", "https://example.com/"),
      ok("https://example.com/../../x", "https://example.com/x"),
      ok("https://example.com/a b\"<>`{}^|[]", "https://example.com/a%20b%22%3C%3E%60%7B%7D%5E|[]"),
      ok("https://example.com/\xC3\xA7?q=\xC3\xA7 '#fr ag", "https://example.com/%C3%A7?q=%C3%A7%20%27#fr%20ag"),
      ok("https://example.com?", "https://example.com/?"),
      ok("https://example.com#", "https://example.com/#"),
  };
  for (const auto& c : cases) check(c);
}

TEST(UrlGuard, LocalNames) {
  const std::vector<Case> cases = {
      no("http://localhost/", kLocalName),
      no("http://LOCALHOST:8080/x", kLocalName),
      no("https://a.b.localhost/", kLocalName),
      no("https://foo.LocalHost/", kLocalName),
      no("http://localhost./", kLocalName),
      no("http://api.localhost./", kLocalName),
      no("http://localhost../", kLocalName),
      no("http://%6C%6Fcalhost/", kLocalName),                       // percent-encoded host
      no("http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C"
         "host/", kLocalName),                                        // full-width letters map to ASCII
      no("http://loc\talhost/", kLocalName),
      no("http://user:pw@localhost/", kLocalName),
      ok("http://localhost.example.com/", "http://localhost.example.com/"),
      ok("http://notlocalhost/", "http://notlocalhost/"),
      ok("http://localhostx/", "http://localhostx/"),
  };
  for (const auto& c : cases) check(c);
}

TEST(UrlGuard, Ipv4AddressesInEveryForm) {
  const std::vector<Case> cases = {
      no("http://127.0.0.1/", kLocalNet),
      no("http://127.255.255.254:9000/", kLocalNet),
      no("http://10.1.2.3/", kLocalNet),
      no("http://172.16.0.1/", kLocalNet),
      no("http://172.31.0.1/", kLocalNet),
      no("http://192.168.1.1/", kLocalNet),
      no("http://169.254.1.1/", kLocalNet),
      no("http://0.0.0.0/", kLocalNet),
      // Shorthand forms are judged in their dotted form.
      no("http://2130706433/", kLocalNet),
      no("http://0x7f.1/", kLocalNet),
      no("http://0x7F000001/", kLocalNet),
      no("http://0177.0.0.1/", kLocalNet),
      no("http://127.1/", kLocalNet),
      no("http://127.0.1/", kLocalNet),
      no("http://0/", kLocalNet),
      no("http://127.0.0.1./", kLocalNet),
      no("http://127.0.0.%31/", kLocalNet),
      no("http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", kLocalNet),  // full-width digits
      no("http://10.0.0.1\xE3\x80\x82/", kLocalNet),                        // ideographic full stop
      ok("http://172.32.0.1/", "http://172.32.0.1/"),
      ok("http://172.15.255.255/", "http://172.15.255.255/"),
      ok("http://100.64.0.1/", "http://100.64.0.1/"),
      ok("http://169.253.0.1/", "http://169.253.0.1/"),
      ok("http://11.0.0.1/", "http://11.0.0.1/"),
      ok("http://0.0.0.1/", "http://0.0.0.1/"),
      ok("http://134744072/", "http://8.8.8.8/"),
      ok("http://0x8.0x8.0x8.0x8/", "http://8.8.8.8/"),
      ok("http://8.8.2056/", "http://8.8.8.8/"),
      // A last label that is a number makes the host an address, and a bad address is no URL.
      no("http://1.2.3.4.5/", kNotUrl),
      no("http://256.0.0.1/", kNotUrl),
      no("http://1.2.3.256/", kNotUrl),
      no("http://4294967296/", kNotUrl),
      no("http://09.0.0.1/", kNotUrl),
      no("http://example.0x/", kNotUrl),
      ok("http://example.1a/", "http://example.1a/"),
  };
  for (const auto& c : cases) check(c);
}

TEST(UrlGuard, Ipv6Addresses) {
  const std::vector<Case> cases = {
      no("http://[::1]/", kLocalNet),
      no("http://[::]/", kLocalNet),
      no("http://[0:0:0:0:0:0:0:1]:8080/", kLocalNet),
      no("http://[fd12::1]/", kLocalNet),
      no("http://[FC00::]/", kLocalNet),
      no("http://[fe80::1]/", kLocalNet),
      no("http://[febf:ffff::1]/", kLocalNet),
      no("http://[::ffff:127.0.0.1]/", kLocalNet),
      no("http://[::ffff:7f00:1]/", kLocalNet),
      no("http://[::ffff:192.168.0.10]/", kLocalNet),
      no("http://[::ffff:10.0.0.1]/", kLocalNet),
      ok("http://[::ffff:8.8.8.8]/", "http://[::ffff:808:808]/"),
      ok("http://[2001:db8::1]/", "http://[2001:db8::1]/"),
      ok("http://[2001:DB8:0:0:0:0:0:1]:443/x", "http://[2001:db8::1]:443/x"),
      ok("http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"),
      ok("http://[fec0::1]/", "http://[fec0::1]/"),
      ok("https://[fe00::1]/", "https://[fe00::1]/"),
      ok("https://[::2]/", "https://[::2]/"),
      no("http://[::1%25eth0]/", kNotUrl),
      no("http://[1::2::3]/", kNotUrl),
      no("http://[127.0.0.1]/", kNotUrl),
  };
  for (const auto& c : cases) check(c);
}

TEST(UrlGuard, InternationalNames) {
  const std::vector<Case> cases = {
      ok("https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"),
      ok("https://B\xC3\x9C" "CHER.example/", "https://xn--bcher-kva.example/"),
      ok("https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"),
      ok("https://\xC3\xA7" "a\xC4\x9F" "r\xC4\xB1.com.tr/", "https://xn--ar-3ia9t9c.com.tr/"),
      ok("https://\xC3\x9F.de/", "https://xn--zca.de/"),  // non-transitional: sharp s is kept
      no("https://xn--a.example/", kNotUrl),        // bad punycode
      no("https://a\xE2\x80\x8D" "b.example/", kNotUrl),  // a joiner out of context
      no("https://ex%FFample.com/", kNotUrl),        // not UTF-8 once decoded
      no("https://\xEF\xBF\xBF.example/", kNotUrl),  // a non-character
  };
  for (const auto& c : cases) check(c);
}

TEST(UrlGuard, PublicNamesNeedNoLookup) {
  auto r = validate_stream_url("https://no-such-host.invalid/live.m3u8");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->scheme, "https");
  EXPECT_EQ(r->host, "no-such-host.invalid");
  EXPECT_EQ(r->port, 443);

  auto v6 = validate_stream_url("http://[2001:db8::1]:8080/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "[2001:db8::1]");
  EXPECT_EQ(v6->port, 8080);
}

TEST(UrlGuard, PolicyAdmitsExactlyItsOrigins) {
  UrlPolicy policy;
  policy.admitted_origins = {"127.0.0.1:40123", "[::1]:40124"};
  const std::vector<Case> cases = {
      ok("http://127.0.0.1:40123/api/v2/channels/a", "http://127.0.0.1:40123/api/v2/channels/a"),
      ok("http://2130706433:40123/x", "http://127.0.0.1:40123/x"),
      ok("http://[::1]:40124/", "http://[::1]:40124/"),
      no("http://127.0.0.1:40124/", kLocalNet),
      no("http://127.0.0.1/", kLocalNet),
      no("http://127.0.0.2:40123/", kLocalNet),
      no("http://localhost:40123/", kLocalName),
      no("http://[::1]:40123/", kLocalNet),
      no("ftp://127.0.0.1:40123/", kNotHttp),
  };
  for (const auto& c : cases) check(c, policy);
  // The standard policy admits nothing beyond public hosts.
  check(no("http://127.0.0.1:40123/", kLocalNet));
}

TEST(UrlReader, HostParserForms) {
  struct HostCase {
    std::string input;
    std::optional<std::string> text;
  };
  const std::vector<HostCase> cases = {
      {"EXAMPLE.com", "example.com"},
      {"0x7f.1", "127.0.0.1"},
      {"0300.0250.1", "192.168.0.1"},
      {"1.2.3.0x", "1.2.3.0"},
      {"[0:0::ffff:1.2.3.4]", "[::ffff:102:304]"},
      {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]"},
      {"[1:2:3:4:5:6:7::]", "[1:2:3:4:5:6:7:0]"},
      {"[::1:2:3:4:5:6:7]", "[0:1:2:3:4:5:6:7]"},
      {"a..b", "a..b"},
      {"-a-.example", "-a-.example"},
      {"", std::nullopt},
      {"a:b", std::nullopt},
      {"[::1", std::nullopt},
      {"[:1]", std::nullopt},
      {"[1:2:3:4:5:6:7:8:9]", std::nullopt},
      {"[::1.2.3]", std::nullopt},
      {"[::01.2.3.4]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto host = url::parse_host(c.input, true);
    if (!c.text) {
      EXPECT_FALSE(host.has_value()) << host->text;
      continue;
    }
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->text, *c.text);
  }
}

}  // namespace url_guard_test
