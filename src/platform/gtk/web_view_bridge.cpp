#include "platform/gtk/web_view_bridge.hpp"

#include <webkit2/webkit2.h>

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/gtk/main_loop.hpp"
#include "platform/ipc/bridge_protocol.hpp"
#include "platform/security_policy.hpp"
#include "shared/domain/diagnostics.hpp"

namespace qv::platform::gtk {

using shared::DomainError;

// The main view as the other threads see it; view is read on the main loop only,
// and cleared there when the view goes away.
struct WebViewBridge::ViewLink {
  WebKitWebView* view = nullptr;

  bool shows_app_page() const {
    if (view == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && is_app_page_uri(uri);
  }

  // Evaluates the script in the page, on the main loop, only while the view
  // shows one of the program's own pages.
  static void evaluate(const std::shared_ptr<ViewLink>& link, std::string script) {
    post_to_main([link, script = std::move(script)] {
      if (!link->shows_app_page()) return;
      webkit_web_view_evaluate_javascript(link->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
};

namespace {

void return_error(WebKitScriptMessageReply* reply, const std::string& message) {
  webkit_script_message_reply_return_error_message(reply, message.c_str());
}

// Answers one call exactly once. The page's reply object belongs to the main
// loop, so every answer is posted there; a responder dropped without an answer
// still settles the page's promise instead of leaving it pending for ever.
class GtkIpcResponder final : public IpcResponder {
 public:
  GtkIpcResponder(std::string command, WebKitScriptMessageReply* reply, JSCContext* context,
                  std::shared_ptr<std::atomic<int>> pending)
      : command_(std::move(command)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        pending_(std::move(pending)) {
    pending_->fetch_add(1);
  }

  ~GtkIpcResponder() override {
    if (!answered_.load()) reject(nlohmann::json(fmt::format("Command {} ended without an answer", command_)).dump());
  }

  void resolve(std::string result_json) override {
    auto envelope = resolve_envelope(result_json);
    if (!envelope) envelope = reject_envelope(nlohmann::json(envelope.error().message()).dump());
    answer(std::move(*envelope));
  }

  void reject(std::string error_json) override {
    auto envelope = reject_envelope(error_json);
    if (!envelope) envelope = reject_envelope(nlohmann::json(envelope.error().message()).dump());
    answer(std::move(*envelope));
  }

 private:
  void answer(std::string envelope) {
    if (answered_.exchange(true)) return;
    post_to_main([reply = reply_, context = context_, pending = pending_, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      pending->fetch_sub(1);
    });
  }

  std::string command_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::shared_ptr<std::atomic<int>> pending_;
  std::atomic<bool> answered_{false};
};

// A per-call channel into the calling view. Messages get a running index in
// the order sent; the message after the last one marks the end for the page.
class GtkIpcChannel final : public IpcChannel {
 public:
  GtkIpcChannel(std::shared_ptr<WebViewBridge::ViewLink> view, std::uint64_t id) : view_(std::move(view)), id_(id) {}

  ~GtkIpcChannel() override {
    std::lock_guard lock(mutex_);
    WebViewBridge::ViewLink::evaluate(view_, channel_end_script(id_, next_index_));
  }

  shared::Result<void> send(std::string_view message_json) override {
    std::lock_guard lock(mutex_);
    auto script = QV_TRY(channel_message_script(id_, next_index_, message_json));
    ++next_index_;
    WebViewBridge::ViewLink::evaluate(view_, std::move(script));
    return {};
  }

 private:
  std::shared_ptr<WebViewBridge::ViewLink> view_;
  std::uint64_t id_;
  std::mutex mutex_;
  std::uint64_t next_index_ = 0;
};

void forget_view(gpointer data, GObject*) {
  static_cast<WebViewBridge::ViewLink*>(data)->view = nullptr;
}

}  // namespace

WebViewBridge::WebViewBridge(CallHandler handler, CallHandler fallback, std::size_t workers)
    : handler_(std::move(handler)),
      fallback_(std::move(fallback)),
      view_(std::make_shared<ViewLink>()),
      pending_answers_(std::make_shared<std::atomic<int>>(0)),
      workers_(workers) {}

WebViewBridge::~WebViewBridge() = default;

void WebViewBridge::attach(WebKitWebView* view, WebKitUserContentManager* manager, bool automation) {
  view_->view = view;
  g_object_weak_ref(G_OBJECT(view), &forget_view, view_.get());

  const std::string bootstrap = bootstrap_script(automation);
  WebKitUserScript* script = webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  const std::string name(kScriptMessageHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
  g_signal_connect(manager, ("script-message-with-reply-received::" + name).c_str(),
                   G_CALLBACK(&WebViewBridge::on_script_message), this);
}

int WebViewBridge::on_script_message(WebKitUserContentManager*, void* value, void* reply, void* self) {
  static_cast<WebViewBridge*>(self)->receive(value, reply);
  return TRUE;
}

void WebViewBridge::receive(void* raw_value, void* raw_reply) {
  auto* value = static_cast<JSCValue*>(raw_value);
  auto* reply = static_cast<WebKitScriptMessageReply*>(raw_reply);
  // Only the program's own page may call: navigation to other origins is
  // refused, and this check keeps the bridge closed should one ever load.
  if (!view_->shows_app_page()) {
    return_error(reply, "ipc is not available to this page");
    return;
  }
  if (!jsc_value_is_string(value)) {
    return_error(reply, "ipc message must be JSON text");
    return;
  }
  char* text = jsc_value_to_string(value);
  auto message = parse_call_message(text);
  g_free(text);
  if (!message) {
    return_error(reply, message.error().message());
    return;
  }

  auto responder =
      std::make_shared<GtkIpcResponder>(message->command, reply, jsc_value_get_context(value), pending_answers_);
  IpcCall call{message->command, std::move(message->args), responder,
               [view = view_](const nlohmann::json& reference) -> shared::Result<std::shared_ptr<IpcChannel>> {
                 const auto id = QV_TRY(parse_channel_reference(reference));
                 return std::shared_ptr<IpcChannel>(std::make_shared<GtkIpcChannel>(view, id));
               }};
  workers_.post([this, call = std::move(call)]() mutable {
    const auto responder = call.responder;
    const std::string command = call.command;
    try {
      if (handler_(call)) return;
      if (fallback_ && fallback_(call)) return;
      responder->reject(command_not_found_error(command));
    } catch (const std::exception& error) {
      shared::report("[ipc] command {} failed unexpectedly: {}", command, error.what());
      responder->reject("\"infrastructure.unexpected\"");
    } catch (...) {
      shared::report("[ipc] command {} failed unexpectedly: unknown exception", command);
      responder->reject("\"infrastructure.unexpected\"");
    }
  });
}

shared::Result<void> WebViewBridge::emit(std::string_view event, std::string_view payload_json) {
  auto script = QV_TRY(event_script(event, payload_json));
  ViewLink::evaluate(view_, std::move(script));
  return {};
}

}  // namespace qv::platform::gtk
