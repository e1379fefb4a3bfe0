/*
 * Starts a live stream in libmpv, preferably through a local HLS pipe session and otherwise by
 * giving libmpv the HLS address directly. build_header_fields turns the page's headers into one
 * comma-joined string, which pipe_request_headers splits again with parse_header_fields for the
 * session's own requests. load_live_stream starts the session, sets the stream options of the
 * chosen mode and then issues loadfile. In pipe mode the returned LiveLoad owns the session; in
 * direct mode it is empty.
 */
#include "services/mpv_player/live_load.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "services/kick_api/client.hpp"
#include "services/kick_api/environment.hpp"
#include "services/logging/targets.hpp"
#include "services/mpv_player/mpv_calls.hpp"

namespace vantorel::services::mpv_player {

using logging::kTargetMpvPlayer;

namespace {

// Accepts the characters of an HTTP token, a wider set than build_header_fields allows, because
// header strings can also reach pipe_request_headers by other ways.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool token = core::ascii::is_alpha(c) || core::ascii::is_digit(c) ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    // char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and count as a
    // control character. As unsigned it passes, as do tabs and an empty value.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// The pipe serves MPEG-TS; libmpv is told so for the loopback file alone.
// The demuxer format is never set for the whole instance: libmpv 0.35 cannot
// take it back to automatic detection (an empty format names an unknown one,
// and setting it while a file-local value is active makes that stick), so any
// later load of another kind would fail with "unrecognized file format".
constexpr std::string_view kPipeFileOptions = "demuxer-lavf-format=mpegts";

// Sets the demuxer and stream options of one mode; refusals are skipped.
void set_stream_properties(const MpvLib& lib, mpv_handle* ctx, std::string_view demuxer_o, std::string_view stream_o) {
  (void)set_property_string(lib, ctx, "demuxer-lavf-o", demuxer_o);
  (void)set_property_string(lib, ctx, "stream-lavf-o", stream_o);
}

core::Result<LiveLoad> load_direct(const MpvLib& lib, mpv_handle* ctx, const std::string& url,
                                   const std::string& slot_id) {
  // These properties belong to the whole player instance, so each mode sets both of them to
  // replace what an earlier load in the other mode left. They must be in place before loadfile.
  set_stream_properties(lib, ctx, "live_start_index=-1,fflags=nobuffer,http_persistent=1,http_multiple=1",
                        "reconnect=1,reconnect_streamed=1,reconnect_delay_max=2");
  core::log::info(kTargetMpvPlayer, "[mpv:{}] Doğrudan HLS fallback aktif: {}", slot_id, url);
  // Success means that libmpv accepted the command; the stream is opened afterwards, so a network
  // failure does not show up here.
  if (auto loaded = run_mpv_command(lib, ctx, {"loadfile", url, "replace"}); !loaded) {
    return core::fail(std::move(loaded.error()));
  }
  return LiveLoad{};
}

// The pipe's start, or the error that sends the load to direct mode.
struct PipeStart {
  std::unique_ptr<hls_pipe::HlsPipeSession> session;
  std::optional<std::string> direct_url;  // the session declined and named this URL
};

// Reduces the possible reports to two results: a started session or an address for direct mode. A
// missing report and PipeFailed both become errors, on which load_live_stream falls back to direct
// mode.
core::Result<PipeStart> read_report(std::optional<hls_pipe::PipeStartReport> report) {
  if (!report) {
    return core::fail(core::AppError::general("HLS yerel pipe başlatma görevi beklenmedik şekilde sonlandı"));
  }
  if (auto* started = std::get_if<hls_pipe::PipeStarted>(&*report)) return PipeStart{std::move(started->session), {}};
  if (auto* direct = std::get_if<hls_pipe::PipeDirect>(&*report)) return PipeStart{nullptr, std::move(direct->url)};
  return core::fail(std::move(std::get<hls_pipe::PipeFailed>(*report).error));
}

core::Result<PipeStart> start_pipe(const std::string& url, const std::string& user_agent,
                                   const std::string& header_fields, const LiveLoadSettings& settings) {
  if (auto checked = kick_api::validate_stream_url(url, settings.url_policy); !checked) {
    return core::fail(std::move(checked.error()));
  }
  // A supplied start_session replaces the real start entirely, so neither a runtime nor an HTTP
  // client is needed on this path.
  if (settings.start_session) {
    return read_report(settings.start_session(url, pipe_request_headers(user_agent, header_fields)));
  }
  hls_pipe::PipeRuntime* runtime = settings.runtime != nullptr ? settings.runtime : hls_pipe::pipe_runtime();
  if (runtime == nullptr) return core::fail(core::AppError::general("HLS pipe async runtime başlatılamadı"));
  std::shared_ptr<hls_pipe::PipeHttpClient> client =
      settings.client ? settings.client : hls_pipe::pipe_http_client(settings.url_policy);
  if (!client) return core::fail(core::AppError::general("HLS pipe HTTP istemcisi başlatılamadı"));

  hls_pipe::SessionOptions options = settings.session_options;
  // Overrides the policy inside session_options, so the session is given the same policy as the
  // check above.
  options.url_policy = settings.url_policy;
  auto report = hls_pipe::start_session_blocking(runtime->executor(), url, pipe_request_headers(user_agent, header_fields),
                                                 std::move(client), std::move(options));
  return read_report(std::move(report));
}

}  // namespace

std::string_view default_user_agent() { return kick_api::BROWSER_USER_AGENT; }

const std::string& default_header_fields() {
  // Built once and returned by reference. The text equals what build_header_fields produces
  // without page headers, so the two must change together.
  static const std::string fields =
      fmt::format("Referer: {}/,Origin: {}", kick_api::KICK_WEB_ROOT, kick_api::KICK_WEB_ROOT);
  return fields;
}

core::Result<HeaderFields> build_header_fields(const std::optional<PageHeaders>& headers) {
  HeaderFields out;
  std::vector<std::string> fields;
  bool referer = false;
  bool origin = false;
  if (headers) {
    for (const auto& [key, raw_value] : *headers) {
      const std::string_view name = core::unicode::trim(key);
      if (name.empty()) continue;
      for (const char c : name) {
        // One bad name or value rejects the whole set, unlike pipe_request_headers, which drops
        // the single pair.
        if (!core::ascii::is_alpha(c) && !core::ascii::is_digit(c) && c != '-' && c != '_') {
          return core::fail(core::AppError::invalid_input(fmt::format("Geçersiz HTTP başlık adı: {}", name)));
        }
      }
      std::string value(core::unicode::trim(raw_value));
      // The explicit length 3 is needed because the set contains a NUL, at which a plain literal
      // would end. A line break inside a value would begin another header.
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return core::fail(
            core::AppError::invalid_input(fmt::format("HTTP başlık değeri kontrol karakteri içeremez: {}", name)));
      }
      // The comma separates fields in the joined string, so "a,b" becomes "a b"; left alone,
      // parse_header_fields would cut the value at the comma.
      std::replace(value.begin(), value.end(), ',', ' ');
      // Set even when the value is empty. An empty Origin or Referer thus suppresses the default,
      // and parse_header_fields later drops the empty field, so the pipe sends none.
      if (core::ascii::iequals(name, "origin")) origin = true;
      if (core::ascii::iequals(name, "referer")) referer = true;
      if (core::ascii::iequals(name, "user-agent")) {
        // Kept apart from the joined fields. An empty value leaves the current user agent in
        // place, and a later non-empty one replaces it.
        if (!value.empty()) out.user_agent = std::move(value);
        continue;
      }
      fields.push_back(fmt::format("{}: {}", name, value));
    }
  }
  if (!referer) fields.push_back(fmt::format("Referer: {}/", kick_api::KICK_WEB_ROOT));
  if (!origin) fields.push_back(fmt::format("Origin: {}", kick_api::KICK_WEB_ROOT));
  // A single page header X-A with value 1 gives "X-A: 1", then the default Referer and Origin,
  // joined by commas without spaces.
  out.fields = fmt::format("{}", fmt::join(fields, ","));
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_header_fields(std::string_view fields) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t begin = 0;
  // begin may equal the size, which yields one last empty item and then ends, since begin moves
  // past the size. Empty text and stray commas therefore add nothing.
  while (begin <= fields.size()) {
    std::size_t end = fields.find(',', begin);
    if (end == std::string_view::npos) end = fields.size();
    const std::string_view item = fields.substr(begin, end - begin);
    // Splits at the first colon, so the colon of "https:" in a Referer stays in the value.
    if (const std::size_t colon = item.find(':'); colon != std::string_view::npos) {
      const std::string_view name = core::unicode::trim(item.substr(0, colon));
      const std::string_view value = core::unicode::trim(item.substr(colon + 1));
      if (!name.empty() && !value.empty()) out.emplace_back(name, value);
    }
    begin = end + 1;
  }
  return out;
}

hls_pipe::HeaderMap pipe_request_headers(std::string_view user_agent, std::string_view header_fields) {
  hls_pipe::HeaderMap headers;
  // Names match in any letter case, and a repeat replaces the value but keeps the first position
  // and spelling: "x-a: 1,X-A: 2" gives one header, x-a with 2.
  auto insert = [&headers](std::string_view name, std::string_view value) {
    for (auto& [existing, old_value] : headers) {
      if (core::ascii::iequals(existing, name)) {
        old_value = std::string(value);
        return;
      }
    }
    headers.emplace_back(std::string(name), std::string(value));
  };
  const std::string_view agent = core::unicode::trim(user_agent);
  if (!agent.empty() && valid_header_value(agent)) insert("User-Agent", agent);
  for (const auto& [name, value] : parse_header_fields(header_fields)) {
    // The user_agent argument is the sole source of this header; when it is empty or invalid, no
    // User-Agent is added.
    if (core::ascii::iequals(name, "user-agent")) continue;
    if (valid_header_name(name) && valid_header_value(value)) insert(name, value);
  }
  return headers;
}

core::Result<LiveLoad> load_live_stream(const MpvLib& lib, mpv_handle* ctx, const std::string& url,
                                        const std::string& user_agent, const std::string& header_fields,
                                        const std::string& slot_id, const LiveLoadSettings& settings) {
  // Runs to the end before libmpv is touched, so the current playback is not replaced while the
  // session starts.
  auto started = start_pipe(url, user_agent, header_fields, settings);
  if (!started) {
    core::log::warn(kTargetMpvPlayer, "[mpv:{}] HLS yerel pipe başlatılamadı, doğrudan HLS moduna geçiliyor: {}",
                    slot_id, started.error().display_text());
    return load_direct(lib, ctx, url, slot_id);
  }
  if (started->direct_url) {
    // The session read this address from the network (a redirect's target or
    // a variant): it passes the same guard as the URL the page gave.
    auto checked = kick_api::validate_stream_url(*started->direct_url, settings.url_policy);
    if (!checked) {
      core::log::warn(kTargetMpvPlayer, "[mpv:{}] HLS pipe'ın önerdiği doğrudan adres reddedildi: {}", slot_id,
                      checked.error().display_text());
      // Unlike a failed start, a refused address ends the load without trying direct mode.
      return core::fail(std::move(checked.error()));
    }
    // Passes on the normalized form that the check returned, not the text the session reported.
    return load_direct(lib, ctx, checked->normalized, slot_id);
  }

  std::unique_ptr<hls_pipe::HlsPipeSession> session = std::move(started->session);
  // Reconnecting is switched off for the pipe, which also undoes the reconnect options of an
  // earlier direct load.
  set_stream_properties(lib, ctx, "fflags=+nobuffer+discardcorrupt", "reconnect=0");
  core::log::info(kTargetMpvPlayer, "[mpv:{}] HLS yerel pipe aktif (mod={}): {}", slot_id,
                  hls_pipe::pipe_mode_name(session->mode()), session->url());
  // The last argument carries options for this file alone, so the forced format does not reach
  // later loads.
  if (auto loaded = run_mpv_command(lib, ctx, {"loadfile", session->url(), "replace", std::string(kPipeFileOptions)});
      !loaded) {
    session.reset();  // stops the session before the error goes back
    return core::fail(std::move(loaded.error()));
  }
  // The caller must keep the result while the stream plays, because destroying the session stops
  // the pipe that libmpv reads from.
  return LiveLoad{std::move(session)};
}

}  // namespace vantorel::services::mpv_player
