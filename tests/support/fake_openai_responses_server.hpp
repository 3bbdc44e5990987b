#pragma once

// A loopback stand-in for the OpenAI Responses endpoint ("POST /v1/responses").
// Tests script one reply per request, in order: a status with a body, sent
// optionally after a delay (longer than the client's time-out to script a
// time-out), or cut off part way through its body. Every request is recorded with its headers and body. When the
// script runs out, the server answers 500 "no scripted reply". The static
// helpers write answer bodies: output items (reasoning, message), their
// output_text and refusal entries, and the usage object.
//
//   FakeOpenAiResponsesServer fake;
//   fake.reply_json(200, FakeOpenAiResponsesServer::text_answer(R"({"summary":"s","title":null})"));
//   HttpOpenAiApiClientOptions options{.base_url = fake.base_url()};

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.hpp"
#include "support/scripted_replies.hpp"

namespace qv::test {

class FakeOpenAiResponsesServer {
 public:
  struct Reply {
    int status = 200;
    std::string body{};
    // Waited before the status line is sent.
    std::chrono::milliseconds delay{0};
    std::string content_type = "application/json";
    // Announces the whole body but closes the connection after this many bytes.
    std::optional<std::size_t> cut_after_bytes{};
    // Extra response headers (retry-after, …).
    std::vector<std::pair<std::string, std::string>> headers{};
  };

  using RecordedRequest = RecordedHttpRequest;

  using Usage = std::tuple<int, int, int>;

  FakeOpenAiResponsesServer() {
    server_.server().Post("/v1/responses", [this](const httplib::Request& request, httplib::Response& response) {
      Reply reply = script_.next(request, Reply{.status = 500, .body = R"({"error":{"message":"no scripted reply"}})"});
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      response.status = reply.status;
      for (const auto& [name, value] : reply.headers) response.set_header(name, value);
      if (!reply.cut_after_bytes) {
        response.set_content(reply.body, reply.content_type);
        return;
      }
      response.set_content_provider(reply.body.size(), reply.content_type,
                                    [reply](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset >= *reply.cut_after_bytes) return false;
                                      return sink.write(reply.body.data(), *reply.cut_after_bytes);
                                    });
    });
    server_.start();
  }

  void reply(Reply scripted) { script_.push(std::move(scripted)); }
  void reply_json(int status, std::string body) { reply(Reply{.status = status, .body = std::move(body)}); }
  // A successful answer whose one message holds this text, after the given delay.
  void reply_text(const std::string& text, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    reply(Reply{.status = 200, .body = text_answer(text), .delay = delay});
  }

  std::vector<RecordedRequest> requests() const { return script_.requests(); }
  std::size_t request_count() const { return script_.request_count(); }

  std::string base_url() const { return server_.base_url(); }
  void stop() { server_.stop(); }

  // Content entries and output items of an answer.
  static nlohmann::json output_text(const std::string& text) {
    return {{"type", "output_text"}, {"text", text}, {"annotations", nlohmann::json::array()}};
  }
  static nlohmann::json refusal(const std::string& text) { return {{"type", "refusal"}, {"refusal", text}}; }
  static nlohmann::json message(nlohmann::json content) {
    return {{"type", "message"},
            {"id", "msg_1"},
            {"role", "assistant"},
            {"status", "completed"},
            {"content", std::move(content)}};
  }
  // A reasoning item carries no content.
  static nlohmann::json reasoning() {
    return {{"type", "reasoning"}, {"id", "rs_1"}, {"summary", nlohmann::json::array()}};
  }

  // A whole answer body with these output items and, when given, the usage.
  static std::string answer(nlohmann::json output, std::optional<Usage> usage = Usage{21, 8, 29}) {
    nlohmann::json body = {
        {"id", "resp_1"}, {"object", "response"}, {"status", "completed"}, {"output", std::move(output)}};
    if (usage) {
      body["usage"] = {{"input_tokens", std::get<0>(*usage)},
                       {"output_tokens", std::get<1>(*usage)},
                       {"total_tokens", std::get<2>(*usage)},
                       {"output_tokens_details", {{"reasoning_tokens", 0}}}};
    }
    return body.dump();
  }
  // A reasoning item, then one message with one output_text entry.
  static std::string text_answer(const std::string& text, std::optional<Usage> usage = Usage{21, 8, 29}) {
    return answer(nlohmann::json::array({reasoning(), message(nlohmann::json::array({output_text(text)}))}), usage);
  }
  // The error envelope of a failed request.
  static std::string error_body(const std::string& message) {
    return nlohmann::json{{"error", {{"message", message}, {"type", "invalid_request_error"}, {"code", nullptr}}}}
        .dump();
  }

 private:
  ScriptedReplies<Reply> script_;
  LoopbackHttpServer server_;
};

}  // namespace qv::test
