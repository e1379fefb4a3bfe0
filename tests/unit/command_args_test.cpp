/*
 * Checks how decode_args fills a struct from JSON through its fields template, and that null for a
 * required scalar is refused with a text naming the argument, the command and the expected type.
 */
#include "app/command_args.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace command_args_test {

using vantorel::app::decode_args;

namespace {

// One required argument of each scalar type that the page can send as null.
struct RequiredScalars {
  bool flag = false;
  std::int64_t count = 0;
  std::uint32_t height = 0;
  template <class F>
  void fields(F&& f) {
    f("flag", flag);
    f("count", count);
    f("height", height);
  }
};

}  // namespace

TEST(CommandArgs, NullForARequiredBooleanIntegerOrUnsignedIsRefusedWithItsText) {
  struct Case {
    const char* args;
    const char* expected;
  };
  // Exactly one field is null in each case, so the error can only be about that field.
  const Case cases[] = {
      {R"({"flag":null,"count":1,"height":2})",
       "invalid args `flag` for command `probe`: invalid type: null, expected a boolean"},
      {R"({"flag":true,"count":null,"height":2})",
       "invalid args `count` for command `probe`: invalid type: null, expected i64"},
      {R"({"flag":true,"count":1,"height":null})",
       "invalid args `height` for command `probe`: invalid type: null, expected u32"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_args<RequiredScalars>("probe", c.args);
    ASSERT_FALSE(decoded.has_value()) << c.args;
    EXPECT_EQ(decoded.error(), c.expected) << c.args;
  }
  // The accepted values sit at the edges: -1 needs a signed count, and 4294967295 is 2^32 - 1, the
  // largest number a uint32_t holds.
  auto decoded = decode_args<RequiredScalars>("probe", R"({"flag":true,"count":-1,"height":4294967295})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_TRUE(decoded->flag);
  EXPECT_EQ(decoded->count, -1);
  EXPECT_EQ(decoded->height, 4294967295u);
}

}  // namespace command_args_test
