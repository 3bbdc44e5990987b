#include "shared/infrastructure/background_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace qv::shared {

namespace {
void name_current_thread(const std::string& name) {
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
}  // namespace

bool run_guarded(const std::string& name, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "[%s] unexpected failure: %s\n", name.c_str(), error.what());
  } catch (...) {
    std::fprintf(stderr, "[%s] unexpected failure: unknown exception\n", name.c_str());
  }
  return false;
}

void spawn_detached(std::string name, std::function<void()> body) {
  spawn_joinable(std::move(name), std::move(body)).detach();
}

std::thread spawn_joinable(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    name_current_thread(name);
    run_guarded(name, body);
  });
}

}  // namespace qv::shared
