// What the benchmarks of the real window share: a temporary directory and a
// virtual display for the run, a failure reported instead of thrown, and the
// directory removed at the end.
#pragma once

#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "bench_support.hpp"
#include "e2e/webdriver_session.hpp"

namespace qv::bench {

// Runs body(dir, display) and answers the program's exit status.
template <class Body>
int run_window_bench(Body body) {
  const auto made = make_bench_dir();
  if (!made) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = *made;
  int status = 0;
  try {
    std::string error;
    auto display = test::e2e::VirtualDisplay::start(dir / "xvfb.log", error);
    if (!display) throw std::runtime_error("Xvfb could not start: " + error);
    body(dir, *display);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "benchmark failed: %s\n", failure.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}

}  // namespace qv::bench
