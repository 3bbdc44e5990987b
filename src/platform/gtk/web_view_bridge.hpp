#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ipc/bridge_protocol.hpp"
#include "platform/ipc/call_worker_pool.hpp"
#include "platform/shell/ipc.hpp"
#include "shared/domain/result.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _GInputStream GInputStream;

namespace qv::platform::gtk {

// The one way in from the page: calls the main view's own pages post to the
// program's scheme become IpcCalls handed to the command handler on a worker
// thread; answers, events and channel messages go back into the page through
// the stream the page keeps open, written on the main loop. No script value
// is made in this process, so it never starts a JavaScript engine of its own.
// Reads a call request's body as it streams, never holding it whole as text.
shared::Result<CallMessage> read_call_body(GInputStream* body);

class WebViewBridge {
 public:
  // handler answers a call or returns false for an unknown name; fallback gets
  // the calls the handler did not know before the shell's not-found answer.
  using CallHandler = std::function<bool(IpcCall)>;

  WebViewBridge(CallHandler handler, CallHandler fallback, std::size_t workers);
  ~WebViewBridge();

  // Registers the page's bootstrap script with the view's content manager;
  // called once on the main thread before any load.
  void attach(WebKitWebView* view, WebKitUserContentManager* manager, bool automation);

  // Whether a request of the program's scheme with this (decoded) path is the
  // bridge's, and its answer; on the main thread.
  static bool serves(std::string_view path);
  void serve(WebKitURISchemeRequest* request, std::string_view path, std::string_view query);

  // Delivers an application event to the page; callable from any thread.
  shared::Result<void> emit(std::string_view event, std::string_view payload_json);

  // Calls received and not yet answered.
  const std::atomic<int>& pending_answers() const { return *pending_answers_; }

  // Takes a call's body (a reference the bridge then owns; null for none)
  // and returns at once: the body is read, parsed and handled on a worker.
  void receive(CallAddress address, GInputStream* body);

  struct ViewLink;

 private:
  void dispatch(CallAddress address, shared::Result<CallMessage> message);

  CallHandler handler_;
  CallHandler fallback_;
  std::shared_ptr<ViewLink> view_;
  std::shared_ptr<std::atomic<int>> pending_answers_;
  CallWorkerPool workers_;
  // Read and parse the calls' bodies before they go to the workers.
  static constexpr std::size_t kCallBodyReaders = 2;
  CallWorkerPool readers_;
};

}  // namespace qv::platform::gtk
