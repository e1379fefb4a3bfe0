// The chat actions against the fake Kick web API through the real curl
// program: channel emotes with their second, anonymous request, emote
// pictures (types, the cache, refused and oversized answers) and sending
// messages and replies, whose bodies are compared byte for byte.

#include "commands/kick_chat.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/account_state.hpp"
#include "support/fake_curl.hpp"
#include "support/fake_kick_api.hpp"
#include "support/recording_sink.hpp"
#include "support/run_async.hpp"
#include "support/test_support.hpp"

namespace kick_chat_test {

namespace {

namespace kick = vantorel::commands::kick;
namespace api = vantorel::services::kick_api;
namespace auth = vantorel::services::kick_auth;
namespace config = vantorel::services::config;
using Json = nlohmann::ordered_json;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeCurl;
using vantorel::test::FakeKickApi;
using vantorel::test::RecordedRequest;
using vantorel::test::TempDir;
using vantorel::test::hex;
using vantorel::test::run_async;

// display_text() puts this prefix before the message of a General error; a refused input gets
// another one, so the prefix in an expected text also pins the kind of error.
const std::string kGeneral = "Bilinmeyen sistem hatası: ";
// "Emote görseli indirilemedi", stored mis-encoded (UTF-8 read as Latin-1, encoded again).
const std::string kDownloadFailedHex = "456d6f74652067c383c2b67273656c6920696e646972696c656d656469";

// Gives each test its own folder, server and signed-in state. The folder, server and sink are
// declared before the client and the state built from them, so they are destroyed after them.
// `client` is the state's own client, so a change made through it also reaches calls that are
// handed `state`.
class KickChatTest : public ::testing::Test {
 protected:
  KickChatTest() {
    // A path without an answer of its own gets a 404, so a request to a wrong address shows up as
    // an error instead of passing unnoticed.
    server.answer_others([](const RecordedRequest&) { return FakeAnswer::json(R"({"message":"Not Found"})", 404); });
    state = vantorel::test::account_state(dir.path(), server, sink);
    client = state->kick_api;
    sign_in("tok");
  }
  // An empty token signs out: the cookies and the XSRF value are cleared with it, so no
  // half-signed-in state arises. The two conditions read cfg->kick_token because `token` has
  // already been moved from.
  void sign_in(std::string token) {
    auto cfg = state->config->write_blocking();
    cfg->kick_token = std::move(token);
    cfg->kick_cookies = cfg->kick_token.empty() ? "" : "session_token=c";
    cfg->kick_xsrf = cfg->kick_token.empty() ? "" : "xs";
  }
  std::vector<RecordedRequest> requests_to(std::string_view path) const { return server.requests_to(path); }

  TempDir dir;
  FakeKickApi server;
  vantorel::test::RecordingEventSink sink;
  std::shared_ptr<api::KickApiClient> client;
  std::shared_ptr<vantorel::app::AppState> state;
};

// ---- channel emotes ----------------------------------------------------------------------------

constexpr const char* kEmotes = R"([
  {"id":"Global","slug":"x","emotes":[{"id":2,"name":"b"},{"id":9,"name":"Same"}]},
  {"id":77,"slug":"chan","emotes":[{"id":"1","name":"A","subscribers_only":true},{"id":9,"name":"same"}]}
])";

// Runs each case through the same channel and compares the list, or the error text, as one string.
// The number of requests is checked too: a 200 ends the search even when its body is unusable,
// while a 403 or 404 leads to one more try.
TEST_F(KickChatTest, EmotesComeFromTheFirstSuccessfulAnswer) {
  struct Case {
    const char* name;
    bool signed_in;
    std::vector<FakeAnswer> answers;  // in order
    std::string outcome;              // the list's JSON, or the error text
  };
  // In the first case id 9 occurs twice and the earlier entry, "Same" from Global, wins. Numeric
  // ids become strings, the numeric group id 77 becomes "Channel", and a missing subscribers_only
  // becomes false. A plain byte order of the names would put "Same" before "b".
  const std::vector<Case> cases = {
      {"signed in, 200", true, {FakeAnswer::json(kEmotes)},
       R"([{"id":"1","name":"A","category":"Channel","subscribers_only":true},)"
       R"({"id":"2","name":"b","category":"Global","subscribers_only":false},)"
       R"({"id":"9","name":"Same","category":"Global","subscribers_only":false}])"},
      {"403 then 200", true, {FakeAnswer::json("", 403), FakeAnswer::json(R"([{"id":"Emoji","emotes":[{"id":3,"name":"s"}]}])")},
       R"([{"id":"3","name":"s","category":"Emoji","subscribers_only":false}])"},
      {"signed out, 404 twice", false, {FakeAnswer::json("", 404), FakeAnswer::json("", 404)},
       kGeneral + "Kick yanıtı HTTP 404"},
      {"an object", true, {FakeAnswer::json(R"({"emotes":[]})")}, "[]"},
      {"an HTML page", true, {FakeAnswer::json("<html>Just a moment</html>")},
       kGeneral + "Emote listesi okunamad\xC3\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    sign_in(c.signed_in ? "tok" : "");
    // The last answer stays in force and the earlier ones are used up once each, so {403, 200}
    // sets 200 as the standing answer and queues a single 403 before it. With one answer the loop
    // below does nothing.
    server.answer("/emotes/chan", c.answers.back());
    for (std::size_t i = 0; i + 1 < c.answers.size(); ++i) server.answer_once("/emotes/chan", c.answers[i]);
    // The blanks, the '@', the capital and the closing slash must all go for this to reach
    // /emotes/chan.
    auto list = run_async(kick::kick_channel_emotes(state, " @Chan/ "));
    EXPECT_EQ(list ? list->dump() : list.error().display_text(), c.outcome);
    const auto sent = requests_to("/emotes/chan");
    // Has to be an ASSERT, since the lines below index into `sent`.
    ASSERT_EQ(sent.size(), c.answers.size());
    EXPECT_EQ(sent[0].has_header("authorization"), c.signed_in);
    EXPECT_EQ(sent[0].has_header("cookie"), c.signed_in);
    // The second try must carry nothing of the account, even though the state is still signed in
    // during the 403 case.
    if (sent.size() == 2) {
      EXPECT_FALSE(sent[1].has_header("authorization"));
      EXPECT_FALSE(sent[1].has_header("cookie"));
      EXPECT_FALSE(sent[1].has_header("x-xsrf-token"));
    }
  }
}

// A slash inside the name is encoded and not taken as a separator, and "Ç" (C3 87) is lower-cased
// to "ç" (C3 A7) before encoding. An empty name is still requested, whereas ".." yields an empty
// list without a request.
TEST_F(KickChatTest, EmotePathsHoldTheEncodedSlug) {
  // Replaces the fixture's 404, which would turn each of these calls into an error after a second
  // request.
  server.answer_others([](const RecordedRequest&) { return FakeAnswer::json("[]"); });
  for (const auto& [slug, target] : std::vector<std::pair<std::string, std::string>>{
           {"a/b", "/emotes/a%2Fb"}, {"", "/emotes/"}, {"\xC3\x87", "/emotes/%C3%A7"}}) {
    server.clear_requests();
    auto list = run_async(kick::kick_channel_emotes(state, slug));
    ASSERT_TRUE(list.has_value()) << slug;
    ASSERT_EQ(server.requests().size(), 1u) << slug;
    EXPECT_EQ(server.requests()[0].target, target);
  }
  // Forgets the requests of the loop, so that the emptiness check below speaks for ".." alone.
  server.clear_requests();
  auto dots = run_async(kick::kick_channel_emotes(state, ".."));
  ASSERT_TRUE(dots.has_value());
  EXPECT_EQ(*dots, Json::array());
  EXPECT_TRUE(server.requests().empty());
}

// ---- emote pictures ----------------------------------------------------------------------------

class EmoteImageTest : public KickChatTest {
 protected:
  // Reads client->env at each call and hands over the fixture's cache, so what one fetch stores is
  // there for the next one in the same test.
  vantorel::core::Result<Json> fetch(std::string id) {
    return run_async(kick::fetch_emote_image(client->env, cache, std::move(id)));
  }
  // GoogleTest builds a new fixture object for every test, so the cache starts empty and its size
  // can be compared exactly.
  auth::EmoteImageCache cache;
};

// The type comes from the leading bytes, whatever the server declares. The cache key is the digits
// of the identifier, so "emote-1" and "x1y" name the same picture.
TEST_F(EmoteImageTest, PicturesAreTypedFromTheirBytesAndCached) {
  struct Case {
    std::string id;
    std::string body;
    std::string type;
  };
  // The explicit length keeps the NUL bytes; built from the bare literal, the string would end
  // after the 8 signature bytes.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // Three bytes, as in the last case, are too few to count as a GIF, and a body that matches no
  // signature is labelled image/webp.
  const std::vector<Case> cases = {
      {"1", "GIF89a\x01\x00", "image/gif"},
      {"2", png, "image/png"},
      {"3", "\xFF\xD8\xFF\xE0\x00\x10JFIF", "image/jpeg"},
      {"4", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"5", "GIF", "image/webp"},
  };
  for (const auto& c : cases) {
    FakeAnswer answer = FakeAnswer::json(c.body);
    // A declared type that fits none of the expected ones, so a result taken from the header would
    // fail.
    answer.content_type = "application/octet-stream";
    server.answer("/emotes/" + c.id + "/fullsize", answer);
    auto url = fetch("emote-" + c.id);
    ASSERT_TRUE(url.has_value()) << c.id << ": " << url.error().display_text();
    EXPECT_EQ(*url, Json("data:" + c.type + ";base64," + auth::base64(c.body))) << c.id;
  }
  // Again, by the same digits written otherwise: from the cache, no download.
  server.clear_requests();
  auto again = fetch("x1y");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, Json("data:image/gif;base64," + auth::base64("GIF89a\x01\x00")));
  EXPECT_TRUE(server.requests().empty());
  // Five pictures were stored, and the repeated fetch under another spelling added no sixth entry.
  EXPECT_EQ(cache.size(), cases.size());
}

// The fixture is signed in here, so the missing authorization and cookie headers show that picture
// requests leave the account out, not that there was none to send.
TEST_F(EmoteImageTest, RequestIsAnAnonymousGetOfTheFullSizePicture) {
  server.answer("/emotes/37226/fullsize", FakeAnswer::json("GIF89a"));
  ASSERT_TRUE(fetch("37226").has_value());
  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/emotes/37226/fullsize");
  EXPECT_EQ(request.header("user-agent"), "Mozilla/5.0");
  EXPECT_FALSE(request.has_header("authorization"));
  EXPECT_FALSE(request.has_header("cookie"));
}

// The limit is inclusive: exactly kEmoteImageMaxBytes passes and one byte more fails, with or
// without an announced length. All refusals end in the same General error.
TEST_F(EmoteImageTest, RefusedEmptyAndOversizedAnswersFailAndAreNotCached) {
  const std::string at_cap(auth::kEmoteImageMaxBytes, 'x');
  const std::string past_cap(auth::kEmoteImageMaxBytes + 1, 'x');
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool ok;
  };
  FakeAnswer not_found = FakeAnswer::json("<html>404 Not Found</html>", 404);
  // The body is a valid GIF start, so the status alone has to cause the refusal.
  FakeAnswer server_error = FakeAnswer::json("GIF89a", 500);
  FakeAnswer empty = FakeAnswer::json("", 200);
  FakeAnswer announced = FakeAnswer::json(past_cap);
  FakeAnswer unannounced = FakeAnswer::json(past_cap);
  // A chunked answer has no Content-Length, so the limit has to hold without being told the size
  // beforehand.
  unannounced.chunked = true;
  FakeAnswer full = FakeAnswer::json(at_cap);
  full.chunked = true;
  const std::vector<Case> cases = {
      {"404 with a body", not_found, false},       {"500", server_error, false},
      {"empty", empty, false},                     {"past the cap, length announced", announced, false},
      {"past the cap, chunked", unannounced, false}, {"at the cap, chunked", full, true},
  };
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh number, from 101 on, so a picture cached by one case cannot answer
    // for another.
    const std::string path = "/emotes/" + std::to_string(++id) + "/fullsize";
    server.answer(path, c.answer);
    auto first = fetch(std::to_string(id));
    // The repeat tells whether the first outcome was stored: two requests after a failure, one
    // after a success.
    auto second = fetch(std::to_string(id));
    EXPECT_EQ(first.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error().kind(), vantorel::core::AppError::Kind::General);
      EXPECT_EQ(hex(first.error().message()), kDownloadFailedHex);
      EXPECT_EQ(server.count(path), 2u);  // failures are not cached
    } else {
      ASSERT_TRUE(first.has_value());
      // Base64 writes 4 characters for every 3 bytes begun: 2796204 is 699051 groups of four,
      // which fits at_cap. A changed kEmoteImageMaxBytes needs a new number here.
      EXPECT_EQ(first->get<std::string>().size(), std::string("data:image/webp;base64,").size() + 2796204);
      EXPECT_EQ(server.count(path), 1u);
    }
  }
}

// An identifier without digits and one of 13 digits are both refused as InvalidInput before curl
// is started.
TEST_F(EmoteImageTest, BadIdentifiersAndAMissingCurlFailWithoutADownload) {
  // "Geçersiz emote kimliği", stored mis-encoded.
  const std::string bad_id_hex = "4765c383c2a765727369" "7a20656d6f7465206b696d6c69c384c5b869";
  for (const char* id : {"", "abc", "1234567890123"}) {
    auto refused = fetch(id);
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_EQ(refused.error().kind(), vantorel::core::AppError::Kind::InvalidInput);
    EXPECT_EQ(hex(refused.error().message()), bad_id_hex) << id;
  }
  EXPECT_TRUE(server.requests().empty());

  // Works on a copy, so the client's own environment keeps its working curl path. The identifier
  // "5" passes the first check, which leaves the failed program start as the cause of the Io
  // error.
  auto env = std::make_shared<api::KickEnvironment>(*client->env);
  env->curl_program = dir.path() / "no-curl-here";
  auto missing = run_async(kick::fetch_emote_image(env, cache, "5"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), vantorel::core::AppError::Kind::Io);
}

// Clearing drops everything at once and not just the oldest entry: 401 entries plus one new
// picture leave 1, not 402.
TEST_F(EmoteImageTest, TheCacheIsEmptiedBeforeTheFirstPictureAfterFourHundredAndOne) {
  // Fills the cache directly with the keys 1000 to 1400, without any download.
  for (int i = 0; i < 401; ++i) cache.insert(std::to_string(1000 + i), "data:old");
  server.answer("/emotes/5/fullsize", FakeAnswer::json("GIF89a"));
  auto fresh = fetch("5");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(cache.size(), 1u);
  // An identifier that was cached before has to be downloaded again.
  server.answer("/emotes/1000/fullsize", FakeAnswer::json("\xFF\xD8"));
  auto reloaded = fetch("1000");
  ASSERT_TRUE(reloaded.has_value());
  // The bytes FF D8 encode to "/9g=", so this is the downloaded picture and not the old
  // "data:old". Two bytes are enough to be typed as JPEG.
  EXPECT_EQ(*reloaded, Json("data:image/jpeg;base64,/9g="));
  EXPECT_EQ(server.count("/emotes/1000/fullsize"), 1u);
}

// ---- sending messages --------------------------------------------------------------------------

class SendMessageTest : public KickChatTest {
 protected:
  // Leaving out `reply` sends a plain message. An empty object is not the same: it still makes a
  // reply, whose unknown fields are null.
  vantorel::core::Result<Json> send(std::int64_t room, std::string content, std::optional<nlohmann::json> reply = {}) {
    return run_async(kick::kick_send_message(state, room, std::move(content), std::move(reply)));
  }
};

// Bodies are compared as strings and not as parsed JSON, so key order and escaping count. Keys in
// the body are alphabetical, while the result keeps "ok" before "message".
TEST_F(SendMessageTest, BodiesArriveByteForByte) {
  server.answer_others([](const RecordedRequest&) { return FakeAnswer::json(R"({"status":"ok"})"); });
  struct Case {
    const char* name;
    std::int64_t room;
    std::string content;
    std::optional<nlohmann::json> reply;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"plain, trimmed", 123, " \t merhaba [emote:1:K] \n", std::nullopt, "/api/v2/messages/send/123",
       R"({"content":"merhaba [emote:1:K]","type":"message"})"},
      {"quotes and non-ASCII", 5, "\"\xC5\x9F\" \\ '", std::nullopt, "/api/v2/messages/send/5",
       "{\"content\":\"\\\"\xC5\x9F\\\" \\\\ '\",\"type\":\"message\"}"},
      {"reply", -5, "cevap",
       nlohmann::json::parse(R"({"id":"m1","content":"soru","senderId":42,"senderUsername":"ayse"})"),
       "/api/v2/messages/send/-5",
       R"({"content":"cevap","metadata":{"original_message":{"content":"soru","id":"m1"},"original_sender":{"id":42,"username":"ayse"}},"type":"reply"})"},
      {"empty reply", 1, "x", nlohmann::json::object(), "/api/v2/messages/send/1",
       R"({"content":"x","metadata":{"original_message":{"content":null,"id":null},"original_sender":{"id":null,"username":null}},"type":"reply"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    auto result = send(c.room, c.content, c.reply);
    ASSERT_TRUE(result.has_value()) << result.error().display_text();
    EXPECT_EQ(result->dump(), R"({"ok":true,"message":"Mesaj gönderildi"})");
    ASSERT_EQ(server.requests().size(), 1u);
    const RecordedRequest request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("authorization"), "Bearer tok");
    EXPECT_EQ(request.header("x-xsrf-token"), "xs");
    EXPECT_EQ(request.header("cookie"), "session_token=c");
  }
}

// Other processes can often read a program's arguments, so message, quoted text and token must
// stay out of them. The fake program records its arguments and its input for inspection.
TEST_F(SendMessageTest, TheTextTravelsOnStdinNotOnTheCommandLine) {
  FakeCurl curl;
  // The client reads the body first and then the status on a line of its own, so this plays an
  // answer of {} with status 200.
  curl.set_stdout("{}\n200\n");
  auto env = std::make_shared<api::KickEnvironment>(*client->env);
  env->curl_program = curl.program();
  // send() goes through `state`, which shares this client, so swapping the environment here is
  // enough to redirect it to the fake program.
  client->env = env;
  const std::string text = "gizli-mesaj";
  auto result = send(9, text, nlohmann::json::parse(R"({"id":"m","content":"gizli-alinti"})"));
  ASSERT_TRUE(result.has_value()) << result.error().display_text();
  ASSERT_EQ(curl.runs(), 1);
  for (const std::string& arg : curl.args(1)) {
    // Both texts begin with "gizli", so one search covers the message and the quoted original.
    EXPECT_EQ(arg.find("gizli"), std::string::npos) << arg;
    EXPECT_EQ(arg.find("tok"), std::string::npos) << arg;
  }
  const std::string input = curl.stdin_of(1);
  // This is the form of an option in a curl config file: the body reaches curl as a config line on
  // standard input.
  EXPECT_NE(input.find("data-raw = "), std::string::npos);
  EXPECT_NE(input.find("gizli-mesaj"), std::string::npos);
  EXPECT_NE(input.find("gizli-alinti"), std::string::npos);
}

// Covers the refusals made locally first, then those made from the server's status.
TEST_F(SendMessageTest, ChecksComeBeforeAnyRequestAndRefusalsBecomeTexts) {
  auto blank = send(1, " \t\n");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().display_text(), "Geçersiz işlem veya parametre: Mesaj boş olamaz");
  // One character past the limit of 500 named in the message.
  auto long_text = send(1, std::string(501, 'a'));
  ASSERT_FALSE(long_text.has_value());
  EXPECT_EQ(long_text.error().display_text(), "Geçersiz işlem veya parametre: Mesaj 500 karakterden uzun olamaz");
  sign_in("");
  // The text is empty as well, yet the error is about signing in, so that check has to come before
  // the one on the text.
  auto signed_out = send(1, "");
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error().display_text(), kGeneral + "Mesaj göndermek için Kick hesabına giriş yapın");
  EXPECT_TRUE(server.requests().empty());

  sign_in("tok");
  // An empty third field means success, so 204 without a body counts as sent. A 403 passes on the
  // server's own message if its body has one and otherwise uses a fixed text; a 429 ignores the
  // body's "x".
  const std::vector<std::tuple<unsigned, std::string, std::string>> cases = {
      {204, "", ""},
      {403, R"({"message":"Banned"})", kGeneral + "Mesaj gönderilemedi: Banned"},
      {403, "<html></html>",
       kGeneral + "Mesaj gönderilemedi: oturum veya kanal izni yok (abone/takipçi kısıtı olabilir)."},
      {422, "", kGeneral + "Kick mesajı reddetti"},
      {429, R"({"message":"x"})", kGeneral + "Yavaş mod açık: biraz bekleyip tekrar deneyin."},
      {500, "", kGeneral + "Mesaj gönderilemedi (HTTP 500)"},
  };
  for (const auto& [status, body, error] : cases) {
    server.answer("/api/v2/messages/send/1", FakeAnswer::json(body, status));
    auto result = send(1, "hi");
    EXPECT_EQ(result.has_value(), error.empty()) << status;
    if (!result) {
      EXPECT_EQ(result.error().display_text(), error) << status;
    }
  }
  // The cases share one path and nothing is cleared between them, so the counts add up. Unlike the
  // emote list, a 403 here is not tried again anonymously.
  EXPECT_EQ(server.count("/api/v2/messages/send/1"), cases.size());  // one request each, no retry
}

}  // namespace

}  // namespace kick_chat_test
