/*
 * Streams a model over HTTP into a destination file and reports progress as it goes. The response
 * head decides whether the file is created at all, then each chunk is written and counted, and a
 * final flush decides success. The two stream callbacks share the file, the byte count and the
 * first local failure with the code that runs after the stream, which turns them into one result.
 * When a transfer fails midway, the bytes already written stay at the destination.
 */
#include "settings/infrastructure/local_whisper_model_downloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace qv::settings {
namespace {

constexpr std::size_t kChunkBytes = 65'536;

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// The destination file, closed on every path out.
class DestinationFile {
 public:
  DestinationFile() = default;
  DestinationFile(const DestinationFile&) = delete;
  DestinationFile& operator=(const DestinationFile&) = delete;
  ~DestinationFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Truncates an existing file, so a download starts from byte zero and never resumes. Call it
  // once per object, since fd_ is overwritten.
  shared::Result<void> create(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      return std::unexpected(local_whisper_model_download_failed(
          fmt::format("failed to create partial model file: {}", errno_text(errno))));
    }
    return {};
  }

  bool is_open() const noexcept { return fd_ >= 0; }

  shared::Result<void> write_all(std::string_view bytes) {
    // One write may take only part of the data: if 40,000 of 65,536 bytes are accepted, the loop
    // goes round again with the remaining 25,536.
    while (!bytes.empty()) {
      const ssize_t count = ::write(fd_, bytes.data(), bytes.size());
      if (count < 0) {
        // The interrupted call wrote nothing, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return std::unexpected(
            local_whisper_model_download_failed(fmt::format("failed to write model file: {}", errno_text(errno))));
      }
      bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return {};
  }

  shared::Result<void> flush_and_close() {
    const auto flush_failed = [](int error) {
      return std::unexpected(
          local_whisper_model_download_failed(fmt::format("failed to flush model file: {}", errno_text(error))));
    };
    // Write errors that the system delayed can surface here. On failure fd_ is still set, and the
    // destructor closes it.
    if (::fsync(fd_) != 0) return flush_failed(errno);
    const int fd = fd_;
    // Cleared before the close, whatever its outcome, so that the destructor cannot close the same
    // number again after another thread has reused it.
    fd_ = -1;
    if (::close(fd) != 0) return flush_failed(errno);
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace

shared::Result<void> HttpLocalWhisperModelDownloader::download_to(const std::string& source_url,
                                                                  const std::filesystem::path& destination,
                                                                  const LocalWhisperModelProgressSink& progress) {
  auto client = shared::HttpClient::create();
  if (!client) {
    return std::unexpected(
        local_whisper_model_download_failed(fmt::format("failed to build http client: {}", client.error().message)));
  }
  const shared::HttpRequest request{.method = shared::HttpMethod::Get,
                                    .url = source_url,
                                    .timeouts = timeouts_,
                                    .redirects = shared::RedirectPolicy::Follow,
                                    .receive_buffer_bytes = kChunkBytes,
                                    // The largest speech model is about 3 GiB; the file is checked afterwards.
                                    .max_body_bytes = std::uint64_t{4} << 30};

  DestinationFile file;
  // A callback can only answer false to stop the stream, so its reason is kept here.
  std::optional<shared::DomainError> failure;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> declared;
  const auto report = [&] {
    if (progress)
      progress(LocalWhisperModelDownloadProgress{LocalWhisperModelDownloadPhase::Downloading, received, declared});
  };

  const auto head = client->stream(
      request,
      [&](const shared::HttpResponseHead& response) {
        // Checked before the file is created, so an error status such as 404 leaves an existing
        // destination untouched.
        if (!response.is_success()) {
          failure = local_whisper_model_download_failed(fmt::format("http status {}", response.status));
          return false;
        }
        declared = response.content_length;
        // Announces zero received bytes and the declared length, if there is one, before the first
        // chunk arrives.
        report();
        if (auto created = file.create(destination); !created) {
          failure = std::move(created).error();
          return false;
        }
        return true;
      },
      [&](std::string_view chunk) {
        if (auto written = file.write_all(chunk); !written) {
          failure = std::move(written).error();
          return false;
        }
        // Counted after the write, so progress covers only bytes the file has accepted.
        received += chunk.size();
        report();
        return true;
      });

  // Tested before the stream's own result, so that a local cause such as a full disk is the one
  // reported.
  if (failure) return std::unexpected(std::move(*failure));
  if (!head) {
    // A failure once the body had started is a broken response, not a failed request.
    const char* what = file.is_open() ? "failed to read model response" : "request failed";
    return std::unexpected(local_whisper_model_download_failed(fmt::format("{}: {}", what, head.error().message)));
  }
  return file.flush_and_close();
}

}  // namespace qv::settings
