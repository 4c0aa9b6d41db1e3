# Helpers shared by every module's CMakeLists.txt.

# Folders that only the Windows build has: its run of ostrel.exe under Wine.
set(OSTREL_WINDOWS_ONLY_DIRS tests/e2e-wine)

# Adds each child of ROOT that has a CMakeLists.txt, in name order; a child without one is
# searched the same way (so tests/integration/<topic>/ works).
function(ostrel_add_subdirectories root)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${root})
    return()
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${root}/CMakeLists.txt)
    add_subdirectory(${root})
    return()
  endif()
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${root} ${CMAKE_CURRENT_SOURCE_DIR}/${root}/*)
  list(SORT children)
  foreach(child ${children})
    if(WIN32 AND "${root}/${child}" IN_LIST OSTREL_LINUX_ONLY_DIRS)
      continue()
    endif()
    if(NOT WIN32 AND "${root}/${child}" IN_LIST OSTREL_WINDOWS_ONLY_DIRS)
      continue()
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${root}/${child}/CMakeLists.txt)
      add_subdirectory(${root}/${child})
    elseif(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${root}/${child} AND NOT child STREQUAL "node_modules")
      ostrel_add_subdirectories(${root}/${child})
    endif()
  endforeach()
endfunction()

# ostrel_module(NAME SOURCES a.cpp ... [DEPS lib ...])
# A static library target named NAME whose headers are included as "NAME/header.h" from src/.
function(ostrel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# ostrel_unit_test(NAME SOURCES a_test.cpp ... [DEPS lib ...])
# A GoogleTest executable; its tests are registered with the label "unit" so that the
# sanitizer build can run exactly these.
function(ostrel_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  foreach(src ${T_SOURCES})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      message(WARNING "${name}: ${src} is missing; test not built")
      return()
    endif()
  endforeach()
  # A module that waits for its Windows side is no target of the Windows build: its tests wait
  # with it. The test program is still declared (so that the folder's further settings for it
  # apply) but never built or run.
  foreach(dep ${T_DEPS})
    if(WIN32 AND NOT dep MATCHES "::" AND NOT TARGET ${dep})
      add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
      return()
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(CMAKE_CROSSCOMPILING)
    # Listed when the tests run, under the emulator whose prefix exists by then.
    gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 120
                         DISCOVERY_MODE PRE_TEST)
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
  endif()
  set_property(GLOBAL APPEND PROPERTY OSTREL_UNIT_TESTS ${name})
endfunction()

# ostrel_fuzzer(NAME SOURCES f.cpp [DEPS lib ...] [SECONDS n])
# A libFuzzer target, built only with OSTREL_FUZZ; CTest runs it for a bounded time.
function(ostrel_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT OSTREL_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 10)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY OSTREL_FUZZERS ${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${corpus})
  # Seeds live in corpus/<target name>/ beside the target. A missing or empty folder stops the
  # configuration: a fuzzer started without its seeds spends its run rediscovering the format.
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  file(GLOB seed_files ${seeds}/*)
  if(NOT seed_files)
    message(FATAL_ERROR "fuzz target ${name}: no seed files in ${seeds}")
  endif()
  file(COPY ${seeds}/ DESTINATION ${corpus})
  add_test(NAME fuzz.${name}
           COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -timeout=10 ${corpus})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# ostrel_windows_pending("what it waits for")
# Called first in the CMakeLists.txt of a module whose Windows side is not written yet: the
# Windows build leaves the module (and so every module and test that needs it) out.
macro(ostrel_windows_pending reason)
  if(WIN32)
    set_property(GLOBAL APPEND PROPERTY OSTREL_WINDOWS_PENDING "${CMAKE_CURRENT_SOURCE_DIR}: ${reason}")
    return()
  endif()
endmacro()
