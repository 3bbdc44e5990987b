/*
 * Reports fatal failures and ends the process through _exit, which does not flush stdio buffers,
 * so they are flushed by hand first.
 */
#include "platform/fatal_exit.hpp"

#include <unistd.h>

#include <cstdio>

namespace qv::platform {

void fatal_exit(std::string_view line) {
  print_fatal_line(line);
  end_process(kFatalExitStatus);
}

void print_fatal_line(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

void end_process(int status) {
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace qv::platform
