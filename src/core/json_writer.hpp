#pragma once

// A small streaming JSON writer with two layouts: compact (no white space at
// all) and pretty (two blanks per level, "key": value, one member or element
// per line, empty containers as [] and {}; no line feed at the end).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::core::json {

// Appends `text` as a JSON string: \" \\ \b \t \n \f \r, other control
// characters as \u00xx (lower-case hex), everything else as UTF-8 unchanged;
// invalid UTF-8 is written as U+FFFD so the output always reads back.
void append_quoted(std::string& out, std::string_view text);

class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void null();

 private:
  void before_value();
  void begin(char open);
  void end(char close);
  void newline_indent();

  struct Level {
    bool has_items = false;
  };
  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> stack_;
};

}  // namespace vantorel::core::json
