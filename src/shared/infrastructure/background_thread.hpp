#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace qv::shared {

// Runs body on a new detached thread. An exception that escapes the body is
// printed as one line on standard error with the thread's name; it never takes
// the process down. The thread is counted until its body has returned and
// been destroyed with everything it holds, so that the process can wait for it
// before it exits.
void spawn_detached(std::string name, std::function<void()> body);

// A detached thread named and guarded as above but not counted: for a thread
// the exit must not wait for, because it serves the whole process or waits on
// something that only the end of the process ends (the main loop, a child).
void spawn_detached_uncounted(std::string name, std::function<void()> body);

// Requested once the process is about to exit: long waits end early, and no
// new work is begun.
std::stop_token background_stop_token();

// Asks every counted thread to stop and waits until all have ended or the
// bound passed. True when none is left. Whatever a thread still runs after
// the bound writes through SQLite transactions, which are either committed or
// not; the caller then ends the process without destroying statics.
bool stop_background_threads(std::chrono::milliseconds bound);

// Waits, without asking anything to stop, until every counted thread has
// ended or the bound passed. True when none is left. For work the caller
// started and must see finished before it takes away what that work uses.
bool wait_for_background_threads(std::chrono::milliseconds bound);

// A number that grows with every counted thread started; with the wait below
// a caller waits only for the threads started since it took the number (the
// work it started itself), never for a long wait of someone else's.
std::uint64_t background_thread_mark();
// Waits until every counted thread started at or after the mark has ended, or
// the bound passed. True when none of them is left.
bool wait_for_background_threads_since(std::uint64_t mark, std::chrono::milliseconds bound);

// The same guard for a thread the caller joins.
std::thread spawn_joinable(std::string name, std::function<void()> body);

// A thread the caller joins that is also counted like a detached one, so the
// exit waits for it (bounded) after asking it to stop.
std::thread spawn_counted(std::string name, std::function<void()> body);

// Lowers the calling thread's scheduling priority to kBackgroundNiceness, for a
// thread of work nobody waits for in a hurry (the start-up comparison of the
// trees with the rows, reads of every note file): on a machine of few cores it
// then leaves the processor to the window. Never undone, since an unprivileged
// thread could not raise it again. The error text when the system refused.
inline constexpr int kBackgroundNiceness = 10;
std::optional<std::string> lower_this_thread_priority();

// Runs body, printing and swallowing an escaping exception. Returns false when one escaped.
bool run_guarded(const std::string& name, const std::function<void()>& body) noexcept;

}  // namespace qv::shared
