#pragma once

// A loopback transcription service for the voice tests: keeps the last request
// it was sent and answers as scripted; "/moved" answers a redirect to the
// real path.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_http_server.hpp"

namespace qv::capture::test {

// A loopback service that keeps what it was sent and answers as scripted.
class FakeTranscriptionService {
 public:
  FakeTranscriptionService() {
    server_.server().Post("/v1/audio/transcriptions",
                          [this](const httplib::Request& request, httplib::Response& response) {
                            std::lock_guard lock(mutex_);
                            last_ = request;
                            response.status = status_;
                            for (const auto& [name, value] : headers_) response.set_header(name, value);
                            response.set_content(body_, "application/json");
                          });
    server_.server().Post("/moved/v1/audio/transcriptions",
                          [this](const httplib::Request&, httplib::Response& response) {
                            response.status = 307;
                            response.set_header("Location", server_.url("/v1/audio/transcriptions"));
                          });
    server_.start();
  }
  explicit FakeTranscriptionService(int status, std::string body) : FakeTranscriptionService() {
    answer(status, std::move(body));
  }
  void answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    headers_ = std::move(headers);
  }
  httplib::Request last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  std::string base_url() const { return server_.base_url(); }

 private:
  qv::test::LoopbackHttpServer server_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = R"({"text":"hi"})";
  std::vector<std::pair<std::string, std::string>> headers_;
  httplib::Request last_;
};

}  // namespace qv::capture::test
