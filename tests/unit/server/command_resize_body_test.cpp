#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "server/command_handler.hpp"

using trovik::server::decode_resize_body;
using trovik::server::ResizeBody;

TEST(ResizeBodyTest, AcceptsAnObjectOrAPairOfIntegers) {
  struct Case {
    const char* text;
    std::uint16_t cols;
    std::uint16_t rows;
  };
  const Case cases[] = {
      {R"({"cols":120,"rows":40})", 120, 40},
      {R"({"rows":40,"extra":{"cols":1},"cols":120})", 120, 40},
      {"[120, 40]", 120, 40},
      {R"({"cols":0,"rows":65535})", 0, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto body = decode_resize_body(c.text);
    ASSERT_TRUE(std::holds_alternative<ResizeBody>(body)) << std::get<std::string>(body);
    EXPECT_EQ(std::get<ResizeBody>(body).cols, c.cols);
    EXPECT_EQ(std::get<ResizeBody>(body).rows, c.rows);
  }
}

TEST(ResizeBodyTest, NamesWhatDoesNotFit) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"cols":120})", "missing field `rows`"},
      {R"({"rows":1})", "missing field `cols`"},
      {R"({"cols":1,"cols":2,"rows":3})", "duplicate field `cols`"},
      {R"({"cols":70000,"rows":1})", "invalid value: integer `70000`, expected u16"},
      {R"({"cols":-1,"rows":1})", "invalid value: integer `-1`, expected u16"},
      {R"({"cols":1.5,"rows":1})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"cols":"80","rows":1})", "invalid type: string \"80\", expected u16"},
      {R"({"cols":null,"rows":1})", "invalid type: null, expected u16"},
      {"[120]", "invalid length 1, expected struct ResizeBody with 2 elements"},
      {"[]", "invalid length 0, expected struct ResizeBody with 2 elements"},
      {"[1, true]", "invalid type: boolean `true`, expected u16"},
      {"[1, 2, 3]", "trailing characters"},
      {"\"size\"", "invalid type: string \"size\", expected struct ResizeBody"},
      {"null", "invalid type: null, expected struct ResizeBody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto body = decode_resize_body(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(body));
    EXPECT_EQ(std::get<std::string>(body), c.error);
  }
}
