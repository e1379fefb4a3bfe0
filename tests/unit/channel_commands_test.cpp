// The channel-list commands against the fake Kick web API, with config.json
// and the caches in a private temporary folder.

#include "commands/channel.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/version.hpp"
#include "services/config/channel_card.hpp"
#include "services/config/config_file.hpp"
#include "services/kick_api/environment.hpp"
#include "services/polling/startup_cache.hpp"
#include "support/fake_kick_api.hpp"
#include "support/recording_sink.hpp"
#include "support/run_async.hpp"
#include "support/test_support.hpp"

namespace channel_commands_test {

namespace {

namespace channel = vantorel::commands::channel;
namespace config = vantorel::services::config;
namespace kick = vantorel::services::kick_api;
namespace polling = vantorel::services::polling;
namespace player = vantorel::services::player;
using Json = nlohmann::ordered_json;
// Held as a std::string so that the expected export texts can be joined with + around it.
const std::string kVersion(vantorel::core::kProgramVersion);
using vantorel::core::FakeClock;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::RecordedRequest;
using vantorel::test::RecordingEventSink;
using vantorel::test::TempDir;
using vantorel::test::run_async;
using namespace std::chrono_literals;

// Shared by the default answer and by lookups(), so the requests counted are those under the v2
// channel path. A v1 request falls outside it.
constexpr std::string_view kChannelsPrefix = "/api/v2/channels/";

// Wires a real application state to fakes: a fake server, a clock that moves only when a test
// advances it, and a temporary folder for config.json and the cache. Tests set the configuration
// in memory, run a command through app(), then compare three things: the configuration in memory,
// the file on disk, and the requests the server recorded.
class ChannelCommandsTest : public ::testing::Test {
 protected:
  // Leaves state->polling empty, because app() builds it later from the configuration, paths and
  // API client put in place here.
  ChannelCommandsTest() {
    // Every channel exists and is offline.
    server.answer_others([](const RecordedRequest& request) {
      const std::string path = request.path();
      // Other paths, the v1 channel path included, get a 404 unless a test registers its own
      // answer for them.
      if (!path.starts_with(kChannelsPrefix)) return FakeAnswer::json(R"({"message":"Not Found"})", 404);
      // The whole rest of the path is taken as the slug and echoed back, so
      // "/api/v2/channels/alpha" answers for "alpha" and no channel has to be registered
      // beforehand.
      const std::string slug = path.substr(kChannelsPrefix.size());
      // Doubled braces are literal braces for fmt; {0} puts the slug in both places. The null
      // livestream is what makes the channel offline.
      return FakeAnswer::json(
          fmt::format(R"({{"id":1,"slug":"{0}","user":{{"username":"{0}"}},"livestream":null}})", slug));
    });
    state = std::make_shared<vantorel::app::AppState>();
    state->paths = std::make_shared<const config::ConfigPaths>(config::ConfigPaths::in_dir(dir.path()));
    state->config = std::make_shared<vantorel::core::AsyncRwLock<config::AppConfig>>();
    state->config->write_blocking()->notifications_enabled = false;
    auto api = std::make_shared<kick::KickApiClient>();
    auto http = kick::build_shared_http_client();
    EXPECT_TRUE(http.has_value());
    api->client = std::move(*http);
    api->env = server.shared_environment();
    api->clock = &clock;
    state->kick_api = api;
    state->external_players = std::make_shared<player::ExternalPlayerRegistry>();
  }

  // Built on first use so that tests can set the configuration first.
  std::shared_ptr<vantorel::app::AppState> app() {
    // Built once per test. Later calls return the same service, so what it remembers of its last
    // cycle carries over between commands, which the short-cut tests depend on.
    if (!state->polling) {
      state->polling = std::make_shared<polling::PollingService>(
          polling::load_startup_cache(&shell, state->kick_api, state->config, state->paths, clock));
    }
    return state;
  }

  // Replaces both fields in memory and leaves config.json alone. Omitting the groups clears
  // earlier ones, so a loop can call this to start each case from a known state.
  void set_config(std::vector<std::string> favorites, std::map<std::string, std::string> groups = {}) {
    auto cfg = state->config->write_blocking();
    cfg->favorites = std::move(favorites);
    cfg->channel_groups = std::move(groups);
  }
  // Returned by value, so a test compares a snapshot taken at the moment of the call.
  std::vector<std::string> favorites() { return state->config->write_blocking()->favorites; }
  std::map<std::string, std::string> groups() { return state->config->write_blocking()->channel_groups; }

  // The configuration as saved in config.json.
  std::optional<config::AppConfig> saved() {
    // No file means that nothing was saved. Tests delete config.json before a command and then use
    // this result to prove that the command itself wrote it.
    if (!std::filesystem::exists(state->paths->config_path)) return std::nullopt;
    auto parsed = config::AppConfig::from_json_text(vantorel::test::read_file(state->paths->config_path));
    // A file that does not parse is recorded as a failure here, so it is not mistaken for a
    // missing one. EXPECT is used because ASSERT needs a function returning void.
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  // Counts what the server has on record, so a test calls clear_requests() first when earlier
  // cycles should not count.
  std::size_t lookups() const {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += request.path().starts_with(kChannelsPrefix) ? 1 : 0;
    return n;
  }

  // Makes config.json impossible to replace: a non-empty folder in its place.
  void block_config_file() {
    std::filesystem::create_directory(state->paths->config_path);
    vantorel::test::write_file(state->paths->config_path / "keep", "x");
  }

  // Takes the bare array of cards in its own order. Add, remove and get return that array
  // directly, while a refresh wraps it, so its callers pass at("cards").
  static std::vector<std::string> names(const Json& cards) {
    std::vector<std::string> out;
    for (const auto& card : cards) out.push_back(card.at("channel_name").get<std::string>());
    return out;
  }

  TempDir dir;
  FakeKickApi server;
  FakeClock clock;
  RecordingEventSink shell;
  // Declared last and therefore destroyed first: the API client and the polling service in it were
  // given pointers to clock and shell, which must still exist at that point.
  std::shared_ptr<vantorel::app::AppState> state;
};

// Gives the web address form of a channel name, used to check that commands reduce an address to
// the bare name.
std::string address(const std::string& name) { return std::string(kick::KICK_WEB_ROOT) + "/" + name; }

// ---- add_channel ------------------------------------------------------------

TEST_F(ChannelCommandsTest, AddChannelRefusesABlankNameWithoutWritingConfig) {
  // Each of these is empty once blanks and leading @ signs are gone. A group is passed too, so
  // that the later check on groups() shows nothing was stored under an empty name.
  for (const std::string name : {"", "   ", "@", " \t@@ "}) {
    auto result = run_async(channel::add_channel(app(), name, std::string("Oyun")));
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().display_text(), "Geçersiz işlem veya parametre: Kanal adı boş olamaz");
  }
  EXPECT_FALSE(std::filesystem::exists(state->paths->config_path));
  EXPECT_TRUE(favorites().empty());
  EXPECT_TRUE(groups().empty());
  EXPECT_EQ(lookups(), 0u);
}

// The input wraps the name in blanks, an @, the web address and a trailing slash; what remains is
// "Alpha", with its capital kept. The group is trimmed in the same way, from "  Oyun " to "Oyun".
TEST_F(ChannelCommandsTest, AddChannelAppendsTheNormalisedNameSavesAndRunsAFreshCycle) {
  set_config({"beta"});
  // A cycle just ran: the add must still fetch.
  ASSERT_TRUE(run_async(channel::refresh_channels(app())).has_value());
  // Drops the requests of the first refresh, so the count of 1 below belongs to the add alone. The
  // clock has not moved, so a cycle that honoured the short-cut would give 0.
  server.clear_requests();

  auto result = run_async(channel::add_channel(app(), "  @" + address("Alpha") + "/ ", std::string("  Oyun ")));
  ASSERT_TRUE(result.has_value()) << result.error().display_text();
  EXPECT_EQ(names(*result), (std::vector<std::string>{"beta", "Alpha"}));
  EXPECT_EQ(favorites(), (std::vector<std::string>{"beta", "Alpha"}));
  EXPECT_EQ(groups(), (std::map<std::string, std::string>{{"Alpha", "Oyun"}}));
  auto file = saved();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->favorites, favorites());
  EXPECT_EQ(file->channel_groups, groups());
  // The request uses the lower-case name, although the favourite and its card keep "Alpha".
  EXPECT_EQ(server.count("/api/v2/channels/alpha"), 1u);
  // Cards follow the order of the favourites, so index 1 is the channel just appended.
  EXPECT_EQ((*result)[1].at("group_name"), "Oyun");
}

// Names are compared in normalised form, so every form here matches the stored "@alpha ". The
// stored text is left as it was, while the group goes under the normalised key "alpha".
TEST_F(ChannelCommandsTest, AddingAnExistingChannelInAnotherFormKeepsOneEntryButAppliesGroupSavesAndPolls) {
  const std::vector<std::string> forms = {"@alpha", address("alpha"), "alpha \t", "kick.com/alpha/"};
  for (const std::string& form : forms) {
    set_config({"@alpha ", "beta"});
    // Without this, the file saved by the previous form would satisfy the saved() check below.
    std::filesystem::remove(state->paths->config_path);
    server.clear_requests();
    auto result = run_async(channel::add_channel(app(), form, std::string("Sohbet")));
    ASSERT_TRUE(result.has_value()) << form;
    EXPECT_EQ(favorites(), (std::vector<std::string>{"@alpha ", "beta"})) << form;
    EXPECT_EQ(groups(), (std::map<std::string, std::string>{{"alpha", "Sohbet"}})) << form;
    EXPECT_TRUE(saved().has_value()) << form;
    EXPECT_GE(server.count("/api/v2/channels/alpha"), 1u) << form;
  }
  // Nothing changes, still saved.
  std::filesystem::remove(state->paths->config_path);
  ASSERT_TRUE(run_async(channel::add_channel(app(), "beta", std::nullopt)).has_value());
  EXPECT_TRUE(saved().has_value());
}

// A missing, empty or blank group means "leave it" when adding. The same values given to
// set_channel_group remove the group, so the two commands must not share that rule.
TEST_F(ChannelCommandsTest, AddChannelWithoutGroupTextKeepsTheExistingGroup) {
  for (const std::optional<std::string>& group :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{" \t "}}) {
    set_config({"alpha"}, {{"alpha", "Eski"}});
    ASSERT_TRUE(run_async(channel::add_channel(app(), "alpha", group)).has_value());
    EXPECT_EQ(groups(), (std::map<std::string, std::string>{{"alpha", "Eski"}}));
  }
}

// The order of work under test is: change memory, save, then poll and persist the cache. A failed
// save ends the command after the first step, so the new favourite is visible but no request or
// cache file follows.
TEST_F(ChannelCommandsTest, FailedSaveReportsTheSaveErrorButKeepsTheChangeInMemory) {
  block_config_file();
  ASSERT_TRUE(run_async(channel::refresh_channels(app())).has_value());
  server.clear_requests();
  // The first refresh may have left a cache file; removing it lets the final check show that the
  // failing commands wrote none.
  std::filesystem::remove(state->paths->cache_path);
  // Moves past the short-cut, so that zero lookups below means no cycle was started, not that a
  // recent one was reused.
  clock.advance(10s);

  auto added = run_async(channel::add_channel(app(), "alpha", std::nullopt));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind(), vantorel::core::AppError::Kind::Io);
  EXPECT_EQ(lookups(), 0u);  // no cycle after a failed save
  auto listed = run_async(channel::get_channels(app()));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"alpha"}));

  // An ASSERT inside the lambda leaves only the lambda, so one unexpected result does not stop the
  // calls that follow.
  auto expect_io_failure = [](const vantorel::core::Result<Json>& result) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), vantorel::core::AppError::Kind::Io);
  };
  expect_io_failure(run_async(channel::remove_channel(app(), "alpha")));
  expect_io_failure(run_async(channel::set_channel_group(app(), "alpha", std::string("x"))));
  // The name has to be new: an import that adds nothing does not save, and so could not fail here.
  expect_io_failure(run_async(channel::import_channels(app(), "gamma")));
  EXPECT_EQ(lookups(), 0u);
  EXPECT_FALSE(std::filesystem::exists(state->paths->cache_path));  // nothing persisted
}

// ---- remove_channel ---------------------------------------------------------

TEST_F(ChannelCommandsTest, RemoveChannelDropsEveryEntryOfTheChannelAndItsGroup) {
  // "alpha", "@alpha" and " alpha " all normalise to "alpha" and go. "Alpha" stays, because the
  // comparison respects case.
  set_config({"alpha", "beta", "@alpha", " alpha ", "Alpha"}, {{"alpha", "Oyun"}, {"beta", "Sohbet"}});
  auto result = run_async(channel::remove_channel(app(), address("alpha")));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(favorites(), (std::vector<std::string>{"beta", "Alpha"}));
  EXPECT_EQ(groups(), (std::map<std::string, std::string>{{"beta", "Sohbet"}}));
  EXPECT_EQ(names(*result), (std::vector<std::string>{"beta", "Alpha"}));
  auto file = saved();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->favorites, favorites());
}

// Removal does its side work even when the channel is not among the favourites: the group goes,
// the player is stopped, the configuration and cache are written and a cycle runs.
TEST_F(ChannelCommandsTest, RemoveChannelOfANonFavouriteStillRemovesGroupStopsPlayerPersistsAndPolls) {
  set_config({"beta"}, {{"alpha", "Oyun"}});
  ASSERT_TRUE(run_async(channel::refresh_channels(app())).has_value());
  server.clear_requests();

  // A stand-in external player in its own process group.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Parent and child both set the group, since either may run first after fork(). Whichever
    // wins, the child leads its own group before it is registered, so a signal to that group
    // cannot reach the test process.
    setpgid(0, 0);
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the copy without running the exit handlers it
    // inherited from the test program.
    _exit(127);
  }
  setpgid(child, child);
  state->external_players->add("alpha", player::ExternalPlayerProcess{child});

  auto result = run_async(channel::remove_channel(app(), "@alpha"));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(groups().empty());
  EXPECT_TRUE(saved().has_value());
  EXPECT_EQ(state->external_players->size(), 0u);
  // Signal 0 sends nothing and only checks that the process exists. A process that has ended but
  // not been waited for still exists, so a failure here shows that it was reaped as well.
  EXPECT_NE(kill(child, 0), 0);  // ended and reaped
  EXPECT_TRUE(std::filesystem::exists(state->paths->cache_path));
  EXPECT_EQ(server.count("/api/v2/channels/beta"), 1u);  // fresh cycle despite the recent one
}

// "@", "  " and "@@" all normalise to the empty name, and so does the argument " ". Unlike
// add_channel, removal accepts a blank name, which gives a way to clear such entries out of the
// list.
TEST_F(ChannelCommandsTest, RemoveChannelWithABlankNameRemovesEntriesThatNormaliseToNothing) {
  set_config({"@", "alpha", "  ", "@@"});
  ASSERT_TRUE(run_async(channel::remove_channel(app(), " ")).has_value());
  EXPECT_EQ(favorites(), (std::vector<std::string>{"alpha"}));
}

// ---- set_channel_group ------------------------------------------------------

TEST_F(ChannelCommandsTest, SetChannelGroupSetsOrRemovesWithoutAPollingCycle) {
  struct Case {
    std::optional<std::string> group;
    std::map<std::string, std::string> expected;
  };
  // The first case trims the outer blanks and keeps the inner one; the others delete the entry.
  // "beta" is in every expected map to show that other groups are untouched.
  const std::vector<Case> cases = {
      {std::string("  Yeni Grup "), {{"alpha", "Yeni Grup"}, {"beta", "B"}}},
      {std::nullopt, {{"beta", "B"}}},
      {std::string(""), {{"beta", "B"}}},
      {std::string(" \n "), {{"beta", "B"}}},
  };
  for (const Case& c : cases) {
    set_config({"alpha"}, {{"alpha", "Eski"}, {"beta", "B"}});
    std::filesystem::remove(state->paths->config_path);
    auto result = run_async(channel::set_channel_group(app(), "@alpha ", c.group));
    ASSERT_TRUE(result.has_value());
    // Success carries a JSON null and no cards.
    EXPECT_TRUE(result->is_null());
    EXPECT_EQ(groups(), c.expected);
    auto file = saved();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->channel_groups, c.expected);
  }
  // Checked after the loop, so it covers the four cases together.
  EXPECT_EQ(lookups(), 0u);
  EXPECT_TRUE(std::filesystem::exists(state->paths->cache_path));  // persisted
}

// A group does not need a favourite: it is stored under "Gamma", with address and slash removed
// and case kept, and the favourites list does not grow.
TEST_F(ChannelCommandsTest, SetChannelGroupStoresAGroupForANonFavouriteUnderItsNormalisedName) {
  set_config({"beta"});
  ASSERT_TRUE(run_async(channel::set_channel_group(app(), address("Gamma") + "/", std::string("G"))).has_value());
  EXPECT_EQ(groups(), (std::map<std::string, std::string>{{"Gamma", "G"}}));
  EXPECT_EQ(favorites(), (std::vector<std::string>{"beta"}));
}

// ---- refresh and get --------------------------------------------------------

TEST_F(ChannelCommandsTest, SecondRefreshInQuickSuccessionMakesNoRequest) {
  set_config({"alpha", "beta"}, {{"beta", "B"}});
  auto first = run_async(channel::refresh_channels(app()));
  ASSERT_TRUE(first.has_value());
  // One lookup for each of the two favourites.
  EXPECT_EQ(lookups(), 2u);
  clock.advance(1s);
  auto second = run_async(channel::refresh_channels(app()));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(lookups(), 2u);
  // The whole answer is compared, so the counts must be repeated along with the cards.
  EXPECT_EQ(*second, *first);
  ASSERT_EQ(first->at("cards").size(), 2u);
  // get_channels reads memory only.
  auto current = run_async(channel::get_channels(app()));
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(names(*current), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(lookups(), 2u);
}

// A refresh tells how many of its cards are only the last known ones: lookups
// that failed on the way (server errors, no answer) keep the previous card,
// and that card is not news. A channel that does not exist is news (offline).
TEST_F(ChannelCommandsTest, RefreshCountsTheCardsWhoseLookupFailed) {
  struct Case {
    const char* what;
    std::map<std::string, int> status;  // per channel; others answer 200
    std::size_t failed;
  };
  // Order matters: the first case lets every lookup succeed, so the later ones fail with cards
  // already known. In the last case alpha's 403 counts as failed and gamma's 404 does not, which
  // gives 1.
  const std::vector<Case> cases = {
      {"all answer", {}, 0},
      {"one server error", {{"beta", 500}}, 1},
      {"every lookup a server error", {{"alpha", 500}, {"beta", 503}, {"gamma", 502}}, 3},
      {"a channel that does not exist", {{"gamma", 404}}, 0},
      {"a lookup refused by the firewall", {{"beta", 403}}, 1},
      {"refused and gone", {{"alpha", 403}, {"gamma", 404}}, 1},
  };
  set_config({"alpha", "beta", "gamma"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both API versions get the same answer, so a request to the other version cannot turn an
    // intended failure into a success, or a success into the default 404.
    for (const char* version : {"v2", "v1"}) {
      for (const char* name : {"alpha", "beta", "gamma"}) {
        const auto failing = c.status.find(name);
        server.answer(fmt::format("/api/{}/channels/{}", version, name),
                      failing == c.status.end()
                          ? FakeAnswer::json(fmt::format(
                                R"({{"id":1,"slug":"{0}","user":{{"username":"{0}"}},"livestream":null}})", name))
                          : FakeAnswer::json(R"({"message":"Error"})", failing->second));
      }
    }
    clock.advance(2s);  // past the short-cut of the case before
    auto first = run_async(channel::refresh_channels(app()));
    ASSERT_TRUE(first.has_value());
    // The list keeps all three cards in order in every case; a failed lookup changes the count and
    // does not drop the card.
    EXPECT_EQ(names(first->at("cards")), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_EQ(first->at("failed").get<std::size_t>(), c.failed);
    EXPECT_EQ(first->at("total").get<std::size_t>(), 3u);
    EXPECT_FALSE(first->at("listFailed").get<bool>());
    // Within the short-cut the same cards come back with the same counts.
    auto again = run_async(channel::refresh_channels(app()));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
  }
}

// A signed-in refresh that could not read the follow list, or whose list was
// dropped because the account changed while it was read, refreshed nothing:
// the answer says so, also when there is no card to show at all.
TEST_F(ChannelCommandsTest, ARefreshWhoseFollowListWasNotReadIsNoUpdate) {
  // No favourites are set, so the follow list is the only possible source of cards and an empty
  // result is expected in both cases.
  struct Case {
    const char* what;
    bool account_changes;  // else the follow list is refused
  };
  for (const Case& c : {Case{"follow list refused", false}, Case{"account changed meanwhile", true}}) {
    SCOPED_TRACE(c.what);
    // Set again for each case, because the handler below may replace it.
    state->config->write_blocking()->kick_token = "tok-1";
    // The case is captured by copy, since the server keeps the handler beyond this loop iteration.
    server.answer_others([this, c](const RecordedRequest& request) {
      if (request.path() != "/api/v2/channels/followed") return FakeAnswer::json(R"({"message":"Not Found"})", 404);
      // This write needs the configuration lock while the refresh is waiting for its answer, so it
      // can finish only if the refresh does not hold that lock across the request.
      if (!c.account_changes) return FakeAnswer::json(R"({"message":"down"})", 503);
      // Another account signs in while the list of the first is read.
      state->config->write_blocking()->kick_token = "tok-2";
      // The answer is valid and names a live channel, yet the cards must stay empty: it was
      // requested with tok-1 and arrives when tok-2 is set.
      return FakeAnswer::json(R"({"channels":[{"channel_slug":"alpha","is_live":true}]})");
    });
    clock.advance(2s);  // past the short-cut of the case before
    auto answer = run_async(channel::refresh_channels(app()));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->at("cards").empty()) << answer->dump();
    EXPECT_TRUE(answer->at("listFailed").get<bool>()) << answer->dump();
    // Compared with each other and not with a number: whatever the total is, none of it counts as
    // refreshed.
    EXPECT_EQ(answer->at("failed"), answer->at("total")) << answer->dump();
  }
}

// ---- export -----------------------------------------------------------------

TEST(ChannelExport, TimeIsUtcWithTheShortestExactFraction) {
  using namespace std::chrono;
  const sys_days day = year{2024} / 3 / 5;
  const system_clock::time_point base = day + 7h + 8min + 9s;
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 120ms gives .120, 1500us
  // needs six digits as .001500, and 100ns needs all nine. The last two cases compile only where
  // system_clock ticks in nanoseconds.
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {base, "2024-03-05T07:08:09+00:00"},
      {base + 120ms, "2024-03-05T07:08:09.120+00:00"},
      {base + 1500us, "2024-03-05T07:08:09.001500+00:00"},
      {base + 1234567ns, "2024-03-05T07:08:09.001234567+00:00"},
      {base + 100ns, "2024-03-05T07:08:09.000000100+00:00"},
  };
  for (const auto& [when, text] : cases) EXPECT_EQ(channel::format_export_time(when), text);
}

// Compares the text byte for byte: keys in alphabetical order, two-space indent, empty containers
// written as {} and [], and no newline at the end.
TEST(ChannelExport, EmptyDocumentShape) {
  using namespace std::chrono;
  const system_clock::time_point when = sys_days{year{2025} / 1 / 2} + 3h;
  auto text = channel::export_document({}, {}, when);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"channel_groups\": {},\n"
            "  \"exported_at\": \"2025-01-02T03:00:00+00:00\",\n"
            "  \"favorites\": [],\n"
            "  \"version\": \"" + kVersion + "\"\n"
            "}");
}

TEST_F(ChannelCommandsTest, ExportListsStoredFavouritesAndSortedGroups) {
  set_config({"zeta", "@Alpha ", "\xC3\xA7" "ay"}, {{"zeta", "Z \"q\""}, {"Beta", "B"}, {"alpha", "\xC4\xB0"}});
  // Passed to the export as its time source, so exported_at is predictable.
  FakeClock fixed(std::chrono::sys_days{std::chrono::year{2025} / 6 / 1});
  auto result = run_async(channel::export_channels(app(), &fixed));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->is_string());
  EXPECT_EQ(result->get<std::string>(),
            "{\n"
            "  \"channel_groups\": {\n"
            "    \"Beta\": \"B\",\n"
            "    \"alpha\": \"\xC4\xB0\",\n"
            "    \"zeta\": \"Z \\\"q\\\"\"\n"
            "  },\n"
            "  \"exported_at\": \"2025-06-01T00:00:00+00:00\",\n"
            "  \"favorites\": [\n"
            "    \"zeta\",\n"
            "    \"@Alpha \",\n"
            "    \"\xC3\xA7" "ay\"\n"
            "  ],\n"
            "  \"version\": \"" + kVersion + "\"\n"
            "}");
  EXPECT_EQ(lookups(), 0u);
}

// ---- import -----------------------------------------------------------------

TEST(ChannelImport, CandidatesOfEachInputForm) {
  struct Case {
    std::string input;
    std::vector<std::string> names;
  };
  // Input that parses as JSON counts only if it is an array; a number, string, object or null
  // gives nothing. In an array object, "name" hides "channel_name" even when it is not text, so
  // {"name":5,"channel_name":"x"} is skipped. Anything else is split at commas, semicolons and
  // line breaks, which is why ["a"] x ends up as one odd name with its blank removed. Duplicates
  // stay in at this stage.
  const std::vector<Case> cases = {
      {R"(["alpha", {"name":"@beta"}, {"channel_name":"gamma"}, 42, null])", {"alpha", "beta", "gamma"}},
      {R"([{"name":5,"channel_name":"x"}, {"name":"y","channel_name":"z"}, {"other":"w"}, ["v"], true])", {"y"}},
      {"  [\"a\"]\n", {"a"}},
      {"one,two;three\nfour\r\nfive", {"one", "two", "three", "four", "five"}},
      {"@one , " + address("two") + ";;\n\n", {"one", "two"}},
      {"12345", {}},
      {"\"alpha\"", {}},
      {R"({"favorites":["alpha"],"version":"2.6.12"})", {}},
      {"null", {}},
      {"", {}},
      {"[\"a\"] x", {"[\"a\"]x"}},
      {"alpha,alpha," + address("alpha"), {"alpha", "alpha", "alpha"}},
  };
  for (const Case& c : cases) EXPECT_EQ(channel::import_candidates(c.input), c.names) << c.input;
}

TEST_F(ChannelCommandsTest, ImportAppendsNewNamesOnceAndCountsThem) {
  struct Case {
    std::string input;
    int added;
    std::vector<std::string> favorites;
  };
  // Duplicates are dropped here, against the favourites and within the input: "beta" is already
  // known, so the first case adds 2 of its 3 names, and three forms of "new" add 1. New names go
  // to the end in input order.
  const std::vector<Case> cases = {
      {R"(["alpha", {"name":"beta"}, {"channel_name":"gamma"}, 1, null])", 2, {"@Old", "beta", "alpha", "gamma"}},
      {"a1,a2;a3\na4\r\na5", 5, {"@Old", "beta", "a1", "a2", "a3", "a4", "a5"}},
      {"12345", 0, {"@Old", "beta"}},
      {"\"alpha\"", 0, {"@Old", "beta"}},
      {"new," + address("new") + "\nnew", 1, {"@Old", "beta", "new"}},
      {"", 0, {"@Old", "beta"}},
  };
  for (const Case& c : cases) {
    set_config({"@Old", "beta"});
    auto result = run_async(channel::import_channels(app(), c.input));
    ASSERT_TRUE(result.has_value()) << c.input;
    // The result is the number of names added, not the list of cards.
    EXPECT_EQ(*result, Json(c.added)) << c.input;
    EXPECT_EQ(favorites(), c.favorites) << c.input;
  }
}

// Known names are matched in normalised form, so "beta" finds "@beta" and the import leaves the
// configuration unchanged. Only a real change is worth a save and a forced cycle.
TEST_F(ChannelCommandsTest, ImportOfKnownNamesNeitherSavesNorForcesAFetchButNewNamesDo) {
  set_config({"alpha", "@beta"});
  ASSERT_TRUE(run_async(channel::refresh_channels(app())).has_value());
  server.clear_requests();

  auto none = run_async(channel::import_channels(app(), "beta\n" + address("alpha")));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, Json(0));
  EXPECT_FALSE(std::filesystem::exists(state->paths->config_path));
  EXPECT_EQ(lookups(), 0u);  // the cycle ran within the short-cut

  auto some = run_async(channel::import_channels(app(), "[\"gamma\"]"));
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(*some, Json(1));
  auto file = saved();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->favorites, (std::vector<std::string>{"alpha", "@beta", "gamma"}));
  // The clock has not moved since the first refresh, so this lookup shows that a new name gets
  // past the short-cut.
  EXPECT_EQ(server.count("/api/v2/channels/gamma"), 1u);
}

}  // namespace

}  // namespace channel_commands_test
