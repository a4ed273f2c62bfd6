# Shared helpers for the component CMakeLists.

# morvane_library(NAME SOURCES ... DEPS ...)
# A component library; with no sources yet it is an INTERFACE library.
function(morvane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# morvane_test(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest binary; its tests are discovered one by one for ctest.
# Labels in use:
#   concurrency  threads, queues, timers, tasks, sockets: also run under TSan
#   peer         needs a real peer process (socat, openssl, mosquitto, node)
#   slow         takes longer than a few seconds
function(morvane_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # List-valued properties (several labels, two environment variables) do not survive the
  # PROPERTIES option of gtest_discover_tests; a file that ctest includes after the discovered
  # tests sets them on each one.
  # Slow tests start first, the longest allowed first, so the run ends soon after them.
  set(cost 1)
  if("slow" IN_LIST A_LABELS)
    math(EXPR cost "1000 + ${A_TIMEOUT}")
  endif()
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props_file}
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES TIMEOUT ${A_TIMEOUT} COST ${cost} LABELS \"${A_LABELS}\"\n"
    "    ENVIRONMENT \"MORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};MORVANE_BINARY_DIR=${PROJECT_BINARY_DIR}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()
