#include "lib.hpp"

#include <cstdio>

namespace trovik {

void run() {
  // The desktop shell is not built yet: start-up lands with it.
  std::fputs("Trovik Desktop: the desktop shell is not built yet\n", stderr);
}

}  // namespace trovik
