// qv-driver: the backend behind a JSON-lines protocol on standard input and
// output, for black-box tests without a window.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "shared/infrastructure/background_thread.hpp"
#include "support/driver/headless_driver.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  const int status = qv::test::run_headless_driver(std::cin, std::cout);
  std::cout.flush();
  // As the program does when its window closes: workers still running (an
  // import's post-save work) are asked to stop and waited for, and the
  // process then ends without destroying statics they may still use.
  if (!qv::shared::stop_background_threads(std::chrono::seconds(10))) {
    std::fprintf(stderr, "[exit] background work still running after 10 s; leaving it\n");
  }
  std::fflush(nullptr);
  _exit(status);
}
