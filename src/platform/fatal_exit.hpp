#pragma once

#include <string_view>

#include "platform/shell/setup_failure.hpp"

namespace qv::platform {

// Prints the line on standard error and ends the process at once with status
// 101. Background threads are not waited for and nothing is torn down: a
// process that cannot start has nothing worth saving.
[[noreturn]] void fatal_exit(std::string_view line);

// Prints the line of a fatal failure on standard error, for a process that
// ends with status 101 later (once its window has told the user why).
void print_fatal_line(std::string_view line);

// Flushes the standard streams and ends the process with the status without
// running destructors, so threads that still work cannot touch freed statics.
[[noreturn]] void end_process(int status);

}  // namespace qv::platform
