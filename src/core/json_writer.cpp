/*
 * Appends JSON to out_ as calls arrive, with no tree in between. Each value or key first passes
 * before_value, which places the comma and line break from the has_items flag on top of stack_.
 * Calls must nest properly, with a key before each object member's value, because the order is not
 * checked.
 */
#include "core/json_writer.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vantorel::core::json {

namespace {

void append_escaped_valid(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  if (unicode::is_valid_utf8(text)) {
    append_escaped_valid(out, text);
  } else {
    append_escaped_valid(out, unicode::to_valid_utf8(text));
  }
  out += '"';
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  // The key has already written the comma and indentation, so its value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (stack_.back().has_items) out_ += ',';
  stack_.back().has_items = true;
  if (pretty_) newline_indent();
}

void Writer::begin(char open) {
  // Must run before the push, so that the comma is decided by the parent.
  before_value();
  out_ += open;
  stack_.push_back({});
}

void Writer::end(char close) {
  const bool had_items = stack_.back().has_items;
  // Popping first indents the closing bracket at the parent's depth. Empty containers stay on one
  // line.
  stack_.pop_back();
  if (pretty_ && had_items) newline_indent();
  out_ += close;
}

void Writer::begin_object() { begin('{'); }
void Writer::end_object() { end('}'); }
void Writer::begin_array() { begin('['); }
void Writer::end_array() { end(']'); }

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::integer(std::int64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::null() {
  before_value();
  out_ += "null";
}

}  // namespace vantorel::core::json
