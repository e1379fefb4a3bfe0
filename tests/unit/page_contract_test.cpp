// The page and the native side read one contract file (ui/contract/commands.json):
// the commands the page calls with the argument keys it sends, the events it
// listens to, and the keys of the records those carry. These tests hold the
// native side to it, so that a renamed key on either side fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/manifest.hpp"
#include "app/window_events.hpp"
#include "services/chat/chat_message.hpp"
#include "services/chat/chat_task.hpp"
#include "services/config/app_config.hpp"
#include "services/config/channel_card.hpp"
#include "services/player/stream_info.hpp"
#include "services/polling/polling.hpp"
#include "support/recording_sink.hpp"

namespace page_contract_test {

namespace {

using Json = nlohmann::ordered_json;

// The source tree's root: two levels above the test fixtures when CTest says
// where they are, else found from this file's own path.
std::filesystem::path source_root() {
  // An empty variable counts as unset, because two parent_path calls on an empty path would give
  // an empty root and so a path relative to the working directory.
  if (const char* data = std::getenv("VANTOREL_TEST_DATA"); data != nullptr && *data != '\0') {
    // For /src/tests/data this yields /src. The value must not end in a separator, since the first
    // parent_path would then strip only that separator and the result would be /src/tests.
    return std::filesystem::path(data).parent_path().parent_path();
  }
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// Parsed on first use and shared by the tests as a read-only value. If parsing throws, the static
// stays uninitialized and the next call tries again.
const Json& contract() {
  static const Json value = [] {
    const auto path = source_root() / "ui" / "contract" / "commands.json";
    std::ifstream in(path);
    // EXPECT rather than ASSERT, because a fatal assertion returns void and this lambda returns a
    // Json. With the file absent the result is an empty object, so a later at("commands") throws
    // and fails that test too.
    EXPECT_TRUE(in.good()) << "contract file missing: " << path;
    return in.good() ? Json::parse(in) : Json::object();
  }();
  return value;
}

// Throws if an element is not a string, which fails the calling test.
std::vector<std::string> strings(const Json& array) {
  std::vector<std::string> out;
  for (const auto& item : array) out.push_back(item.get<std::string>());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

// Json is ordered_json, so the keys come back in document order, not alphabetically; the record
// test relies on this.
std::vector<std::string> object_keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, _] : object.items()) out.push_back(key);
  return out;
}

TEST(PageContract, EveryCommandOfTheTableIsCalledOrListedAsUncalled) {
  std::set<std::string> listed;
  for (const auto& [name, _] : contract().at("commands").items()) listed.insert(name);
  // insert reports false for a name already present, so this catches a command that is both called
  // and uncalled, as well as one repeated in the uncalled list.
  for (const auto& name : strings(contract().at("uncalled"))) EXPECT_TRUE(listed.insert(name).second) << name;
  std::set<std::string> table;
  for (auto name : vantorel::app::command_names()) table.insert(std::string(name));
  // Set equality works both ways: a native command absent from the contract fails, and so does a
  // contract name the native table lacks.
  EXPECT_EQ(listed, table);
  // Counts only the called commands. Moving one to the uncalled list keeps the sets equal but
  // changes this number, so it must be updated deliberately.
  EXPECT_EQ(contract().at("commands").size(), 41u);
}

TEST(PageContract, TheDispatcherReadsExactlyTheKeysThePageSends) {
  for (const auto& [name, keys] : contract().at("commands").items()) {
    std::vector<std::string> native;
    for (auto key : vantorel::app::command_arg_keys(name)) native.emplace_back(key);
    // Sorting makes argument order irrelevant, while comparing vectors still exposes a key listed
    // twice on one side.
    EXPECT_EQ(sorted(native), sorted(strings(keys))) << name;
  }
}

TEST(PageContract, NativeEventNamesAreThePagesNames) {
  const Json& events = contract().at("events");
  // Checks one direction only: each native name here must be in the contract, but a contract event
  // without a native constant goes unnoticed. A new native event has to be added to this list by
  // hand.
  for (std::string_view name :
       {vantorel::services::polling::kLiveReadyEvent, vantorel::services::polling::kChannelsUpdatedEvent,
        vantorel::services::polling::kChannelsHealthEvent,
        vantorel::services::chat::kChatMessageEvent, vantorel::services::chat::kConnectionStateEvent,
        vantorel::services::chat::kConnectionRetryEvent,
        vantorel::app::kEventNotificationsChanged, vantorel::app::kEventWindowDpiChanged}) {
    EXPECT_TRUE(events.contains(std::string(name))) << name;
  }
}

TEST(PageContract, TheMainWindowMayCallEveryShellOperationThePageCalls) {
  for (const auto& [name, _] : contract().at("shell").items()) {
    const auto dot = name.find('.');
    // Stops the test on a name without a dot; otherwise npos + 1 wraps to 0 and both module and
    // operation would be the whole name.
    ASSERT_NE(dot, std::string::npos) << name;
    const std::string module = name.substr(0, dot);
    const std::string operation = name.substr(dot + 1);
    EXPECT_TRUE(vantorel::app::window_may_call("main", module, operation)) << name;
    // The same operations must be refused to this second window, so a rule that allowed everything
    // to every window would fail here.
    EXPECT_FALSE(vantorel::app::window_may_call("kick-follow", module, operation)) << name;
  }
}

// Keys are compared unsorted, so reordering a record's fields fails as well as renaming them. The
// records are mostly default-built, which means a serializer that leaves out empty fields would
// also fail.
TEST(PageContract, RecordsCarryThePagesKeysInOrder) {
  const Json& records = contract().at("records");

  const Json cards = Json::parse(vantorel::services::config::cards_to_json({vantorel::services::config::ChannelCard{}}));
  EXPECT_EQ(object_keys(cards.at(0)), strings(records.at("ChannelCard")));

  const Json message = vantorel::services::chat::chat_message_json(vantorel::services::chat::ChatMessage{});
  EXPECT_EQ(object_keys(message), strings(records.at("ChatMessage")));

  const Json config = Json::parse(vantorel::services::config::AppConfig::defaults().to_json());
  EXPECT_EQ(object_keys(config), strings(records.at("AppConfig")));

  vantorel::test::RecordingEventSink retry_sink;
  vantorel::services::chat::emit_connection_retry(&retry_sink, "r", std::chrono::milliseconds(2000), 1);
  // Must be fatal, since the next statement indexes element 0.
  ASSERT_EQ(retry_sink.events_named(vantorel::services::chat::kConnectionRetryEvent).size(), 1u);
  EXPECT_EQ(object_keys(retry_sink.events_named(vantorel::services::chat::kConnectionRetryEvent)[0].payload),
            strings(records.at("ChatRetry")));

  EXPECT_EQ(object_keys(vantorel::services::polling::health_json({})), strings(records.at("ChannelsHealth")));
  // Ties the event to its record name, so the key check above applies to what the contract says
  // this event carries.
  EXPECT_EQ(contract().at("events").at(std::string(vantorel::services::polling::kChannelsHealthEvent)), "ChannelsHealth");

  // Passing through text lets the ordered type take the keys in the order they were written.
  const Json info = Json::parse(vantorel::services::player::to_json(vantorel::services::player::StreamInfo{}).dump());
  EXPECT_EQ(object_keys(info), strings(records.at("StreamInfo")));
}

}  // namespace

}  // namespace page_contract_test
