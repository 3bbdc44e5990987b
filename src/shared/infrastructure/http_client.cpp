#include "shared/infrastructure/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "shared/domain/ascii_case.hpp"

namespace qv::shared {
namespace {

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

HttpError error(HttpErrorKind kind, std::string message) { return HttpError{kind, std::move(message)}; }

void ensure_global_init() {
  // libcurl's global set-up is not thread-safe and must run before the first
  // handle; doing it once here keeps every caller free of that rule.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    default:
      return HttpErrorKind::Other;
  }
}

const char* method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Head: return "HEAD";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Delete: return "DELETE";
  }
  return "GET";
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// What the callbacks of one transfer share.
struct Transfer {
  CURL* easy = nullptr;
  const HttpHeadHandler* on_head = nullptr;
  const HttpBodyHandler* on_body = nullptr;
  std::vector<HttpHeader> pending_headers;
  HttpResponseHead head;
  bool head_delivered = false;
  bool aborted = false;
  bool too_large = false;
  std::string abort_reason;
  std::optional<std::uint64_t> max_body;
  std::uint64_t received = 0;
  // The hops: their check and the addresses seen so far.
  const HttpHopCheck* check_hop = nullptr;
  std::vector<std::string> connected_addresses;
  // The two phases of a request whose time-outs name a body limit.
  bool follows_redirects = false;
  std::optional<std::chrono::milliseconds> body_limit;
  std::chrono::milliseconds head_limit{0};
  std::chrono::steady_clock::time_point head_deadline{};
  std::optional<std::chrono::steady_clock::time_point> body_deadline;
  bool timed_out = false;

  // Whether the phase that runs now has used up its time; marks the transfer.
  bool phase_expired() {
    if (!body_limit || timed_out) return timed_out;
    const auto now = std::chrono::steady_clock::now();
    if (!body_deadline && now >= head_deadline) {
      timed_out = true;
      abort_reason = fmt::format("Timeout was reached: the response headers did not arrive within {} milliseconds",
                                 head_limit.count());
    } else if (body_deadline && now >= *body_deadline) {
      timed_out = true;
      abort_reason = fmt::format("Timeout was reached: the response body did not arrive within {} milliseconds",
                                 body_limit->count());
    }
    return timed_out;
  }

  // The end of a header block. Unless the block is an interim response or a
  // redirect the transfer goes on to follow, it is the final response's: its
  // head goes to the caller now, before any body byte, and the body phase starts.
  void end_of_header_block() {
    if (head_delivered) return;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return;
    const bool has_location = std::any_of(pending_headers.begin(), pending_headers.end(),
                                          [](const HttpHeader& h) { return equals_ignoring_case(h.name, "location"); });
    if (follows_redirects && status >= 300 && status <= 399 && has_location) return;
    if (body_limit) body_deadline = std::chrono::steady_clock::now() + *body_limit;
    deliver_head();
  }

  void refuse_size() {
    too_large = true;
    abort(response_body_too_large_message(*max_body));
  }

  void abort(std::string reason) {
    aborted = true;
    abort_reason = std::move(reason);
  }

  // Fills the head from what libcurl knows about the final response and hands
  // it to the caller once.
  void deliver_head() {
    if (head_delivered) return;
    head_delivered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<int>(status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      head.content_length = static_cast<std::uint64_t>(length);
    }
    const char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) head.effective_url = url;
    head.connected_addresses = connected_addresses;
    head.headers = std::move(pending_headers);
    pending_headers.clear();
    if (max_body && head.content_length && *head.content_length > *max_body) {
      refuse_size();
      return;
    }
    if (on_head == nullptr || !*on_head) return;
    try {
      if (!(*on_head)(head)) abort("the response head was refused by the caller");
    } catch (const std::exception& e) {
      abort(fmt::format("the response head handler failed: {}", e.what()));
    } catch (...) {
      abort("the response head handler failed");
    }
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (trim(line).empty()) {
    transfer.end_of_header_block();
    return transfer.aborted ? 0 : bytes;
  }
  if (starts_with_ignoring_case(line, "HTTP/")) {
    // A new status line: an interim or redirect response's headers are not
    // the final response's.
    transfer.pending_headers.clear();
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    const auto folded = trim(line);
    // An obsolete folded continuation line belongs to the previous header.
    if (!folded.empty() && !transfer.pending_headers.empty() && (line.front() == ' ' || line.front() == '\t')) {
      auto& value = transfer.pending_headers.back().value;
      value += ' ';
      value += folded;
    }
    return bytes;
  }
  transfer.pending_headers.push_back(
      HttpHeader{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return bytes;
}

size_t on_body_chunk(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  transfer.deliver_head();
  if (transfer.aborted || transfer.phase_expired()) return 0;
  transfer.received += bytes;
  if (transfer.max_body && transfer.received > *transfer.max_body) {
    transfer.refuse_size();
    return 0;
  }
  if (transfer.on_body == nullptr || !*transfer.on_body) return bytes;
  try {
    if (!(*transfer.on_body)(std::string_view(data, bytes))) {
      transfer.abort("the response body was refused by the caller");
      return 0;
    }
  } catch (const std::exception& e) {
    transfer.abort(fmt::format("the response body handler failed: {}", e.what()));
    return 0;
  } catch (...) {
    transfer.abort("the response body handler failed");
    return 0;
  }
  return bytes;
}

// Runs once a connection is ready and before the request goes out on it, for
// the first request and for every redirect.
int on_connection_ready(void* user, char* primary_ip, char*, int primary_port, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  HttpConnectedHop hop{transfer.connected_addresses.size(), primary_ip != nullptr ? primary_ip : "", primary_port};
  transfer.connected_addresses.push_back(hop.address);
  if (transfer.check_hop == nullptr || !*transfer.check_hop) return CURL_PREREQFUNC_OK;
  try {
    if (auto refusal = (*transfer.check_hop)(hop)) {
      transfer.abort(std::move(*refusal));
      return CURL_PREREQFUNC_ABORT;
    }
  } catch (const std::exception& e) {
    transfer.abort(fmt::format("the connection check failed: {}", e.what()));
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->phase_expired() ? 1 : 0;
}

}  // namespace

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equals_ignoring_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string_view http_error_kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Timeout: return "timeout";
    case HttpErrorKind::Connect: return "connect";
    case HttpErrorKind::Aborted: return "aborted";
    case HttpErrorKind::Other: return "other";
  }
  return "other";
}

struct HttpClient::Handle {
  CURL* easy = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

HttpResult<HttpClient> HttpClient::create() {
  ensure_global_init();
  auto handle = std::make_unique<Handle>();
  handle->easy = curl_easy_init();
  if (handle->easy == nullptr) return std::unexpected(error(HttpErrorKind::Other, "failed to create a libcurl handle"));
  return HttpClient(std::move(handle));
}

std::string response_body_too_large_message(std::uint64_t limit) {
  return fmt::format("the response body exceeds {} bytes", limit);
}

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request) {
  std::string body;
  const HttpBodyHandler collect = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto head = stream(request, HttpHeadHandler(), collect);
  if (!head) return std::unexpected(std::move(head).error());
  HttpResponse response;
  static_cast<HttpResponseHead&>(response) = std::move(*head);
  response.body = std::move(body);
  return response;
}

HttpResult<HttpResponseHead> HttpClient::stream(const HttpRequest& request, const HttpHeadHandler& on_head,
                                                const HttpBodyHandler& on_body) {
  if (request.timeouts.connect.count() <= 0 || request.timeouts.total.count() <= 0) {
    return std::unexpected(error(HttpErrorKind::Other, "an http request needs positive connect and total time-outs"));
  }
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (has_body && (request.method == HttpMethod::Get || request.method == HttpMethod::Head)) {
    return std::unexpected(error(HttpErrorKind::Other, "a GET or HEAD request carries no body"));
  }

  CURL* easy = handle_->easy;
  curl_easy_reset(easy);
  handle_->error_buffer[0] = '\0';

  Transfer transfer;
  transfer.easy = easy;
  transfer.on_head = &on_head;
  transfer.on_body = &on_body;
  transfer.max_body = request.max_body_bytes;
  transfer.check_hop = &request.check_hop;
  transfer.follows_redirects = request.redirects == RedirectPolicy::Follow;
  if (request.timeouts.body) {
    if (request.timeouts.body->count() <= 0) {
      return std::unexpected(error(HttpErrorKind::Other, "an http request needs a positive body time-out"));
    }
    transfer.body_limit = request.timeouts.body;
    transfer.head_limit = request.timeouts.total;
    transfer.head_deadline = std::chrono::steady_clock::now() + request.timeouts.total;
  }

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle_->error_buffer);
  // Worker threads must never see signals from name resolution time-outs.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
  // With two phases each keeps its own clock (checked by the progress
  // callback); libcurl's own limit is then their sum, an outer bound.
  const auto outer_limit = request.timeouts.total + request.timeouts.body.value_or(std::chrono::milliseconds(0));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(outer_limit.count()));
  if (transfer.body_limit) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  }
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_connection_ready);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  if (request.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file->c_str());
  if (request.receive_buffer_bytes > 0) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer_bytes));
  }
  if (request.redirects == RedirectPolicy::Follow) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, request.max_redirects);
    const bool secure_origin = starts_with_ignoring_case(request.url, "https://");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure_origin ? "https" : "http,https");
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }

  switch (request.method) {
    case HttpMethod::Get:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Head:
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      break;
    case HttpMethod::Post:
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      break;
    case HttpMethod::Put:
    case HttpMethod::Patch:
    case HttpMethod::Delete:
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(request.method));
      break;
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  const auto append_header = [&header_list](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)header_list.release();
    header_list.reset(next);
    return true;
  };
  for (const auto& header : request.headers) {
    if (header.name.empty() || has_line_break(header.name) || has_line_break(header.value) ||
        header.name.find(':') != std::string::npos) {
      return std::unexpected(error(HttpErrorKind::Other, fmt::format("invalid http header '{}'", header.name)));
    }
    // libcurl drops a header given as "Name:"; "Name;" is its spelling of an empty value.
    const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!append_header(line)) return std::unexpected(error(HttpErrorKind::Other, "failed to build the request headers"));
  }
  // Waiting for "100 Continue" only delays uploads against servers that never send it.
  if (has_body && !append_header("Expect:")) {
    return std::unexpected(error(HttpErrorKind::Other, "failed to build the request headers"));
  }
  if (header_list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (const auto* bytes = std::get_if<std::string>(&request.body)) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes->data());
  } else if (const auto* multipart = std::get_if<MultipartBody>(&request.body)) {
    mime.reset(curl_mime_init(easy));
    if (!mime) return std::unexpected(error(HttpErrorKind::Other, "failed to build the multipart body"));
    for (const auto& part : multipart->parts) {
      curl_mimepart* mime_part = curl_mime_addpart(mime.get());
      if (mime_part == nullptr) return std::unexpected(error(HttpErrorKind::Other, "failed to build the multipart body"));
      CURLcode code = curl_mime_name(mime_part, part.name.c_str());
      if (code == CURLE_OK) {
        if (const auto* data = std::get_if<std::string>(&part.content)) {
          code = curl_mime_data(mime_part, data->data(), data->size());
        } else {
          code = curl_mime_filedata(mime_part, std::get<std::filesystem::path>(part.content).c_str());
        }
      }
      if (code == CURLE_OK && part.file_name) code = curl_mime_filename(mime_part, part.file_name->c_str());
      if (code == CURLE_OK && part.content_type) code = curl_mime_type(mime_part, part.content_type->c_str());
      if (code != CURLE_OK) {
        return std::unexpected(error(HttpErrorKind::Other, fmt::format("failed to build multipart part '{}': {}",
                                                                       part.name, curl_easy_strerror(code))));
      }
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
  } else if (request.method == HttpMethod::Post) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_chunk);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(easy);
  if (code == CURLE_OK && !transfer.aborted) transfer.deliver_head();
  // Nothing of this request may outlive it in the reused handle.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);

  if (transfer.too_large) return std::unexpected(error(HttpErrorKind::Other, transfer.abort_reason));
  if (transfer.timed_out) return std::unexpected(error(HttpErrorKind::Timeout, transfer.abort_reason));
  if (transfer.aborted) return std::unexpected(error(HttpErrorKind::Aborted, transfer.abort_reason));
  if (code != CURLE_OK) {
    std::string message = curl_easy_strerror(code);
    const std::string_view detail = trim(handle_->error_buffer);
    if (!detail.empty() && detail != message) message = fmt::format("{}: {}", message, detail);
    return std::unexpected(error(classify(code), std::move(message)));
  }
  return std::move(transfer.head);
}

}  // namespace qv::shared
