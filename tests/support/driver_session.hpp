#pragma once

// The driver executable as a child spoken to line by line, for black-box tests
// whose later requests depend on earlier answers or on work that finishes later.

#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace qv::test {

// The driver executable under a private D-Bus session with a throwaway
// keyring, spoken to line by line so that later requests can use earlier answers.
class DriverSession {
  using json = nlohmann::json;

 public:
  explicit DriverSession(const std::string& command) {
    std::signal(SIGPIPE, SIG_IGN);
    int to_child[2];
    int from_child[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(from_child), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  ~DriverSession() { finish(); }

  // A session that already ended (no keyring) makes the write fail, which the
  // missing answer then shows.
  void send(const json& line) {
    const std::string text = line.dump() + "\n";
    [[maybe_unused]] const auto written = ::write(in_, text.data(), text.size());
  }

  // The next line of output, or none when the session ended or went quiet.
  std::optional<json> next_line(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        auto line = json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        lines_.push_back(line);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t read = ::read(out_, chunk, sizeof chunk);
      if (read <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(read));
    }
  }

  // Sends a command and reads until its answer, keeping the events seen on
  // the way; none when the session ended first (no keyring to start with).
  std::optional<json> answer_to(int id, const std::string& command, const json& args) {
    send({{"id", id}, {"cmd", command}, {"args", args}});
    while (auto line = next_line()) {
      if (line->contains("id") && (*line)["id"] == id) return *line;
    }
    return std::nullopt;
  }

  json call(int id, const std::string& command, const json& args) {
    if (auto answer = answer_to(id, command, args)) return *answer;
    ADD_FAILURE() << "no answer to " << command;
    return json();
  }

  // Ends the input and waits for the process; its exit code.
  int finish() {
    if (pid_ <= 0) return exit_code_;
    ::close(in_);
    while (next_line(std::chrono::seconds(30))) {
    }
    ::close(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (const auto& line : lines_) {
      if (line.contains("event") && line["event"] == name) out.push_back(line["payload"]);
    }
    return out;
  }
  const std::vector<json>& lines() const { return lines_; }

 private:
  pid_t pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  int exit_code_ = -1;
  std::string buffer_;
  std::vector<json> lines_;
};

}  // namespace qv::test
