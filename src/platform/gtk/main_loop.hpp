#pragma once

#include <glib.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace qv::platform::gtk {

// Records the calling thread as the one that runs the window's main loop.
void remember_main_thread();
bool is_main_thread();

// Queues the task on the main loop, behind everything queued before it, from
// any thread (also from the main thread itself, where it never runs inline).
void post_to_main(std::function<void()> task);

// Runs start on the main loop and waits for the value it hands to its
// completion. On the main thread itself a nested loop waits instead, so the
// window stays responsive either way.
template <class T>
T run_on_main_and_wait(std::function<void(std::function<void(T)>)> start) {
  if (is_main_thread()) {
    std::optional<T> value;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    start([&value, loop](T result) {
      value = std::move(result);
      g_main_loop_quit(loop);
    });
    if (!value) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return std::move(*value);
  }
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  post_to_main(
      [start = std::move(start), promise] { start([promise](T result) { promise->set_value(std::move(result)); }); });
  return future.get();
}

}  // namespace qv::platform::gtk
