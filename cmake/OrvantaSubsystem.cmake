# orvanta_subsystem(NAME <name> [SOURCE_DIRS dir...] [DEPS target...] [TEST_DEPS target...])
#
# Builds the folder's sources (every *.cpp except *_test.cpp and main.cpp) into the static library
# orvanta_<name>, and each *_test.cpp into the test program <name>_<file>, registered with CTest
# one test per GoogleTest case.
function(orvanta_subsystem)
  cmake_parse_arguments(ARG "" "NAME" "SOURCE_DIRS;DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_SOURCE_DIRS)
    set(ARG_SOURCE_DIRS ".")
  endif()
  set(sources)
  set(tests)
  foreach(dir IN LISTS ARG_SOURCE_DIRS)
    file(GLOB dir_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    foreach(src IN LISTS dir_sources)
      get_filename_component(file_name "${src}" NAME)
      if(file_name MATCHES "_test\\.cpp$")
        list(APPEND tests "${src}")
      elseif(NOT file_name STREQUAL "main.cpp")
        list(APPEND sources "${src}")
      endif()
    endforeach()
  endforeach()

  set(lib orvanta_${ARG_NAME})
  add_library(${lib} STATIC ${sources})
  target_include_directories(${lib} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${lib} PUBLIC ${ARG_DEPS})

  if(ORVANTA_BUILD_TESTS AND tests)
    # One test program per *_test.cpp, so each test file builds and runs on its own (process-wide
    # state such as the log stays separate); <name>_tests builds them all.
    add_custom_target(${ARG_NAME}_tests)
    foreach(test_src IN LISTS tests)
      get_filename_component(test_stem "${test_src}" NAME_WE)
      set(test_exe ${ARG_NAME}_${test_stem})
      add_executable(${test_exe} ${test_src})
      target_link_libraries(${test_exe} PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${test_exe} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
                           PROPERTIES ENVIRONMENT "ORVANTA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
      add_dependencies(${ARG_NAME}_tests ${test_exe})
    endforeach()
  endif()
endfunction()
