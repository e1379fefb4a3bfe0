/*
 * Builds numbered channel answers as JSON text and serves them from an in-process fake server to a
 * client wired to it. The number at the end of the requested path picks the channel, so an answer
 * depends on nothing but that number and a benchmark can ask for as many distinct channels as it
 * likes. Constructing the fixture registers the answering function first and then gives the client
 * its HTTP client and the server's environment.
 */
#pragma once

// What the Kick web API benchmarks share: channel answers shaped like the
// service's, and a fake API that answers every channel path after a fixed delay.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/async.hpp"
#include "services/kick_api/client.hpp"
#include "support/fake_kick_api.hpp"

namespace vantorel::bench {

namespace kick = vantorel::services::kick_api;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::RecordedRequest;

inline constexpr std::chrono::milliseconds kAnswerDelay{25};
inline constexpr std::size_t kTransfersAtOnce = 12;

// A channel answer shaped like the service's: the fields the program reads
// among many it skips.
inline std::string channel_body(std::size_t i, bool live) {
  // The number is the whole identity: the slug built here must keep the prefix that the fake API
  // matches, or lookups by slug get a 404.
  const std::string slug = fmt::format("kanal{}", i);
  // Goes into the outer object unquoted, so an offline channel carries a JSON null, not a string.
  std::string livestream = "null";
  if (live) {
    // The remainders keep values in range: the day stays 1 to 9 and the minute's last digit 0 to
    // 9, each filling one place after a fixed digit. Channel 10 gets id 40010, 170 viewers, a
    // start at 2024-05-02 18:30 and category id 110; viewers wrap at 9000, so channel 530 has 10.
    livestream = fmt::format(
        R"({{"id":{},"slug":"{}-yayin","session_title":"Canlı yayın {} \u00e7ok güzel","is_live":true,)"
        R"("viewer_count":{},"start_time":"2024-05-0{} 18:3{}:00","created_at":"2024-05-0{}T18:3{}:00.000000Z",)"
        R"("language":"Turkish","is_mature":false,"tags":["türkçe","sohbet","oyun"],)"
        R"("categories":[{{"id":{},"name":"Just Chatting","slug":"just-chatting","tags":["IRL"]}},)"
        R"({{"id":15,"name":"Counter-Strike 2","slug":"cs2","tags":["FPS","Shooter"]}}],)"
        R"("thumbnail":{{"url":"https://images.example/{}/720.webp","responsive":"a 1x, b 2x"}}}})",
        40000 + i, slug, i, 17 * i % 9000, 1 + i % 9, i % 10, 1 + i % 9, i % 10, 100 + i % 50, slug);
  }
  // Placeholders are filled by position, so a new field needs its argument at the same place in
  // the list. Doubled braces print as single ones, and the raw strings leave \n and \" for the
  // JSON parser to decode. Channel 7 gets user id 90007, chatroom id 70007, 7000 followers and
  // verified false, which is true for multiples of 3.
  return fmt::format(
      R"({{"id":{},"user_id":{},"slug":"{}","is_banned":false,"playback_url":"https://playback.example/{}.m3u8",)"
      R"("vod_enabled":true,"subscription_enabled":true,"followers_count":{},"verified":{},)"
      R"("user":{{"id":{},"username":"Kanal{}","bio":"Merhaba, ben {}! \n\"Yayınlar\" her gün.",)"
      R"("profile_pic":"https://files.example/images/user/{}/profile.webp","instagram":"","twitter":"",)"
      R"("youtube":"","discord":"","tiktok":"","email_verified_at":"2023-01-01T00:00:00.000000Z"}},)"
      R"("livestream":{},"chatroom":{{"id":{},"chatable_type":"App\\Models\\Channel","channel_id":{},)"
      R"("slow_mode":false,"followers_mode":false,"subscribers_mode":false,"emotes_mode":false,)"
      R"("message_interval":0,"following_min_duration":0}},)"
      R"("recent_categories":[{{"id":1,"name":"Just Chatting"}},{{"id":2,"name":"Slots"}}],)"
      R"("banner_image":{{"url":"https://files.example/banner/{}.webp"}},"media":[],"offline_banner_image":null}})",
      i, 90000 + i, slug, slug, 1000 * i, i % 3 == 0 ? "true" : "false", 90000 + i, i, slug, 90000 + i, livestream,
      70000 + i, i, slug);
}

// The fake API answers every channel path after the same delay.
struct Api {
  // Declared first, so it is destroyed after the runtime and this struct's hold on the client.
  FakeKickApi server;
  vantorel::core::AsyncRuntime runtime{4, 4};
  std::shared_ptr<kick::KickApiClient> client = std::make_shared<kick::KickApiClient>();

  Api() {
    server.answer_others([](const RecordedRequest& request) {
      const std::string path = request.path();
      const std::string prefix = "/api/v2/channels/kanal";
      if (!path.starts_with(prefix)) return FakeAnswer::json(R"({"message":"Not Found"})", 404);
      // strtoul stops at the first non-digit and yields 0 when there is none, so a bare prefix
      // answers as channel 0. Every channel served here is live.
      FakeAnswer answer = FakeAnswer::json(channel_body(std::strtoul(path.c_str() + prefix.size(), nullptr, 10), true));
      answer.delay = kAnswerDelay;
      return answer;
    });
    auto http = kick::build_shared_http_client();
    if (http) client->client = std::move(*http);
    client->env = server.shared_environment();
  }
};

}  // namespace vantorel::bench
