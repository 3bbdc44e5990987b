#pragma once

// A plain HTTP proxy on 127.0.0.1 for tests. It takes requests in absolute
// form ("GET http://host:port/path HTTP/1.1"), records each target and Host
// header, and forwards the request to 127.0.0.1: to the port of a route the
// test gave for the target's host (the proxy's own name look-up), else to the
// port the target names when the target is a loopback address, otherwise to
// a fixed port, so that names and public addresses a test invents reach a
// loopback server. A CONNECT request is recorded and refused with 403. Each
// connection carries one request and is closed after the answer.
//
// ScopedProxyEnvironment points libcurl's proxy variables at it for the life
// of the object (the process's environment: tests using it run one at a time).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {

class LoopbackForwardingProxy {
 public:
  explicit LoopbackForwardingProxy(int default_port) : default_port_(default_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::listen(listener_, 8) != 0) {
      throw std::runtime_error("failed to start the loopback proxy");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  LoopbackForwardingProxy(const LoopbackForwardingProxy&) = delete;
  LoopbackForwardingProxy& operator=(const LoopbackForwardingProxy&) = delete;
  ~LoopbackForwardingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The absolute targets asked for, in order.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  // The Host header of each request, in order ("" when none was sent).
  std::vector<std::string> hosts() const {
    std::lock_guard lock(mutex_);
    return hosts_;
  }
  // Requests for this host (a name or an address, without port) go to this
  // loopback port.
  void route(const std::string& host, int port) {
    std::lock_guard lock(mutex_);
    routes_.emplace_back(host, port);
  }

 private:
  void serve() {
    while (true) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      handle(client);
      ::close(client);
    }
  }

  static std::string read_head(int fd) {
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    return head;
  }

  void handle(int client) {
    const std::string head = read_head(client);
    const auto line_end = head.find("\r\n");
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    if (line_end == std::string::npos || second_space == std::string::npos || second_space > line_end) return;
    const std::string method = head.substr(0, first_space);
    const std::string target = head.substr(first_space + 1, second_space - first_space - 1);
    std::string host_header;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
      const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      if (line.size() > 5 && (line.rfind("Host:", 0) == 0 || line.rfind("host:", 0) == 0)) {
        host_header = line.substr(line.find_first_not_of(' ', 5));
      }
    }
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
      hosts_.push_back(host_header);
    }
    if (method == "CONNECT") {
      const std::string refused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      [[maybe_unused]] const auto sent = ::write(client, refused.data(), refused.size());
      return;
    }
    const std::string scheme = "http://";
    if (target.rfind(scheme, 0) != 0) return;
    const auto path_start = target.find('/', scheme.size());
    const std::string authority = target.substr(scheme.size(), path_start - scheme.size());
    const std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
    int port = default_port_;
    if (authority.rfind("127.0.0.1:", 0) == 0) port = std::atoi(authority.c_str() + 10);
    const auto port_colon = authority.rfind(':');
    const std::string host = port_colon != std::string::npos && authority.find(']', port_colon) == std::string::npos
                                 ? authority.substr(0, port_colon)
                                 : authority;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [name, routed] : routes_) {
        if (name == host) port = routed;
      }
    }

    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (upstream >= 0) ::close(upstream);
      return;
    }
    const std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] const auto sent = ::write(upstream, request.data(), request.size());
    char buffer[4096];
    while (true) {
      const ssize_t got = ::read(upstream, buffer, sizeof buffer);
      if (got <= 0) break;
      if (::write(client, buffer, static_cast<std::size_t>(got)) != got) break;
    }
    ::close(upstream);
  }

  int default_port_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::string> hosts_;
  std::vector<std::pair<std::string, int>> routes_;
};

class ScopedProxyEnvironment {
 public:
  explicit ScopedProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("https_proxy", proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  ScopedProxyEnvironment(const ScopedProxyEnvironment&) = delete;
  ScopedProxyEnvironment& operator=(const ScopedProxyEnvironment&) = delete;
  ~ScopedProxyEnvironment() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "no_proxy", "NO_PROXY"};
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace qv::test
