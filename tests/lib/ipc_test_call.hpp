#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell/ipc.hpp"

namespace qv::test {

// Keeps the answers of one call: the first counts, later ones are counted too so
// that a test can see a second answer.
class RecordingResponder final : public platform::IpcResponder {
 public:
  void resolve(std::string result_json) override { record(true, std::move(result_json)); }
  void reject(std::string error_json) override { record(false, std::move(error_json)); }

  bool answered() const {
    std::lock_guard lock(mutex_);
    return answers_ > 0;
  }
  int answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  bool ok() const {
    std::lock_guard lock(mutex_);
    return ok_;
  }
  // The first answer's JSON value.
  nlohmann::json value() const {
    std::lock_guard lock(mutex_);
    return nlohmann::json::parse(text_);
  }
  std::string error() const { return value().get<std::string>(); }
  // The first answer's JSON text as the shell received it.
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return answers_ > 0; });
  }

 private:
  void record(bool ok, std::string text) {
    std::lock_guard lock(mutex_);
    if (answers_++ == 0) {
      ok_ = ok;
      text_ = std::move(text);
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int answers_ = 0;
  bool ok_ = false;
  std::string text_;
};

inline platform::IpcCall make_call(std::string command, std::optional<nlohmann::json> args,
                                   std::shared_ptr<RecordingResponder> responder) {
  platform::IpcCall call;
  call.command = std::move(command);
  call.args = std::move(args);
  call.responder = std::move(responder);
  return call;
}

}  // namespace qv::test
