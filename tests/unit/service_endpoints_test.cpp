/*
 * Checks how the development variables redirect the program's services to loopback servers, and
 * that the URL guard opens no further than those redirects. The first four tests feed
 * read_service_endpoints from two in-memory maps, one for the environment and one for the disk,
 * then look at the endpoints, the notes about ignored values and the guard's policy. The last test
 * sets real process variables and follows one endpoints object into the application state, the
 * player and the updater; its run with defaults has to come first.
 */
#include "app/service_endpoints.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/program_operations.hpp"
#include "app/setup.hpp"
#include "core/clock.hpp"
#include "services/kick_api/url_guard.hpp"
#include "support/test_support.hpp"

namespace service_endpoints_test {

namespace {

using vantorel::app::read_service_endpoints;
using vantorel::app::ServiceEndpoints;
using vantorel::services::kick_api::validate_stream_url;

// The body is four characters between the certificate markers. The tests expect it to be accepted,
// so reading the variables does not involve a full parse of the certificate.
constexpr const char* kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// Both lookups answer nullopt for a missing key, which is how an unset variable and an unreadable
// file look to the reader. Tests that are not about the certificate file rely on the default map.
ServiceEndpoints endpoints_for(const std::map<std::string, std::string>& variables,
                               const std::map<std::string, std::string>& files = {{"/ca.pem", kPem}}) {
  return read_service_endpoints(
      [&](std::string_view name) -> std::optional<std::string> {
        const auto found = variables.find(std::string(name));
        if (found == variables.end()) return std::nullopt;
        return found->second;
      },
      [&](const std::string& path) -> std::optional<std::string> {
        const auto found = files.find(path);
        if (found == files.end()) return std::nullopt;
        return found->second;
      });
}

// Every variable pointed at its own loopback server.
const std::map<std::string, std::string> kAllLoopback = {
    {"VANTOREL_DEV_KICK_ROOT", "http://127.0.0.1:41001"},
    {"VANTOREL_DEV_STREAM_ORIGIN", "http://127.0.0.1:41002/"},
    {"VANTOREL_DEV_EMOTE_ROOT", "http://[::1]:41003"},
    {"VANTOREL_DEV_PUSHER_URL", "wss://127.0.0.1:41004"},
    {"VANTOREL_DEV_PUSHER_CA", "/ca.pem"},
    {"VANTOREL_DEV_UPDATE_URL", "https://127.0.0.1:41005/updates/latest.json"},
};

bool admitted(const ServiceEndpoints& endpoints, const std::string& url) {
  return validate_stream_url(url, endpoints.url_policy()).has_value();
}

}  // namespace

TEST(ServiceEndpoints, WithoutTheVariablesEverythingIsLiveAndTheGuardAdmitsNoLocalHost) {
  // An empty value has to behave like an unset one. In the second map the certificate variable is
  // empty too, and it must not raise the note that a certificate without a chat URL otherwise
  // gets.
  for (const auto& variables : std::vector<std::map<std::string, std::string>>{
           {}, {{"VANTOREL_DEV_KICK_ROOT", ""}, {"VANTOREL_DEV_PUSHER_URL", ""}, {"VANTOREL_DEV_PUSHER_CA", ""}}}) {
    const ServiceEndpoints endpoints = endpoints_for(variables);
    EXPECT_FALSE(endpoints.redirected);
    EXPECT_TRUE(endpoints.notes.empty());
    EXPECT_EQ(endpoints.kick.web_root, "https://kick.com");
    EXPECT_EQ(endpoints.kick.emote_image_root, "https://files.kick.com");
    EXPECT_EQ(endpoints.pusher.host, "ws-us2.pusher.com");
    EXPECT_EQ(endpoints.pusher.port, 443);
    EXPECT_FALSE(endpoints.pusher.ca_pem.has_value());
    EXPECT_EQ(endpoints.update_endpoint, "https://updates.vantorel.app/updates/vantorel/latest.json");
    EXPECT_TRUE(endpoints.url_policy().admitted_origins.empty());
    for (const char* url : {"http://127.0.0.1:41001/api", "http://[::1]:41003/x", "http://localhost:41001/"}) {
      EXPECT_FALSE(admitted(endpoints, url)) << url;
    }
    // Public hosts do not come from the list: it is empty here and this URL still passes, so
    // admitted origins add to the guard's own rules instead of replacing them.
    EXPECT_TRUE(admitted(endpoints, "https://kick.com/api/v2/channels/foo"));
  }
}

TEST(ServiceEndpoints, LoopbackVariablesPointTheServicesThereAndTheGuardAdmitsExactlyThoseOrigins) {
  const ServiceEndpoints endpoints = endpoints_for(kAllLoopback);
  EXPECT_TRUE(endpoints.redirected);
  // front() on an empty vector would be undefined, but the streamed message is evaluated only when
  // the expectation fails, and then there is at least one note.
  EXPECT_TRUE(endpoints.notes.empty()) << endpoints.notes.front();
  EXPECT_EQ(endpoints.kick.web_root, "http://127.0.0.1:41001");
  EXPECT_EQ(endpoints.kick.emote_image_root, "http://[::1]:41003");
  EXPECT_EQ(endpoints.pusher.scheme, "wss");
  EXPECT_EQ(endpoints.pusher.host, "127.0.0.1");
  EXPECT_EQ(endpoints.pusher.port, 41004);
  EXPECT_EQ(endpoints.pusher.ca_pem, std::optional<std::string>(kPem));
  EXPECT_EQ(endpoints.pusher.target, ServiceEndpoints{}.pusher.target);
  EXPECT_EQ(endpoints.update_endpoint, "https://127.0.0.1:41005/updates/latest.json");
  // An admitted origin is host and port, with scheme, trailing slash and path dropped and the IPv6
  // brackets kept. The comparison also fixes the order (web root, streams, emotes, update) and the
  // absence of 41004, the chat's port.
  EXPECT_EQ(endpoints.url_policy().admitted_origins,
            (std::vector<std::string>{"127.0.0.1:41001", "127.0.0.1:41002", "[::1]:41003", "127.0.0.1:41005"}));

  struct Case {
    const char* url;
    bool admitted;
  };
  // Host and port are matched as a pair: 41001 is admitted for the IPv4 host but not for the IPv6
  // one, and 41003 the other way round. An http URL without a port means port 80, which is not
  // listed.
  const Case cases[] = {
      {"http://127.0.0.1:41001/api/v2/channels/foo", true},
      {"http://127.0.0.1:41002/live/master.m3u8", true},
      {"http://[::1]:41003/emotes/1/fullsize", true},
      {"https://127.0.0.1:41005/updates/latest.json", true},
      {"https://kick.com/api/v1/user", true},  // public hosts as always
      // Nothing else local: the chat's port (it never passes the guard),
      // other ports, other loopback addresses, names and private networks.
      {"http://127.0.0.1:41004/", false},
      {"http://127.0.0.1:41006/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.2:41001/", false},
      {"http://[::1]:41001/", false},
      {"http://127.0.0.1:41003/", false},
      {"http://localhost:41001/", false},
      {"http://192.168.1.10:41001/", false},
      {"http://10.0.0.1:41002/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(admitted(endpoints, c.url), c.admitted) << c.url;
}

TEST(ServiceEndpoints, ValuesThatDoNotNameALoopbackOriginAreIgnoredWithANote) {
  struct Case {
    const char* variable;
    const char* value;
  };
  // The web root must be a bare origin, so a path, query or user part is refused even on a
  // loopback host. The update URL may carry a path, as the test above shows, but not a fragment.
  // The chat takes wss and no path. The name localhost is refused too: the host has to be a
  // literal loopback address.
  const Case cases[] = {
      {"VANTOREL_DEV_KICK_ROOT", "https://example.com"},
      {"VANTOREL_DEV_KICK_ROOT", "http://localhost:41001"},
      {"VANTOREL_DEV_KICK_ROOT", "http://10.1.2.3:41001"},
      {"VANTOREL_DEV_KICK_ROOT", "http://[::2]:41001"},
      {"VANTOREL_DEV_KICK_ROOT", "http://127.0.0.1:41001/api"},
      {"VANTOREL_DEV_KICK_ROOT", "http://127.0.0.1:41001/?x=1"},
      {"VANTOREL_DEV_KICK_ROOT", "http://user:pw@127.0.0.1:41001"},
      {"VANTOREL_DEV_KICK_ROOT", "ftp://127.0.0.1:41001"},
      {"VANTOREL_DEV_KICK_ROOT", "not a url"},
      {"VANTOREL_DEV_STREAM_ORIGIN", "http://169.254.1.1"},
      {"VANTOREL_DEV_EMOTE_ROOT", "ws://127.0.0.1:41003"},
      {"VANTOREL_DEV_UPDATE_URL", "https://updates.example.com/latest.json"},
      {"VANTOREL_DEV_UPDATE_URL", "http://127.0.0.1:41005/latest.json#x"},
      {"VANTOREL_DEV_PUSHER_URL", "https://127.0.0.1:41004"},
      {"VANTOREL_DEV_PUSHER_URL", "wss://ws-us2.pusher.com"},
      {"VANTOREL_DEV_PUSHER_URL", "wss://127.0.0.1:41004/app/key"},
  };
  const ServiceEndpoints live;
  for (const auto& c : cases) {
    std::map<std::string, std::string> variables = {{c.variable, c.value}};
    // With a certificate that then goes unused: a second note says so.
    const bool chat = std::string_view(c.variable) == "VANTOREL_DEV_PUSHER_URL";
    // A chat URL without a certificate is refused for that alone, so a readable one is supplied to
    // leave the URL itself as the cause.
    if (chat) variables["VANTOREL_DEV_PUSHER_CA"] = "/ca.pem";
    const ServiceEndpoints endpoints = endpoints_for(variables);
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    EXPECT_FALSE(endpoints.redirected);
    ASSERT_EQ(endpoints.notes.size(), chat ? 2u : 1u);
    EXPECT_TRUE(endpoints.notes[0].starts_with(c.variable)) << endpoints.notes[0];
    EXPECT_TRUE(endpoints.url_policy().admitted_origins.empty());
    EXPECT_EQ(endpoints.kick.web_root, live.kick.web_root);
    EXPECT_EQ(endpoints.kick.emote_image_root, live.kick.emote_image_root);
    EXPECT_EQ(endpoints.pusher.host, live.pusher.host);
    EXPECT_EQ(endpoints.update_endpoint, live.update_endpoint);
  }
}

TEST(ServiceEndpoints, TheChatMovesOnlyWithAReadableCertificateToTrust) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::map<std::string, std::string> files;
    bool moved;
    std::size_t notes;
  };
  // Both halves are needed. The URL alone, a certificate path that cannot be read, a file without
  // a certificate in it and a certificate without a URL each leave the chat on its live host and
  // give exactly one note.
  const Case cases[] = {
      {{{"VANTOREL_DEV_PUSHER_URL", "wss://127.0.0.1:41004"}, {"VANTOREL_DEV_PUSHER_CA", "/ca.pem"}},
       {{"/ca.pem", kPem}}, true, 0},
      {{{"VANTOREL_DEV_PUSHER_URL", "wss://127.0.0.1:41004"}}, {{"/ca.pem", kPem}}, false, 1},
      {{{"VANTOREL_DEV_PUSHER_URL", "wss://127.0.0.1:41004"}, {"VANTOREL_DEV_PUSHER_CA", "/missing.pem"}},
       {{"/ca.pem", kPem}}, false, 1},
      {{{"VANTOREL_DEV_PUSHER_URL", "wss://127.0.0.1:41004"}, {"VANTOREL_DEV_PUSHER_CA", "/ca.pem"}},
       {{"/ca.pem", "not a certificate"}}, false, 1},
      {{{"VANTOREL_DEV_PUSHER_CA", "/ca.pem"}}, {{"/ca.pem", kPem}}, false, 1},
  };
  for (const auto& c : cases) {
    const ServiceEndpoints endpoints = endpoints_for(c.variables, c.files);
    EXPECT_EQ(endpoints.pusher.host == "127.0.0.1", c.moved);
    // The certificate is kept only together with the move: in the last case the file reads well,
    // yet ca_pem must stay empty because no URL was given.
    EXPECT_EQ(endpoints.pusher.ca_pem.has_value(), c.moved);
    EXPECT_EQ(endpoints.redirected, c.moved);
    EXPECT_EQ(endpoints.notes.size(), c.notes);
    EXPECT_TRUE(endpoints.url_policy().admitted_origins.empty());
  }
}

// The process's own variables reach the application state, the player's
// live loads and the updater; without them the program keeps its defaults.
TEST(ServiceEndpoints, ProcessVariablesReachTheStateThePlayerAndTheUpdater) {
  namespace fs = std::filesystem;
  vantorel::test::TempDir data;
  vantorel::test::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
  const fs::path ca = data / "ca.pem";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(ca) << kPem;

  const auto check_run = [&](bool development) {
    const ServiceEndpoints endpoints = vantorel::app::read_service_endpoints_from_process();
    EXPECT_EQ(endpoints.redirected, development);
    auto state = vantorel::app::build_app_state(nullptr, vantorel::core::system_clock(), endpoints);
    ASSERT_TRUE(state.has_value());
    const auto& env = *(*state)->kick_api->env;
    const auto& chat = (*state)->chat->settings->endpoint;
    auto manager = vantorel::app::build_player_manager(std::this_thread::get_id(), nullptr, endpoints);
    const auto updater = vantorel::app::updater_settings("/opt/vantorel/vantorel", endpoints);
    // Three origins, not five: the emote variable is left unset in this test, and the chat's port
    // is not part of the guard's list.
    const std::vector<std::string> expected =
        development ? std::vector<std::string>{"127.0.0.1:41001", "127.0.0.1:41002", "127.0.0.1:41005"}
                    : std::vector<std::string>{};
    EXPECT_EQ(env.web_root, development ? "http://127.0.0.1:41001" : "https://kick.com");
    EXPECT_EQ(env.url_policy.admitted_origins, expected);
    EXPECT_EQ(chat.port, development ? 41004 : 443);
    EXPECT_EQ(chat.ca_pem.has_value(), development);
    EXPECT_EQ(manager->live_settings().url_policy.admitted_origins, expected);
    // The pipe's client of that policy is made on the first live load, not at start.
    EXPECT_EQ(manager->live_settings().client, nullptr);
    EXPECT_EQ(updater.endpoint, development ? "http://127.0.0.1:41005/latest.json"
                                            : "https://updates.vantorel.app/updates/vantorel/latest.json");
    EXPECT_EQ(updater.url_policy.admitted_origins, expected);
  };
  // Must come before the variables below are set, and needs an environment in which none of them
  // is set already, since it expects the defaults.
  check_run(false);

  vantorel::test::ScopedEnv root("VANTOREL_DEV_KICK_ROOT", "http://127.0.0.1:41001");
  vantorel::test::ScopedEnv streams("VANTOREL_DEV_STREAM_ORIGIN", "http://127.0.0.1:41002");
  vantorel::test::ScopedEnv pusher("VANTOREL_DEV_PUSHER_URL", "wss://127.0.0.1:41004");
  vantorel::test::ScopedEnv pusher_ca("VANTOREL_DEV_PUSHER_CA", ca.string());
  vantorel::test::ScopedEnv update("VANTOREL_DEV_UPDATE_URL", "http://127.0.0.1:41005/latest.json");
  check_run(true);
}

}  // namespace service_endpoints_test
