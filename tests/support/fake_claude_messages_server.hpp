#pragma once

// A loopback stand-in for the Claude Messages endpoint ("POST /v1/messages").
// Tests script one reply per request, in order: a JSON body with a status, or a
// server-sent event stream written in chunks, optionally after a delay, and
// optionally cut off before its end. Every request is recorded with its headers
// and body. When the script runs out, the server answers 500 "no scripted reply".
//
//   FakeClaudeMessagesServer fake;
//   fake.reply_json(200, FakeClaudeMessagesServer::text_answer(R"({"summary":"s","title":null})"));
//   fake.reply_stream({FakeClaudeMessagesServer::sse("message_stop", R"({"type":"message_stop"})")});
//   HttpClaudeApiClientOptions options{.base_url = fake.base_url()};

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.hpp"
#include "support/scripted_replies.hpp"

namespace qv::test {

class FakeClaudeMessagesServer {
 public:
  struct Reply {
    int status = 200;
    // A JSON body, or the stream's chunks when `stream` is set.
    std::string body{};
    bool stream = false;
    std::vector<std::string> chunks{};
    // Waited before the status line is sent.
    std::chrono::milliseconds delay{0};
    // Waited before each chunk of a stream.
    std::chrono::milliseconds chunk_delay{0};
    // Ends the connection after this many chunks without finishing the body.
    std::optional<std::size_t> cut_after_chunks{};
    // Sent with the status line (retry-after, …).
    std::vector<std::pair<std::string, std::string>> headers{};
  };

  using RecordedRequest = RecordedHttpRequest;

  FakeClaudeMessagesServer() {
    server_.server().Post("/v1/messages", [this](const httplib::Request& request, httplib::Response& response) {
      Reply reply = script_.next(request, Reply{.status = 500, .body = R"({"error":"no scripted reply"})"});
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      response.status = reply.status;
      for (const auto& [name, value] : reply.headers) response.set_header(name, value);
      if (!reply.stream) {
        response.set_content(reply.body, "application/json");
        return;
      }
      response.set_chunked_content_provider(
          "text/event-stream", [reply, index = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
            if (reply.cut_after_chunks && index >= *reply.cut_after_chunks) return false;
            if (index >= reply.chunks.size()) {
              sink.done();
              return true;
            }
            if (reply.chunk_delay.count() > 0) std::this_thread::sleep_for(reply.chunk_delay);
            const auto& chunk = reply.chunks[index++];
            return sink.write(chunk.data(), chunk.size());
          });
    });
    server_.start();
  }

  void reply(Reply scripted) { script_.push(std::move(scripted)); }
  void reply_json(int status, std::string body) { reply(Reply{.status = status, .body = std::move(body)}); }
  void reply_stream(std::vector<std::string> chunks, int status = 200) {
    reply(Reply{.status = status, .stream = true, .chunks = std::move(chunks)});
  }

  std::vector<RecordedRequest> requests() const { return script_.requests(); }
  std::size_t request_count() const { return script_.request_count(); }

  std::string base_url() const { return server_.base_url(); }
  void stop() { server_.stop(); }

  // A Messages answer whose one text block holds text.
  static std::string text_answer(const std::string& text,
                                 std::optional<std::pair<int, int>> usage = std::pair{12, 34}) {
    nlohmann::json answer = {{"id", "msg_1"},
                             {"type", "message"},
                             {"role", "assistant"},
                             {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}};
    if (usage) answer["usage"] = {{"input_tokens", usage->first}, {"output_tokens", usage->second}};
    return answer.dump();
  }

  // One server-sent event: "event: {name}\ndata: {data}\n\n".
  static std::string sse(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
  }
  static std::string text_delta_event(const std::string& text) {
    return sse("content_block_delta",
               nlohmann::json{
                   {"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}
                   .dump());
  }
  // The events of a whole streamed answer: start with usage, the text pieces, the stop.
  static std::vector<std::string> streamed_answer(const std::vector<std::string>& pieces, int input_tokens = 12,
                                                  int output_tokens = 40, const std::string& stop_reason = "end_turn") {
    std::vector<std::string> events;
    events.push_back(
        sse("message_start",
            nlohmann::json{{"type", "message_start"},
                           {"message", {{"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}}
                .dump()));
    for (const auto& piece : pieces) events.push_back(text_delta_event(piece));
    events.push_back(sse("message_delta", nlohmann::json{{"type", "message_delta"},
                                                         {"delta", {{"stop_reason", stop_reason}}},
                                                         {"usage", {{"output_tokens", output_tokens}}}}
                                              .dump()));
    events.push_back(sse("message_stop", R"({"type":"message_stop"})"));
    return events;
  }

 private:
  ScriptedReplies<Reply> script_;
  LoopbackHttpServer server_;
};

}  // namespace qv::test
