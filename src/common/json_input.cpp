#include "common/json_input.hpp"

#include <cstddef>

namespace trovik::json_input {
namespace {

using json = nlohmann::json;

// A first pass that builds nothing: it checks the syntax and the depth, and reports the
// top-level keys. The parser's own tree builder runs only on a text that passed. (Its
// callback form could judge the depth while building, but it searches a container's
// members each time a member ends, which takes the square of their number.)
class Checker : public nlohmann::json_sax<json> {
 public:
  explicit Checker(const TopLevelKeyWatcher& on_top_level_key) : on_key_(on_top_level_key) {}

  const std::string& error() const { return error_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool key(string_t& key) override {
    if (depth_ == 1 && on_key_) {
      on_key_(key);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    error_ = error.what();
    return false;
  }

 private:
  bool enter() {
    if (++depth_ > MAX_DEPTH) {
      error_ = "nested deeper than " + std::to_string(MAX_DEPTH) + " levels";
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  const TopLevelKeyWatcher& on_key_;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

std::variant<json, std::string> parse(std::string_view text,
                                      const TopLevelKeyWatcher& on_top_level_key) {
  try {
    Checker checker(on_top_level_key);
    if (!json::sax_parse(text.begin(), text.end(), &checker)) {
      return checker.error().empty() ? std::string("invalid JSON") : checker.error();
    }
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace trovik::json_input
