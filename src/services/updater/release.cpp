/*
 * Turns the manifest's JSON into a Release and orders version texts by semantic version rules.
 * Both public functions rely on parse_version(), so a release that parse_release() accepts can
 * later be compared. Parsing works on views and reports bad input through empty optionals or error
 * results, not exceptions.
 */
#include "services/updater/release.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <vector>

namespace vantorel::services::updater {

namespace {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // These views point into the text given to parse_version(), so a Version must not outlive it.
  std::vector<std::string_view> pre;  // dot-separated identifiers
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // "0" is a number but "01" is not. A value above the 64-bit range, such as 18446744073709551616,
  // is refused below, not wrapped.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty parts are kept, and an empty text gives one empty part. This lets the callers refuse
// "1..2" or a version that ends in "-".
std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(by);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Build data is cut off first because it may contain dashes: in "1.0.0+a-b" the dash starts no
  // pre-release. It is checked for form and then dropped, so it plays no part in comparing.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!identifier_ok(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version v;
  // Only the first dash separates, as identifiers may hold dashes too: "1.2.3-beta-1.2" gives the
  // numbers 1, 2, 3 and the identifiers "beta-1" and "2".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = split(text.substr(dash + 1), '.');
    for (auto part : v.pre) {
      if (!identifier_ok(part) || (all_digits(part) && !number(part))) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]);
  auto minor = number(core[1]);
  auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    // parse_version() has refused leading zeros, so the longer number is the larger: "9" sorts
    // before "10" with no conversion.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (an != bn) return an ? -1 : 1;  // numbers sort before names
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

core::AppError unusable(std::string what) {
  return core::AppError::serialization("Sürüm bildirimi kullanılamıyor: " + std::move(what));
}

std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  // A value of another type counts as absent, so numeric notes are dropped while a numeric version
  // makes parse_release() fail.
  if (it == object.end() || it->is_null() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string_view platform_name() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  // The first differing number decides: 1.10.0 is newer than 1.9.5 because 10 > 9, and the patch
  // numbers are not reached.
  for (auto [x, y] : {std::pair{va->major, vb->major}, {va->minor, vb->minor}, {va->patch, vb->patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A pre-release comes before its release.
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() == vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;
  }
  // For "1.0.0-beta.2" and "1.0.0-beta.11", "beta" ties and 2 < 11 gives -1. When all shared
  // identifiers tie, the shorter list is older: "alpha" comes before "alpha.1".
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    if (const int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  }
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

core::Result<Release> parse_release(std::string_view json, std::string_view platform) {
  // With exceptions turned off, malformed text yields a discarded value, which the next line
  // tests.
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return core::fail(unusable("JSON nesnesi değil"));
  Release release;
  const auto version = optional_text(doc, "version");
  if (!version || !parse_version(*version)) return core::fail(unusable("geçerli bir sürüm yok"));
  release.version = *version;
  release.notes = optional_text(doc, "notes");
  release.pub_date = optional_text(doc, "pub_date");
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return core::fail(unusable("platform listesi yok"));
  const auto entry = platforms->find(std::string(platform));
  // Having no package is not an error here: url stays empty, and the caller decides whether that
  // matters. An entry that exists but lacks its url or signature is an error.
  if (entry == platforms->end() || !entry->is_object()) return release;  // no package for this platform
  const auto url = optional_text(*entry, "url");
  const auto signature = optional_text(*entry, "signature");
  if (!url || url->empty() || !signature || signature->empty()) {
    return core::fail(unusable("paket adresi veya imzası eksik"));
  }
  release.url = *url;
  release.signature = *signature;
  return release;
}

}  // namespace vantorel::services::updater
