#include "platform/gtk/main_loop.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

#include "shared/infrastructure/background_thread.hpp"

namespace qv::platform::gtk {

namespace {

std::atomic<std::thread::id> main_thread_id{};

gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  shared::run_guarded("main-loop", *task);
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void remember_main_thread() {
  main_thread_id.store(std::this_thread::get_id());
}

bool is_main_thread() {
  return main_thread_id.load() == std::this_thread::get_id();
}

void post_to_main(std::function<void()> task) {
  // Idle sources of one priority run in the order they were added, which keeps
  // replies, events and channel messages in the order they were posted.
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_task, new std::function<void()>(std::move(task)), &delete_task);
}

}  // namespace qv::platform::gtk
