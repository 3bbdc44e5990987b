/*
 * Loads libcurl with dlopen and fills a table of its functions by name, once per process. The
 * first call to curl() runs the loader and later calls hand back that same table. Failures are
 * kept as text inside the table instead of being thrown, so callers look at `failure` before using
 * a pointer.
 */
#include "shared/infrastructure/curl_library.hpp"

#include <dlfcn.h>

#include <type_traits>

#include <fmt/format.h>

namespace qv::shared {
namespace {

CurlLibrary load_curl_library() {
  CurlLibrary library;
  // RTLD_NOW binds undefined functions here, so an unresolved one fails this load rather than a
  // later request.
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    library.failure = fmt::format("failed to load libcurl: {}", reason != nullptr ? reason : "unknown error");
    return library;
  }
  // The cast takes its type from the field passed in, so the field's declaration must match curl's
  // real signature.
  const auto load = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
    if (function == nullptr) library.failure = fmt::format("failed to load libcurl: it has no {}", name);
    return function != nullptr;
  };
  // The && chain stops at the first missing name, so `failure` names that one and the later
  // pointers stay null.
  const bool loaded =
      load(library.global_init, "curl_global_init") && load(library.easy_init, "curl_easy_init") &&
      load(library.easy_setopt, "curl_easy_setopt") && load(library.easy_getinfo, "curl_easy_getinfo") &&
      load(library.easy_perform, "curl_easy_perform") && load(library.easy_reset, "curl_easy_reset") &&
      load(library.easy_cleanup, "curl_easy_cleanup") && load(library.easy_strerror, "curl_easy_strerror") &&
      load(library.slist_append, "curl_slist_append") && load(library.slist_free_all, "curl_slist_free_all") &&
      load(library.mime_init, "curl_mime_init") && load(library.mime_free, "curl_mime_free") &&
      load(library.mime_addpart, "curl_mime_addpart") && load(library.mime_name, "curl_mime_name") &&
      load(library.mime_data, "curl_mime_data") && load(library.mime_filedata, "curl_mime_filedata") &&
      load(library.mime_filename, "curl_mime_filename") && load(library.mime_type, "curl_mime_type") &&
      load(library.url, "curl_url") && load(library.url_set, "curl_url_set") && load(library.url_get, "curl_url_get") &&
      load(library.url_cleanup, "curl_url_cleanup") && load(library.free, "curl_free");
  (void)loaded;  // a missing function is said by `failure`
  return library;
}

}  // namespace

const CurlLibrary& curl() {
  // Initialised once even when threads race here; a failed load is kept too and not retried.
  static const CurlLibrary library = load_curl_library();
  return library;
}

}  // namespace qv::shared
