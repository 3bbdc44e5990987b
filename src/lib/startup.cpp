#include "lib/app_entry.hpp"

namespace qv::lib {

shared::Result<void> setup_app(platform::AppHandle&) { return {}; }

}  // namespace qv::lib
