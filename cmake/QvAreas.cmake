# One static library per area, built from every source file below the area's folder.
#   qv_add_area(<area> [LINKS <targets>...])
function(qv_add_area area)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(qv_${area} STATIC ${sources})
  target_include_directories(qv_${area} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qv_${area} PUBLIC ${ARG_LINKS})
endfunction()

# One GoogleTest executable per area, built from every test source below the folder.
#   qv_add_area_test(<area> [LINKS <targets>...])
function(qv_add_area_test area)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(qv_${area}_tests ${sources})
  target_link_libraries(qv_${area}_tests PRIVATE ${ARG_LINKS} qv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(qv_${area}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${QV_HTTPLIB_INCLUDE_DIR})
  include(GoogleTest)
  gtest_discover_tests(qv_${area}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
