#pragma once

// The dream's watched-file step: brings the watched rows into line with the
// disk so the extraction step after it sees changed files as pending.

#include <functional>
#include <string_view>

#include "dream/application/run_dream.hpp"
#include "ingest/domain/port.hpp"
#include "ingest/domain/watched_source_files.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::dream {

// Where the lines about skipped files go (standard error in the program).
using WatchedFileDiagnostics = std::function<void(std::string_view line)>;

// One file or directory that cannot be read or listed is a line and is left as
// stored; a repository error or a row without its path ends the step.
shared::Result<DreamWatchedFileReconciliation> reconcile_watched_files(shared::Timestamp now,
                                                                       const ingest::DataSourceRepository& data_sources,
                                                                       const ingest::WatchedSourceFiles& files,
                                                                       const WatchedFileDiagnostics& diagnostics);

}  // namespace qv::dream
