#pragma once

// The script of a loopback stand-in for an outside HTTP endpoint: the replies
// it will give, one per request in order, and every request it received with
// its headers and body. Safe to use from the server's threads and the test's.

#include <httplib.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::test {

struct RecordedHttpRequest {
  httplib::Headers headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

template <class Reply>
class ScriptedReplies {
 public:
  void push(Reply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
  }
  // Records the request and takes the next reply, or `when_empty` once the script ran out.
  Reply next(const httplib::Request& request, Reply when_empty) {
    std::lock_guard lock(mutex_);
    requests_.push_back(RecordedHttpRequest{request.headers, request.body});
    if (script_.empty()) return when_empty;
    Reply scripted = std::move(script_.front());
    script_.pop_front();
    return scripted;
  }
  std::vector<RecordedHttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  std::vector<RecordedHttpRequest> requests_;
};

}  // namespace qv::test
