/*
 * Checks the functions that fetch from Kick by starting a curl program, using a fake program that
 * records each run's arguments and stdin and replays prepared output. A test first sets the
 * output, exit code or per-URL answer, then calls through the fixture's blocking helpers, and
 * finally inspects both the result and the recorded runs. Runs are numbered from 1 and keep
 * counting within a test, so an answer meant for a certain run must be set before that run starts.
 * The later tests add grouped downloads into temporary folders, the fallback to single requests,
 * and the removal of folders left behind.
 */
#include "services/kick_api/curl.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "services/kick_api/client.hpp"
#include "services/kick_api/url_guard.hpp"
#include "support/fake_curl.hpp"
#include "support/run_async.hpp"
#include "support/test_support.hpp"

namespace curl_test {

namespace {

namespace kick = vantorel::services::kick_api;
using vantorel::core::AppError;
using vantorel::core::Result;
using vantorel::test::FakeCurl;
using vantorel::test::run_async;
using Args = std::vector<std::string>;

const std::string kUrl = "https://kick.com/api/v2/channels/xqc";
const std::string kUa(kick::BROWSER_USER_AGENT);
// The service's answer-unreadable text, mis-encoded as the program has always shown it.
const std::string kUnreadable =
    "Kick yan\xC3\xBDt\xC3\xBD okunamad\xC3\xBD (curl \xC3\xA7\xC3\xBDkt\xC3\xBDs\xC3\xBD bo\xC3\xBE)";

const kick::KickCredentials kAnonymous{};
// The four fields are token, cookies, xsrf and user agent, in that order; every braced credentials
// value below relies on it.
const kick::KickCredentials kTokenOnly{"TOKEN-SECRET-1", "", "", ""};

std::string channel_url(int i) { return "https://kick.com/api/v2/channels/c" + std::to_string(i); }

// Builds the exact argument list expected from curl_get. The -w format prints a line feed and then
// the status, so the status follows the last line feed of the output, whatever the body holds. The
// URL comes last, and run_for depends on that.
Args get_args(const std::string& url) {
  return {"-sS", "--globoff", "-L", "--max-time", "15", "--max-filesize", "8388608", "-A", kUa,
          "-H", "Accept: application/json", "-H", "Accept-Language: en-US,en;q=0.9",
          "-H", "Referer: https://kick.com/", "-H", "Origin: https://kick.com", "-w", "\n%{http_code}", url};
}

// Builds the part of a batch command line that precedes the optional --config pair and the output
// triples. Without -L it has 19 arguments and with it 20, and the tests use that size to find the
// first output path. The -L is expected just for batches that carry no token or cookies.
Args batch_head(bool follow, const std::string& ua = kUa) {
  Args args = {"-sS", "--globoff"};
  if (follow) args.push_back("-L");
  args.insert(args.end(), {"--parallel", "--parallel-max", "12", "--max-time", "10", "--max-filesize", "8388608",
                           "-A", ua, "-H", "Accept: application/json, text/plain, */*", "-H",
                           "Accept-Language: en-US,en;q=0.9", "-H", "Origin: https://kick.com", "-H",
                           "Referer: https://kick.com/"});
  return args;
}

class Curl : public ::testing::Test {
 protected:
  // Every call made through env starts the fake program, so no test in this fixture reaches the
  // network unless it replaces curl_program itself.
  Curl() { env.curl_program = fake.program(); }

  std::optional<kick::CurlResponse> get(const std::string& url) { return run_async(kick::curl_get(env, url)); }
  Result<kick::CurlResponse> request(const std::string& method, const std::string& url,
                                     const kick::KickCredentials& credentials,
                                     std::optional<std::string> body = std::nullopt) {
    return run_async(kick::curl_request(env, method, url, credentials, std::move(body)));
  }
  Result<std::string> text(const std::string& url) { return run_async(kick::get_text(env, url)); }
  // Results are matched to URLs by position: one optional body for each URL given, with nullopt
  // where nothing usable came back.
  kick::BatchResult batch(std::vector<std::string> urls, std::optional<kick::KickCredentials> credentials = {}) {
    return run_async(kick::run_curl_batch(env, std::move(urls), std::move(credentials)), 2);
  }
  // The run whose last argument is `url`.
  int run_for(const std::string& url) const {
    // Looks a run up by its URL, because parallel single requests can start in any order. It
    // returns 0 when no run matches, which cannot be mistaken for a real run since numbering
    // begins at 1.
    for (int run = 1; run <= fake.runs(); ++run) {
      const Args args = fake.args(run);
      if (!args.empty() && args.back() == url) return run;
    }
    return 0;
  }

  FakeCurl fake;
  kick::KickEnvironment env;
};

// Guards the constant against a dropped or added byte: 32 ASCII characters plus 8 letters of two
// bytes each give 48. A hex escape in C++ swallows every hex digit after it, so editing the text
// so that a letter from a to f follows an escape would silently change the bytes.
TEST_F(Curl, UnreadableTextIsTheFortyEightByteOriginal) { EXPECT_EQ(kUnreadable.size(), 48u); }

TEST_F(Curl, GetRunsTheFixedCommandLineWithNothingOnStdin) {
  fake.set_stdout("{}\n200");
  auto response = get(kUrl);
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(fake.runs(), 1);
  EXPECT_EQ(fake.args(1), get_args(kUrl));
  EXPECT_EQ(fake.stdin_of(1), "");
}

// Each case compares the full argument list and the full stdin text, so a value moved from stdin
// into the arguments fails twice: once in the comparison and once in the search for SECRET.
TEST_F(Curl, RequestCommandLinesPutSecretsOnlyIntoTheStdinConfig) {
  struct Case {
    const char* name;
    std::string method;
    kick::KickCredentials credentials;
    std::optional<std::string> body;
    Args args;
    std::string stdin_text;
  };
  // The two flags go together in the cases below. Without a token, cookie or XSRF value curl
  // follows redirects itself and prints only the status; with one of them -L is absent and curl
  // also prints the redirect target, so that the caller can decide whether to follow it.
  const auto head = [](bool follow, const std::string& method, const std::string& ua, bool redirect_writeout) {
    Args args = {"-sS", "--globoff"};
    if (follow) args.push_back("-L");
    args.insert(args.end(), {"--max-time", "20", "--max-filesize", "8388608", "-X", method, "-A", ua, "-H",
                             "Accept: application/json, text/plain, */*", "-H", "Accept-Language: en-US,en;q=0.9",
                             "-H", "Origin: https://kick.com", "-H", "Referer: https://kick.com/", "-w",
                             redirect_writeout ? "\n%{http_code}\n%{redirect_url}" : "\n%{http_code}"});
    return args;
  };
  const auto join = [](Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A user agent alone does not count as a credential, so that case keeps -L. An empty body
  // differs from no body: it still sends the content type and a data-raw line. The stdin lines
  // have a fixed order: authorization, XSRF header, cookie, body. Inside the quoted values a
  // backslash becomes two, a quote gains a backslash, and CR and LF become the letter pairs \r and
  // \n, so one value stays on one config line.
  const std::vector<Case> cases = {
      {"anonymous", "GET", {}, std::nullopt, join(head(true, "GET", kUa, false), {kUrl}), ""},
      {"user agent only, empty body", "POST", {"", "", "", "UA/1"}, std::string(),
       join(head(true, "POST", "UA/1", false), {"--config", "-", "-H", "Content-Type: application/json", kUrl}),
       "data-raw = \"\"\n"},
      {"cookies only", "GET", {"", "sess=COOKIE-SECRET-3; b=2", "", ""}, std::nullopt,
       join(head(false, "GET", kUa, true), {"--config", "-", kUrl}), "cookie = \"sess=COOKIE-SECRET-3; b=2\"\n"},
      {"all four with a JSON body", "POST", {"TOKEN-SECRET-1", "sess=COOKIE-SECRET-3", "XSRF-SECRET-2", "UA/2"},
       std::string("{\"content\":\"hi\"}"),
       join(head(false, "POST", "UA/2", true), {"--config", "-", "-H", "Content-Type: application/json", kUrl}),
       "header = \"Authorization: Bearer TOKEN-SECRET-1\"\n"
       "header = \"X-XSRF-TOKEN: XSRF-SECRET-2\"\n"
       "cookie = \"sess=COOKIE-SECRET-3\"\n"
       "data-raw = \"{\\\"content\\\":\\\"hi\\\"}\"\n"},
      {"a body's line breaks, quotes and backslashes are escaped", "POST", {"TOKEN-SECRET-1", "", "", ""},
       std::string("{\"content\":\"SECRET-MESSAGE \\\\ \\\"x\\\"\"}\r\n"),
       join(head(false, "POST", kUa, true), {"--config", "-", "-H", "Content-Type: application/json", kUrl}),
       "header = \"Authorization: Bearer TOKEN-SECRET-1\"\n"
       "data-raw = \"{\\\"content\\\":\\\"SECRET-MESSAGE \\\\\\\\ \\\\\\\"x\\\\\\\"\\\"}\\r\\n\"\n"},
      {"quotes and backslashes are escaped", "DELETE", {"SECRET\"a\\b", "", "SECRET\\", ""}, std::nullopt,
       join(head(false, "DELETE", kUa, true), {"--config", "-", kUrl}),
       "header = \"Authorization: Bearer SECRET\\\"a\\\\b\"\nheader = \"X-XSRF-TOKEN: SECRET\\\\\"\n"},
  };
  // One output serves both kinds of request. With credentials it reads as status 200 and an empty
  // redirect target; without them the last line is empty, which gives status 0 but still an
  // answer. Neither leads to a second run, so fake.runs() is the run of the current case.
  fake.set_stdout("\n200\n");
  for (const auto& c : cases) {
    auto response = request(c.method, kUrl, c.credentials, c.body);
    ASSERT_TRUE(response.has_value()) << c.name;
    const int run = fake.runs();
    EXPECT_EQ(fake.args(run), c.args) << c.name;
    EXPECT_EQ(fake.stdin_of(run), c.stdin_text) << c.name;
    // The search works only because each secret value in the table contains the word SECRET; a new
    // case needs the same marker for its secrets to be covered.
    for (const auto& arg : fake.args(run)) EXPECT_EQ(arg.find("SECRET"), std::string::npos) << c.name << ": " << arg;
  }
}

// A line break in a credential could end its config line and begin another, so such values must be
// refused rather than escaped. Each of the three bad strings is tried in each of the four fields.
TEST_F(Curl, LineBreaksAndNulInCredentialsAreRefusedBeforeAnyRun) {
  // The explicit length 3 keeps the NUL and the letter after it; without it the string would end
  // at "a" and the case would test nothing.
  for (const std::string& bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    for (int field = 0; field < 4; ++field) {
      kick::KickCredentials credentials;
      std::string* targets[] = {&credentials.token, &credentials.cookies, &credentials.xsrf,
                                &credentials.user_agent};
      *targets[field] = bad;
      auto response = request("GET", kUrl, credentials);
      ASSERT_FALSE(response.has_value()) << field;
      EXPECT_EQ(response.error().kind(), AppError::Kind::InvalidInput) << field;
      auto results = batch({kUrl}, credentials);
      // A batch has no error channel, so refused credentials show up as one empty entry per URL
      // instead of an InvalidInput error.
      EXPECT_EQ(results, kick::BatchResult(1)) << field;
    }
  }
  // The method is checked for line breaks as well, although it travels as an argument and not
  // through stdin.
  EXPECT_FALSE(request("GET\r\nX-Injected: 1", kUrl, kAnonymous).has_value());
  EXPECT_EQ(fake.runs(), 0);
}

// Runs the same output through curl_get and curl_request, which treat doubtful output differently:
// the first gives up, while the second answers with status 0 as long as a line feed exists.
TEST_F(Curl, OutputIsSplitAtTheLastLineFeed) {
  struct Case {
    std::string output;
    int exit_code;
    std::optional<kick::CurlResponse> get;  // what curl_get yields
    std::optional<kick::CurlResponse> request;  // what curl_request yields; none: the unreadable error
  };
  using R = kick::CurlResponse;
  // The status is the text after the last line feed, with surrounding blanks and a leading plus
  // accepted. It must fit in 16 bits: 65535 passes, while 65536 makes curl_get yield nothing and
  // curl_request report 0 with the body kept. In "{}\n200\n" the last line is empty, so "200"
  // becomes part of the body. A non-zero exit code or invalid UTF-8 rules out curl_get only;
  // curl_request ignores the exit code here and replaces each bad byte with U+FFFD.
  const std::vector<Case> cases = {
      {"\n200", 0, R{200, ""}, R{200, ""}},
      {"a\nb\n404", 0, R{404, "a\nb"}, R{404, "a\nb"}},
      {"{}\n200\r", 0, R{200, "{}"}, R{200, "{}"}},
      {"{}\n \t200 ", 0, R{200, "{}"}, R{200, "{}"}},
      {"{}\n+200", 0, R{200, "{}"}, R{200, "{}"}},
      {"{}\n000", 0, R{0, "{}"}, R{0, "{}"}},
      {"{}\n65535", 0, R{65535, "{}"}, R{65535, "{}"}},
      {"{}\n65536", 0, std::nullopt, R{0, "{}"}},
      {"{}\n-1", 0, std::nullopt, R{0, "{}"}},
      {"{}\n+", 0, std::nullopt, R{0, "{}"}},
      {"{}\n2O0", 0, std::nullopt, R{0, "{}"}},
      {"{}\n", 0, std::nullopt, R{0, "{}"}},
      {"{}\n200\n", 0, std::nullopt, R{0, "{}\n200"}},
      {"no line feed", 0, std::nullopt, std::nullopt},
      {"", 0, std::nullopt, std::nullopt},
      {"\xFF\xFE\n200", 0, std::nullopt, R{200, "\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"{\"a\":1}\n200", 28, std::nullopt, R{200, "{\"a\":1}"}},
      {"\n000", 7, std::nullopt, R{0, ""}},
  };
  for (const auto& c : cases) {
    fake.set_stdout(c.output);
    fake.set_exit(c.exit_code);
    const auto got = get(kUrl);
    EXPECT_EQ(got.has_value(), c.get.has_value()) << testing::PrintToString(c.output);
    // Both sides are tested before they are read, so a mismatch in presence is reported by the
    // line above instead of dereferencing an empty optional.
    if (got && c.get) {
      EXPECT_EQ(got->status, c.get->status) << testing::PrintToString(c.output);
      EXPECT_EQ(got->body, c.get->body) << testing::PrintToString(c.output);
    }
    const auto answered = request("GET", kUrl, kAnonymous);
    if (c.request) {
      ASSERT_TRUE(answered.has_value()) << testing::PrintToString(c.output);
      EXPECT_EQ(answered->status, c.request->status) << testing::PrintToString(c.output);
      EXPECT_EQ(answered->body, c.request->body) << testing::PrintToString(c.output);
    } else {
      ASSERT_FALSE(answered.has_value()) << testing::PrintToString(c.output);
      EXPECT_EQ(answered.error().kind(), AppError::Kind::General);
      EXPECT_EQ(answered.error().message(), kUnreadable);
    }
  }
}

// With credentials two lines are cut off the end: first the redirect target, then the status. For
// "a\nb\n404\n" the target is empty, the status is 404 and the body is "a\nb".
TEST_F(Curl, CredentialedOutputCarriesTheRedirectTargetLast) {
  struct Case {
    std::string output;
    std::optional<kick::CurlResponse> request;
  };
  using R = kick::CurlResponse;
  // "only one\n" has a single line feed, which is used up by the empty target; nothing is left to
  // separate a status from a body, so the answer is unreadable and not status 0.
  const std::vector<Case> cases = {
      {"body\n200\n", R{200, "body"}},
      {"a\nb\n404\n", R{404, "a\nb"}},
      {"\n000\n", R{0, ""}},
      {"{}\n401\r\n", R{401, "{}"}},
      {"only one\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    fake.set_stdout(c.output);
    const auto answered = request("GET", kUrl, kTokenOnly);
    if (c.request) {
      ASSERT_TRUE(answered.has_value()) << testing::PrintToString(c.output);
      EXPECT_EQ(answered->status, c.request->status) << testing::PrintToString(c.output);
      EXPECT_EQ(answered->body, c.request->body) << testing::PrintToString(c.output);
    } else {
      ASSERT_FALSE(answered.has_value()) << testing::PrintToString(c.output);
      EXPECT_EQ(answered.error().message(), kUnreadable);
    }
  }
}

// The limit applies to the body alone: a body of exactly 8388608 bytes still passes, although the
// line feed and the status make the whole output longer than that.
TEST_F(Curl, OutputPastTheDownloadCapCountsAsFailed) {
  const std::string full(8388608, 'a');
  fake.set_stdout(full + "\n200");
  auto at_cap = get(kUrl);
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->body.size(), full.size());
  EXPECT_EQ(request("GET", kUrl, kAnonymous)->status, 200);

  // Just past the cap (curl only enforces it when the length is announced),
  // and far past it, where reading stops early and the status never arrives.
  std::string lines;
  while (lines.size() < (9u << 20)) lines += "{\"chunk\":1}\n";
  // The first body is one byte over the limit and has no line feed of its own. The second is over
  // 9 MiB of 12-byte lines, so a line feed is found in whatever was read before reading stopped,
  // and curl_request can still answer.
  for (const std::string& body : {std::string(8388609, 'a'), lines}) {
    fake.set_stdout(body + "\n200");
    EXPECT_FALSE(get(kUrl).has_value()) << body.size();
    auto answered = request("GET", kUrl, kAnonymous);
    ASSERT_TRUE(answered.has_value()) << body.size();
    EXPECT_EQ(answered->status, 0) << body.size();
    EXPECT_LE(answered->body.size(), 8388608u) << body.size();
    // The returned body may be shorter than the limit, because it ends at a line feed, but it must
    // be an unchanged beginning of what was sent.
    EXPECT_EQ(body.compare(0, answered->body.size(), answered->body), 0) << body.size();
    // get_text turns the status 0 from the truncated answer into its ordinary HTTP error, so a
    // cut-off body is never handed out as complete text.
    auto fetched = text(kUrl);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().message(), "Kick yanıtı HTTP 0");
  }

  // What was read before the cap holds no line feed at all: unreadable.
  fake.set_stdout(std::string(9u << 20, 'a') + "\n200");
  EXPECT_FALSE(get(kUrl).has_value());
  auto answered = request("GET", kUrl, kAnonymous);
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().message(), kUnreadable);
}

TEST_F(Curl, MissingCurlGivesNoAnswerOrAnIoError) {
  vantorel::test::TempDir dir;
  // The temporary folder is new and empty, so this path cannot exist and starting the program
  // fails with ENOENT.
  env.curl_program = dir / "no-curl-here";
  EXPECT_FALSE(get(kUrl).has_value());
  auto answered = request("GET", kUrl, kTokenOnly);
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(answered.error().io_code(), std::error_code(ENOENT, std::generic_category()));
  auto fetched = text(kUrl);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().kind(), AppError::Kind::Io);
  // A batch reports a failed start just like missing answers, as one empty entry per URL, so its
  // callers cannot see the I/O error.
  EXPECT_EQ(batch({kUrl, channel_url(1)}), kick::BatchResult(2));
}

TEST(CurlPath, ConfiguredProgramElseSystemCurlElseTheBareName) {
  kick::KickEnvironment env;
  env.curl_program = "/opt/tools/curl";
  EXPECT_EQ(kick::curl_path(env), "/opt/tools/curl");
  env.curl_program.clear();
  // The expected value depends on the machine running the test, because the function prefers
  // /usr/bin/curl when it exists and otherwise leaves the lookup to PATH.
  EXPECT_EQ(kick::curl_path(env), std::filesystem::exists("/usr/bin/curl") ? "/usr/bin/curl" : "curl");
}

// The first half shows that a refused URL starts no run; the second that curl receives the guard's
// normalised URL and not the caller's text.
TEST_F(Curl, UrlsPassTheGuardAndCurlGetsTheirNormalForm) {
  const std::string refused = "http://localhost/api/v2/channels/xqc";
  auto answered = request("GET", refused, kAnonymous);
  ASSERT_FALSE(answered.has_value());
  auto guard = kick::validate_stream_url(refused, env.url_policy);
  ASSERT_FALSE(guard.has_value());
  // The expected text is taken from the guard itself, so this checks that its error is passed on
  // unchanged without fixing the wording here.
  EXPECT_EQ(answered.error().display_text(), guard.error().display_text());
  EXPECT_FALSE(get(refused).has_value());
  ASSERT_FALSE(text(refused).has_value());
  EXPECT_EQ(fake.runs(), 0);

  fake.set_stdout("\n200");
  // The upper-case scheme and host are lowered and the default port 443 is dropped, while the path
  // stays as it was; the result equals kUrl.
  ASSERT_TRUE(get("HTTPS://KICK.com:443/api/v2/channels/xqc").has_value());
  EXPECT_EQ(fake.args(1).back(), kUrl);
  ASSERT_TRUE(request("GET", "HTTPS://KICK.com:443/api/v2/channels/xqc", kAnonymous).has_value());
  EXPECT_EQ(fake.args(2).back(), kUrl);
}

TEST_F(Curl, GetTextWantsTwoHundreds) {
  struct Case {
    std::string output;
    std::optional<std::string> body;
    std::string error;
  };
  // The accepted range is 200 to 299, probed at 199, 200, 299 and 300. The error text carries only
  // the status, so the "nope" message of the 404 body does not appear. A status that cannot be
  // parsed is reported as HTTP 0, whereas output without a line feed gives the unreadable error.
  const std::vector<Case> cases = {
      {"{}\n200", "{}", ""},
      {"x\n299", "x", ""},
      {"x\n199", std::nullopt, "Kick yanıtı HTTP 199"},
      {"x\n300", std::nullopt, "Kick yanıtı HTTP 300"},
      {"{\"message\":\"nope\"}\n404", std::nullopt, "Kick yanıtı HTTP 404"},
      {"x\nabc", std::nullopt, "Kick yanıtı HTTP 0"},
      {"no line feed", std::nullopt, kUnreadable},
  };
  for (const auto& c : cases) {
    fake.set_stdout(c.output);
    auto fetched = text(kUrl);
    if (c.body) {
      ASSERT_TRUE(fetched.has_value()) << c.output;
      EXPECT_EQ(*fetched, *c.body);
    } else {
      ASSERT_FALSE(fetched.has_value()) << c.output;
      EXPECT_EQ(fetched.error().kind(), AppError::Kind::General) << c.output;
      EXPECT_EQ(fetched.error().message(), c.error) << c.output;
    }
  }
  // An anonymous GET.
  EXPECT_EQ(fake.args(1)[fake.args(1).size() - 2], "\n%{http_code}");
  EXPECT_EQ(fake.stdin_of(1), "");
}

TEST_F(Curl, CredentialedRequestFollowsOnlySameOriginRedirects) {
  // The second argument of set_stdout names the run. The first run prints body, status and a
  // same-origin target; the second ends with an empty target, which stops the chain.
  fake.set_stdout("moved\n302\nhttps://kick.com/api/v2/other", 1);
  fake.set_stdout("ok\n200\n", 2);
  auto answered = request("GET", kUrl, kTokenOnly);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, "ok");
  ASSERT_EQ(fake.runs(), 2);
  EXPECT_EQ(fake.args(2).back(), "https://kick.com/api/v2/other");
  // Neither run has -L, so the redirect was followed by the calling code, and the token was passed
  // again through stdin for the second hop.
  for (int run : {1, 2}) {
    const Args args = fake.args(run);
    EXPECT_EQ(std::count(args.begin(), args.end(), "-L"), 0) << run;
    EXPECT_EQ(fake.stdin_of(run), "header = \"Authorization: Bearer TOKEN-SECRET-1\"\n") << run;
  }
}

TEST_F(Curl, CredentialedRequestAnswersAForeignRedirectAsTheRedirect) {
  // Origin means scheme, host and port together, so another port or a www subdomain is foreign
  // too. A target that is not a URL at all is handled the same way.
  const std::vector<std::string> targets = {
      "https://evil.example/steal", "http://kick.com/api/v2/other", "https://kick.com:8443/api/v2/other",
      "https://www.kick.com/api/v2/other", "http://127.0.0.1/api", "not a url",
      // Only the scheme differs: same host, same port.
      "http://kick.com:443/api/v2/other",
  };
  int runs = 0;
  for (const auto& target : targets) {
    fake.set_stdout("moved\n302\n" + target);
    auto answered = request("GET", kUrl, kTokenOnly);
    ASSERT_TRUE(answered.has_value()) << target;
    EXPECT_EQ(answered->status, 302) << target;
    EXPECT_EQ(answered->body, "moved") << target;
    // Each target must add exactly one run: the redirect is returned as the answer and the token
    // goes nowhere else.
    EXPECT_EQ(fake.runs(), ++runs) << target;
  }
}

TEST_F(Curl, CredentialedRedirectsKeepOrDropTheBodyByStatus) {
  struct Case {
    std::uint16_t status;
    std::string method_after;
    bool body_after;
  };
  // After 301, 302 and 303 a POST continues as a GET without its body; after 307 and 308 both the
  // method and the body are repeated.
  const Case cases[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true},
                        {308, "POST", true}};
  for (const auto& c : cases) {
    // Run numbers continue across the loop, so each case computes its own pair: the redirect for
    // run first and the final answer for the run after it.
    const int first = fake.runs() + 1;
    fake.set_stdout("\n" + std::to_string(c.status) + "\nhttps://kick.com/api/v2/next", first);
    fake.set_stdout("done\n201\n", first + 1);
    auto answered = request("POST", kUrl, kTokenOnly, std::string("{\"a\":1}"));
    ASSERT_TRUE(answered.has_value()) << c.status;
    EXPECT_EQ(answered->status, 201) << c.status;
    const Args args = fake.args(first + 1);
    const auto method = std::find(args.begin(), args.end(), "-X");
    ASSERT_NE(method, args.end());
    EXPECT_EQ(*(method + 1), c.method_after) << c.status;
    // The body travels as a data-raw line in the stdin config, so the presence of that line shows
    // whether it was sent on the second hop.
    EXPECT_EQ(fake.stdin_of(first + 1).find("data-raw = ") != std::string::npos, c.body_after) << c.status;
  }
}

// The one output set here redirects every run to the same place. The original request plus ten
// followed redirects make 11 runs, and the last 302 is returned as a normal answer instead of an
// error.
TEST_F(Curl, CredentialedRedirectsStopAfterTenHops) {
  fake.set_stdout("\n302\nhttps://kick.com/api/v2/loop");
  auto answered = request("GET", kUrl, kTokenOnly);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->status, 302);
  EXPECT_EQ(fake.runs(), 11);
}

// curl's exit code when it cannot write what it received (here: the output
// files): the service answered, so the URLs are worth asking one by one.
constexpr int kWriteError = 23;

class CurlBatch : public Curl {
 protected:
  // Batch folders land in a private temporary folder, checked empty afterwards.
  vantorel::test::TempDir tmp;
  // Must stay declared after tmp: members are initialised in order and this one reads tmp.path().
  // On destruction the variable goes first, while the folder still exists.
  vantorel::test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

  bool no_folder_left() const { return std::filesystem::is_empty(tmp.path()); }
};

// The "-o" triples of `urls` at `positions` inside `folder`.
Args outputs(const std::filesystem::path& folder, const std::vector<std::string>& urls,
             const std::vector<int>& positions) {
  Args args;
  // Each position is used twice, as the file name and as the index into urls, so the files are
  // numbered by place in the group. With positions 1 and 3 the files are 1.json and 3.json.
  for (int i : positions) args.insert(args.end(), {"-o", (folder / (std::to_string(i) + ".json")).string(), urls[i]});
  return args;
}

// The sequence number in a folder named "vntr_batch_<pid>_<sequence>_XXXXXX".
std::optional<unsigned long> folder_sequence(const std::filesystem::path& folder) {
  // Cuts off the prefix with this process's id, then reads the digits up to the next underscore
  // and requires exactly six characters after it. For process 77, "vntr_batch_77_5_aB3dE9" leaves
  // "5_aB3dE9" and gives 5.
  const std::string name = folder.filename().string();
  const std::string prefix = "vntr_batch_" + std::to_string(::getpid()) + "_";
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string rest = name.substr(prefix.size());
  const auto underscore = rest.find('_');
  if (underscore == std::string::npos || rest.size() - underscore - 1 != 6) return std::nullopt;
  return std::stoul(rest.substr(0, underscore));
}

// A group holds at most 24 URLs, so 25 need a second run with a folder of its own, where the file
// numbering starts again at 0.
TEST_F(CurlBatch, TwentyFiveUrlsMakeTwoRunsWithConsecutiveFolders) {
  std::vector<std::string> urls;
  for (int i = 0; i < 25; ++i) urls.push_back(channel_url(i));
  fake.set_batch_body(urls[0], "{\"id\":0}");
  fake.set_batch_body(urls[5], "{\"message\":\"Channel not found\"}");
  fake.set_batch_body(urls[7], "");
  fake.set_batch_body(urls[9], "\xFF");
  fake.set_batch_body(urls[24], "{\"id\":24}");

  const auto results = batch(urls);

  // Entries start out as nullopt, and that is also what an empty file (7) or a URL without a
  // prepared body gives. An error message from the service (5) is kept as a body, since a batch
  // does not judge the status, and the invalid byte (9) becomes U+FFFD.
  kick::BatchResult expected(25);
  expected[0] = "{\"id\":0}";
  expected[5] = "{\"message\":\"Channel not found\"}";
  expected[9] = "\xEF\xBF\xBD";
  expected[24] = "{\"id\":24}";
  EXPECT_EQ(results, expected);

  ASSERT_EQ(fake.runs(), 2);
  const Args head = batch_head(true);
  const Args first = fake.args(1);
  const Args second = fake.args(2);
  // The folder name differs on each run, so it is read from the first output path, one place after
  // the first -o. These checks keep that index in range.
  ASSERT_GT(first.size(), head.size() + 1);
  ASSERT_GT(second.size(), head.size() + 1);
  const std::filesystem::path folder1 = std::filesystem::path(first[head.size() + 1]).parent_path();
  const std::filesystem::path folder2 = std::filesystem::path(second[head.size() + 1]).parent_path();
  std::vector<int> all(24);
  for (int i = 0; i < 24; ++i) all[i] = i;
  Args expected_first = head;
  const Args triples = outputs(folder1, urls, all);
  expected_first.insert(expected_first.end(), triples.begin(), triples.end());
  EXPECT_EQ(first, expected_first);
  Args expected_second = head;
  expected_second.insert(expected_second.end(), {"-o", (folder2 / "0.json").string(), urls[24]});
  EXPECT_EQ(second, expected_second);

  EXPECT_EQ(folder1.parent_path(), tmp.path());
  const auto sequence1 = folder_sequence(folder1);
  const auto sequence2 = folder_sequence(folder2);
  ASSERT_TRUE(sequence1 && sequence2) << folder1 << " " << folder2;
  // Only the step between the two folders is checked, not the starting number.
  EXPECT_EQ(*sequence2, *sequence1 + 1);
  EXPECT_EQ(fake.stdin_of(1), "");
  EXPECT_TRUE(no_folder_left());
}

// Refused URLs are left out of the command line, but the others keep their original numbers, which
// is how the bodies find their way back to entries 1 and 3.
TEST_F(CurlBatch, RefusedUrlsAreSkippedAndKeepTheirPositions) {
  const std::vector<std::string> urls = {"http://localhost/a", channel_url(1), "ftp://kick.com/x", channel_url(3)};
  fake.set_batch_body(urls[1], "one");
  fake.set_batch_body(urls[3], "three");
  const auto results = batch(urls);
  EXPECT_EQ(results, (kick::BatchResult{std::nullopt, "one", std::nullopt, "three"}));
  ASSERT_EQ(fake.runs(), 1);
  const Args head = batch_head(true);
  const Args args = fake.args(1);
  const auto folder = std::filesystem::path(args.at(head.size() + 1)).parent_path();
  Args expected = head;
  const Args triples = outputs(folder, urls, {1, 3});
  expected.insert(expected.end(), triples.begin(), triples.end());
  EXPECT_EQ(args, expected);
  EXPECT_TRUE(no_folder_left());
}

TEST_F(CurlBatch, AllUrlsRefusedStartsNothing) {
  const auto results = batch({"http://localhost/a", "http://10.1.2.3/b", "javascript:alert(1)"});
  EXPECT_EQ(results, kick::BatchResult(3));
  EXPECT_EQ(fake.runs(), 0);
  EXPECT_TRUE(no_folder_left());
}

TEST_F(CurlBatch, NoUrlsNoRun) {
  EXPECT_TRUE(batch({}).empty());
  EXPECT_EQ(fake.runs(), 0);
}

TEST_F(CurlBatch, FailedRunWithoutBodiesFallsBackToSingleGets) {
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) urls.push_back(channel_url(i));
  urls.push_back("http://localhost/refused-in-the-batch-and-in-the-fallback");
  // Only run 1, the batch itself, fails, and it leaves no bodies. The prepared answers then show
  // what counts in the fallback: a 404 and an exit code of 28 both give nothing, the latter
  // despite its status 200, while 299 is accepted.
  fake.set_exit(kWriteError, 1);
  fake.set_url_answer(urls[0], "{\"ok\":0}\n200");
  fake.set_url_answer(urls[1], "{\"error\":1}\n404");
  fake.set_url_answer(urls[2], "{\"ok\":2}\n200", 28);
  fake.set_url_answer(urls[3], "{\"ok\":3}\n299");

  const auto results = batch(urls);

  EXPECT_EQ(results, (kick::BatchResult{"{\"ok\":0}", std::nullopt, std::nullopt, "{\"ok\":3}", std::nullopt}));
  // One batch run plus four single runs; the fifth URL is refused again before a process starts.
  EXPECT_EQ(fake.runs(), 5);
  const int run = run_for(urls[0]);
  ASSERT_NE(run, 0);
  EXPECT_EQ(fake.args(run), get_args(urls[0]));
  EXPECT_TRUE(no_folder_left());
}

// Two ways to avoid the fallback: a failed run that still produced at least one body, and a run
// that ended well but produced none.
TEST_F(CurlBatch, NoFallbackWhenSomeBodiesCameOrCurlEndedWell) {
  const std::vector<std::string> urls = {channel_url(0), channel_url(1), channel_url(2)};
  for (const auto& url : urls) fake.set_url_answer(url, "{\"single\":true}\n200");

  fake.set_exit(6, 1);
  fake.set_batch_body(urls[1], "{\"id\":1}");
  EXPECT_EQ(batch(urls), (kick::BatchResult{std::nullopt, "{\"id\":1}", std::nullopt}));
  EXPECT_EQ(fake.runs(), 1);

  // The exit code 6 was set for run 1 only, so run 2 ends normally. Its empty file then counts as
  // no answer, and the prepared single answers stay unused.
  fake.set_batch_body(urls[1], "");
  EXPECT_EQ(batch(urls), kick::BatchResult(3));
  EXPECT_EQ(fake.runs(), 2);
}

// A run that could not reach the service at all (no name resolution, no
// route, refused) is not repeated URL by URL; any other failure without a
// body is. The first group's end decides for its URLs only.
TEST_F(CurlBatch, OnlyARunThatReachedNothingSkipsTheFallback) {
  struct Case {
    int exit_code;
    bool unreachable;
  };
  const Case cases[] = {{5, true}, {6, true}, {7, true}, {kWriteError, false}, {28, false}, {35, false}, {56, false}};
  std::vector<std::string> urls;
  for (int i = 0; i < 25; ++i) {
    urls.push_back(channel_url(i));
    fake.set_url_answer(urls.back(), "{\"single\":" + std::to_string(i) + "}\n200");
  }
  // The last URL is alone in the second group and has a body in every case, so that group never
  // falls back and shows that the first group's failure does not spread.
  fake.set_batch_body(urls[24], "{\"id\":24}");
  for (const Case& c : cases) {
    const int first = fake.runs() + 1;
    fake.set_exit(c.exit_code, first);
    const kick::BatchAnswers answers = run_async(kick::run_curl_batch_answers(env, urls, std::nullopt), 2);
    // The batch run of each group, and 24 single runs when the first fell back.
    EXPECT_EQ(fake.runs() - first + 1, c.unreachable ? 2 : 26) << c.exit_code;
    ASSERT_EQ(answers.bodies.size(), 25u);
    ASSERT_EQ(answers.unreachable.size(), 25u);
    for (int i = 0; i < 24; ++i) {
      // The unreachable flag is set for each URL of a group whose run reached nothing; when the
      // group falls back to single requests the flag stays false.
      EXPECT_EQ(answers.unreachable[i], c.unreachable) << c.exit_code << " " << i;
      const std::optional<std::string> fetched_alone = "{\"single\":" + std::to_string(i) + "}";
      EXPECT_EQ(answers.bodies[i], c.unreachable ? std::nullopt : fetched_alone) << c.exit_code << " " << i;
    }
    EXPECT_FALSE(answers.unreachable[24]) << c.exit_code;
    EXPECT_EQ(answers.bodies[24], "{\"id\":24}") << c.exit_code;
  }
  EXPECT_TRUE(no_folder_left());
}

TEST_F(CurlBatch, CredentialsGoThroughTheStdinConfigAndTheFallbackUsesThem) {
  const std::vector<std::string> urls = {channel_url(0)};
  fake.set_exit(kWriteError, 1);
  // The trailing line feed stands for the empty redirect target, because this single request is
  // made with the token and is read in the credentialed format.
  fake.set_url_answer(urls[0], "{\"followed\":true}\n200\n");
  const auto results = batch(urls, kTokenOnly);
  EXPECT_EQ(results, (kick::BatchResult{"{\"followed\":true}"}));
  ASSERT_EQ(fake.runs(), 2);

  const Args head = batch_head(false);
  const Args args = fake.args(1);
  ASSERT_GT(args.size(), head.size() + 3);
  Args expected = head;
  expected.insert(expected.end(), {"--config", "-"});
  // Here the --config pair sits between the head and the first -o, so the first output path is
  // three places after the head instead of one.
  const Args triples = outputs(std::filesystem::path(args.at(head.size() + 3)).parent_path(), urls, {0});
  expected.insert(expected.end(), triples.begin(), triples.end());
  EXPECT_EQ(args, expected);
  const std::string config = "header = \"Authorization: Bearer TOKEN-SECRET-1\"\n";
  EXPECT_EQ(fake.stdin_of(1), config);

  // The fallback is a credentialed curl_request GET.
  const Args single = fake.args(2);
  const auto method = std::find(single.begin(), single.end(), "-X");
  ASSERT_NE(method, single.end());
  EXPECT_EQ(*(method + 1), "GET");
  EXPECT_EQ(fake.stdin_of(2), config);
  for (int run : {1, 2}) {
    for (const auto& arg : fake.args(run)) EXPECT_EQ(arg.find("SECRET"), std::string::npos) << arg;
  }
  EXPECT_TRUE(no_folder_left());
}

// Cookies and a user agent are used for the batch run but dropped in the fallback, which is then
// the plain curl_get with the default user agent and nothing on stdin.
TEST_F(CurlBatch, FallbackWithoutTokenIsAnonymous) {
  const std::vector<std::string> urls = {channel_url(0)};
  fake.set_exit(kWriteError, 1);
  fake.set_url_answer(urls[0], "{}\n200");
  const kick::KickCredentials cookies_only{"", "sess=COOKIE-SECRET-3", "", "UA/3"};
  EXPECT_EQ(batch(urls, cookies_only), (kick::BatchResult{"{}"}));
  ASSERT_EQ(fake.runs(), 2);
  EXPECT_EQ(fake.stdin_of(1), "cookie = \"sess=COOKIE-SECRET-3\"\n");
  // Index 10 holds the value after -A, counted without -L, since cookies turn redirect following
  // off.
  EXPECT_EQ(fake.args(1).at(10), "UA/3");
  EXPECT_EQ(fake.args(2), get_args(urls[0]));
  EXPECT_EQ(fake.stdin_of(2), "");
}

TEST_F(CurlBatch, FallbackRunsAtMostTenRequestsAtOnce) {
  std::vector<std::string> urls;
  for (int i = 0; i < 24; ++i) {
    urls.push_back(channel_url(i));
    fake.set_url_answer(urls.back(), "{\"i\":" + std::to_string(i) + "}\n200");
  }
  fake.set_exit(kWriteError, 1);
  fake.hold_single_runs();
  // The batch runs on another thread because it blocks while its single runs are held, and this
  // thread must stay free to watch and release them.
  auto done = std::async(std::launch::async, [&] { return batch(urls); });

  // Wait (bounded) until the first held requests have all registered; none can end before release().
  for (int i = 0; i < 12000 && fake.in_flight_counts().size() < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // This is an expectation and not an assertion on purpose worth keeping: leaving the test here
  // would skip release(), and the destructor of the future would then wait for a batch that is
  // still held.
  EXPECT_EQ(fake.in_flight_counts().size(), 10u);
  fake.release();
  const auto results = done.get();

  const auto counts = fake.in_flight_counts();
  ASSERT_EQ(counts.size(), 24u);
  // Each single run adds one count when it registers, so 24 counts with a maximum of 10 show that
  // the limit was reached but not exceeded during the whole fallback.
  EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), 10);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(results[i], "{\"i\":" + std::to_string(i) + "}") << i;
}

// Start-up clean-up of batch folders left by a run that was killed.
TEST(CurlBatchFolders, OnlyThisUsersStaleBatchFoldersAreRemoved) {
  namespace fs = std::filesystem;
  // The first four kinds are folders holding 0.json. Writing makes that file recent, Locked holds
  // a lock on the folder, and Extra adds a file with a different name. File and Link are not
  // folders themselves.
  enum class Kind { Folder, Writing, Locked, Extra, File, Link };
  struct Case {
    const char* name;
    Kind kind;
    std::chrono::seconds age;
    bool foreign_owner;
    bool removed;
  };
  // A folder must be strictly older than a minute: 61 seconds is removed, 60 is kept. Apart from
  // the first two, every row breaks one condition, and being an hour old does not help it.
  const Case cases[] = {
      {"vntr_batch_4242_1_aB3dE9", Kind::Folder, std::chrono::seconds(61), false, true},
      {"vntr_batch_4242_2_zZ0000", Kind::Folder, std::chrono::hours(24 * 30), false, true},
      {"vntr_batch_4242_3_fresh0", Kind::Folder, std::chrono::seconds(59), false, false},   // a running batch
      {"vntr_batch_4242_4_minute", Kind::Folder, std::chrono::seconds(60), false, false},   // not older than a minute
      {"vntr_batch_4242_5_others", Kind::Folder, std::chrono::hours(1), true, false},       // another user's
      {"vntr_batch_4242_6_afile0", Kind::File, std::chrono::hours(1), false, false},        // not a folder
      {"vntr_batch_4242_7_alink0", Kind::Link, std::chrono::hours(1), false, false},        // not followed
      {"vntr_batch_4242_8_write0", Kind::Writing, std::chrono::hours(1), false, false},     // curl still writes
      {"vntr_batch_4242_9_locked", Kind::Locked, std::chrono::hours(1), false, false},      // a running program's
      {"vntr_batch_4242_10_extra0", Kind::Extra, std::chrono::hours(1), false, false},      // holds more than output
      {"vntr_batchy_1_old", Kind::Folder, std::chrono::hours(1), false, false},            // another prefix
      {"other_vntr_batch_1_old", Kind::Folder, std::chrono::hours(1), false, false},
  };
  vantorel::test::TempDir tmp;
  vantorel::test::TempDir elsewhere;  // what the link points at: as old as any left-over
  // A fixed clock makes the ages exact, so the rows at 59, 60 and 61 seconds do not depend on how
  // long the test takes.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1738367999));
  vantorel::core::FakeClock clock(now);
  // Sets the access and modification times to now minus age. AT_SYMLINK_NOFOLLOW changes the link
  // itself and leaves its target alone.
  const auto set_age = [&](const fs::path& path, std::chrono::seconds age) {
    const auto changed = std::chrono::system_clock::to_time_t(now - age);
    const struct timespec times[2] = {{changed, 0}, {changed, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  vantorel::test::write_file(elsewhere / "0.json", "theirs");
  set_age(elsewhere / "0.json", std::chrono::hours(1));
  set_age(elsewhere.path(), std::chrono::hours(1));
  std::vector<int> locks;
  std::vector<bool> checked;
  for (const auto& c : cases) {
    const fs::path path = tmp / c.name;
    switch (c.kind) {
      case Kind::Folder:
      case Kind::Writing:
      case Kind::Locked:
      case Kind::Extra:
        fs::create_directory(path);
        vantorel::test::write_file(path / "0.json", "{}");
        // The folder itself is still made an hour old below, so this row is spared only because of
        // the five-second-old file inside.
        set_age(path / "0.json", c.kind == Kind::Writing ? std::chrono::seconds(5) : c.age);
        if (c.kind == Kind::Extra) {
          vantorel::test::write_file(path / "notes.txt", "mine");
          set_age(path / "notes.txt", c.age);
        }
        break;
      case Kind::File: vantorel::test::write_file(path, "x"); break;
      case Kind::Link: fs::create_symlink(elsewhere.path(), path); break;
    }
    if (c.kind == Kind::Locked) {
      // The descriptor is kept open until the checks are over, because closing it would release
      // the lock. A flock belongs to the open file, so it also blocks a second open of the folder
      // in this same process.
      locks.push_back(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(locks.back(), LOCK_EX | LOCK_NB), 0);
    }
    // Only possible with the right to give files away; without it the row is skipped.
    checked.push_back(!c.foreign_owner || ::lchown(path.c_str(), 65534, 65534) == 0);
    // The age is set last, since creating files inside a folder updates its modification time and
    // would make it look fresh.
    set_age(path, c.age);
  }

  // A row whose owner could not be changed is this user's own stale folder after all.
  const auto skipped = static_cast<std::size_t>(std::count(checked.begin(), checked.end(), false));
  // Two rows are meant to be removed. If the owner change failed, the foreign row is an hour-old
  // folder of this user and is removed too, which makes three.
  EXPECT_EQ(kick::remove_stale_batch_folders(clock, tmp.path()), 2u + skipped);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!checked[i]) continue;
    // symlink_status looks at the link itself; following it would test the target folder, which
    // exists either way.
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp / cases[i].name)), !cases[i].removed) << cases[i].name;
  }
  EXPECT_EQ(vantorel::test::read_file(elsewhere / "0.json"), "theirs");
  for (int fd : locks) ::close(fd);
}

TEST(CurlBatchFolders, TheTemporaryFolderIsTheDefault) {
  vantorel::test::TempDir tmp;
  vantorel::test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  std::filesystem::create_directory(tmp / "vntr_batch_1_1_abcdef");
  // The new folder keeps its real time and the clock is moved two minutes ahead instead, which is
  // past the one-minute limit. It is empty, so a left-over needs no output file to be removed.
  vantorel::core::FakeClock clock(std::chrono::system_clock::now() + std::chrono::minutes(2));
  EXPECT_EQ(kick::remove_stale_batch_folders(clock), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace

}  // namespace curl_test
