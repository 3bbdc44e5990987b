#pragma once

#include <functional>

namespace qv::platform::gtk {

// Records the calling thread as the one that runs the window's main loop.
void remember_main_thread();
bool is_main_thread();

// Queues the task on the main loop, behind everything queued before it, from
// any thread (also from the main thread itself, where it never runs inline).
void post_to_main(std::function<void()> task);

}  // namespace qv::platform::gtk
