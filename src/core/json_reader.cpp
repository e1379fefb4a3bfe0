/*
 * Walks a JSON text from front to back with one byte offset, pos_, and hands over values on
 * request instead of building a tree. peek_kind looks at the first byte of a value, the read_
 * methods consume it, and the expect_ methods join the two, turning a mismatch into a message
 * through invalid_type. Nesting lives in first_, one flag per open container: begin_array and
 * begin_object push it, next_element and next_key update and pop it. A failed call does not
 * rewind, so pos_ may then stand inside a token.
 */
#include "core/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"

namespace vantorel::core::json {

std::string ReadError::to_string() const { return fmt::format("{} at line {} column {}", message, line, column); }

namespace {

using core::ascii::is_digit;
using core::ascii::hex_value;

// JSON allows just these four bytes between tokens. std::isspace would also take vertical tab and
// form feed, and depends on the locale.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }


// Encodes one code point in one to four bytes. The lead byte carries the top bits and each later
// byte six more, so 0x20AC becomes E2 82 AC. The caller must pass no surrogate and nothing above
// 0x10FFFF; parse_string_body ensures both.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string describe_float(double f) {
  std::string text = fmt::format("{}", f);
  // fmt prints 5.0 as "5", which would read like an integer in a message, so ".0" is added. The
  // letters i and n keep "inf" and "nan" from getting that suffix.
  if (text.find_first_of(".eEin") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// Keeps a view, not a copy: the text must outlive the reader and whatever raw_value returned.
Reader::Reader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

ReadError Reader::error_at(std::size_t consumed, std::string message) const {
  // error_at_next passes pos_ + 1, which lies past the end when no byte is left; the clamp keeps
  // the loop inside the text.
  if (consumed > text_.size()) consumed = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return ReadError{std::move(message), line, consumed - line_start};
}

ReadError Reader::error_here(std::string message) const { return error_at(pos_, std::move(message)); }
ReadError Reader::error_at_next(std::string message) const { return error_at(pos_ + 1, std::move(message)); }

void Reader::skip_white_space() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Decides by the first byte alone, so the result is a promise about the start of the value, not
// its correctness: "nulx" is reported as Null and fails later in read_null.
ReadResult<ValueKind> Reader::peek_kind() {
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
  switch (text_[pos_]) {
    case 'n': return ValueKind::Null;
    case 't':
    case 'f': return ValueKind::Bool;
    case '"': return ValueKind::String;
    case '[': return ValueKind::Array;
    case '{': return ValueKind::Object;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return ValueKind::Number;
      return std::unexpected(error_at_next("expected value"));
  }
}

ReadResult<void> Reader::read_null() {
  skip_white_space();
  // What follows the word is not examined here. In "nullx" the null is accepted, and the x fails
  // at the next separator check or in finish.
  if (text_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return {};
  }
  // Consume the matching prefix so the error points at the first wrong byte.
  const std::string_view word = "null";
  // For "nulx" three bytes match, so the error lands on column 4; for "nul" the text runs out and
  // the end-of-input message is used instead.
  std::size_t i = 0;
  while (i < word.size() && pos_ + i < text_.size() && text_[pos_ + i] == word[i]) ++i;
  pos_ += i;
  if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
  return std::unexpected(error_at_next("expected ident"));
}

ReadResult<bool> Reader::read_bool() {
  skip_white_space();
  for (const auto& [word, value] : {std::pair<std::string_view, bool>{"true", true}, {"false", false}}) {
    // The first letter settles which word is meant, so after a match on it the other word is not
    // tried and a misspelling is reported where it departs from this one.
    if (pos_ < text_.size() && text_[pos_] == word[0]) {
      std::size_t i = 0;
      while (i < word.size() && pos_ + i < text_.size() && text_[pos_ + i] == word[i]) ++i;
      pos_ += i;
      if (i == word.size()) return value;
      if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
      return std::unexpected(error_at_next("expected ident"));
    }
  }
  return std::unexpected(error_at_next("expected value"));
}

// Checks the JSON number grammar by hand while summing the integer digits, then picks the
// narrowest fitting form: Unsigned, Signed for negatives down to -2^63, else Float. The scan stops
// at the first byte that cannot continue the number and leaves it for the next call.
ReadResult<Number> Reader::read_number() {
  skip_white_space();
  // Kept ahead of the sign, because the conversion to double below reads the whole token again,
  // minus included.
  const std::size_t start = pos_;
  bool negative = false;
  if (pos_ < text_.size() && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
  if (!is_digit(text_[pos_])) return std::unexpected(error_at_next("invalid number"));
  bool integer_overflow = false;
  std::uint64_t magnitude = 0;
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails on the 1.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return std::unexpected(error_at_next("invalid number"));
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently. With magnitude
      // 1844674407370955161 a further digit 5 gives exactly the 64-bit maximum and passes, while 6
      // sets the flag. The scan goes on after that to find the end of the token; the wrapped
      // magnitude is not used.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) integer_overflow = true;
      magnitude = magnitude * 10 + digit;
      ++pos_;
    }
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    // JSON wants a digit after the point, so "1." and "1.e5" are refused. The exponent below has
    // the same rule after its optional sign.
    if (!is_digit(text_[pos_])) return std::unexpected(error_at_next("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(error_at_next("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }

  Number n;
  // The form follows the spelling, not the value: "1.0" and "1e2" become Float, and the integer
  // expectations then refuse them.
  if (!is_float && !integer_overflow) {
    if (!negative) {
      n.type = Number::Type::Unsigned;
      n.u = magnitude;
      return n;
    }
    // The magnitude of the smallest signed 64-bit integer, one more than the largest positive one.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (magnitude <= kMinMagnitude) {
      if (magnitude == 0) {  // "-0" is the integer zero
        n.type = Number::Type::Unsigned;
        n.u = 0;
        return n;
      }
      n.type = Number::Type::Signed;
      // 2^63 has no positive signed counterpart, so negating it after a cast would overflow; the
      // minimum is therefore given directly.
      n.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(magnitude);
      return n;
    }
  }
  // A fraction, an exponent, or an integer wider than 64 bits: read as a double.
  double value = 0;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // from_chars ignores the locale, so the decimal point is a dot everywhere. It also knows
  // spellings such as "inf", but the scan above has already limited the range to JSON digits,
  // sign, point and exponent.
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range && std::fabs(value) < 1.0) {
    value = 0;  // underflow reads as zero
  } else if (ec != std::errc() || ptr != last || !std::isfinite(value)) {
    return std::unexpected(error_here("number out of range"));
  }
  n.type = Number::Type::Float;
  n.f = value;
  return n;
}

ReadResult<std::string> Reader::read_string() {
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
  if (text_[pos_] != '"') return std::unexpected(invalid_type("a string"));
  ++pos_;
  return parse_string_body();
}

// Decodes up to and including the closing quote; the opening quote must already be consumed.
// Shared by values, object keys and invalid_type, so all three follow the same escape and UTF-8
// rules.
ReadResult<std::string> Reader::parse_string_body() {
  std::string out;
  for (;;) {
    // Copy the run of plain bytes in one go.
    const std::size_t run_start = pos_;
    while (pos_ < text_.size()) {
      // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
      // taken for control characters.
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    const std::string_view run = text_.substr(run_start, pos_ - run_start);
    // Checking run by run is enough. A run ends at an ASCII byte or at the end of the text, and
    // neither can fall inside a valid multi-byte sequence, so a character cut short by a quote or
    // backslash makes its run invalid.
    if (!unicode::is_valid_utf8(run)) return std::unexpected(error_here("invalid unicode code point"));
    out.append(run);
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c != '\\') return std::unexpected(error_at_next("control character (\\u0000-\\u001F) found while parsing a string"));
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    // The escape letter is consumed before it is judged, so error_here in the default case already
    // points at it.
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits of either case; a bad digit is left unconsumed and
        // error_at_next points at it. Used for both halves of a surrogate pair.
        auto read_hex4 = [this]() -> ReadResult<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
            const int h = hex_value(text_[pos_]);
            if (h < 0) return std::unexpected(error_at_next("invalid escape"));
            ++pos_;
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto first = read_hex4();
        if (!first) return std::unexpected(std::move(first.error()));
        std::uint32_t cp = *first;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") {
            return std::unexpected(error_here("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto second = read_hex4();
          if (!second) return std::unexpected(std::move(second.error()));
          if (*second < 0xDC00 || *second > 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error_here("invalid escape"));
    }
  }
}

// Opens one nesting level after the bracket has been consumed. With the default limit of 128, the
// 129th container open at once fails. The same limit bounds the recursion of skip_value.
ReadResult<void> Reader::enter() {
  if (first_.size() >= max_depth_) return std::unexpected(error_here("recursion limit exceeded"));
  first_.push_back(true);
  return {};
}

ReadResult<void> Reader::begin_array() {
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
  if (text_[pos_] != '[') return std::unexpected(invalid_type("a sequence"));
  ++pos_;
  return enter();
}

// Handles the separator before an element, not the element: after true the caller must read or
// skip one value before calling again. It must be called only while the innermost open container
// is an array, because first_.back() needs an entry and the kind of container is not recorded.
ReadResult<bool> Reader::next_element() {
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a list"));
  const bool first = first_.back();
  if (text_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') return std::unexpected(error_at_next("expected `,` or `]`"));
    ++pos_;
    skip_white_space();
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    // Catches "[1,]" here, at the bracket; otherwise true would be returned and the caller would
    // meet a vaguer "expected value".
    if (text_[pos_] == ']') return std::unexpected(error_at_next("trailing comma"));
  }
  first_.back() = false;
  return true;
}

ReadResult<void> Reader::begin_object() {
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
  if (text_[pos_] != '{') return std::unexpected(invalid_type("a map"));
  ++pos_;
  return enter();
}

// Works like next_element, with the name and colon read as well. An empty optional means the
// object is closed, which differs from a present but empty name. Repeated names are returned each
// time they occur.
ReadResult<std::optional<std::string>> Reader::next_key() {
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing an object"));
  const bool first = first_.back();
  if (text_[pos_] == '}') {
    ++pos_;
    first_.pop_back();
    return std::optional<std::string>{};
  }
  if (!first) {
    if (text_[pos_] != ',') return std::unexpected(error_at_next("expected `,` or `}`"));
    ++pos_;
    skip_white_space();
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    if (text_[pos_] == '}') return std::unexpected(error_at_next("trailing comma"));
  }
  if (text_[pos_] != '"') return std::unexpected(error_at_next("key must be a string"));
  ++pos_;
  auto key = parse_string_body();
  if (!key) return std::unexpected(std::move(key.error()));
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(error_at_next("expected `:`"));
  ++pos_;
  first_.back() = false;
  return std::optional<std::string>(std::move(*key));
}

// Checks as strictly as a real read, since it goes through the same methods: strings are decoded
// and numbers converted, then dropped. Containers recurse, one call level for each nesting level.
ReadResult<void> Reader::skip_value() {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case ValueKind::Null: return read_null();
    case ValueKind::Bool: {
      auto b = read_bool();
      if (!b) return std::unexpected(std::move(b.error()));
      return {};
    }
    case ValueKind::Number: {
      auto n = read_number();
      if (!n) return std::unexpected(std::move(n.error()));
      return {};
    }
    case ValueKind::String: {
      auto s = read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return {};
    }
    case ValueKind::Array: {
      if (auto r = begin_array(); !r) return r;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
    case ValueKind::Object: {
      if (auto r = begin_object(); !r) return r;
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!key->has_value()) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
  }
  return {};
}

// White space is skipped before the start is noted, so the slice begins at the first byte of the
// value and ends at its last: " [1, 2] ," yields "[1, 2]".
ReadResult<std::string_view> Reader::raw_value() {
  skip_white_space();
  const std::size_t start = pos_;
  if (auto ok = skip_value(); !ok) return std::unexpected(std::move(ok.error()));
  return text_.substr(start, pos_ - start);
}

ReadResult<void> Reader::finish() {
  skip_white_space();
  if (pos_ < text_.size()) return std::unexpected(error_at_next("trailing characters"));
  return {};
}

std::string Reader::describe_number(const Number& n) const {
  switch (n.type) {
    case Number::Type::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Type::Signed: return fmt::format("integer `{}`", n.i);
    case Number::Type::Float: return fmt::format("floating point `{}`", describe_float(n.f));
  }
  return {};
}

// Reads a scalar in full so the message can quote it, which leaves the position after the value.
// Arrays and objects are not consumed; the error points at their opening bracket. If the value is
// itself malformed, that error is returned instead.
ReadError Reader::invalid_type(std::string_view expected) {
  auto kind = peek_kind();
  if (!kind) return std::move(kind.error());
  std::string found;
  switch (*kind) {
    case ValueKind::Null: {
      if (auto r = read_null(); !r) return std::move(r.error());
      found = "null";
      break;
    }
    case ValueKind::Bool: {
      auto b = read_bool();
      if (!b) return std::move(b.error());
      found = fmt::format("boolean `{}`", *b);
      break;
    }
    case ValueKind::Number: {
      auto n = read_number();
      if (!n) return std::move(n.error());
      found = describe_number(*n);
      break;
    }
    case ValueKind::String: {
      // peek_kind left pos_ on the opening quote, and parse_string_body starts after it.
      ++pos_;
      auto s = parse_string_body();
      if (!s) return std::move(s.error());
      found = "string " + debug_quote(*s);
      break;
    }
    case ValueKind::Array: return error_at_next(fmt::format("invalid type: sequence, expected {}", expected));
    case ValueKind::Object: return error_at_next(fmt::format("invalid type: map, expected {}", expected));
  }
  return error_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Peeking first lets a well-formed value of another kind be named in the error; read_bool alone
// would just say "expected value". The other expectations use the same order.
ReadResult<bool> Reader::expect_bool() {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != ValueKind::Bool) return std::unexpected(invalid_type("a boolean"));
  return read_bool();
}

ReadResult<std::string> Reader::expect_string() {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != ValueKind::String) return std::unexpected(invalid_type("a string"));
  return read_string();
}

ReadResult<void> Reader::expect_array_start(std::string_view what) {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != ValueKind::Array) return std::unexpected(invalid_type(what));
  return begin_array();
}

ReadResult<void> Reader::expect_object_start(std::string_view what) {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != ValueKind::Object) return std::unexpected(invalid_type(what));
  return begin_object();
}

// Separates wrong type from wrong value. For a max of 255, 1.0 is an invalid type, while 300 and
// -1 are invalid values. An integer too wide for 64 bits arrives as Float and so counts as an
// invalid type.
ReadResult<std::uint64_t> Reader::expect_unsigned(std::uint64_t max, std::string_view what) {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != ValueKind::Number) return std::unexpected(invalid_type(what));
  auto n = read_number();
  if (!n) return std::unexpected(std::move(n.error()));
  if (n->type == Number::Type::Float) {
    return std::unexpected(error_here(fmt::format("invalid type: {}, expected {}", describe_number(*n), what)));
  }
  if (n->type == Number::Type::Signed || n->u > max) {
    return std::unexpected(error_here(fmt::format("invalid value: {}, expected {}", describe_number(*n), what)));
  }
  return n->u;
}

ReadResult<std::int64_t> Reader::expect_signed(std::int64_t min, std::int64_t max, std::string_view what) {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != ValueKind::Number) return std::unexpected(invalid_type(what));
  auto n = read_number();
  if (!n) return std::unexpected(std::move(n.error()));
  if (n->type == Number::Type::Float) {
    return std::unexpected(error_here(fmt::format("invalid type: {}, expected {}", describe_number(*n), what)));
  }
  bool fits = false;
  std::int64_t value = 0;
  if (n->type == Number::Type::Signed) {
    value = n->i;
    fits = value >= min && value <= max;
  } else if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    value = static_cast<std::int64_t>(n->u);
    fits = value >= min && value <= max;
  }
  if (!fits) {
    return std::unexpected(error_here(fmt::format("invalid value: {}, expected {}", describe_number(*n), what)));
  }
  return value;
}

// A value of another kind stays unread, so the caller can go on with the matching expectation. A
// misspelled null is an error, not false.
ReadResult<bool> Reader::take_null() {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != ValueKind::Null) return false;
  if (auto r = read_null(); !r) return std::unexpected(std::move(r.error()));
  return true;
}

}  // namespace vantorel::core::json
