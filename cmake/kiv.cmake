# kiv_library(NAME DEPS ...): a library made of every .cc in the current
# directory except the tests (*_test.cc) and the program entry (main.cc).
# Its tests, if any, become the executable NAME_test, registered with CTest.
function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  if(NOT srcs)
    # A library whose sources are still to come.
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(kiv_${name} STATIC ${srcs})
  target_include_directories(kiv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kiv_${name} PUBLIC ${ARG_DEPS})
  if(KIV_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
    if(tests)
      add_executable(${name}_test ${tests})
      target_link_libraries(${name}_test PRIVATE kiv_${name} kiv_testsupport ${ARG_TEST_DEPS}
                            GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
                           PROPERTIES ENVIRONMENT "KIV_SOURCE_DIR=${PROJECT_SOURCE_DIR};KIV_BINARY_DIR=${PROJECT_BINARY_DIR}")
    endif()
  endif()
endfunction()
