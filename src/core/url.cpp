/*
 * Parses absolute URLs much as browsers do, writes them back in one normal form and resolves
 * references against a base. parse() cleans the input, reads the scheme and takes one of three
 * routes: file, the other special schemes, or the rest. Hosts go through parse_host(), where a
 * domain may turn out to be an IPv4 address. Components are stored already percent-encoded, so
 * href() only joins them. resolve() puts a reference behind the fitting part of the base and
 * parses the result again. Text that cannot be read gives an empty optional.
 */
#include "core/url.hpp"

#include <unicode/uidna.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace vantorel::core::url {

namespace {

using core::ascii::is_alpha;
using core::ascii::is_digit;
using core::ascii::hex_value;
using core::ascii::iequals;
using core::ascii::to_lower;



// ---- percent-encode sets -------------------------------------------------------

using EncodeSet = bool (*)(unsigned char);

// Bytes from 0x80 up are in the set, so non-ASCII text is escaped byte by byte: "é" becomes
// "%C3%A9". '%' is in none of these sets, so escapes already in the input are not encoded twice.
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// Special schemes also escape the apostrophe in a query.
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) {
  return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// Adds the authority's own delimiters, so a ':' or '@' inside a name or password cannot be taken
// for a separator when the URL is read again.
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '|';
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (set(c)) {
      out += '%';
      // The high half of the byte comes first: a space, 0x20, gives "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
}


// ---- host ---------------------------------------------------------------------

bool is_forbidden_host_code_point(unsigned char c) {
  // '%' is not listed, so an opaque host may keep its escapes; the domain check below adds it.
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// The ICU object is opened once, on first use, and shared from then on. If opening fails the
// result stays null for the whole run, and names that need IDNA are refused.
const UIDNA* uts46() {
  struct Close {
    void operator()(UIDNA* p) const { uidna_close(p); }
  };
  static const std::unique_ptr<UIDNA, Close> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    // With non-transitional processing "ß" keeps its own encoding and is not turned into "ss".
    UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return std::unique_ptr<UIDNA, Close>(U_FAILURE(status) ? nullptr : idna);
  }();
  return instance.get();
}

// UTS #46 ToASCII as browsers apply it: hyphen placement and DNS lengths are not checked.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool plain = true;
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) plain = false;
  }
  if (plain) {
    // No IDNA mapping is needed unless a label is already punycode.
    bool punycode = false;
    // Looks at the first four characters of each label. In "a.xn--b" the first label ends at 1,
    // the next starts at 2 and matches. At the last label `end` is the size, so `start` passes it
    // and the loop ends.
    std::size_t start = 0;
    while (start <= domain.size()) {
      std::size_t end = domain.find('.', start);
      if (end == std::string_view::npos) end = domain.size();
      if (iequals(domain.substr(start, std::min<std::size_t>(4, end - start)), "xn--")) punycode = true;
      start = end + 1;
    }
    if (!punycode) {
      std::string out(domain);
      for (char& c : out) c = to_lower(c);
      // An empty host is refused here, for a special URL cannot go without one at this point.
      if (out.empty()) return std::nullopt;
      return out;
    }
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  // The size is a guess; when it is too small, ICU reports the needed length in `n` for a second
  // try.
  std::string out(domain.size() * 4 + 16, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<std::size_t>(n), '\0');
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(), n, &info,
                               &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // What is left after the mask still fails the name, such as disallowed characters, broken
  // punycode, or bidi and joiner errors.
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  // A name can map to nothing, for example one made of a single soft hyphen.
  if (out.empty()) return std::nullopt;
  return out;
}

// One IPv4 part; values saturate far above 2^32 so range checks still fail.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  // The prefix picks the base: "0x1F" is 31, "010" is 8, and "08" fails because 8 is no octal
  // digit. A bare "0x" leaves no digits and counts as 0.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    // Growth stops at 2^40, well above the largest limit of 2^32, so 64 bits cannot overflow.
    // Later digits are still checked for validity.
    if (value < (std::uint64_t{1} << 40)) value = value * radix + static_cast<unsigned>(digit);
  }
  return value;
}

// Returns at least one part, so callers may use back() directly. A trailing dot gives an empty
// last part: "1.2." splits into "1", "2" and "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// The host of a non-special scheme is not decoded, lowercased or read as IPv4; it is only checked
// and escaped.
std::optional<Host> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  Host host;
  host.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
  append_encoded(host.text, input, c0_control_set);
  return host;
}

// ---- authority, path, query, fragment ------------------------------------------

// Userinfo, host and port of one authority (the text between the slashes after
// the scheme and the first "/", "\" (special schemes), "?" or "#").
bool parse_authority(Url& url, std::string_view authority, bool special, bool host_may_be_empty) {
  // The last '@' ends the userinfo: "a@b@host" has the user name "a@b", stored as "a%40b".
  const std::size_t at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return false;
    // The first colon splits name from password, so later colons belong to the password. Without
    // one, substr() takes the whole userinfo as the name.
    const std::size_t colon = userinfo.find(':');
    append_encoded(url.username, userinfo.substr(0, colon), userinfo_set);
    if (colon != std::string_view::npos) append_encoded(url.password, userinfo.substr(colon + 1), userinfo_set);
  }

  // Colons inside brackets belong to an IPv6 address. In "[::1]:80" the port colon is therefore
  // the one at index 5.
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    const char c = host_port[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = host_port.substr(0, colon);
  if (host_text.empty()) {
    // "http://:80/" and an empty special host are failures; "file:///" has an empty host.
    if (colon != std::string_view::npos || !host_may_be_empty) return false;
    if (!url.username.empty() || !url.password.empty()) return false;
    url.host = Host{};
    return true;
  }
  auto host = parse_host(host_text, special);
  if (!host) return false;
  url.host = std::move(*host);

  if (colon != std::string_view::npos) {
    const std::string_view port_text = host_port.substr(colon + 1);
    // A colon with nothing after it is accepted and leaves the port unset.
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return false;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps a long digit string from overflowing `port`.
        if (port > 65535) return false;
      }
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  return true;
}

// Segments are compared in encoded form. As '%' is not escaped again, "%2e" arrives here unchanged
// and counts as a dot.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") ||
         iequals(s, "%2e%2e");
}

// Path, query and fragment of a special URL; `tail` begins at the character
// that ended the authority.
void parse_special_tail(Url& url, std::string_view tail) {
  std::vector<std::string> segments;
  std::string buffer;
  std::size_t p = 0;
  // The slash that opens the path is skipped, or it would add an empty first segment. An empty
  // tail still yields one empty segment, so the path becomes "/".
  if (p < tail.size() && (tail[p] == '/' || tail[p] == '\\')) ++p;
  for (;; ++p) {
    // The end of the text is handled as one more delimiter, so the last segment is stored by the
    // same branch.
    const bool end = p >= tail.size();
    const char c = end ? '\0' : tail[p];
    if (end || c == '/' || c == '\\' || c == '?' || c == '#') {
      const bool slash = !end && (c == '/' || c == '\\');
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the end leaves an empty segment to keep the closing slash: "/a/b/.."
        // drops "b" and gives "/a/". Going above the root has no effect.
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (slash) continue;
      break;
    }
    append_encoded(buffer, std::string_view(&tail[p], 1), path_set);
  }
  for (const auto& segment : segments) {
    url.path += '/';
    url.path += segment;
  }
  // `p` is now at '?' or '#', or past the end when neither was found.
  if (p >= tail.size()) return;
  if (tail[p] == '?') {
    const std::size_t hash = tail.find('#', p + 1);
    std::string query;
    append_encoded(query, tail.substr(p + 1, hash == std::string_view::npos ? std::string_view::npos : hash - p - 1),
                   special_query_set);
    // A lone "?" gives a query that is present but empty, and href() writes the "?" back. The same
    // goes for "#".
    url.query = std::move(query);
    if (hash == std::string_view::npos) return;
    p = hash;
  }
  std::string fragment;
  append_encoded(fragment, tail.substr(p + 1), fragment_set);
  url.fragment = std::move(fragment);
}

// Both "C:" and "C|" match; parse() uses this to tell a drive from a host name in a file URL.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

}  // namespace

// ---- public -------------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
  // The comparison is case-sensitive, so `scheme` must be lowercase already, as parse() makes it.
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// "file" is special but has no default port, so effective_port() gives 0 for it when none is set.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::uint16_t Url::effective_port() const {
  if (port) return *port;
  return default_port(scheme).value_or(0);
}

std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    // A password without a name is kept, written as ":pw@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += host->text;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::optional<Url> parse(std::string_view raw) {
  // Done first, so the remaining steps see well-formed UTF-8 and bad bytes end up as an encoded
  // U+FFFD.
  const std::string valid = unicode::to_valid_utf8(raw);
  std::string_view trimmed = valid;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
  std::string input;
  input.reserve(trimmed.size());
  for (char c : trimmed) {
    // Tabs and line breaks go wherever they stand, even inside the scheme or host, before any
    // delimiter is searched.
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.')) {
    ++i;
  }
  // Text without a scheme is a relative reference and fails here; resolve() depends on that to
  // tell the two apart.
  if (i >= input.size() || input[i] != ':') return std::nullopt;

  Url url;
  url.scheme = input.substr(0, i);
  for (char& c : url.scheme) c = to_lower(c);
  const std::string_view rest = std::string_view(input).substr(i + 1);

  if (url.scheme == "file") {
    std::string_view tail = rest;
    if (tail.size() >= 2 && (tail[0] == '/' || tail[0] == '\\') && (tail[1] == '/' || tail[1] == '\\')) {
      tail.remove_prefix(2);
      std::size_t end = tail.find_first_of("/\\?#");
      if (end == std::string_view::npos) end = tail.size();
      const std::string_view host_text = tail.substr(0, end);
      if (is_windows_drive_letter(host_text) || host_text.empty()) {
        url.host = Host{};
      } else {
        auto host = parse_host(host_text, true);
        if (!host) return std::nullopt;
        // parse_host() has lowercased the name, so "LOCALHOST" matches too and is treated like a
        // missing host.
        if (host->text == "localhost") host = Host{};
        url.host = std::move(*host);
        tail.remove_prefix(end);
      }
    } else {
      // "file:/x" and "file:x" have no authority but still get a host object, so href() writes
      // them with "//".
      url.host = Host{};
    }
    parse_special_tail(url, tail);
    return url;
  }

  if (url.is_special()) {
    std::size_t p = 0;
    while (p < rest.size() && (rest[p] == '/' || rest[p] == '\\')) ++p;
    std::size_t end = rest.find_first_of("/\\?#", p);
    if (end == std::string_view::npos) end = rest.size();
    if (!parse_authority(url, rest.substr(p, end - p), true, false)) return std::nullopt;
    parse_special_tail(url, rest.substr(end));
    return url;
  }

  // Other schemes: an authority only after "//"; the rest is kept, encoded.
  std::string_view tail = rest;
  if (tail.starts_with("//")) {
    tail.remove_prefix(2);
    // A backslash does not end the authority here, unlike in special URLs.
    std::size_t end = tail.find_first_of("/?#");
    if (end == std::string_view::npos) end = tail.size();
    if (!parse_authority(url, tail.substr(0, end), false, true)) return std::nullopt;
    tail.remove_prefix(end);
  }
  // '?' and '#' stay inside `path` and dot segments are not resolved, so `query` and `fragment`
  // remain unset for these schemes.
  append_encoded(url.path, tail, c0_control_set);
  return url;
}

std::optional<Host> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    Host host;
    host.kind = HostKind::Ipv6;
    host.ipv6 = *pieces;
    host.text = "[" + serialize_ipv6(*pieces) + "]";
    return host;
  }
  // Opaque hosts leave before the decoding below, which is meant for domains.
  if (!special) return parse_opaque_host(input);

  // Decoding comes before the domain steps so that escaped and plain spellings agree: "ex%41mple"
  // becomes "exAmple" and then "example". Decoded bytes may be ill-formed, hence the second
  // conversion.
  const std::string domain = unicode::to_valid_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii) {
    // The check runs on the final ASCII form, so it also catches characters that came from an
    // escape, such as "%2F", or from the IDNA mapping.
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  Host host;
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    host.kind = HostKind::Ipv4;
    host.ipv4 = *address;
    host.text = serialize_ipv4(*address);
    return host;
  }
  host.kind = HostKind::Domain;
  host.text = std::move(*ascii);
  return host;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." still counts as numeric; an empty name does not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) {
    if (numbers[k] > 255) return std::nullopt;
  }
  // The last number fills the bytes the others leave: with four parts it must be below 2^8, with
  // two below 2^24, with one below 2^32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Earlier numbers take the top bytes in order. "1.2.3" is 1 << 24 plus 2 << 16 plus 3, which is
  // 1.2.0.3.
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) address += numbers[k] << (8 * (3 - k));
  return static_cast<std::uint32_t>(address);
}

// `piece` is the next of the eight slots to fill and `compress` the slot after a "::", or -1 while
// none was seen. Pieces are stored from the left as they come; those after the "::" move to the
// right end at the close.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t k) -> char { return k < input.size() ? input[k] : '\0'; };
  const auto eof = [&] { return p >= input.size(); };

  if (at(p) == ':') {
    // A leading colon is valid only as half of "::", so ":1" fails.
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (!eof()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A single colon is consumed after its piece, so a colon found here completes a "::", and a
      // second one would be ambiguous.
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && !eof() && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && !eof()) {
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal but belong to a dotted IPv4 tail, so they are read
      // again as decimal.
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two slots, so it may start at slot 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (eof() || !is_digit(at(p))) return std::nullopt;
        while (!eof() && is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A number that starts with 0 may have no further digit, so "01" is refused.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one slot: 192 then 168 gives 192 * 256 + 168 = 0xC0A8. The
        // slot index moves on after the second and the fourth.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!eof() && at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", has no piece after it.
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // `swaps` is the number of pieces after the "::". For "1::2" the 2 sits in slot 2 with
    // `compress` at 2, so one swap moves it to slot 7 and a zero takes its place.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be written out.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of zero pieces, when it is longer than one.
  int compress = -1;
  // Starting at 1 keeps a single zero piece as "0". The strict comparison below lets the first of
  // two equally long runs win.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (pieces[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    const auto piece = pieces[static_cast<std::size_t>(i)];
    if (ignore_zero && piece == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After a written piece its own colon is already there, so one more completes "::"; at the
      // start both are needed. The pieces 1, six zeros and 2 give "1::2".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", piece);
    if (i != 7) out += ':';
  }
  return out;
}

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// Where the scheme of `text` ends (the colon), when it begins with one.
std::optional<std::size_t> scheme_colon(std::string_view text) {
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
    return std::nullopt;
  }
  std::size_t i = 1;
  while (i < text.size() && is_scheme_char(text[i])) ++i;
  if (i < text.size() && text[i] == ':') return i;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> resolve(const ReferenceBase& base, std::string_view text) {
  text = unicode::trim(text);
  if (text.empty()) return std::nullopt;
  // An absolute reference needs no base, so it resolves even when the base is not usable.
  if (auto absolute = parse(text)) return absolute->href();
  if (!base.usable()) return std::nullopt;

  // As a browser reads a reference: C0 controls and spaces at both ends go,
  // tabs and line breaks anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::string_view reference = cleaned;

  // A scheme that failed as an absolute URL continues relatively only when it
  // is the base's own (special) scheme: "https:?x", "https:page.ts"...
  if (auto colon = scheme_colon(reference)) {
    const std::string_view scheme = reference.substr(0, *colon);
    // With an https base, "https:?x" failed above for want of a host. Its scheme is cut off here
    // and "?x" is resolved relatively; "http:?x" is refused.
    if (!iequals(scheme, base.scheme())) return std::nullopt;
    reference.remove_prefix(*colon + 1);
  }

  const auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  std::string joined;
  // Two slashes must be tested before one: "//h/x" replaces the host and keeps only the scheme,
  // while "/x" keeps the origin.
  if (reference.size() >= 2 && is_slash(reference[0]) && is_slash(reference[1])) {
    joined.reserve(base.scheme().size() + 1 + reference.size());
    joined += base.scheme();
    joined += ':';
  } else if (!reference.empty() && is_slash(reference[0])) {
    joined.reserve(base.origin().size() + reference.size());
    joined += base.origin();
  } else if (reference.starts_with('?')) {
    joined.reserve(base.without_query().size() + reference.size());
    joined += base.without_query();
  } else if (reference.empty() || reference.starts_with('#')) {
    // An empty reference or a bare fragment keeps the base's query, while one that starts with "?"
    // replaces it.
    joined.reserve(base.without_fragment().size() + reference.size());
    joined += base.without_fragment();
  } else {
    joined.reserve(base.directory().size() + reference.size());
    joined += base.directory();
  }
  joined += reference;
  // The joined text is parsed like any other URL, which removes dot segments, escapes characters
  // and checks the host again.
  auto resolved = parse(joined);
  if (!resolved) return std::nullopt;
  return resolved->href();
}

std::optional<std::string> resolve(std::string_view base, std::string_view reference) {
  // The base is parsed on each call; with many references, build one ReferenceBase and use the
  // other overload.
  return resolve(ReferenceBase(parse(base)), reference);
}

std::string percent_decode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands, so "100%" is unchanged.
    // Decoding happens once: "%2541" gives "%41". The result may hold any byte, NUL and ill-formed
    // UTF-8 included.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (text[i] == '+' && plus == PlusSign::Space) {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace vantorel::core::url
