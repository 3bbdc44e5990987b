# Every outside library the build links, found once here. The Debian packages that
# provide them are installed by scripts/install-deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(simdjson 3.0 REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(QV_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(QV_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(QV_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(QV_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# WebKit's entry brings gmodule's --export-dynamic, which lets GtkBuilder look
# signal handlers up in the program by name; this program connects its handlers
# in code and has no need to export every one of its symbols.
get_target_property(QV_WEBKIT_LINK_OPTIONS PkgConfig::QV_WEBKIT INTERFACE_LINK_OPTIONS)
list(REMOVE_ITEM QV_WEBKIT_LINK_OPTIONS "-Wl,--export-dynamic")
set_target_properties(PkgConfig::QV_WEBKIT PROPERTIES INTERFACE_LINK_OPTIONS "${QV_WEBKIT_LINK_OPTIONS}")
pkg_check_modules(QV_SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(QV_LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(QV_NETTLE REQUIRED IMPORTED_TARGET nettle)
if(QV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
# The tests and the start-up benchmark talk to WebKitWebDriver over HTTP.
if(QV_BUILD_TESTS OR QV_BUILD_BENCH)
  find_path(QV_HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  # Debian builds cpp-httplib as a library with TLS, zlib and Brotli support;
  # users must link it and see the same feature macros.
  pkg_check_modules(QV_CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(QV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
