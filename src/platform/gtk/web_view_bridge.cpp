#include "platform/gtk/web_view_bridge.hpp"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cerrno>
#include <istream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/gtk/main_loop.hpp"
#include "platform/ipc/bridge_protocol.hpp"
#include "platform/security_policy.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/mutex.hpp"

namespace qv::platform::gtk {

using shared::DomainError;

// The main view as the other threads see it, with the stream into its page.
// Everything here but the destructor runs on the main loop; view is cleared
// there when the view goes away.
struct WebViewBridge::ViewLink {
  WebKitWebView* view = nullptr;
  // The open stream: the page key it was opened with, our end of the socket
  // pair whose other end WebKit reads, the bytes not yet written and the watch
  // that writes them once the socket takes more.
  std::string stream_key;
  int stream_fd = -1;
  std::string outgoing;
  guint writable_watch = 0;
  // Frames for a page key whose stream is not open yet (a call that overtook
  // its page's stream); they go when it opens, or when another page opens one.
  std::vector<std::pair<std::string, std::string>> waiting;

  ~ViewLink() { close_stream(); }

  bool shows_app_page() const {
    if (view == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && is_app_page_uri(uri);
  }

  // Sends one frame to the page: to the page of that key only, or with an
  // empty key to whatever app page the view shows.
  static void send(const std::shared_ptr<ViewLink>& link, std::string key, std::string frame) {
    post_to_main([link, key = std::move(key), frame = std::move(frame)]() mutable {
      if (!link->shows_app_page()) return;
      if (!key.empty() && key != link->stream_key) {
        link->waiting.emplace_back(std::move(key), std::move(frame));
        return;
      }
      if (link->stream_fd < 0) return;
      link->outgoing += frame;
      link->flush();
    });
  }

  // A page opened its stream; the one before it, if any, ends.
  void open_stream(WebKitURISchemeRequest* request, std::string key) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      GError* error = g_error_new(G_IO_ERROR, g_io_error_from_errno(errno), "the bridge stream could not open: %s",
                                  g_strerror(errno));
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    close_stream();
    const int flags = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    stream_fd = fds[0];
    stream_key = std::move(key);
    GInputStream* stream = g_unix_input_stream_new(fds[1], TRUE);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    std::vector<std::pair<std::string, std::string>> held;
    held.swap(waiting);
    for (auto& [held_key, frame] : held) {
      if (held_key == stream_key) outgoing += frame;
    }
    flush();
  }

  void close_stream() {
    if (writable_watch != 0) g_source_remove(writable_watch);
    writable_watch = 0;
    if (stream_fd >= 0) ::close(stream_fd);
    stream_fd = -1;
    stream_key.clear();
    outgoing.clear();
  }

  // Writes what the socket takes now and waits for room for the rest; a page
  // that has gone ends the stream.
  void flush() {
    while (!outgoing.empty()) {
      const ssize_t written = ::send(stream_fd, outgoing.data(), outgoing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written > 0) {
        outgoing.erase(0, static_cast<std::size_t>(written));
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (writable_watch == 0) writable_watch = g_unix_fd_add(stream_fd, G_IO_OUT, &ViewLink::on_writable, this);
        return;
      }
      close_stream();
      return;
    }
  }

  static gboolean on_writable(gint, GIOCondition, gpointer self) {
    auto* link = static_cast<ViewLink*>(self);
    link->writable_watch = 0;
    link->flush();
    return G_SOURCE_REMOVE;
  }
};

namespace {

void refuse_request(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_empty(WebKitURISchemeRequest* request) {
  GInputStream* stream = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The body of a call request as a stream buffer: the parser takes it a
// buffer at a time, so a recording is never held as text beside WebKit's own
// copy of the body and the value parsed from it.
class BodyStreamBuffer final : public std::streambuf {
 public:
  explicit BodyStreamBuffer(GInputStream* body) : body_(body) {}

 protected:
  int_type underflow() override {
    if (body_ == nullptr) return traits_type::eof();
    GError* error = nullptr;
    const gssize read = g_input_stream_read(body_, buffer_.data(), buffer_.size(), nullptr, &error);
    if (error != nullptr) {
      shared::report("[ipc] a call body could not be read: {}", error->message);
      g_error_free(error);
    }
    if (read <= 0) {
      body_ = nullptr;
      return traits_type::eof();
    }
    setg(buffer_.data(), buffer_.data(), buffer_.data() + read);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  GInputStream* body_;
  std::array<char, 64 * 1024> buffer_{};
};

// Answers one call exactly once. The stream belongs to the main loop, so every
// answer is posted there; a responder dropped without an answer still settles
// the page's promise instead of leaving it pending for ever.
class GtkIpcResponder final : public IpcResponder {
 public:
  GtkIpcResponder(std::string command, std::shared_ptr<WebViewBridge::ViewLink> view, std::string page_key,
                  std::uint64_t call_id, std::shared_ptr<std::atomic<int>> pending)
      : command_(std::move(command)),
        view_(std::move(view)),
        page_key_(std::move(page_key)),
        call_id_(call_id),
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
    WebViewBridge::ViewLink::send(view_, page_key_, answer_frame(call_id_, envelope));
    post_to_main([pending = pending_] { pending->fetch_sub(1); });
  }

  std::string command_;
  std::shared_ptr<WebViewBridge::ViewLink> view_;
  std::string page_key_;
  std::uint64_t call_id_;
  std::shared_ptr<std::atomic<int>> pending_;
  std::atomic<bool> answered_{false};
};

// A per-call channel into the calling page. Messages get a running index in
// the order sent; the message after the last one marks the end for the page.
class GtkIpcChannel final : public IpcChannel {
 public:
  GtkIpcChannel(std::shared_ptr<WebViewBridge::ViewLink> view, std::string page_key, std::uint64_t id)
      : view_(std::move(view)), page_key_(std::move(page_key)), id_(id) {}

  ~GtkIpcChannel() override {
    shared::MutexLock lock(mutex_);
    WebViewBridge::ViewLink::send(view_, page_key_, message_frame(channel_end_message(id_, next_index_)));
  }

  shared::Result<void> send(std::string_view message_json) override {
    shared::MutexLock lock(mutex_);
    auto message = QV_TRY(channel_message(id_, next_index_, message_json));
    ++next_index_;
    WebViewBridge::ViewLink::send(view_, page_key_, message_frame(message));
    return {};
  }

 private:
  std::shared_ptr<WebViewBridge::ViewLink> view_;
  std::string page_key_;
  std::uint64_t id_;
  // Also keeps the sends in the order of their indexes.
  shared::Mutex mutex_;
  std::uint64_t next_index_ GUARDED_BY(mutex_) = 0;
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
      workers_(workers),
      readers_(kCallBodyReaders) {}

WebViewBridge::~WebViewBridge() = default;

void WebViewBridge::attach(WebKitWebView* view, WebKitUserContentManager* manager, bool automation) {
  view_->view = view;
  g_object_weak_ref(G_OBJECT(view), &forget_view, view_.get());

  const std::string bootstrap = bootstrap_script(automation);
  WebKitUserScript* script = webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

bool WebViewBridge::serves(std::string_view path) {
  return path == kBridgeCallPath || path == kBridgeStreamPath;
}

void WebViewBridge::serve(WebKitURISchemeRequest* request, std::string_view path, std::string_view query) {
  // Only the program's own page may call: navigation to other origins is
  // refused, and this check keeps the bridge closed should one ever load.
  if (!view_->shows_app_page() || webkit_uri_scheme_request_get_web_view(request) != view_->view) {
    refuse_request(request, "ipc is not available to this page");
    return;
  }
  if (path == kBridgeStreamPath) {
    auto key = parse_stream_query(query);
    if (!key) {
      refuse_request(request, "the bridge stream needs a page key");
      return;
    }
    view_->open_stream(request, std::move(*key));
    return;
  }
  auto address = parse_call_query(query);
  if (!address) {
    refuse_request(request, "an ipc call needs a page key and a call id");
    return;
  }
  // The body stays readable once the request is finished; it is read and
  // parsed on a worker, since a recording's body takes seconds to parse.
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  finish_empty(request);
  receive(std::move(*address), body);
}

shared::Result<CallMessage> read_call_body(GInputStream* body) {
  BodyStreamBuffer buffer(body);
  std::istream text(&buffer);
  return parse_call_message(text);
}

void WebViewBridge::receive(CallAddress address, GInputStream* body) {
  // Read and parsed on readers of their own: the call workers may all be
  // waiting for the start-up, and a body that does not parse is refused at
  // once, whatever the calls before it wait for.
  readers_.post([this, address = std::move(address), body]() mutable {
    auto message = read_call_body(body);
    if (body != nullptr) g_object_unref(body);
    if (!message) {
      dispatch(std::move(address), std::move(message));
      return;
    }
    workers_.post([this, address = std::move(address), message = std::move(message)]() mutable {
      dispatch(std::move(address), std::move(message));
    });
  });
}

void WebViewBridge::dispatch(CallAddress address, shared::Result<CallMessage> message) {
  if (!message) {
    ViewLink::send(view_, address.page_key, refusal_frame(address.call_id, message.error().message()));
    return;
  }

  auto responder =
      std::make_shared<GtkIpcResponder>(message->command, view_, address.page_key, address.call_id, pending_answers_);
  IpcCall call{message->command, std::move(message->args), responder,
               [view = view_, key = address.page_key](
                   const nlohmann::json& reference) -> shared::Result<std::shared_ptr<IpcChannel>> {
                 const auto id = QV_TRY(parse_channel_reference(reference));
                 return std::shared_ptr<IpcChannel>(std::make_shared<GtkIpcChannel>(view, key, id));
               }};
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
}

shared::Result<void> WebViewBridge::emit(std::string_view event, std::string_view payload_json) {
  auto message = QV_TRY(event_message(event, payload_json));
  ViewLink::send(view_, {}, message_frame(message));
  return {};
}

}  // namespace qv::platform::gtk
