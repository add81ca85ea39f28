#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace trovik {

// The error text of a failed step, as the user or the page sees it.
struct Failure {
  std::string text;
};

// A value or the text that says why there is none. Failures are values here, so that
// start-up can print the text and stop in order and a page command can reject its call
// with it.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(state_).text; }

 private:
  std::variant<T, Failure> state_;
};

// The outcome of a step that yields nothing: the failure's text, or nothing on success.
using Status = std::optional<std::string>;

}  // namespace trovik
