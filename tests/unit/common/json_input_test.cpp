/*
 * Checks the JSON parser's wrapper, which answers with either a value or an error text. The tests
 * cover the nesting limit, text that is not exactly one JSON document, and the callback that hears
 * of top-level keys.
 */
#include "common/json_input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace trovik::json_input {
namespace {

// For example, depth 2 with inner "1" gives [[1]].
std::string nested_arrays(int depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonInput, RefusesNestingBeyondTheBoundAndNothingLess) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  std::string objects;
  for (int i = 0; i < MAX_DEPTH; ++i) {
    objects += "{\"a\":";
  }
  // The number in the middle adds no level, so this text is exactly MAX_DEPTH deep.
  objects += "1" + std::string(MAX_DEPTH, '}');
  const Case cases[] = {
      {"arrays at the bound", nested_arrays(MAX_DEPTH), true},
      {"objects at the bound", objects, true},
      {"one level more", nested_arrays(MAX_DEPTH + 1), false},
      {"mixed, one level more", "{\"x\":" + nested_arrays(MAX_DEPTH) + "}", false},
      // Enough to exhaust the stack of any recursive copy or print.
      {"200,000 levels", nested_arrays(200'000), false},
      {"deep and unterminated", std::string(200'000, '['), false},
  };
  for (const auto& c : cases) {
    // Each array or object counts one level whatever its kind: one object around MAX_DEPTH arrays
    // is already too deep.
    auto parsed = parse(c.text);
    EXPECT_EQ(std::holds_alternative<nlohmann::json>(parsed), c.accepted) << c.name;
    if (c.accepted) {
      // The accepted value can be copied and printed like any other.
      nlohmann::json copy = std::get<nlohmann::json>(parsed);
      EXPECT_EQ(copy.dump(), nlohmann::json::parse(c.text).dump()) << c.name;
    }
  }
  // The depth refusal has its own wording, unlike the parse_error texts of malformed input.
  EXPECT_NE(std::get<std::string>(parse(nested_arrays(MAX_DEPTH + 1))).find("nested deeper"),
            std::string::npos);
}

TEST(JsonInput, RefusesWhatIsNotOneJsonText) {
  for (const char* text : {"", "{", "{} x", "[1,]", "{\"a\" 1}", "1 2"}) {
    auto parsed = parse(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << text;
    EXPECT_NE(std::get<std::string>(parsed).find("parse_error"), std::string::npos) << text;
  }
  EXPECT_EQ(std::get<nlohmann::json>(parse(" {\"b\":[1,{}],\"a\":null}\n")),
            nlohmann::json::parse(R"({"a":null,"b":[1,{}]})"));
}

TEST(JsonInput, ReportsTheTopLevelKeysOnlyWithRepeats) {
  std::vector<std::string> keys;
  auto parsed = parse(R"({"a":{"inner":1},"b":[{"deep":2}],"a":3})",
                      [&](const std::string& key) { keys.push_back(key); });
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(parsed));
  // Neither "inner" nor "deep" is reported, and the repeated "a" comes twice, in text order. The
  // parsed object keeps only the last value, so the callback is how a caller can notice a repeat.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(std::get<nlohmann::json>(parsed)["a"], 3);
}

}  // namespace
}  // namespace trovik::json_input
