#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/command_args.hpp"
#include "core/clock.hpp"
#include "services/logging/logging.hpp"
#include "support/fake_surfaces.hpp"
#include "support/test_support.hpp"

// While a RefusedAllocations lives, allocations of kRefusedAllocation bytes or
// more on its thread fail as they do with memory exhausted.
namespace {
// One mebibyte, 1048576 bytes. Smaller allocations still succeed during a refusal, so an error
// text can still be built and delivered.
constexpr std::size_t kRefusedAllocation = std::size_t{1} << 20;
// Kept per thread, so workers running at the same time are not affected. It reaches the code under
// test only when that code runs on the thread that holds the guard.
thread_local bool t_refusing = false;
// The guard does not nest: the destructor sets the flag to false whatever it was before, so an
// inner guard would also end the outer one.
struct RefusedAllocations {
  RefusedAllocations() { t_refusing = true; }
  ~RefusedAllocations() { t_refusing = false; }
  // Copying is forbidden because the end of the copy would switch the refusal off while the
  // original is still alive.
  RefusedAllocations(const RefusedAllocations&) = delete;
  RefusedAllocations& operator=(const RefusedAllocations&) = delete;
};
}  // namespace

// Replaces the global allocation function for the whole program this is linked into, so with the
// flag off it has to behave like the ordinary one.
void* operator new(std::size_t size) {
  if (t_refusing && size >= kRefusedAllocation) throw std::bad_alloc();
  // malloc may return null for a size of zero, which would look like exhausted memory here. Asking
  // for one byte avoids that and gives each allocation an address of its own.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so it must go back through free. Both the plain and the sized
// form are replaced, as either may be chosen for a delete.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace dispatcher_test {

namespace app = vantorel::app;
namespace logging = vantorel::services::logging;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using vantorel::core::AsyncRuntime;

namespace {

// "Bilinmeyen sistem hatası: " — the General error's prefix.
const std::string kGeneralPrefix = "Bilinmeyen sistem hatas\xc4\xb1: ";

// Fills the shell's place in the context without a window system: there is no window, and every
// event counts as sent.
class FakeShell final : public vantorel::platform::Shell {
 public:
  vantorel::platform::AppWindow* window(std::string_view) override { return nullptr; }
  vantorel::core::Result<void> emit(std::string_view, const Json&) override { return {}; }
  void exit(int) override {}
};

// On success the value is the command's result; otherwise it is the error text as a JSON string.
struct Answer {
  bool ok = false;
  Json value;
};

// One call's reply: fails the test if the call is answered twice.
class Call {
 public:
  // The callback shares ownership of the state, so a reply that comes after the Call object has
  // gone still finds valid memory.
  app::Reply reply() {
    return [state = state_](bool ok, Json value) {
      // The exchange lets exactly one reply through, even if two threads reply together. A second
      // one is reported and then dropped, because setting the promise again would throw inside the
      // dispatcher.
      if (state->answered.exchange(true)) {
        ADD_FAILURE() << "call answered twice";
        return;
      }
      state->promise.set_value(Answer{ok, std::move(value)});
    };
  }
  // Does not wait. Asked directly after invoke, it tells whether the command was answered before
  // invoke returned.
  bool answered() const { return state_->answered.load(); }
  // Blocks until the reply has come, with no time limit. The shared future allows repeated waits
  // and waits from another thread.
  Answer wait() { return state_->future.get(); }

 private:
  struct State {
    std::atomic<bool> answered{false};
    std::promise<Answer> promise;
    // Must stay below the promise: members are initialised in the order of their declaration, and
    // this one is taken from the promise.
    std::shared_future<Answer> future = promise.get_future().share();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class DispatcherTest : public ::testing::Test {
 protected:
  // By the time this body runs all members exist, so surfaces_ can be attached although it is
  // declared after mpv_. The manager was given the id of the thread that builds the fixture.
  DispatcherTest() { EXPECT_TRUE(vantorel::services::mpv_player::attach_main_window(*mpv_, &surfaces_)); }
  // Has all three records set, so in tests with this context no command is refused for a missing
  // one.
  app::CommandContext full_context() { return app::CommandContext{state_, mpv_, &shell_}; }

  // Invokes and waits for the answer; the name must be taken.
  Answer call(const std::string& name, const std::string& args) {
    // A refused name would leave the wait without an end, so callers pass only names that exist.
    // The Call object also catches a second reply.
    Call c;
    EXPECT_TRUE(dispatcher_.invoke(name, args, c.reply())) << name;
    return c.wait();
  }

  std::shared_ptr<app::AppState> state_ = std::make_shared<app::AppState>();
  std::shared_ptr<vantorel::services::mpv_player::MpvPlayerManager> mpv_ =
      std::make_shared<vantorel::services::mpv_player::MpvPlayerManager>(std::this_thread::get_id());
  vantorel::test::FakeSurfaces surfaces_;
  FakeShell shell_;
  AsyncRuntime runtime_{2, 2};
  // Declared last: it holds the runtime and reads the other members through its callback. It is
  // therefore destroyed first, followed by the runtime, before the records that tasks use.
  app::Dispatcher dispatcher_{runtime_, [this] { return full_context(); }};
};

// Every command with arguments that fit, and which of its keys are required.
struct CommandCase {
  // The name is also compared by position with the dispatcher's own list.
  const char* name;
  const char* args;
  // Leaving out one of these must be refused with the missing-key text, before the body runs.
  std::vector<const char*> required;
  // Each of these may be left out or given as null without an argument error.
  std::vector<const char*> optional;
};

// The rows follow the order of app::command_names(), and each argument text holds every key the
// command knows. Tests start from that full object and take away one key at a time, so a key
// missing here would go untested. A new command needs a row at the same position.
const std::vector<CommandCase> kCommands = {
    {"get_channels", "{}", {}, {}},
    {"add_channel", R"({"channelName":"a","groupName":"g"})", {"channelName"}, {"groupName"}},
    {"remove_channel", R"({"channelName":"a"})", {"channelName"}, {}},
    {"set_channel_group", R"({"channelName":"a","groupName":"g"})", {"channelName"}, {"groupName"}},
    {"refresh_channels", "{}", {}, {}},
    {"import_channels", R"({"rawInput":"a\nb"})", {"rawInput"}, {}},
    {"export_channels", "{}", {}, {}},
    {"get_top_tr_channels", "{}", {}, {}},
    {"get_small_tr_channels", "{}", {}, {}},
    {"detect_installed_players", "{}", {}, {}},
    {"play_stream",
     R"({"channelName":"a","quality":"best","forceExternal":true})",
     {"channelName"},
     {"quality", "forceExternal"}},
    {"stop_stream", R"({"channelName":"a"})", {}, {"channelName"}},
    {"get_stream_info", R"({"channelName":"a"})", {"channelName"}, {}},
    {"get_hls_variants", R"({"masterUrl":"https://x/m.m3u8"})", {"masterUrl"}, {}},
    {"mpv_load_stream",
     R"({"url":"https://x","headers":{"Referer":"r"},"slotId":"main"})",
     {"url"},
     {"headers", "slotId"}},
    {"mpv_set_bounds",
     R"({"x":1,"y":2.5,"width":300,"height":200,"scaleFactor":1.25,"slotId":"squad-0","aboveParent":false})",
     {"x", "y", "width", "height", "scaleFactor"},
     {"slotId", "aboveParent"}},
    {"mpv_set_visible",
     R"({"visible":true,"slotId":"main","aboveParent":true})",
     {"visible"},
     {"slotId", "aboveParent"}},
    {"mpv_set_pause", R"({"paused":true,"slotId":"main"})", {"paused"}, {"slotId"}},
    {"mpv_set_volume", R"({"volume":50,"slotId":"main"})", {"volume"}, {"slotId"}},
    {"mpv_set_mute", R"({"muted":false,"slotId":"main"})", {"muted"}, {"slotId"}},
    {"mpv_seek_live", R"({"slotId":"main"})", {}, {"slotId"}},
    {"mpv_seek_relative", R"({"deltaSecs":-10,"slotId":"main"})", {"deltaSecs"}, {"slotId"}},
    {"mpv_seek_behind_live", R"({"behindSecs":30,"slotId":"main"})", {"behindSecs"}, {"slotId"}},
    {"mpv_load_vod_dvr",
     R"({"channelName":"a","targetSecs":12.5,"preferredHeight":720,"slotId":"main"})",
     {"channelName", "targetSecs"},
     {"preferredHeight", "slotId"}},
    {"mpv_update_live_url", R"({"url":"https://x","slotId":"main"})", {"url"}, {"slotId"}},
    {"mpv_stop", R"({"slotId":"main"})", {}, {"slotId"}},
    {"mpv_stop_all", "{}", {}, {}},
    {"connect_chat", R"({"channelName":"a","chatroomId":42})", {"channelName"}, {"chatroomId"}},
    {"disconnect_chat", "{}", {}, {}},
    {"get_chat_status", "{}", {}, {}},
    {"get_config", "{}", {}, {}},
    {"update_config", R"({"newConfig":{}})", {"newConfig"}, {}},
    {"play_test_sound", R"({"customSoundPath":"/x.wav","isAlert":true})", {}, {"customSoundPath", "isAlert"}},
    {"create_desktop_shortcut", "{}", {}, {}},
    {"open_logs_dir", "{}", {}, {}},
    {"get_recent_logs", "{}", {}, {}},
    {"clear_logs", "{}", {}, {}},
    {"reset_config", "{}", {}, {}},
    {"kick_open_login", "{}", {}, {}},
    {"kick_auth_profile", "{}", {}, {}},
    {"kick_manual_token", R"({"token":"t"})", {"token"}, {}},
    {"kick_logout", "{}", {}, {}},
    {"kick_sync_followed", "{}", {}, {}},
    {"kick_send_message",
     R"({"chatroomId":7,"content":"hi","reply":{"id":"m1"}})",
     {"chatroomId", "content"},
     {"reply"}},
    {"kick_channel_emotes", R"({"channelSlug":"a"})", {"channelSlug"}, {}},
    {"kick_follow_channel", R"({"channelSlug":"a","follow":true})", {"channelSlug", "follow"}, {}},
    {"kick_format_message", R"({"content":"hi","emotes":[]})", {"content", "emotes"}, {}},
    {"kick_follow_state", R"({"channelSlug":"a"})", {"channelSlug"}, {}},
    {"fetch_emote_image", R"({"emoteId":"1"})", {"emoteId"}, {}},
};

// Built account commands that refuse a signed-out user (the table's state has
// no account) with their own text, once their arguments have been read.
std::optional<std::string> sign_in_text(const std::string& name) {
  // Commands that are not listed here give nothing, which callers read as having no sign-in
  // refusal of its own. The texts carry no prefix; it is added on return, in the form in which the
  // caller of the command sees it.
  static const std::map<std::string, std::string> texts = {
      {"kick_sync_followed", "Takip listesini senkronize etmek için Kick hesabına giriş yapın"},
      {"kick_send_message", "Mesaj göndermek için Kick hesabına giriş yapın"},
      {"kick_follow_channel", "Takip için Kick hesabına giriş yapın"},
  };
  const auto found = texts.find(name);
  if (found == texts.end()) return std::nullopt;
  return kGeneralPrefix + found->second;
}

class CommandTableTest : public DispatcherTest {
 protected:
  // Puts the process-wide log settings under the test's control before a command can run. TearDown
  // has to undo both of them.
  void SetUp() override {
    // A signed-out configuration for the account commands.
    state_->config = std::make_shared<vantorel::core::AsyncRwLock<vantorel::services::config::AppConfig>>();
    // The log commands then touch only a logger of the test's own.
    logger_ = std::make_unique<logging::AppLogger>(dir_.path(), clock_);
    // The setting holds a plain pointer, so logger_ must stay alive until the pointer is cleared
    // again.
    logging::set_app_logger_for_tests(logger_.get());
    // The Unix program "true" ignores its arguments and exits with success, so open_logs_dir can
    // succeed without a file manager opening.
    logging::set_folder_opener_for_tests("true");
  }
  void TearDown() override {
    // The runtime stops first, so no task is still using the logger when its pointer is cleared.
    // The default opener is then put back for the tests that follow.
    runtime_.stop();
    logging::set_app_logger_for_tests(nullptr);
    logging::set_folder_opener_for_tests(std::string(logging::kDefaultFolderOpener));
  }

  vantorel::test::TempDir dir_;
  vantorel::core::FakeClock clock_;
  // Declared after the directory and the clock it is built with, so it is destroyed before them.
  std::unique_ptr<logging::AppLogger> logger_;
};

TEST_F(CommandTableTest, NamesAreTheFortyNineInTableOrder) {
  const auto& names = app::command_names();
  // Both sizes are checked with ASSERT so that the loop cannot index past the end of either list.
  // Comparing by index also catches two names that have changed places.
  ASSERT_EQ(names.size(), 49u);
  ASSERT_EQ(kCommands.size(), 49u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], kCommands[i].name) << i;
}

// Built commands whose bodies need the whole application state (or would
// write to the user's desktop); their own tests run them against a state of
// their own, so the table only checks their argument handling.
bool needs_full_state(const std::string& name) {
  // A command listed here still has its required keys tested, because a missing key is refused
  // before its body starts. It is left out where accepted arguments would make the body run.
  static const std::set<std::string> names = {
      "get_channels",  "add_channel",   "remove_channel", "set_channel_group", "refresh_channels",
      "import_channels", "export_channels", "get_config",   "update_config",     "reset_config",
      "play_test_sound", "create_desktop_shortcut", "connect_chat", "disconnect_chat", "get_chat_status",
      "kick_open_login", "kick_auth_profile", "kick_manual_token", "kick_logout",
      // Without a Kick client it would download from the service's own host.
      "fetch_emote_image",
      // reads the configuration; would start a libmpv slot thread and fetch the stream
      "detect_installed_players", "mpv_load_stream"};
  return names.contains(name);
}

// Built commands that reach the Kick web API; the test state has no Kick client.
bool needs_kick_client(const std::string& name) {
  // The test state leaves kick_api unset, so these commands get as far as asking for the client
  // and stop there with a fixed text.
  static const std::set<std::string> names = {"get_top_tr_channels", "get_small_tr_channels", "play_stream",
                                              "get_stream_info",     "get_hls_variants",      "mpv_load_vod_dvr",
                                              "kick_channel_emotes"};
  return names.contains(name);
}

// What a call whose arguments were accepted answers in the table's state:
// nothing for a command that succeeds, else its error text.
std::optional<Json> refusal_after_reading(const std::string& name) {
  // No command is in both groups, so the order of the two checks does not matter. A command in
  // neither group is expected to succeed in this state.
  if (needs_kick_client(name)) return Json("Bilinmeyen sistem hatası: Kick API istemcisi hazır değil");
  if (auto text = sign_in_text(name)) return Json(*text);
  return std::nullopt;
}

// Runs each command with all its keys present. The answer must be a success or the one known
// refusal, and an argument error matches neither. A double answer is reported by Call.
TEST_F(CommandTableTest, EveryCommandTakesItsArgumentsAndAnswersOnce) {
  for (const CommandCase& c : kCommands) {
    if (needs_full_state(c.name)) continue;
    const Answer a = call(c.name, c.args);
    if (const auto refusal = refusal_after_reading(c.name)) {
      EXPECT_FALSE(a.ok) << c.name;
      EXPECT_EQ(a.value, *refusal) << c.name;
    } else {
      EXPECT_TRUE(a.ok) << c.name << ": " << a.value.dump();
    }
  }
}

TEST_F(CommandTableTest, EachRequiredKeyIsRequiredAndEachOptionalKeyMayBeAbsentOrNull) {
  // For volume the expected text is "invalid args `volume` for command `mpv_set_volume`: command
  // mpv_set_volume missing required key volume", so both the key and the command appear twice.
  for (const CommandCase& c : kCommands) {
    const Json full = Json::parse(c.args);
    for (const char* key : c.required) {
      Json args = full;
      args.erase(key);
      const Answer a = call(c.name, args.dump());
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, Json(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                          c.name, c.name, key)));
    }
    // Placed after the required keys and before the optional ones: without an optional key the
    // arguments are still accepted and the body would run.
    if (needs_full_state(c.name)) continue;
    for (const char* key : c.optional) {
      // Both ways of giving no value are tried, since a decoder could accept a missing key and
      // still refuse null.
      for (const bool as_null : {false, true}) {
        Json args = full;
        if (as_null) {
          args[key] = nullptr;
        } else {
          args.erase(key);
        }
        const Answer a = call(c.name, args.dump());
        // A success needs no further check. A failure must be the command's known refusal, which
        // proves that the arguments themselves were accepted.
        if (!a.ok) {
          const auto refusal = refusal_after_reading(c.name);
          ASSERT_TRUE(refusal.has_value()) << c.name << " " << key << ": " << a.value.dump();
          EXPECT_EQ(a.value, *refusal) << c.name << " " << key;
        }
      }
    }
  }
}

// Sends a token that is read, a blank one and one of the wrong type. The last matters because some
// type errors quote the value they refuse, and such a text could end up in the log. The sink is
// created before the calls so that it sees their lines.
TEST_F(DispatcherTest, ASessionTokenArgumentNeverReachesTheLog) {
  vantorel::test::CapturingSink log;
  const Answer refused = call("kick_manual_token", R"({"token":"Bearer s3cret-t0ken"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, Json("Bilinmeyen sistem hatası: Kick API istemcisi hazır değil"));
  EXPECT_FALSE(call("kick_manual_token", R"({"token":"  "})").ok);
  EXPECT_FALSE(call("kick_manual_token", R"({"token":["s3cret-t0ken"]})").ok);
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("s3cret"), std::string::npos) << line.message;
}

// The names are near misses in case, blanks, a line break, a hyphen and a missing last letter. A
// refusal shows in the return value of invoke alone; the reply callback must not be used.
TEST_F(CommandTableTest, OnlyExactNamesAreTaken) {
  std::atomic<int> replies{0};
  const app::Reply count = [&](bool, Json) { ++replies; };
  for (const std::string& name :
       {std::string("Get_channels"), std::string("GET_CHANNELS"), std::string("get_channels "),
        std::string(" get_channels"), std::string("get_channels\n"), std::string("get-channels"),
        std::string("kick_format_messag"), std::string(""), std::string("invoke")}) {
    EXPECT_FALSE(dispatcher_.invoke(name, "{}", count)) << name;
  }
  runtime_.stop();  // every task that could have been started has run or been dropped
  EXPECT_EQ(replies.load(), 0);
}

struct ArgCase {
  // When expected is empty, the arguments must be accepted, and the answer then depends on the
  // command.
  const char* name;
  const char* args;
  std::string expected;  // the whole error text, or empty when the arguments fit
};

// An "invalid type" text means the wrong kind of value, and "invalid value" means the right kind
// out of range. 1e3 is whole but written as floating point, so it is refused for i64 and shown as
// 1000.0. For i64, -9223372036854775808 fits and 9223372036854775808 does not; for u32, 4294967295
// fits and 4294967296 does not. With only a bad scaleFactor given, the missing x is reported, as
// it comes first in field order. A repeated key is refused even when the command does not know
// that key.
const std::vector<ArgCase> kArgCases = {
    // number
    {"mpv_set_volume", R"({"volume":"x"})",
     R"(invalid args `volume` for command `mpv_set_volume`: invalid type: string "x", expected f64)"},
    {"mpv_set_volume", R"({"volume":null})",
     "invalid args `volume` for command `mpv_set_volume`: invalid type: null, expected f64"},
    {"mpv_set_volume", R"({"volume":-3})", ""},
    {"mpv_set_volume", R"({"volume":1e2})", ""},
    {"mpv_seek_relative", R"({"deltaSecs":true})",
     "invalid args `deltaSecs` for command `mpv_seek_relative`: invalid type: boolean `true`, expected f64"},
    // integer
    {"connect_chat", R"({"channelName":"a","chatroomId":1.5})",
     "invalid args `chatroomId` for command `connect_chat`: invalid type: floating point `1.5`, expected i64"},
    {"connect_chat", R"({"channelName":"a","chatroomId":1e3})",
     "invalid args `chatroomId` for command `connect_chat`: invalid type: floating point `1000.0`, expected i64"},
    {"connect_chat", R"({"channelName":"a","chatroomId":"42"})",
     R"(invalid args `chatroomId` for command `connect_chat`: invalid type: string "42", expected i64)"},
    {"kick_send_message", R"({"chatroomId":null,"content":"x"})",
     "invalid args `chatroomId` for command `kick_send_message`: invalid type: null, expected i64"},
    {"kick_send_message", R"({"chatroomId":-9223372036854775808,"content":"x"})", ""},
    {"kick_send_message", R"({"chatroomId":9223372036854775808,"content":"x"})",
     "invalid args `chatroomId` for command `kick_send_message`: invalid value: integer `9223372036854775808`, "
     "expected i64"},
    // unsigned
    {"mpv_load_vod_dvr", R"({"channelName":"a","targetSecs":1,"preferredHeight":4294967295})", ""},
    {"mpv_load_vod_dvr", R"({"channelName":"a","targetSecs":1,"preferredHeight":4294967296})",
     "invalid args `preferredHeight` for command `mpv_load_vod_dvr`: invalid value: integer `4294967296`, expected "
     "u32"},
    {"mpv_load_vod_dvr", R"({"channelName":"a","targetSecs":1,"preferredHeight":-1})",
     "invalid args `preferredHeight` for command `mpv_load_vod_dvr`: invalid value: integer `-1`, expected u32"},
    {"mpv_load_vod_dvr", R"({"channelName":"a","targetSecs":1,"preferredHeight":720.5})",
     "invalid args `preferredHeight` for command `mpv_load_vod_dvr`: invalid type: floating point `720.5`, expected "
     "u32"},
    // text and boolean: a required key given as null is no absent key
    {"add_channel", R"({"channelName":null})",
     "invalid args `channelName` for command `add_channel`: invalid type: null, expected a string"},
    {"add_channel", R"({"channelName":"a","groupName":5})",
     "invalid args `groupName` for command `add_channel`: invalid type: integer `5`, expected a string"},
    {"mpv_set_visible", R"({"visible":null})",
     "invalid args `visible` for command `mpv_set_visible`: invalid type: null, expected a boolean"},
    {"mpv_set_visible", R"({"visible":"true"})",
     R"(invalid args `visible` for command `mpv_set_visible`: invalid type: string "true", expected a boolean)"},
    // headers: an object of texts
    {"mpv_load_stream", R"({"url":"u","headers":{}})", ""},
    {"mpv_load_stream", R"({"url":"u","headers":{"A":1}})",
     "invalid args `headers` for command `mpv_load_stream`: invalid type: integer `1`, expected a string"},
    {"mpv_load_stream", R"({"url":"u","headers":{"A":null}})",
     "invalid args `headers` for command `mpv_load_stream`: invalid type: null, expected a string"},
    {"mpv_load_stream", R"({"url":"u","headers":["A"]})",
     "invalid args `headers` for command `mpv_load_stream`: invalid type: sequence, expected a map"},
    // a whole configuration
    {"update_config", R"({"newConfig":{"volume":300}})",
     "invalid args `newConfig` for command `update_config`: invalid value: integer `300`, expected u8"},
    {"update_config", R"({"newConfig":{"muted":false,"muted":true}})",
     "invalid args `newConfig` for command `update_config`: duplicate field `muted`"},
    {"update_config", R"({"newConfig":"x"})",
     R"(invalid args `newConfig` for command `update_config`: invalid type: string "x", expected struct AppConfig)"},
    {"update_config", R"({"newConfig":null})",
     "invalid args `newConfig` for command `update_config`: invalid type: null, expected struct AppConfig"},
    // any JSON value
    {"kick_send_message", R"({"chatroomId":1,"content":"x","reply":[1,{"a":"b"},null]})", ""},
    {"kick_send_message", R"({"chatroomId":1,"content":"x","reply":"text"})", ""},
    // fields are checked in their listed order
    {"mpv_set_bounds", R"({"scaleFactor":"x"})",
     "invalid args `x` for command `mpv_set_bounds`: command mpv_set_bounds missing required key x"},
    {"mpv_set_bounds", R"({"x":0,"y":0,"width":0,"height":"h"})",
     R"(invalid args `height` for command `mpv_set_bounds`: invalid type: string "h", expected f64)"},
    // the argument object itself
    {"get_stream_info", R"({"channelName":"a","unknown":[1,2,{}]})", ""},
    {"remove_channel", R"({"channelName":"a","channelName":"b"})",
     "invalid args for command `remove_channel`: duplicate field `channelName`"},
    {"remove_channel", R"({"other":1,"other":2,"channelName":"a"})",
     "invalid args for command `remove_channel`: duplicate field `other`"},
    {"get_channels", "[]", "invalid args for command `get_channels`: invalid type: sequence, expected a map"},
    {"get_channels", "null", "invalid args for command `get_channels`: invalid type: null, expected a map"},
    {"get_channels", R"({"a":)", "invalid args for command `get_channels`: EOF while parsing a value"},
    {"get_channels", "{} x", "invalid args for command `get_channels`: trailing characters"},
    {"remove_channel", R"({"channelName":"a" "b"})", "invalid args for command `remove_channel`: expected `,` or `}`"},
};

TEST_F(CommandTableTest, ArgumentsAreReadByTheirTypes) {
  for (const ArgCase& c : kArgCases) {
    const Answer a = call(c.name, c.args);
    // Such a body may succeed or fail in this state, so the check is only that the answer is no
    // argument error. This branch has to come before the general one for accepted arguments.
    if (c.expected.empty() && needs_full_state(c.name)) {
      // The arguments were read; the body's own answer is not this test's business.
      EXPECT_FALSE(a.value.is_string() && a.value.get<std::string>().starts_with("invalid args"))
          << c.name << " " << c.args << ": " << a.value.dump();
    } else if (c.expected.empty()) {
      // Accepted arguments lead either to the command's known refusal or to success, and which one
      // is settled by the command's name.
      if (const auto refusal = refusal_after_reading(c.name)) {
        EXPECT_EQ(a.value, *refusal) << c.name << " " << c.args;
      } else {
        EXPECT_TRUE(a.ok) << c.name << " " << c.args << ": " << a.value.dump();
      }
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, Json(c.expected)) << c.args;
    }
  }
}

TEST(DecodeArgs, AbsentAndNullOptionalsAreEqualAndGivenValuesArrive) {
  // Calls the decoder directly, without a dispatcher, so the decoded fields can be seen. Its
  // result is either the argument struct or the error text.
  for (const char* args : {R"({"channelName":"a"})", R"({"channelName":"a","groupName":null})"}) {
    auto decoded = app::decode_args<app::AddChannelArgs>("add_channel", args);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->channel_name, "a");
    EXPECT_FALSE(decoded->group_name.has_value());
  }
  // An empty group name is a given value and must stay apart from an absent one. The order of the
  // keys in the text does not matter.
  auto grouped = app::decode_args<app::AddChannelArgs>("add_channel", R"({"groupName":"","channelName":"a"})");
  ASSERT_TRUE(grouped.has_value());
  EXPECT_EQ(grouped->group_name, std::optional<std::string>(""));

  // Inside headers a repeated key is allowed and the last value wins, so Referer ends as "r2".
  // This differs from the argument object itself, where a repeated key is an error.
  auto load = app::decode_args<app::MpvLoadStreamArgs>(
      "mpv_load_stream", R"({"url":"u","headers":{"Referer":"r","X-A":"1","Referer":"r2"}})");
  ASSERT_TRUE(load.has_value()) << load.error();
  EXPECT_EQ(load->headers, std::optional<app::HeaderMap>(app::HeaderMap{{"Referer", "r2"}, {"X-A", "1"}}));
  EXPECT_FALSE(load->slot_id.has_value());

  // Whole numbers are accepted for floating-point fields. 18446744073709551615 fits only an
  // unsigned 64-bit integer, so it has to be converted from that form and must not turn negative.
  auto bounds = app::decode_args<app::MpvSetBoundsArgs>(
      "mpv_set_bounds", R"({"x":-5,"y":18446744073709551615,"width":0.5,"height":1e300,"scaleFactor":2})");
  ASSERT_TRUE(bounds.has_value()) << bounds.error();
  EXPECT_EQ(bounds->x, -5.0);
  EXPECT_EQ(bounds->y, 18446744073709551615.0);
  EXPECT_EQ(bounds->width, 0.5);
  EXPECT_EQ(bounds->height, 1e300);

  // A negative id passes the decoder, which checks the type and the range only. The reply is kept
  // as whatever JSON it was, nested values included.
  auto send = app::decode_args<app::KickSendMessageArgs>(
      "kick_send_message", R"({"chatroomId":-1,"content":"x","reply":{"id":"m","n":[1,2.5]}})");
  ASSERT_TRUE(send.has_value()) << send.error();
  EXPECT_EQ(send->chatroom_id, -1);
  EXPECT_EQ(send->reply, std::optional<Json>(Json::parse(R"({"id":"m","n":[1,2.5]})")));

  // The expected value comes from the configuration's own reader given the same text, so this
  // command and that reader have to agree on defaults and on each given field.
  const char* config_text = R"({"favorites":["b"],"volume":7,"window_x":-3})";
  auto update =
      app::decode_args<app::UpdateConfigArgs>("update_config", std::string(R"({"newConfig":)") + config_text + "}");
  ASSERT_TRUE(update.has_value()) << update.error();
  auto expected = vantorel::services::config::AppConfig::from_json_text(config_text);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(update->new_config, *expected);
}

// The formatter's arguments: the element forms of `emotes`.
const std::vector<ArgCase> kEmoteCases = {
    {"kick_format_message", R"({"content":":k:","emotes":[{"id":"1","name":"K"}]})", "[emote:1:K]"},
    {"kick_format_message",
     R"({"content":":k:","emotes":[{"name":"K","id":"1","category":"c","subscribers_only":true,"x":[]}]})",
     "[emote:1:K]"},
    {"kick_format_message", R"({"content":":k:","emotes":[["1","K"]]})", "[emote:1:K]"},
    {"kick_format_message", R"({"content":":k:","emotes":[["1","K","c"]]})", "[emote:1:K]"},
    {"kick_format_message", R"({"content":":k:","emotes":[["1","K","c",false]]})", "[emote:1:K]"},
    {"kick_format_message", R"({"content":"a  b","emotes":null})",
     "invalid args `emotes` for command `kick_format_message`: invalid type: null, expected a sequence"},
    {"kick_format_message", R"({"content":"a","emotes":{}})",
     "invalid args `emotes` for command `kick_format_message`: invalid type: map, expected a sequence"},
    {"kick_format_message", R"({"content":"a","emotes":[["1"]]})",
     "invalid args `emotes` for command `kick_format_message`: invalid length 1, expected struct KickEmote with 4 "
     "elements"},
    {"kick_format_message", R"({"content":"a","emotes":[[]]})",
     "invalid args `emotes` for command `kick_format_message`: invalid length 0, expected struct KickEmote with 4 "
     "elements"},
    {"kick_format_message", R"({"content":"a","emotes":[["1","K","c",false,"x"]]})",
     "invalid args `emotes` for command `kick_format_message`: invalid length 5, expected fewer elements in array"},
    {"kick_format_message", R"({"content":"a","emotes":[[1,"K"]]})",
     "invalid args `emotes` for command `kick_format_message`: invalid type: integer `1`, expected a string"},
    {"kick_format_message", R"({"content":"a","emotes":[["1","K",null]]})",
     "invalid args `emotes` for command `kick_format_message`: invalid type: null, expected a string"},
    {"kick_format_message", R"({"content":"a","emotes":[{"id":"1"}]})",
     "invalid args `emotes` for command `kick_format_message`: missing field `name`"},
    {"kick_format_message", R"({"content":"a","emotes":[{"name":"K"}]})",
     "invalid args `emotes` for command `kick_format_message`: missing field `id`"},
    {"kick_format_message", R"({"content":"a","emotes":[{"id":"1","name":"K","id":"2"}]})",
     "invalid args `emotes` for command `kick_format_message`: duplicate field `id`"},
    {"kick_format_message", R"({"content":"a","emotes":[{"id":"1","name":"K","subscribers_only":"yes"}]})",
     R"(invalid args `emotes` for command `kick_format_message`: invalid type: string "yes", expected a boolean)"},
    {"kick_format_message", R"({"content":"a","emotes":[{"id":1,"name":"K"}]})",
     "invalid args `emotes` for command `kick_format_message`: invalid type: integer `1`, expected a string"},
    {"kick_format_message", R"({"content":"a","emotes":["K"]})",
     R"(invalid args `emotes` for command `kick_format_message`: invalid type: string "K", expected struct KickEmote)"},
    {"kick_format_message", R"({"content":"a","emotes":[{"id":"1","name":"K"},null]})",
     "invalid args `emotes` for command `kick_format_message`: invalid type: null, expected struct KickEmote"},
    {"kick_format_message", R"({"content":5,"emotes":[]})",
     "invalid args `content` for command `kick_format_message`: invalid type: integer `5`, expected a string"},
    {"kick_format_message", R"({"emotes":[]})",
     "invalid args `content` for command `kick_format_message`: command kick_format_message missing required key "
     "content"},
};

TEST_F(CommandTableTest, EmoteElementsAreReadInBothForms) {
  // Here expected always holds the whole answer, whether it is formatted text or an error. An
  // emote may be an object with id and name, or an array in the order id, name, category,
  // subscribers_only, whose last two may be left out. The code ":k:" finds the emote "K", so case
  // is ignored.
  for (const ArgCase& c : kEmoteCases) {
    Call call_once;
    // The Call is used directly instead of through call(), since the test must look at it before
    // waiting.
    ASSERT_TRUE(dispatcher_.invoke(c.name, c.args, call_once.reply()));
    ASSERT_TRUE(call_once.answered()) << c.args;  // answered before invoke returned
    const Answer a = call_once.wait();
    // The beginning of the expected text decides which success flag is right, so the table needs
    // no extra column.
    if (c.expected.starts_with("invalid args")) {
      EXPECT_FALSE(a.ok) << c.args;
    } else {
      EXPECT_TRUE(a.ok) << c.args;
    }
    EXPECT_EQ(a.value, Json(c.expected)) << c.args;
  }
}

TEST_F(CommandTableTest, FormatterKeepsTheTextWithoutEmotes) {
  // Tabs, double blanks and the final line break must come back as they were; with no emotes the
  // text is not tidied or trimmed.
  const Answer a = call("kick_format_message", R"({"content":"  a\t\tb\n","emotes":[]})");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, Json("  a\t\tb\n"));
}

TEST_F(CommandTableTest, LogCommandsReachTheLogger) {
  // Written straight to the logger, so the two lines that get_recent_logs returns are known before
  // the command runs.
  logger_->log(vantorel::core::log::Level::Info, "vantorel_lib", "one");
  logger_->log(vantorel::core::log::Level::Info, "vantorel_lib", "two");
  const Answer listed = call("get_recent_logs", "{}");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value, Json(logger_->recent_lines()));
  ASSERT_EQ(listed.value.size(), 2u);

  // The body does not run when its arguments are refused: the lines stay.
  const Answer refused = call("clear_logs", "[]");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, Json("invalid args for command `clear_logs`: invalid type: sequence, expected a map"));
  EXPECT_EQ(logger_->recent_lines().size(), 2u);

  // A key the command does not know is ignored, even by a command that takes no arguments. A
  // command with nothing to return answers null.
  const Answer cleared = call("clear_logs", R"({"ignored":1})");
  ASSERT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.value, Json(nullptr));
  ASSERT_EQ(logger_->recent_lines().size(), 1u);  // only the line that records the clearing

  // With the harmless opener from SetUp the command succeeds and answers the directory's path as
  // text.
  const Answer opened = call("open_logs_dir", "{}");
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(opened.value, Json(dir_.path().string()));
}

TEST_F(CommandTableTest, OpenLogsDirFailureIsTheErrorText) {
  // A program that does not exist inside the test's own directory, so starting it must fail.
  // TearDown restores the default opener afterwards.
  logging::set_folder_opener_for_tests((dir_.path() / "no-such-opener").string());
  const Answer a = call("open_logs_dir", "{}");
  EXPECT_FALSE(a.ok);
  ASSERT_TRUE(a.value.is_string());
  // Only the start of the text is compared, so whatever detail follows the prefix is left open.
  EXPECT_TRUE(a.value.get<std::string>().starts_with("Dosya G/\xc3\x87 hatas\xc4\xb1: ")) << a.value.dump();
}

// The records are checked after the arguments and before the body, and the error names the first
// one missing. In the expected texts a literal is split after \xa7 because the letter e that
// follows would otherwise be read as one more hex digit.
TEST(DispatcherRecords, ACommandWithoutItsRecordsDoesNotRun) {
  AsyncRuntime runtime(1, 1);
  app::CommandContext context;
  // The context is captured by reference, so a record added later in the test is seen by the next
  // call on the same dispatcher.
  app::Dispatcher dispatcher(runtime, [&] { return context; });
  // Waits for each answer, so no call is under way when the test changes the context between two
  // of them.
  auto answer = [&](const char* name, const char* args) {
    Call c;
    EXPECT_TRUE(dispatcher.invoke(name, args, c.reply()));
    return c.wait();
  };
  EXPECT_EQ(answer("get_channels", "{}").value, Json("command `get_channels` needs `state`, which is not set up yet"));
  EXPECT_EQ(answer("mpv_stop_all", "{}").value, Json("command `mpv_stop_all` needs `mpv`, which is not set up yet"));
  // Arguments are read first.
  EXPECT_EQ(answer("mpv_stop", R"({"slotId":1})").value,
            Json("invalid args `slotId` for command `mpv_stop`: invalid type: integer `1`, expected a string"));
  // A command that receives nothing runs without records (an id without
  // digits is refused before any download).
  EXPECT_EQ(answer("fetch_emote_image", R"({"emoteId":"x"})").value,
            Json("Ge\xc3\xa7" "ersiz i\xc5\x9flem veya parametre: Ge\xc3\x83\xc2\xa7"
                 "ersiz emote kimli\xc3\x84\xc5\xb8i"));
  // With the state present kick_logout gets past that check and stops at the next missing record,
  // the application handle.
  context.state = std::make_shared<app::AppState>();
  EXPECT_EQ(answer("kick_logout", "{}").value,
            Json("command `kick_logout` needs `application handle`, which is not set up yet"));
}

TEST(DispatcherThreads, FormatterIsAnsweredWhileEveryWorkerIsBusy) {
  // With a single worker, one blocked task is enough to keep all other tasks waiting.
  AsyncRuntime runtime(1, 1);
  app::Dispatcher dispatcher(runtime, [] { return app::CommandContext{}; });

  // Hold the only worker until the end of the test.
  std::promise<void> release;
  // The promise behind this is declared after the runtime. If an assertion ends the test early,
  // the promise is destroyed first, which ends the wait below and lets the runtime shut down.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  // The wait blocks the thread on purpose. Suspending the coroutine instead would hand the worker
  // back, and the test would show nothing.
  runtime.spawn([released, &holding]() -> asio::awaitable<void> {
    holding.set_value();
    released.wait();
    co_return;
  });
  // Makes sure that the worker is really occupied. Without this, the task command below might run
  // before the blocking one.
  holding.get_future().wait();

  // A task command cannot be answered now; it waits for the worker.
  Call task_call;
  ASSERT_TRUE(dispatcher.invoke("get_recent_logs", "{}", task_call.reply()));
  // Proves that get_recent_logs depends on a worker, so the contrast with the formatter below
  // means something.
  EXPECT_FALSE(task_call.answered());

  Call format_call;
  ASSERT_TRUE(dispatcher.invoke("kick_format_message", R"({"content":":kekw: x","emotes":[["37226","KEKW"]]})",
                                format_call.reply()));
  // Nothing but the calling thread can have produced this answer. The assertion also stops the
  // test before a wait on a reply that has not come.
  ASSERT_TRUE(format_call.answered());
  const Answer formatted = format_call.wait();
  EXPECT_TRUE(formatted.ok);
  EXPECT_EQ(formatted.value, Json("[emote:37226:KEKW] x"));

  // Argument errors of the formatter are answered at once too.
  Call refused;
  ASSERT_TRUE(dispatcher.invoke("kick_format_message", R"({"content":"x"})", refused.reply()));
  ASSERT_TRUE(refused.answered());
  EXPECT_FALSE(refused.wait().ok);

  // Must come before the wait for task_call, which needs the worker that this sets free.
  release.set_value();
  const Answer listed = task_call.wait();
  EXPECT_TRUE(listed.ok);
}

// A command that ends by an exception of any kind instead of a result is still
// answered once, with the error of an unexpected end: a task command whose
// records cannot be had, and the formatter run at once with memory exhausted
// on its way.
TEST(DispatcherAtOnce, ABodyThatThrowsAnythingIsStillAnsweredOnceWithAnError) {
  // "`NAME` komutu beklenmedik biçimde sonlandı"
  const auto unexpected_end = [](const std::string& command) {
    // The text names the command but not the exception, so the caller gets the same answer
    // whatever was thrown.
    return Json(kGeneralPrefix + "`" + command + "` komutu beklenmedik bi\xc3\xa7imde sonland\xc4\xb1");
  };
  AsyncRuntime runtime(1, 1);
  struct Case {
    const char* name;
    std::function<app::CommandContext()> context;
  };
  // The second case throws an int, which a handler for std::exception alone would let through.
  const std::vector<Case> cases{
      {"std::exception", []() -> app::CommandContext { throw std::runtime_error("broken"); }},
      {"not a std::exception", []() -> app::CommandContext { throw 42; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round uses the same single worker again, so an exception that took the worker down
    // would leave the next round without an answer.
    app::Dispatcher dispatcher(runtime, c.context);
    Call call;
    ASSERT_TRUE(dispatcher.invoke("get_recent_logs", "{}", call.reply()));
    const Answer a = call.wait();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, unexpected_end("get_recent_logs"));
  }

  app::Dispatcher dispatcher(runtime, [] { return app::CommandContext{}; });
  // Built before the refusal starts, because this string is itself larger than the limit. Its
  // content is exactly 1048576 bytes, so holding a copy of it takes an allocation that is refused.
  const std::string args = R"({"content":")" + std::string(kRefusedAllocation, 'x') + R"(","emotes":[]})";
  Call exhausted;
  {
    // The block keeps the refusal to the one call. It works on the formatter because that command
    // runs on this thread, where the flag is set.
    const RefusedAllocations refused;
    ASSERT_TRUE(dispatcher.invoke("kick_format_message", args, exhausted.reply()));
  }
  // The failed formatter must also answer before invoke returns, just as a successful one does.
  ASSERT_TRUE(exhausted.answered());
  const Answer a = exhausted.wait();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, unexpected_end("kick_format_message"));

  // The same dispatcher must go on working after the failure, with nothing left over from the
  // refused call.
  Call fine;
  ASSERT_TRUE(dispatcher.invoke("kick_format_message", R"({"content":"x","emotes":[]})", fine.reply()));
  const Answer answered = fine.wait();
  EXPECT_TRUE(answered.ok);
  EXPECT_EQ(answered.value, Json("x"));
}

TEST(DispatcherThreads, CallsOfOneCommandRunSideBySide) {
  // Two workers; the first call's reply blocks its worker until the second
  // call has been answered, which only another worker can do.
  AsyncRuntime runtime(2, 1);
  app::Dispatcher dispatcher(runtime, [] { return app::CommandContext{}; });
  // Declared before the first call because that call's reply waits on it from a worker thread.
  Call second;
  std::promise<Answer> first_answer;
  // If calls of one command were run one after the other, this reply would wait for a call that
  // could not start, and the test would hang instead of failing.
  ASSERT_TRUE(dispatcher.invoke("get_recent_logs", "{}", [&](bool ok, Json value) {
    const Answer other = second.wait();
    EXPECT_TRUE(other.ok);
    first_answer.set_value(Answer{ok, std::move(value)});
  }));
  ASSERT_TRUE(dispatcher.invoke("get_recent_logs", "{}", second.reply()));
  // The first answer is set only after the second has arrived, so reaching this line shows that
  // both calls were under way together.
  EXPECT_TRUE(first_answer.get_future().get().ok);
}

}  // namespace

}  // namespace dispatcher_test
