/*
 * Decodes UTF-8 with ICU and builds validation, trimming, splitting and case mapping on that.
 * Ill-formed bytes do not count as white space: trimming stops at them and splitting keeps them in
 * words, while case mapping first replaces them with U+FFFD. Offsets are int32_t, as ICU takes
 * them, so a text has to fit that range. Trimming and splitting return views into the caller's
 * text, which must outlive them.
 */
#include "core/unicode.hpp"

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

namespace vantorel::core::unicode {

namespace {

// Decodes the code point at `i`; invalid bytes give a negative value.
UChar32 next(std::string_view text, int32_t& i) {
  UChar32 c;
  // Moves `i` past at least one byte even on ill-formed input, so the loops built on it end. `i`
  // must be below the size.
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  return c;
}

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseFn fn) {
  UErrorCode status = U_ZERO_ERROR;
  // "" selects the root locale: no language-specific tailoring.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  const std::string valid = to_valid_utf8(text);
  // Mapping can lengthen a text ("ΐ" takes 2 bytes, its upper case 6), so this size is a first
  // guess.
  std::string out(valid.size() + 16, '\0');
  int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                 static_cast<int32_t>(valid.size()), &status);
  // On overflow ICU returns the length it needs, so the second call fits. Having no room for a
  // closing NUL is only a warning, which U_FAILURE lets pass.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(n), '\0');
    n = fn(map.get(), out.data(), n, valid.data(), static_cast<int32_t>(valid.size()), &status);
  }
  if (U_FAILURE(status)) return valid;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

bool is_white_space(char32_t code_point) { return u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0; }

bool is_valid_utf8(std::string_view text) {
  int32_t i = 0;
  const auto size = static_cast<int32_t>(text.size());
  while (i < size) {
    if (static_cast<unsigned char>(text[static_cast<std::size_t>(i)]) < 0x80) {
      ++i;
      continue;
    }
    if (next(text, i) < 0) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  int32_t i = 0;
  const auto size = static_cast<int32_t>(text.size());
  while (i < size) {
    const int32_t start = i;
    const UChar32 c = next(text, i);
    if (c < 0) {
      // One U+FFFD stands for each ill-formed sequence: 'a', 0xFF, 'b' grows from 3 bytes to 5.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

std::string_view trim_start(std::string_view text) {
  int32_t i = 0;
  const auto size = static_cast<int32_t>(text.size());
  while (i < size) {
    // `j` probes one character ahead; `i` follows only when that character is white space.
    int32_t j = i;
    const UChar32 c = next(text, j);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    i = j;
  }
  return text.substr(static_cast<std::size_t>(i));
}

std::string_view trim_end(std::string_view text) {
  auto end = static_cast<int32_t>(text.size());
  while (end > 0) {
    int32_t j = end;
    UChar32 c;
    // Steps back over a whole character, so a multi-byte space such as U+00A0 is not cut in half.
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, j, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = j;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int32_t i = 0;
  const auto size = static_cast<int32_t>(text.size());
  while (i < size) {
    const int32_t start = i;
    const UChar32 c = next(text, i);
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) continue;
    out.append(text.data() + start, static_cast<std::size_t>(i - start));
  }
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  int32_t i = 0;
  int32_t word_start = -1;
  const auto size = static_cast<int32_t>(text.size());
  while (i < size) {
    const int32_t start = i;
    const UChar32 c = next(text, i);
    const bool space = c >= 0 && is_white_space(static_cast<char32_t>(c));
    // For " ab  c" the word opens at 1 and the space at 3 closes it as "ab"; the space at 4 finds
    // no open word. "c" opens at 5 and is added after the loop.
    if (space && word_start >= 0) {
      words.push_back(text.substr(static_cast<std::size_t>(word_start), static_cast<std::size_t>(start - word_start)));
      word_start = -1;
    } else if (!space && word_start < 0) {
      word_start = start;
    }
  }
  if (word_start >= 0) words.push_back(text.substr(static_cast<std::size_t>(word_start)));
  return words;
}

std::string to_lower(std::string_view text) { return map_case(text, &ucasemap_utf8ToLower); }
std::string to_upper(std::string_view text) { return map_case(text, &ucasemap_utf8ToUpper); }

}  // namespace vantorel::core::unicode
