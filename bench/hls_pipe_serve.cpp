// One HLS pipe session for the playlist URL given on the command line, so that
// the pipe can be measured side by side with other HLS engines against the
// same local origin.
//
//   hls_pipe_serve URL
//
// Prints the loopback URL to play as its first line and serves until SIGINT
// or SIGTERM; then stops the session, prints the session's counters to stderr
// and exits 0. A playlist on a loopback host (127.0.0.0/8, ::1, localhost) is
// admitted for that host and port only; any other URL passes the usual URL
// guard. Exit codes: 1 the pipe failed to start (the error on stderr), 2 bad
// usage or a refused URL, 3 the stream is not for the pipe (the URL to play
// directly is printed instead).

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <variant>

#include "core/url.hpp"
#include "services/hls_pipe/session.hpp"
#include "services/kick_api/url_guard.hpp"

namespace {

namespace hls = vantorel::services::hls_pipe;
namespace kick_api = vantorel::services::kick_api;
namespace url = vantorel::core::url;

bool is_loopback(const url::Host& host) {
  switch (host.kind) {
    case url::HostKind::Ipv4:
      return (host.ipv4 >> 24) == 127;
    case url::HostKind::Ipv6: {
      const auto& p = host.ipv6;
      return std::all_of(p.begin(), p.end() - 1, [](std::uint16_t v) { return v == 0; }) && p[7] == 1;
    }
    case url::HostKind::Domain: {
      std::string_view name = host.text;
      while (name.ends_with('.')) name.remove_suffix(1);
      return name == "localhost" || name.ends_with(".localhost");
    }
    default:
      return false;
  }
}

// Admits the URL's own host and port when that host is loopback; otherwise
// the standard policy.
kick_api::UrlPolicy policy_for(const std::string& stream_url) {
  kick_api::UrlPolicy policy = kick_api::UrlPolicy::standard();
  const auto parsed = url::parse(stream_url);
  if (parsed && parsed->host && is_loopback(*parsed->host)) {
    policy.admitted_origins.push_back(fmt::format("{}:{}", parsed->host->text, parsed->effective_port()));
  }
  return policy;
}

void print_counters(const hls::HlsPipeSession& session) {
  std::lock_guard lock(session.status()->mutex);
  const hls::PipeStatus& s = session.status()->status;
  std::cerr << fmt::format("mode={} segments={} bytes={} media_secs={:.3f}{}\n", hls::pipe_mode_name(s.mode),
                           s.segments_written, s.bytes_written, s.media_secs_written,
                           s.error ? " error=" + *s.error : std::string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: hls_pipe_serve PLAYLIST_URL\n";
    return 2;
  }
  const std::string stream_url = argv[1];

  // Blocked before any thread starts, so that every thread inherits the mask
  // and the signals wait for sigwait below.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  const kick_api::UrlPolicy policy = policy_for(stream_url);
  const auto checked = kick_api::validate_stream_url(stream_url, policy);
  if (!checked) {
    std::cerr << checked.error().display_text() << '\n';
    return 2;
  }

  hls::PipeRuntime runtime;
  hls::PipeClientOptions client_options;
  client_options.url_policy = policy;
  auto client = hls::PipeHttpClient::create(runtime.executor(), client_options);
  if (!client) {
    std::cerr << client.error().display_text() << '\n';
    return 1;
  }
  hls::SessionOptions options;
  options.url_policy = policy;
  auto report = hls::start_session_blocking(runtime.executor(), stream_url, {}, *client, options);
  if (!report) {
    std::cerr << "the pipe ended without a start report\n";
    return 1;
  }
  if (auto* direct = std::get_if<hls::PipeDirect>(&*report)) {
    std::cout << direct->url << std::endl;
    return 3;
  }
  if (auto* failed = std::get_if<hls::PipeFailed>(&*report)) {
    std::cerr << failed->error.display_text() << '\n';
    return 1;
  }
  std::unique_ptr<hls::HlsPipeSession> session = std::move(std::get<hls::PipeStarted>(*report).session);
  std::cout << session->url() << std::endl;

  int signal_number = 0;
  while (sigwait(&ending, &signal_number) != 0) {
  }
  print_counters(*session);
  session.reset();
  return 0;
}
