/*
 * Answers the page's update operations by name and keeps the state between them: a check stores
 * the release it found under a fresh number, a download looks that release up and stores its
 * archive under another, and an install needs both numbers. mutex_ guards the maps and the counter
 * and is not held while the updater itself checks, downloads or installs. transfer_ is held across
 * a whole download or install, and where both locks are taken, transfer_ comes first.
 */
#include "platform/updater/updater_operations.hpp"

#include <fmt/format.h>

namespace qv::platform {

namespace {

using nlohmann::json;
using shared::DomainError;

// In parsed JSON a negative number, a fraction such as 1.0 and a string such as "1" fail just like
// a missing key, all as validation errors.
shared::Result<std::uint64_t> handle_arg(const json& args, const char* key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->is_number_unsigned()) {
    return std::unexpected(DomainError::validation(fmt::format("expected an update handle '{}'", key)));
  }
  return found->get<std::uint64_t>();
}

json nullable(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

}  // namespace

UpdaterOperations::UpdaterOperations(Updater updater, std::function<void(const std::filesystem::path&)> installed)
    : updater_(std::move(updater)), installed_(std::move(installed)) {}

std::optional<shared::Result<json>> UpdaterOperations::answer(std::string_view operation, const json& args,
                                                              const IpcCall& call) {
  if (operation == "check") return check();
  if (operation == "download") return download(args, call);
  if (operation == "install") return install(args);
  return std::nullopt;
}

shared::Result<json> UpdaterOperations::check() {
  auto found = QV_TRY(updater_.check());
  if (!found) return json(nullptr);
  shared::MutexLock lock(mutex_);
  // A release this run refused is not offered again until the next start.
  if (refused_versions_.contains(found->version.text)) return json(nullptr);
  // Offers and downloads share this counter, so one number never names both: a first check gives
  // rid 1, and the download after it bytesRid 2.
  const auto handle = next_handle_++;
  json answer{{"rid", handle},
              {"currentVersion", updater_.settings().current_version},
              {"version", found->version.text},
              {"date", nullable(found->date)},
              {"body", nullable(found->notes)}};
  // Moved only now, after the answer has read the version, date and notes.
  offers_.emplace(handle, std::move(*found));
  return answer;
}

// Returns a copy, so the caller can use the release without mutex_, even if an install clears
// offers_ meanwhile.
shared::Result<ReleaseOffer> UpdaterOperations::offer(const json& args) {
  const auto handle = QV_TRY(handle_arg(args, "rid"));
  shared::MutexLock lock(mutex_);
  const auto found = offers_.find(handle);
  if (found == offers_.end())
    return std::unexpected(DomainError::validation("the update is no longer known; check again"));
  return found->second;
}

shared::Result<json> UpdaterOperations::download(const json& args, const IpcCall& call) {
  const auto release = QV_TRY(offer(args));
  std::shared_ptr<IpcChannel> channel;
  if (const auto reference = args.find("onEvent"); reference != args.end() && !reference->is_null()) {
    // Refused before any transfer starts, rather than downloading without the progress that was
    // asked for.
    if (!call.open_channel)
      return std::unexpected(DomainError::validation("this call cannot carry a progress channel"));
    channel = QV_TRY(call.open_channel(*reference));
  }
  const auto send = [&](const json& message) {
    // A page that went away stops listening; the download goes on regardless.
    if (channel) (void)channel->send(message.dump());
  };
  // The callbacks reach send and channel by reference, so they are valid only until this method
  // returns.
  DownloadProgress progress{
      .started =
          [&](std::optional<std::uint64_t> length) {
            send({{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
          },
      .chunk = [&](std::size_t length) { send({{"event", "Progress"}, {"data", {{"chunkLength", length}}}}); },
      .finished = [&] { send({{"event", "Finished"}}); },
  };
  shared::MutexLock transfer(transfer_);
  auto archive = std::make_shared<const DownloadedArchive>(QV_TRY(updater_.download(release, progress)));
  shared::MutexLock lock(mutex_);
  const auto handle = next_handle_++;
  downloads_.clear();  // only the latest download is kept
  downloads_.emplace(handle, std::move(archive));
  return json{{"bytesRid", handle}};
}

shared::Result<json> UpdaterOperations::install(const json& args) {
  const auto release = QV_TRY(offer(args));
  const auto handle = QV_TRY(handle_arg(args, "bytesRid"));
  shared::MutexLock transfer(transfer_);
  // Sharing ownership keeps the bytes alive once mutex_ is released, and while install_archive
  // clears downloads_ with its reference still in hand.
  std::shared_ptr<const DownloadedArchive> archive;
  {
    shared::MutexLock lock(mutex_);
    const auto found = downloads_.find(handle);
    if (found == downloads_.end()) {
      return std::unexpected(DomainError::validation("the downloaded update is no longer known; download again"));
    }
    archive = found->second;
  }
  QV_TRY(install_archive(release, *archive));
  return json(nullptr);
}

shared::Result<void> UpdaterOperations::install_archive(const ReleaseOffer& offer, const DownloadedArchive& archive) {
  auto installed = updater_.install(offer, archive);
  if (!installed) {
    // Only a validation error bars the version from later checks. After any failure the offer and
    // the download stay stored under their handles.
    if (installed.error().is_validation()) {
      shared::MutexLock lock(mutex_);
      refused_versions_.insert(offer.version.text);
    }
    return std::unexpected(std::move(installed).error());
  }
  const auto program = std::move(*installed);
  {
    shared::MutexLock lock(mutex_);
    downloads_.clear();
    offers_.clear();
  }
  // Runs with mutex_ released but the caller's transfer_ still held, so no other download or
  // install starts until it returns.
  if (installed_) installed_(program);
  return {};
}

}  // namespace qv::platform
