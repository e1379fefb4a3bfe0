#pragma once

// Unicode helpers on UTF-8 text: the White_Space property and root-locale case
// mapping (ICU), never the process locale.

#include <string>
#include <string_view>
#include <vector>

namespace vantorel::core::unicode {

bool is_white_space(char32_t code_point);
bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string to_valid_utf8(std::string_view text);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// Removes every White_Space character wherever it stands.
std::string remove_white_space(std::string_view text);
// The words of `text`: its maximal runs of characters that are not White_Space,
// in order. Leading and trailing white space yield no word; bytes that are not
// valid UTF-8 count as word characters.
std::vector<std::string_view> split_white_space(std::string_view text);

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace vantorel::core::unicode
