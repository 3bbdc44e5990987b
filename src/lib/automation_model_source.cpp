/*
 * Registers a speech model source for automated runs in the application state, built from two
 * environment variables. The base address is checked before the catalog file is opened, and the
 * parsed entries go into a process-wide static. A failure at any step before registration returns
 * with the application state untouched.
 */
#include "lib/automation_model_source.hpp"

#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "settings/domain/local_whisper_model_catalog.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::lib {

namespace {

// The entries live as long as the process: the source refers to them.
struct AutomationCatalog {
  // A deque, because appending at its end never moves the strings already stored; a growing vector
  // would move them and leave earlier string_views dangling.
  std::deque<std::string> texts;
  std::vector<settings::LocalWhisperModelSpec> specs;
};

bool is_loopback_address(const std::string& url) {
  for (const char* prefix : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (url.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

void manage_automation_model_source(platform::AppHandle& app) {
  const char* base = std::getenv("QV_WHISPER_MODEL_BASE_URL");
  const char* catalog_file = std::getenv("QV_WHISPER_MODEL_CATALOG");
  if (base == nullptr || catalog_file == nullptr) return;
  const std::string base_url(base);
  if (!is_loopback_address(base_url)) {
    shared::report("[automation] QV_WHISPER_MODEL_BASE_URL must be a loopback http address; ignored");
    return;
  }
  std::ifstream in(catalog_file);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const auto parsed = shared::parse_json_strict(text);
  if (!parsed || !parsed->is_array()) {
    shared::report("[automation] QV_WHISPER_MODEL_CATALOG is not a JSON list of entries; ignored");
    return;
  }
  static AutomationCatalog catalog;
  // A list filled by an earlier call stays as it is, since appending could move the entries a
  // registered source refers to.
  if (!catalog.specs.empty()) return;
  try {
    for (const auto& entry : *parsed) {
      auto keep = [&](const char* key) -> std::string_view {
        return catalog.texts.emplace_back(entry.at(key).get<std::string>());
      };
      catalog.specs.push_back({keep("id"), keep("label"), keep("fileName"), keep("sizeLabel"), keep("sha1"),
                               entry.at("sizeBytes").get<std::uint64_t>(), entry.value("recommended", false)});
    }
  } catch (const nlohmann::json::exception& error) {
    shared::report("[automation] QV_WHISPER_MODEL_CATALOG entry is invalid: {}; ignored", error.what());
    // One bad entry drops the entire list: if the second of three lacks "sha1", the first is
    // discarded too and nothing is registered.
    catalog.specs.clear();
    return;
  }
  app.state().manage(std::make_shared<settings::LocalWhisperModelSource>(base_url, catalog.specs));
}

}  // namespace qv::lib
