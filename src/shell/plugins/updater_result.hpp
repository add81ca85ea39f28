#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace trovik::shell::updater {

// A failure of the updater: the text that the page sees, unchanged.
struct Failure {
  std::string text;
};

// A value or the text of the failure that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Failure failure) : state_(std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  const std::string& error() const { return std::get<1>(state_).text; }

 private:
  std::variant<T, Failure> state_;
};

// The outcome of a step that yields nothing: the failure's text, or nothing on success.
using Status = std::optional<std::string>;

}  // namespace trovik::shell::updater
