/*
 * Starts from the live defaults and replaces one service at a time with a URL found in the
 * environment. Each value goes through read_loopback_url, which yields either the parsed URL or
 * the reason for refusing it; a refusal becomes a note and leaves that service's default in place.
 * Accepted HTTP values also enter the URL guard's list through admit, while the chat endpoint is
 * set apart from it, together with its certificate. Variables and files are reached only through
 * the two callables, so the same logic runs on the process's own environment or on supplied
 * values.
 */
#include "app/service_endpoints.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <variant>

#include "core/file_io.hpp"
#include "core/url.hpp"

namespace vantorel::app {

namespace {

// Origin refuses a query and any path other than "/"; AnyPath lets both through.
enum class Shape { Origin, AnyPath };

// A URL that names a loopback address literally, with its guard entry.
struct LoopbackUrl {
  core::url::Url url;
  std::string origin;  // "scheme://host[:port]", no trailing slash
  std::string entry;   // "host:port" as the URL guard compares it
};

bool is_loopback(const core::url::Host& host) {
  if (host.kind == core::url::HostKind::Ipv4) return (host.ipv4 >> 24) == 127;
  if (host.kind == core::url::HostKind::Ipv6) {
    return std::all_of(host.ipv6.begin(), host.ipv6.begin() + 7, [](std::uint16_t piece) { return piece == 0; }) &&
           host.ipv6[7] == 1;
  }
  return false;  // names (localhost among them) resolve elsewhere than they say
}

// The string alternative is the reason for a refusal, worded for the log note. The checks run in
// order and the first that fails decides the reason, so a value with several problems reports one.
std::variant<LoopbackUrl, std::string> read_loopback_url(std::string_view value,
                                                        std::initializer_list<std::string_view> schemes, Shape shape) {
  auto parsed = core::url::parse(value);
  if (!parsed || !parsed->host) return std::string("URL değil");
  if (std::find(schemes.begin(), schemes.end(), parsed->scheme) == schemes.end()) {
    return fmt::format("{} şeması kullanılamaz", parsed->scheme);
  }
  if (!parsed->username.empty() || !parsed->password.empty()) return std::string("kullanıcı bilgisi içeremez");
  if (!is_loopback(*parsed->host)) return std::string("yerel döngü adresi değil (127.0.0.0/8 veya [::1])");
  if (parsed->fragment) return std::string("parça (#) içeremez");
  if (shape == Shape::Origin && (parsed->path != "/" || parsed->query)) {
    return std::string("yalnızca köken olabilir (yol ve sorgu olmadan)");
  }
  LoopbackUrl out;
  out.origin = parsed->scheme + "://" + parsed->host->text;
  if (parsed->port) out.origin += fmt::format(":{}", *parsed->port);
  out.entry = fmt::format("{}:{}", parsed->host->text, parsed->effective_port());
  // Moved last, because the lines above still read the parsed URL.
  out.url = std::move(*parsed);
  return out;
}

// Several variables may name the same server; its entry is then listed once.
void admit(services::kick_api::UrlPolicy& policy, const std::string& entry) {
  auto& origins = policy.admitted_origins;
  if (std::find(origins.begin(), origins.end(), entry) == origins.end()) origins.push_back(entry);
}

}  // namespace

ServiceEndpoints read_service_endpoints(const EnvironmentLookup& lookup, const FileReader& read_file) {
  ServiceEndpoints endpoints;
  auto value_of = [&](std::string_view name) -> std::optional<std::string> {
    auto value = lookup(name);
    // An empty value is dropped here, before validation, so it leaves no note.
    if (value && value->empty()) value.reset();
    return value;
  };
  // The accepted URL of one variable; a refused one leaves a note.
  auto accepted = [&](std::string_view name, std::initializer_list<std::string_view> schemes,
                      Shape shape) -> std::optional<LoopbackUrl> {
    const auto value = value_of(name);
    if (!value) return std::nullopt;
    auto read = read_loopback_url(*value, schemes, shape);
    if (auto* why = std::get_if<std::string>(&read)) {
      endpoints.notes.push_back(fmt::format("{} yok sayıldı: {}", name, *why));
      return std::nullopt;
    }
    return std::get<LoopbackUrl>(std::move(read));
  };

  auto& policy = endpoints.kick.url_policy;
  if (auto root = accepted(kDevKickRootVariable, {"http", "https"}, Shape::Origin)) {
    endpoints.kick.web_root = root->origin;
    admit(policy, root->entry);
    endpoints.redirected = true;
  }
  // Only the guard's list changes here; there is no root to store, since the playback URLs name
  // the host themselves.
  if (auto streams = accepted(kDevStreamOriginVariable, {"http", "https"}, Shape::Origin)) {
    admit(policy, streams->entry);
    endpoints.redirected = true;
  }
  if (auto emotes = accepted(kDevEmoteRootVariable, {"http", "https"}, Shape::Origin)) {
    endpoints.kick.emote_image_root = emotes->origin;
    admit(policy, emotes->entry);
    endpoints.redirected = true;
  }
  if (auto update = accepted(kDevUpdateUrlVariable, {"http", "https"}, Shape::AnyPath)) {
    // The full URL is kept, path and query included, because the manifest is a single address and
    // not a root to build on.
    endpoints.update_endpoint = update->url.href();
    admit(policy, update->entry);
    endpoints.redirected = true;
  }

  // The chat speaks only TLS with a verified peer: a loopback server needs
  // its own certificate, which then is the only one trusted.
  const auto ca_path = value_of(kDevPusherCaVariable);
  if (auto pusher = accepted(kDevPusherUrlVariable, {"wss"}, Shape::Origin)) {
    std::optional<std::string> ca;
    // The file is read only once the URL has been accepted.
    if (ca_path) ca = read_file(*ca_path);
    // Without a certificate the whole chat override is dropped, so host, port and certificate
    // change together or not at all.
    if (!ca || ca->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      endpoints.notes.push_back(fmt::format("{} yok sayıldı: {} okunabilir bir PEM sertifikası değil",
                                            kDevPusherUrlVariable, kDevPusherCaVariable));
    } else {
      endpoints.pusher.host = pusher->url.host->text;
      endpoints.pusher.port = pusher->url.effective_port();
      endpoints.pusher.ca_pem = std::move(ca);
      endpoints.redirected = true;
    }
  } else if (ca_path) {
    endpoints.notes.push_back(fmt::format("{} yok sayıldı: {} verilmedi", kDevPusherCaVariable, kDevPusherUrlVariable));
  }
  return endpoints;
}

ServiceEndpoints read_service_endpoints_from_process() {
  return read_service_endpoints(
      [](std::string_view name) -> std::optional<std::string> {
        // A string_view need not end in a null character, which getenv requires, hence the
        // temporary string.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      [](const std::string& path) -> std::optional<std::string> {
        constexpr std::size_t kMaxCaBytes = 1024 * 1024;
        auto text = core::read_whole_file(path, kMaxCaBytes);
        // The read error itself is dropped; the caller only learns that there is no text and
        // writes its own note.
        if (!text) return std::nullopt;
        return std::move(*text);
      });
}

}  // namespace vantorel::app
