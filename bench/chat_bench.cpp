// Chat messages through the chat task's per-frame work: reading the Pusher
// frame, parsing its data text, building the message and emitting it to a
// recording shell. Reported as messages per second, beside a plain nlohmann
// parse of the same frames as the baseline; "x_plain_parse" is how many times
// longer the whole path takes than that parse alone.

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "services/chat/chat_message.hpp"
#include "services/chat/pusher_frames.hpp"
#include "support/recording_sink.hpp"

namespace chat_bench {

namespace {

namespace chat = vantorel::services::chat;
using Clock = std::chrono::steady_clock;

// Chat-message frames as the service sends them, with a spread of senders,
// badge lists and message lengths.
std::vector<std::string> make_frames(std::size_t n) {
  std::vector<std::string> frames;
  frames.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string badges;
    if (i % 3 == 0) badges = R"({"type":"subscriber","text":"Abone","count":)" + std::to_string(i % 24) + "}";
    if (i % 5 == 0) badges += std::string(badges.empty() ? "" : ",") + R"({"type":"moderator","text":"Mod"})";
    nlohmann::json data = nlohmann::json::parse(fmt::format(
        R"({{"id":"{:08x}-4c1e-9a4b-{:012x}","chatroom_id":42,"content":"{}","type":"message",)"
        R"("created_at":"2024-03-10T16:09:07+00:00","sender":{{"id":{},"username":"izleyici{}","slug":"izleyici{}",)"
        R"("identity":{{"color":"#{:06X}","badges":[{}]}}}}}})",
        i, i * 7919, std::string(8 + (i * 37) % 120, 'a' + static_cast<char>(i % 26)) + " [emote:37226:KEKW]",
        100000 + i, i, i, (i * 2654435761u) & 0xFFFFFF, badges));
    nlohmann::json frame = {{"event", "App\\Events\\ChatMessageEvent"},
                            {"data", data.dump()},
                            {"channel", "chatrooms.42.v2"}};
    frames.push_back(frame.dump());
  }
  return frames;
}

void BM_ChatFramesToPage(benchmark::State& state) {
  const std::vector<std::string> frames = make_frames(static_cast<std::size_t>(state.range(0)));
  const vantorel::core::Clock& clock = vantorel::core::system_clock();
  vantorel::test::RecordingEventSink shell;
  double path_seconds = 0;
  double plain_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const std::string& text : frames) {
      chat::FrameAction action = chat::read_frame(text);
      if (action.kind != chat::FrameAction::Kind::ChatMessage || !action.data) continue;
      const chat::ChatMessage message = chat::build_chat_message(*action.data, "kanal", 42, clock);
      (void)chat::emit_chat_message(&shell, message);
    }
    path_seconds += std::chrono::duration<double>(Clock::now() - start).count();

    state.PauseTiming();
    if (shell.events().size() != frames.size()) state.SkipWithError("not every frame became a message");
    shell.clear();
    const auto plain_start = Clock::now();
    for (const std::string& text : frames) {
      nlohmann::json parsed = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(parsed);
    }
    plain_seconds += std::chrono::duration<double>(Clock::now() - plain_start).count();
    state.ResumeTiming();
  }
  const double messages = static_cast<double>(state.iterations()) * static_cast<double>(frames.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["msgs_per_s"] = messages / path_seconds;
  state.counters["plain_parse_per_s"] = messages / plain_seconds;
  state.counters["x_plain_parse"] = path_seconds / plain_seconds;
}
BENCHMARK(BM_ChatFramesToPage)->Arg(1000)->Unit(benchmark::kMillisecond);

// The baseline alone: a plain parse of the same frames.
void BM_ChatFramesPlainParse(benchmark::State& state) {
  const std::vector<std::string> frames = make_frames(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& text : frames) {
      nlohmann::json parsed = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames.size()));
}
BENCHMARK(BM_ChatFramesPlainParse)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace chat_bench
