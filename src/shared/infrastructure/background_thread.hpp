#pragma once

#include <functional>
#include <string>
#include <thread>

namespace qv::shared {

// Runs body on a new detached thread. An exception that escapes the body is
// printed as one line on standard error with the thread's name; it never takes
// the process down.
void spawn_detached(std::string name, std::function<void()> body);

// The same guard for a thread the caller joins.
std::thread spawn_joinable(std::string name, std::function<void()> body);

// Runs body, printing and swallowing an escaping exception. Returns false when one escaped.
bool run_guarded(const std::string& name, const std::function<void()>& body) noexcept;

}  // namespace qv::shared
