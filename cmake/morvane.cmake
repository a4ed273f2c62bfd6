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

# morvane_test(NAME SOURCES ... LIBS ... [LABELS ...] [SLOW_TESTS ...] [TIMEOUT s])
# One GoogleTest binary; its tests are discovered one by one for ctest.
# LABELS go on every test of the binary; SLOW_TESTS names tests (Suite.Test, or a parameterised
# Prefix/Suite.Test with all its cases) that also get the label slow, so one slow test of an
# otherwise fast binary is labelled as what it is.
# Labels in use (the README's Test section says which phase runs which):
#   concurrency  threads, queues, timers, tasks, sockets: also run under TSan
#   peer         needs a real peer process (socat, openssl, mosquitto, node)
#   slow         takes longer than a few seconds
#   long         takes long even in the normal build: left out of the ASan phase
function(morvane_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;SLOW_TESTS" ${ARGN})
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
  math(EXPR slow_cost "1000 + ${A_TIMEOUT}")
  set(cost 1)
  if("slow" IN_LIST A_LABELS)
    set(cost ${slow_cost})
  endif()
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props_file}
    "set(slow_tests \"${A_SLOW_TESTS}\")\n"
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set(labels \"${A_LABELS}\")\n"
    "  set(cost ${cost})\n"
    "  foreach(s IN LISTS slow_tests)\n"
    "    string(FIND \"\${t}\" \"\${s}\" at)\n"
    "    if(at EQUAL 0)\n"
    "      string(LENGTH \"\${s}\" n)\n"
    "      string(SUBSTRING \"\${t}/\" \${n} 1 after)\n"
    "      if(after STREQUAL \"/\" OR after STREQUAL \" \")\n"
    "        list(FIND labels slow has_slow)\n"
    "        if(has_slow EQUAL -1)\n"
    "          list(APPEND labels slow)\n"
    "        endif()\n"
    "        set(cost ${slow_cost})\n"
    "      endif()\n"
    "    endif()\n"
    "  endforeach()\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES TIMEOUT ${A_TIMEOUT} COST \${cost} LABELS \"\${labels}\"\n"
    "    ENVIRONMENT \"MORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};MORVANE_BINARY_DIR=${PROJECT_BINARY_DIR}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()
