#pragma once

#include <memory>
#include <typeindex>
#include <unordered_map>

#include "shared/domain/mutex.hpp"

namespace qv::platform {

// The shared state objects of the process, registered once at start-up and
// looked up by their type. Objects live as long as the registry.
class StateRegistry {
 public:
  // Registers the object under its type; returns false (and keeps the first)
  // when an object of that type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    const shared::WriterLock lock(mutex_);
    return objects_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object))).second;
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    const shared::ReaderLock lock(mutex_);
    auto found = objects_.find(std::type_index(typeid(T)));
    if (found == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable shared::SharedMutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_ GUARDED_BY(mutex_);
};

}  // namespace qv::platform
