/*
 * Checks the decoding of a terminal size from JSON text, in two steps: the text is parsed into a
 * JSON body, and that body is decoded into the size or into a rejection with an HTTP status and a
 * message. One table holds accepted forms, the other pins the exact rejection for each misfit. All
 * texts here are expected to pass the first step, so each rejection comes from the second.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "server/command_handler.hpp"
#include "server/json_body.hpp"

using namespace trovik::server;

namespace {

// A text that fails to parse is reported first; std::get then throws, which ends the test.
DecodeResult<ResizeBody> decode(const char* text) {
  auto parsed = parse_json_body(text);
  EXPECT_TRUE(std::holds_alternative<JsonBody>(parsed)) << text;
  return decode_json_body(std::get<JsonBody>(parsed), std::type_identity<ResizeBody>{});
}

}  // namespace

TEST(ResizeBodyTest, AcceptsAnObjectOrAPairOfIntegers) {
  struct Case {
    const char* text;
    std::uint16_t cols;
    std::uint16_t rows;
  };
  // The pair form is columns first, then rows. Unknown fields are skipped whole, so the repeated
  // "cols" inside "extra" is no duplicate. 0 and 65535 are the ends of the 16-bit range.
  const Case cases[] = {
      {R"({"cols":120,"rows":40})", 120, 40},
      {R"({"rows":40,"extra":{"cols":1,"cols":2},"cols":120})", 120, 40},
      {"[120, 40]", 120, 40},
      {R"({"cols":0,"rows":65535})", 0, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto body = decode(c.text);
    // The streamed part is evaluated only when the assertion fails, so reading the rejection there
    // does not throw on success.
    ASSERT_TRUE(std::holds_alternative<ResizeBody>(body)) << std::get<BodyRejection>(body).message;
    EXPECT_EQ(std::get<ResizeBody>(body).cols, c.cols);
    EXPECT_EQ(std::get<ResizeBody>(body).rows, c.rows);
  }
}

TEST(ResizeBodyTest, NamesWhatDoesNotFit) {
  struct Case {
    const char* text;
    http::status status;
    const char* message;
  };
  constexpr auto UNPROCESSABLE = http::status::unprocessable_entity;
  // A short pair such as [120] is unprocessable, but a third element gives a bad request. Errors
  // in the object form name the field, as in "cols: invalid value" for 70000, which exceeds 65535;
  // errors inside a pair have no name to give.
  const Case cases[] = {
      {R"({"cols":120})", UNPROCESSABLE, "missing field `rows`"},
      {R"({"rows":1})", UNPROCESSABLE, "missing field `cols`"},
      {R"({"cols":1,"cols":2,"rows":3})", UNPROCESSABLE, "duplicate field `cols`"},
      {R"({"cols":70000,"rows":1})", UNPROCESSABLE,
       "cols: invalid value: integer `70000`, expected u16"},
      {R"({"cols":1,"rows":-1})", UNPROCESSABLE, "rows: invalid value: integer `-1`, expected u16"},
      {R"({"cols":1.5,"rows":1})", UNPROCESSABLE,
       "cols: invalid type: floating point `1.5`, expected u16"},
      {R"({"cols":"80","rows":1})", UNPROCESSABLE,
       "cols: invalid type: string \"80\", expected u16"},
      {R"({"cols":null,"rows":1})", UNPROCESSABLE, "cols: invalid type: null, expected u16"},
      {"[120]", UNPROCESSABLE, "invalid length 1, expected struct ResizeBody with 2 elements"},
      {"[]", UNPROCESSABLE, "invalid length 0, expected struct ResizeBody with 2 elements"},
      {"[1, true]", UNPROCESSABLE, "invalid type: boolean `true`, expected u16"},
      {"[1, 2, 3]", http::status::bad_request, "trailing elements after the size"},
      {"\"size\"", UNPROCESSABLE, "invalid type: string \"size\", expected struct ResizeBody"},
      {"null", UNPROCESSABLE, "invalid type: null, expected struct ResizeBody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto body = decode(c.text);
    ASSERT_TRUE(std::holds_alternative<BodyRejection>(body));
    EXPECT_EQ(std::get<BodyRejection>(body).status, c.status);
    EXPECT_EQ(std::get<BodyRejection>(body).message, c.message);
  }
}
