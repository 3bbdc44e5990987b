#pragma once

#include <filesystem>

#include "e2e/webdriver_session.hpp"

namespace qv::bench {

// Launch to a filled window: from the moment the process starts to the first
// frame that shows both the restored editor tab's text and note rows in the
// notes sidebar, for workspaces of 1, 20,000 and 50,000 notes spread over a
// few hundred folders three levels deep. QV_FILLED_WINDOW_ROUNDS (default 5)
// alternating rounds after one warm-up round; prints medians and the ratio of
// the largest workspace to the one-note workspace beside its goal. With
// QV_FILLED_WINDOW_HOMES set, the prepared homes are kept in that directory
// and reused by later runs.
void run_filled_window_bench(const std::filesystem::path& dir, test::e2e::VirtualDisplay& display,
                             const std::filesystem::path& program);

}  // namespace qv::bench
