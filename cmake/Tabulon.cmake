# Helpers shared by the subsystem folders. Each folder of src/ is one static
# library whose sources are every .cpp in it, so a new file needs no edit here.

# tabulon_library(NAME DEPENDS <libs...>)
#   builds tabulon_<NAME> from src/<NAME>/*.cpp; headers are included as
#   "<NAME>/file.h" from src/.
function(tabulon_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    # A subsystem whose first sources are still being written: an empty
    # library keeps the rest of the tree configurable.
    set(sources "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(tabulon_${name} STATIC ${sources})
  target_include_directories(tabulon_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src"
                                                   "${PROJECT_BINARY_DIR}/src")
  target_link_libraries(tabulon_${name} PUBLIC ${ARG_DEPENDS} Threads::Threads
                                        PRIVATE ${ARG_PRIVATE})
endfunction()

# tabulon_test_suite(NAME DEPENDS <libs...>)
#   builds test_<NAME> from tests/<NAME>/*.cpp and registers every test case
#   with CTest so that ctest -j runs them in parallel. Each case carries the
#   suite's name as its label (ctest -L txn).
function(tabulon_test_suite name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPENDS} tabulon_testsupport
                        GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "TABULON_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp" LABELS ${name})
endfunction()
