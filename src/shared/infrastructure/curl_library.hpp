#pragma once

// libcurl, loaded at the first client rather than at process start: most runs
// make no request before the window is up, and loading it with the TLS, LDAP
// and SSH libraries it brings costs some 4.5 MiB of resident memory.
//
// The library's functions are reached through `curl()`, by the names libcurl
// gives them less their `curl_` prefix: `curl().easy_setopt(easy, ...)` is
// `curl_easy_setopt(easy, ...)`. The checks curl.h adds to those names under
// GCC are macros over the names themselves, so they do not apply here.
#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace qv::shared {

struct CurlLibrary {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)(void) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  curl_mime* (*mime_init)(CURL*) = nullptr;
  void (*mime_free)(curl_mime*) = nullptr;
  curl_mimepart* (*mime_addpart)(curl_mime*) = nullptr;
  CURLcode (*mime_name)(curl_mimepart*, const char*) = nullptr;
  CURLcode (*mime_data)(curl_mimepart*, const char*, std::size_t) = nullptr;
  CURLcode (*mime_filedata)(curl_mimepart*, const char*) = nullptr;
  CURLcode (*mime_filename)(curl_mimepart*, const char*) = nullptr;
  CURLcode (*mime_type)(curl_mimepart*, const char*) = nullptr;
  CURLU* (*url)(void) = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  void (*free)(void*) = nullptr;
  std::string failure;  // empty once every function was found
};

// The library, loaded on the first call and never unloaded (handles may
// outlive any one client). When it could not be loaded, `failure` says why and
// no function may be called.
const CurlLibrary& curl();

}  // namespace qv::shared
