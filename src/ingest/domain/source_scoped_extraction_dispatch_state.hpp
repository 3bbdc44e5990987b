#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "shared/domain/mutex.hpp"

namespace qv::ingest {

// The process-wide set of source ids whose extraction is running, shared by the
// post-save worker and the source-scoped extraction trigger so that one source
// is never extracted twice at once. The handle is cheap to copy; copies share
// the set. A claim holds its id until it is dropped.
class SourceScopedExtractionDispatchState {
  struct Running {
    shared::Mutex mutex;
    std::set<std::string, std::less<>> source_ids GUARDED_BY(mutex);
  };

 public:
  class Claim {
   public:
    Claim(Claim&& other) noexcept : running_(std::move(other.running_)), source_id_(std::move(other.source_id_)) {}
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
      if (!running_) return;
      const shared::MutexLock lock(running_->mutex);
      running_->source_ids.erase(source_id_);
    }

   private:
    friend class SourceScopedExtractionDispatchState;
    Claim(std::shared_ptr<Running> running, std::string source_id)
        : running_(std::move(running)), source_id_(std::move(source_id)) {}
    std::shared_ptr<Running> running_;
    std::string source_id_;
  };

  SourceScopedExtractionDispatchState() : running_(std::make_shared<Running>()) {}

  // A claim on the id, or none when the id is already claimed.
  std::optional<Claim> try_claim(std::string_view source_id) const {
    const shared::MutexLock lock(running_->mutex);
    if (!running_->source_ids.emplace(source_id).second) return std::nullopt;
    return Claim(running_, std::string(source_id));
  }

  bool is_running(std::string_view source_id) const {
    const shared::MutexLock lock(running_->mutex);
    return running_->source_ids.contains(source_id);
  }

 private:
  std::shared_ptr<Running> running_;
};

}  // namespace qv::ingest
