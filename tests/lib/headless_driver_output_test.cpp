/*
 * Runs the headless driver's loop over forty queued commands and checks that no two threads are
 * ever inside the output buffer together. The input stream is tied to the output, so a read on the
 * input side would flush the same buffer that the answers are written to. The collected text is
 * then parsed line by line to see that each command was answered once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/driver/headless_driver.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {
namespace {

// An output buffer that notices when two threads are inside it at once. Each
// entry lingers a little, so that writes racing each other overlap.
class OverlapDetectingBuffer final : public std::streambuf {
 public:
  bool overlapped() const { return overlapped_; }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    Entry entry(*this);
    if (c != traits_type::eof()) append(std::string(1, traits_type::to_char_type(c)));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    Entry entry(*this);
    append(std::string(data, static_cast<std::size_t>(count)));
    return count;
  }
  // A flush counts as an entry although it adds no text, because the flush caused by the tied
  // input is what the test looks for.
  int sync() override {
    Entry entry(*this);
    return 0;
  }

 private:
  // Marks one thread's stay in the buffer, from construction to destruction. fetch_add returns the
  // old count: a lone thread gets 0, while a second one gets 1 and sets the flag, which is never
  // cleared.
  struct Entry {
    explicit Entry(OverlapDetectingBuffer& buffer) : buffer_(buffer) {
      if (buffer_.inside_.fetch_add(1) != 0) buffer_.overlapped_ = true;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ~Entry() { buffer_.inside_.fetch_sub(1); }
    OverlapDetectingBuffer& buffer_;
  };
  // Has its own lock, so that overlapping writers are reported by the flag without corrupting the
  // text.
  void append(const std::string& text) {
    std::lock_guard lock(mutex_);
    text_ += text;
  }

  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  std::mutex mutex_;
  std::string text_;
};

// Points HOME at another directory for its lifetime. It remembers whether HOME was set at all, so
// an unset variable is unset again and not left empty.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home) {
    if (const char* old = std::getenv("HOME")) previous_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (previous_) {
      ::setenv("HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST(HeadlessDriverOutput, OnlyTheWriterTouchesTheOutputEvenWhenTheInputIsTiedToIt) {
  TempDir work;
  std::filesystem::create_directories(work / "home");
  ScopedHome home(work / "home");
  std::string input;
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) {
    input += R"({"id": )" + std::to_string(i) + R"(, "cmd": "submit_query", "args": {"onEvent": {"$channel": "c"}}})";
    input += '\n';
  }
  OverlapDetectingBuffer buffer;
  std::ostream out(&buffer);
  std::istringstream in(input);
  // As std::cin is tied to std::cout: every read would flush the output first.
  in.tie(&out);
  ASSERT_EQ(run_headless_driver(in, out), 0);

  EXPECT_FALSE(buffer.overlapped());
  std::istringstream lines(buffer.text());
  std::map<int, int> answers;
  for (std::string line; std::getline(lines, line);) {
    const auto value = nlohmann::json::parse(line);
    // Lines without an id are not answers to a command and are passed over.
    if (value.contains("id")) ++answers[value["id"].get<int>()];
  }
  // Forty different ids mean that no answer is absent; the counts below rule out a second answer
  // to the same id.
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCalls));
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << id;
}

}  // namespace
}  // namespace qv::test
