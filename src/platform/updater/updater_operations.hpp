#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell/ipc.hpp"
#include "platform/updater/updater.hpp"
#include "shared/domain/mutex.hpp"

namespace qv::platform {

// The updater's three shell operations as the page calls them:
//   check                 → null, or {rid, currentVersion, version, date, body}
//   download {rid, onEvent} → {bytesRid}; onEvent receives {"event": "Started",
//                           "data": {"contentLength"}}, {"event": "Progress",
//                           "data": {"chunkLength"}} and {"event": "Finished"}
//   install {rid, bytesRid} → null, the new version ready to start
// The found release and the downloaded bytes stay here, named by their handles;
// the page never carries the archive itself.
class UpdaterOperations {
 public:
  // installed is told the program to start next after a successful install.
  UpdaterOperations(Updater updater, std::function<void(const std::filesystem::path&)> installed);

  // nullopt for an operation it does not know.
  std::optional<shared::Result<nlohmann::json>> answer(std::string_view operation, const nlohmann::json& args,
                                                       const IpcCall& call);

 private:
  shared::Result<nlohmann::json> check();
  shared::Result<nlohmann::json> download(const nlohmann::json& args, const IpcCall& call);
  shared::Result<nlohmann::json> install(const nlohmann::json& args);
  shared::Result<ReleaseOffer> offer(const nlohmann::json& args);
  shared::Result<void> install_archive(const ReleaseOffer& offer, const DownloadedArchive& archive) REQUIRES(transfer_);

  Updater updater_;
  std::function<void(const std::filesystem::path&)> installed_;
  shared::Mutex mutex_;
  std::uint64_t next_handle_ GUARDED_BY(mutex_) = 1;
  std::map<std::uint64_t, ReleaseOffer> offers_ GUARDED_BY(mutex_);
  std::map<std::uint64_t, std::shared_ptr<const DownloadedArchive>> downloads_ GUARDED_BY(mutex_);
  // Versions whose archive the install refused in this run.
  std::set<std::string> refused_versions_ GUARDED_BY(mutex_);
  // One download or install at a time: held across the updater's transfer and install.
  shared::Mutex transfer_;
};

}  // namespace qv::platform
