# Precompiled headers: the standard headers, fmt and nlohmann::json that nearly
# every file includes (and GoogleTest for the test programs) are parsed, and
# their templates instantiated, once per build instead of once per translation
# unit. Clang refuses a precompiled header built with other language options,
# so there is one per set of compile flags, each built by a small anchor
# library, and every target of that set reuses it (REUSE_FROM): one for the code
# under test (which carries libFuzzer's coverage hooks in the fuzz-enabled
# build), one for the test programs.
#   qv_precompiled_header_anchor(<anchor> <header set> LINKS <targets>...)
#   qv_use_precompiled_header(<target> <anchor>)
set(QV_PCH_HEADERS_CODE
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <expected> <filesystem>
  <functional> <limits> <map> <memory> <mutex> <optional> <set> <span> <stdexcept> <string> <string_view>
  <system_error> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(QV_PCH_HEADERS_TESTS ${QV_PCH_HEADERS_CODE} <gtest/gtest.h> <gmock/gmock.h>)

function(qv_precompiled_header_anchor anchor header_set)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  if(NOT QV_PRECOMPILED_HEADERS)
    return()
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${anchor}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Builds the precompiled header its target's users share.\n")
  endif()
  add_library(${anchor} STATIC ${source})
  set_target_properties(${anchor} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${anchor} PRIVATE ${ARG_LINKS})
  target_precompile_headers(${anchor} PRIVATE ${${header_set}})
endfunction()

function(qv_use_precompiled_header target anchor)
  if(QV_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${anchor})
  endif()
endfunction()
