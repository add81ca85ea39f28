#pragma once

// The value of a terminal call that a test cannot go on without: a failure ends the test
// binary with the call's error text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <variant>

#include "server/pty.hpp"

namespace trovik::server::test_support {

template <class T>
T take(pty::Result<T> result) {
  if (auto* error = std::get_if<pty::Error>(&result)) {
    ADD_FAILURE() << error->text;
    std::abort();
  }
  return std::move(std::get<T>(result));
}

}  // namespace trovik::server::test_support
