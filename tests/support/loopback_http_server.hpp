#pragma once

// A cpp-httplib server on 127.0.0.1 with an ephemeral port, running on its own
// thread for the life of the object. Tests register their routes on server()
// before calling start(). Header-only: only test executables, which have the
// cpp-httplib include directory, include it.

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/wait_until.hpp"

namespace qv::test {

class LoopbackHttpServer {
 public:
  LoopbackHttpServer() = default;
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer() { stop(); }

  httplib::Server& server() { return server_; }

  // Listens on 127.0.0.1, or on the loopback address given ("::1").
  void start(const std::string& address = "127.0.0.1") {
    host_ = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    port_ = server_.bind_to_any_port(address);
    if (port_ <= 0) throw std::runtime_error("failed to bind the loopback test server");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!wait_until([&] { return server_.is_running(); }))
      throw std::runtime_error("the loopback test server did not start");
  }

  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base_url() + path; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string host_ = "127.0.0.1";
};

}  // namespace qv::test
