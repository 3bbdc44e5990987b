# Every area's headers are reachable only through its library. An area gets an
# include root of its own under the build tree that holds nothing but a link to
# its folder, and a target sees the roots of the areas it links. A header of an
# area a target does not link is therefore not found, and its symbols are not
# linked: a dependency between areas has to be written down to be used.
#   qv_area_include_root(<name> <folder below src> <out variable>)
function(qv_area_include_root name folder out)
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# One static library per area, built from every source file below the area's
# folder (less those matching EXCLUDE); an area without sources is a header-only
# interface library. LINKS are what the area's headers need
# (passed on to its users), PRIVATE what only its sources need.
#   qv_add_area(<area> [LINKS <targets>...] [PRIVATE <targets>...] [EXCLUDE <regex>])
function(qv_add_area area)
  cmake_parse_arguments(ARG "" "EXCLUDE" "LINKS;PRIVATE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  qv_area_include_root(${area} ${area} root)
  if(NOT sources)
    # An area of headers only (ports, records) is an interface library.
    add_library(qv_${area} INTERFACE)
    target_include_directories(qv_${area} INTERFACE ${root})
    target_link_libraries(qv_${area} INTERFACE ${ARG_LINKS} ${ARG_PRIVATE})
    return()
  endif()
  add_library(qv_${area} STATIC ${sources})
  qv_unity_separate(qv_${area})
  qv_use_precompiled_header(qv_${area} qv_pch_code)
  target_include_directories(qv_${area} PUBLIC ${root})
  target_link_libraries(qv_${area} PUBLIC ${ARG_LINKS} PRIVATE ${ARG_PRIVATE})
endfunction()

# One GoogleTest executable per area, built from every test source below the
# folder. A test program links what its sources include, like an area.
# ctest runs each GoogleTest suite as one test (qv_add_suite_tests), or with
# PER_TEST each test on its own, for programs whose every test is a heavy start
# of its own anyway (a whole window and web process) and whose tests should
# each have a fresh process; those tests carry the ctest label "window". PROCESSORS is how many of ctest's parallel slots
# each takes.
#   qv_add_area_test(<area> [LINKS <targets>...] [PROCESSORS <n>] [PER_TEST])
include(QvSuiteTests)
function(qv_add_area_test area)
  cmake_parse_arguments(ARG "PER_TEST" "PROCESSORS" "LINKS" ${ARGN})
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(qv_${area}_tests ${sources})
  qv_unity_separate(qv_${area}_tests)
  qv_use_precompiled_header(qv_${area}_tests qv_pch_tests)
  target_link_libraries(qv_${area}_tests PRIVATE ${ARG_LINKS} qv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(qv_${area}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${QV_HTTPLIB_INCLUDE_DIR})
  if(ARG_PER_TEST)
    include(GoogleTest)
    gtest_discover_tests(qv_${area}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 PROCESSORS ${ARG_PROCESSORS} LABELS window)
  else()
    qv_add_suite_tests(qv_${area}_tests PROCESSORS ${ARG_PROCESSORS})
  endif()
endfunction()

# The files a unity build compiles on their own (paths below the source root):
# each defines a file-local name that a file of the same batch defines too
# (an `invalid` or `failure` helper, a statement constant). Listing a file here
# costs only its own batch's savings.
include(QvUnitySeparateSources)
#   qv_unity_separate(<target>)
function(qv_unity_separate target)
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    get_filename_component(absolute ${source} ABSOLUTE)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${absolute})
    if(relative IN_LIST QV_UNITY_SEPARATE_SOURCES)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
