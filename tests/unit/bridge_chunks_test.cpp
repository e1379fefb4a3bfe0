#include "platform/bridge_chunks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/unicode.hpp"

namespace bridge_chunks_test {

using vantorel::platform::split_into_pieces;

std::string joined(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (std::string_view piece : pieces) out += piece;
  return out;
}

TEST(BridgePieces, EveryPieceIsWithinTheBoundAndWholeUtf8) {
  // "ğ" is two bytes, "€" three, "😀" four: at every piece size each cut that
  // would split one of them moves back to its first byte.
  const std::string text = "ab\xC4\x9F" "c\xE2\x82\xAC" "d\xF0\x9F\x98\x80" "ef\xF0\x9F\x98\x80\xE2\x82\xAC" "g";
  for (std::size_t most = 4; most <= text.size() + 1; ++most) {
    const auto pieces = split_into_pieces(text, most);
    EXPECT_EQ(joined(pieces), text) << "at " << most;
    for (std::string_view piece : pieces) {
      EXPECT_FALSE(piece.empty()) << "at " << most;
      EXPECT_LE(piece.size(), most) << "at " << most;
      EXPECT_TRUE(vantorel::core::unicode::is_valid_utf8(piece)) << "at " << most << ": " << piece;
    }
  }
}

TEST(BridgePieces, CountsAndEdges) {
  struct Case {
    std::string text;
    std::size_t most;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", 8, {}},
      {"abcdefgh", 8, {"abcdefgh"}},
      {"abcdefghi", 8, {"abcdefgh", "i"}},
      {"abc\xF0\x9F\x98\x80", 4, {"abc", "\xF0\x9F\x98\x80"}},
      // A size below one character's longest form counts as four.
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
      // Not UTF-8: cut where the size says.
      {"\x80\x80\x80\x80\x80\x80", 4, {"\x80\x80\x80\x80", "\x80\x80"}},
  };
  for (const Case& c : cases) {
    const auto pieces = split_into_pieces(c.text, c.most);
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces) << c.text;
  }
  // A long list goes as pieces of the default size, all but the last full.
  const std::string list(std::size_t{1} << 20, 'x');
  const auto pieces = split_into_pieces(list);
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces.front().size(), vantorel::platform::kBridgePieceBytes);
}


namespace outbox_order {

using vantorel::platform::BridgeCall;
using vantorel::platform::BridgeOutbox;

// What one call shows the page, written short: "piece 1", "event a",
// "event b from 1/3", "reply r", "reply r from 2/3", "channel 7".
std::string label(const BridgeCall& call, const std::string& reply_name) {
  switch (call.kind) {
    case BridgeCall::Kind::Piece:
      return "piece " + std::to_string(call.pieces);
    case BridgeCall::Kind::Event:
      return "event " + call.name;
    case BridgeCall::Kind::EventFromPieces:
      return "event " + call.name + " from " + std::to_string(call.pieces) + "/" + std::to_string(call.count);
    case BridgeCall::Kind::Reply:
      return "reply " + reply_name + (call.text.starts_with("{\"pieces\"") ? " from " + call.text : "");
    case BridgeCall::Kind::Channel:
      return "channel " + std::to_string(call.channel);
  }
  return "?";
}

// Sends `steps` through one outbox as the shell does: a call given back is
// made at once, and after every step one waiting call goes out when `turns`
// says the main loop turned in between. Gives the calls in the order the page
// got them.
struct Step {
  char kind;  // 'e' event, 'r' reply, 'c' channel report
  std::string name;
  std::size_t bytes;
};
std::vector<std::string> page_sees(const std::vector<Step>& steps, bool turns) {
  BridgeOutbox outbox(8);
  std::vector<std::string> seen;
  std::vector<std::string> answered;
  const auto make = [&](std::optional<BridgeCall> call, const std::string& name) {
    if (!call) return;
    seen.push_back(label(*call, name));
    if (call->kind == BridgeCall::Kind::Reply) call->answer(call->text);
  };
  std::vector<std::string> reply_names;  // of the replies waiting, in order
  const auto take_one = [&] {
    auto next = outbox.take();
    if (!next) return;
    std::string name;
    if (next->kind == BridgeCall::Kind::Reply) {
      name = reply_names.front();
      reply_names.erase(reply_names.begin());
    }
    make(std::move(next), name);
  };
  for (const Step& step : steps) {
    const std::string text(step.bytes, 'x');
    if (step.kind == 'e') {
      make(outbox.event(step.name, text), "");
    } else if (step.kind == 'r') {
      reply_names.push_back(step.name);
      auto call = outbox.reply([&answered](const std::string& value) { answered.push_back(value); }, text);
      if (call) reply_names.pop_back();
      make(std::move(call), step.name);
    } else {
      make(outbox.channel(static_cast<std::uint32_t>(std::stoul(step.name)), text), "");
    }
    if (turns) take_one();
  }
  while (!outbox.empty()) take_one();
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(std::count_if(
                                 steps.begin(), steps.end(), [](const Step& s) { return s.kind == 'r'; })));
  return seen;
}

// Whatever the program sends the page arrives in the order it was sent: a
// short reply, event or report never overtakes the pieces of a long text sent
// before it, with or without turns of the main loop between the sends.
TEST(BridgeOutbox, ThePageGetsEverythingInTheOrderItWasSent) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases{
      {"short ones go at once", {{'e', "a", 3}, {'r', "r", 3}, {'c', "7", 3}},
       {"event a", "reply r", "channel 7"}},
      {"a short reply after a long event", {{'e', "a", 20}, {'r', "r", 3}},
       {"piece 1", "piece 1", "piece 1", "event a from 1/3", "reply r"}},
      {"a short event after a long reply", {{'r', "r", 17}, {'e', "b", 2}},
       {"piece 1", "piece 1", "piece 1", R"(reply r from {"pieces":1,"count":3})", "event b"}},
      {"a report and a reply after a long event, then a long reply",
       {{'e', "a", 9}, {'c', "7", 1}, {'r', "r", 1}, {'r', "s", 9}, {'e', "b", 1}},
       {"piece 1", "piece 1", "event a from 1/2", "channel 7", "reply r", "piece 2", "piece 2",
        R"(reply s from {"pieces":2,"count":2})", "event b"}},
  };
  for (const Case& c : cases) {
    for (const bool turns : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (turns ? ", a turn between sends" : ", sent in one go"));
      EXPECT_EQ(page_sees(c.steps, turns), c.seen);
    }
  }
}

}  // namespace outbox_order

}  // namespace bridge_chunks_test
