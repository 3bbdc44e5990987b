#pragma once

#include "platform/assets/asset_table.hpp"

namespace qv::platform {

// The front end built with the program; defined by the generated source that
// the build packs from the front-end output (target qv_web_assets).
const AssetTable& embedded_assets();

}  // namespace qv::platform
