// qv-driver: the backend behind a JSON-lines protocol on standard input and
// output, for black-box tests without a window.
#include <iostream>

#include "support/driver/headless_driver.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  return qv::test::run_headless_driver(std::cin, std::cout);
}
