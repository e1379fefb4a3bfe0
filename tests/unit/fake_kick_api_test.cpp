// The fake Kick web API itself: what later tests rely on when they script it.

#include "support/fake_kick_api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>

#include "core/async.hpp"
#include "core/http_client.hpp"
#include "core/process_runner.hpp"

namespace fake_kick_api_test {

namespace {

namespace asio = boost::asio;
using vantorel::core::HttpClient;
using vantorel::core::HttpClientSettings;
using vantorel::core::HttpRequest;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;

TEST(FakeKickApi, ServesChunkedBodiesRedirectsAndOneShotAnswers) {
  FakeKickApi server;
  FakeAnswer chunked = FakeAnswer::json(R"({"chunked":true})");
  chunked.chunked = true;
  server.answer("/chunked", chunked);
  FakeAnswer moved = FakeAnswer::json("", 302);
  moved.location = server.origin() + "/chunked";
  server.answer("/moved", moved);
  server.answer_once("/path?x=1", FakeAnswer::json("first", 201));
  server.answer("/path", FakeAnswer::json("standing"));

  auto client = HttpClient::create(HttpClientSettings{});
  ASSERT_TRUE(client.has_value());
  auto get = [&](const std::string& target) {
    HttpRequest request;
    request.url = server.origin() + target;
    auto response = (*client)->get(request);
    EXPECT_TRUE(response.has_value());
    return std::move(*response);
  };
  auto redirected = get("/moved");
  EXPECT_EQ(redirected.status, 200);
  EXPECT_EQ(redirected.body, R"({"chunked":true})");
  EXPECT_EQ(redirected.final_url, server.origin() + "/chunked");

  // The whole target is matched first, then the path; a one-shot answer is used once.
  EXPECT_EQ(get("/path?x=1").body, "first");
  EXPECT_EQ(get("/path?x=1").body, "standing");
  EXPECT_EQ(get("/path?y=2").body, "standing");
  auto unscripted = get("/nothing");
  EXPECT_EQ(unscripted.status, 404);

  EXPECT_EQ(server.count("/path"), 3u);
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(server.requests()[2].target, "/path?x=1");
  // The server counts a request finished just after its last byte went out,
  // which the client may see first: wait for the gauge to settle.
  for (int i = 0; i < 5000 && server.in_flight() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(server.in_flight(), 0u);
}

TEST(FakeKickApi, LogsMethodHeadersAndBodyOfARequest) {
  FakeKickApi server;
  server.answer("/api/v2/messages/send/1", FakeAnswer::json("{}"));
  vantorel::core::AsyncRuntime runtime(1, 1);
  // curl waits for "100 Continue" before it sends the body.
  const std::string body = R"({"content":")" + std::string(4000, 'x') + R"("})";
  vantorel::core::ProcessSpec spec;
  spec.program = "/usr/bin/curl";
  spec.args = {"-sS", "-X", "POST", "-H", "X-Test: yes", "-H", "Expect: 100-continue", "--expect100-timeout", "30", "-H", "Content-Type: application/json",
               "--data-raw", body, server.origin() + "/api/v2/messages/send/1"};
  auto output = asio::co_spawn(runtime.executor(), vantorel::core::run_process(spec), asio::use_future).get();
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->exit_code, 0);
  EXPECT_EQ(output->stdout_data, "{}");

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path(), "/api/v2/messages/send/1");
  EXPECT_EQ(log[0].header("x-test"), "yes");
  EXPECT_EQ(log[0].header("Expect"), "100-continue");
  EXPECT_EQ(log[0].body, body);
  EXPECT_NE(log[0].finished, 0u);
}

}  // namespace

}  // namespace fake_kick_api_test
