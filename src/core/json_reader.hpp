#pragma once

// A strict pull reader for JSON text, for the files and arguments whose reading
// rules are exact: duplicate keys are the caller's to refuse, integers keep
// their full range and sign, and every error carries its line and column.
// Messages follow one vocabulary ("invalid type: string \"x\", expected u8",
// "trailing characters", "EOF while parsing a value", ...).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::core::json {

struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line L column C"
  std::string to_string() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

enum class ValueKind { Null, Bool, Number, String, Array, Object };

struct Number {
  enum class Type { Unsigned, Signed, Float };
  Type type = Type::Unsigned;
  std::uint64_t u = 0;  // Type::Unsigned: non-negative integer
  std::int64_t i = 0;   // Type::Signed: negative integer
  double f = 0;         // Type::Float: fraction, exponent, or an integer beyond 64 bits
};

class Reader {
 public:
  explicit Reader(std::string_view text, std::size_t max_depth = 128);

  // Skips white space and tells what the next value is, without consuming it.
  ReadResult<ValueKind> peek_kind();

  ReadResult<void> read_null();
  ReadResult<bool> read_bool();
  ReadResult<Number> read_number();
  ReadResult<std::string> read_string();

  // Arrays: begin_array(), then next_element() before each element; it
  // returns false once the closing bracket has been consumed.
  ReadResult<void> begin_array();
  ReadResult<bool> next_element();
  // Objects: begin_object(), then next_key() before each member; it returns
  // the member name with the colon consumed, or nothing at the closing brace.
  ReadResult<void> begin_object();
  ReadResult<std::optional<std::string>> next_key();

  // Reads and drops one well-formed value of any kind.
  ReadResult<void> skip_value();
  // Reads one well-formed value and returns its text as it stands in the input.
  ReadResult<std::string_view> raw_value();
  // Only white space may follow the top-level value.
  ReadResult<void> finish();

  // Typed reads: a value of another kind fails with "invalid type: ..., expected <what>".
  ReadResult<bool> expect_bool();
  ReadResult<std::string> expect_string();
  ReadResult<void> expect_array_start(std::string_view what);
  ReadResult<void> expect_object_start(std::string_view what);
  // Integers within [min, max]; `what` names the type in messages (u8, u32, i64 ...).
  ReadResult<std::uint64_t> expect_unsigned(std::uint64_t max, std::string_view what);
  ReadResult<std::int64_t> expect_signed(std::int64_t min, std::int64_t max, std::string_view what);
  // Consumes a null and returns true, or returns false leaving the value in place.
  ReadResult<bool> take_null();

  template <class T>
  ReadResult<T> expect_integer(std::string_view what) {
    if constexpr (std::numeric_limits<T>::is_signed) {
      auto v = expect_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), what);
      if (!v) return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    } else {
      auto v = expect_unsigned(std::numeric_limits<T>::max(), what);
      if (!v) return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    }
  }

  // How many bytes of the text have been consumed.
  std::size_t consumed() const { return pos_; }

  // Fails the value that comes next as being of the wrong kind.
  ReadError invalid_type(std::string_view expected);
  // An error at the current position (after what has been consumed).
  ReadError error_here(std::string message) const;
  // An error whose position includes the next, not yet consumed, character.
  ReadError error_at_next(std::string message) const;

 private:
  void skip_white_space();
  ReadError error_at(std::size_t consumed, std::string message) const;
  ReadResult<void> enter();
  ReadResult<std::string> parse_string_body();
  std::string describe_number(const Number& n) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  std::vector<bool> first_;  // per open container: no element read yet
};

}  // namespace vantorel::core::json
