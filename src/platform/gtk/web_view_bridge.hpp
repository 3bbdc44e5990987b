#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/ipc/call_worker_pool.hpp"
#include "platform/shell/ipc.hpp"
#include "shared/domain/result.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace qv::platform::gtk {

// The one way in from the page: script messages of the main view's own pages
// become IpcCalls handed to the command handler on a worker thread; answers,
// events and channel messages go back into the page on the main loop.
class WebViewBridge {
 public:
  // handler answers a call or returns false for an unknown name; fallback gets
  // the calls the handler did not know before the shell's not-found answer.
  using CallHandler = std::function<bool(IpcCall)>;

  WebViewBridge(CallHandler handler, CallHandler fallback, std::size_t workers);
  ~WebViewBridge();

  // Registers the message handler and the page's bootstrap script with the
  // view's content manager; called once on the main thread before any load.
  void attach(WebKitWebView* view, WebKitUserContentManager* manager, bool automation);

  // Delivers an application event to the page; callable from any thread.
  shared::Result<void> emit(std::string_view event, std::string_view payload_json);

  // Calls received and not yet answered.
  const std::atomic<int>& pending_answers() const { return *pending_answers_; }

  struct ViewLink;

 private:
  static int on_script_message(WebKitUserContentManager* manager, void* value, void* reply, void* self);
  void receive(void* value, void* reply);

  CallHandler handler_;
  CallHandler fallback_;
  std::shared_ptr<ViewLink> view_;
  std::shared_ptr<std::atomic<int>> pending_answers_;
  CallWorkerPool workers_;
};

}  // namespace qv::platform::gtk
