#include "platform/fatal_exit.hpp"

#include <unistd.h>

#include <cstdio>

namespace qv::platform {

void fatal_exit(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  end_process(kFatalExitStatus);
}

void end_process(int status) {
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace qv::platform
