#pragma once

#include "platform/shell/app_handle.hpp"

namespace qv::lib {

// For end-to-end runs (--automation) only: when QV_WHISPER_MODEL_BASE_URL names
// a loopback repository and QV_WHISPER_MODEL_CATALOG a JSON file of entries
// ([{"id", "label", "fileName", "sizeLabel", "sha1", "sizeBytes",
// "recommended"}]), the local speech model commands list and download those
// instead of the built-in repository. Anything else leaves the built-in one in
// place and says why on stderr.
void manage_automation_model_source(platform::AppHandle& app);

}  // namespace qv::lib
