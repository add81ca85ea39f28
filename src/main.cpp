/*
 * Runs the program and reports exit status 0 once trovik::run returns.
 */
#include "lib.hpp"

int main() {
  trovik::run();
  return 0;
}
